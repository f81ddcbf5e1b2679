"""Damaged input files: every reader either reads them or stops with a ScenarioError naming
the file -- never another exception from deep inside."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import SRF_1, SRF_2, STATIONS, TOML, VELOCITY, write_tiny
from tarvex import ScenarioError
from tarvex.inputs.scenario import parse_scenario
from tarvex.inputs.srf import parse_srf
from tarvex.inputs.stations import parse_station_csv
from tarvex.inputs.velocity import parse_velocity_table

JUNK = [
    "",
    "abc",
    "-1",
    "0",
    "1e999",
    "nan",
    "inf",
    "[",
    "= =",
    '"x"',
    "POINTS 1",
    "PLANE 0",
    "#",
    ",,,",
    "x = [1, 2]",
    "2.0",
    "1 2 3",
]

mutation = st.tuples(
    st.sampled_from(["replace", "delete", "duplicate", "append_token"]), st.integers(0, 200), st.sampled_from(JUNK)
)


def damage(text, mutations):
    lines = text.splitlines()
    for kind, position, junk in mutations:
        if not lines:
            lines = [junk]
            continue
        i = position % len(lines)
        if kind == "replace":
            lines[i] = junk
        elif kind == "delete":
            del lines[i]
        elif kind == "duplicate":
            lines.insert(i, lines[i])
        else:
            lines[i] = f"{lines[i]} {junk}"
    return "\n".join(lines) + "\n"


def assert_finite(read):
    """Every number a reader accepted is finite: a damaged file never reads as NaN or infinity."""
    for name, value in vars(read).items():
        if isinstance(value, np.ndarray) and value.dtype.kind == "f":
            if name in ("vs30_m_s", "z1_0_km", "z2_5_km"):  # NaN: the station has none of its own; never infinite
                value = value[~np.isnan(value)]
            assert np.all(np.isfinite(value)), name
        elif isinstance(value, float):
            assert np.isfinite(value), name
        elif isinstance(value, list):
            for item in value:
                assert_finite(item)
        elif hasattr(value, "__dict__"):
            assert_finite(value)


FAST = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FAST
@given(st.sampled_from([SRF_1, SRF_2]), st.lists(mutation, min_size=1, max_size=3))
def test_damaged_srf(text, mutations):
    try:
        read = parse_srf(damage(text, mutations), "d.srf")
    except ScenarioError as exc:
        assert str(exc).startswith("d.srf")
    else:
        assert_finite(read)


@FAST
@given(st.lists(mutation, min_size=1, max_size=3))
def test_damaged_velocity_table(mutations):
    try:
        read = parse_velocity_table(damage(VELOCITY, mutations), "v.txt")
    except ScenarioError as exc:
        assert str(exc).startswith("v.txt")
    else:
        assert_finite(read)


@FAST
@given(st.lists(mutation, min_size=1, max_size=3))
def test_damaged_station_table(mutations):
    try:
        read = parse_station_csv(damage(STATIONS, mutations), "s.csv", 0.04, 0.6, 1)
    except ScenarioError as exc:
        assert str(exc).startswith("s.csv")
    else:
        assert_finite(read)


@pytest.fixture(scope="module")
def tiny_directory(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fuzz")
    write_tiny(directory)
    return directory


@FAST
@given(mutations=st.lists(mutation, min_size=1, max_size=3))
def test_damaged_scenario(tiny_directory, mutations):
    try:
        scenario = parse_scenario(damage(TOML, mutations), "t.toml", tiny_directory)
    except ScenarioError as exc:
        assert str(exc).startswith(("t.toml", "seg.npz", "stations.csv"))
    else:
        assert scenario.segments and len(scenario.stations) > 0
        assert all(np.all(s.stress_drop_bars > 0) for s in scenario.segments)
