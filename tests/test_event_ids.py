"""Event identifiers: safe for the readers that use them (pyasdf's tag rule, ObsPy's QuakeML
resource ids), distinct for every rupture and noise realisation, and read back."""

import io
import itertools

import pytest

from tarvex.exchange.event_ids import event_id, parse_event_id, resource_id, scenario_slug, waveform_tag


@pytest.mark.parametrize(
    "name, slug",
    [
        ("northridge", "northridge"),
        ("Mw 6.3 normal/fault", "mw_6_3_normal_fault"),
        ("  --Zürich!  ", "z_rich"),
        ("", "tarvex"),
        ("///", "tarvex"),
        ("a" * 47 + "-b", "a" * 47),  # cut at 48, no trailing underscore left
        ("x_r1_n2", "x_r1_n2"),
    ],
)
def test_scenario_slug(name, slug):
    assert scenario_slug(name) == slug


def test_ids_are_distinct_and_read_back():
    pairs = list(itertools.product(range(12), range(12)))  # r1_n11 and r11_n1 must differ
    ids = [event_id("x_r1_n2", r, n) for r, n in pairs]
    assert len(set(ids)) == len(ids)
    assert [parse_event_id(i) for i in ids] == [("x_r1_n2", r, n) for r, n in pairs]
    assert parse_event_id(resource_id(ids[5])) == ("x_r1_n2", *pairs[5])


@pytest.mark.parametrize("bad", [("a", -1, 0), ("a", 0, 1.5), ("a", True, 0)])
def test_bad_indices_refused(bad):
    with pytest.raises(ValueError, match="whole number"):
        event_id(*bad)


@pytest.mark.parametrize("text", ["a/b_r0_n0", "Abc_r0_n0", "abc_r0", "abc_r0_n0_x", "smi:local/abc"])
def test_parse_refuses_foreign_ids(text):
    with pytest.raises(ValueError, match="not a tarvex event id"):
        parse_event_id(text)


def test_readers_accept_the_ids():
    """pyasdf's own tag rule takes the tag, ObsPy's QuakeML schema the resource id, and gmprocess's
    form of the event id (the resource id without ``smi:local/``) gives the id back."""
    header = pytest.importorskip("pyasdf.header")
    obspy = pytest.importorskip("obspy")
    from obspy.core.event import Catalog, Event, ResourceIdentifier

    event = event_id("Mw 6.3 (normal)/test", 3, 11)
    tag = waveform_tag(event, "unprocessed")
    assert header.TAG_REGEX.match(tag) and "/" not in event
    with pytest.raises(ValueError):
        waveform_tag(event, "Raw data")
    catalog = Catalog(events=[Event(resource_id=ResourceIdentifier(resource_id(event)))])
    buffer = io.BytesIO()
    catalog.write(buffer, format="QUAKEML", validate=True)
    buffer.seek(0)
    back = obspy.read_events(buffer)[0].resource_id.id
    assert back.replace("smi:local/", "") == event
