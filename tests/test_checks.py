"""No silent garbage: every value that cannot give a record is refused with a ValueError naming
the argument, where it sits and the value; every run that is accepted returns finite traces."""

import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import segment_geometry

tx = pytest.importorskip("_tarvex")

NAN, INF = float("nan"), float("inf")

# The manual's Python example (docs/python.md), field by field, so that any one value can be replaced.
SEGMENT = segment_geometry(
    longitude_deg=-118.0,
    latitude_deg=35.0,
    strike_deg=315.0,
    rake_deg=180.0,
    top_depth_km=1.0,
    subfault_length_km=1.5,
    subfault_width_km=1.5,
    hypocentre_along_strike_km=0.0,
    hypocentre_down_dip_km=3.0,
)
GRIDS = dict(slip=80.0, rise_time_s=1.0, rupture_time_s=0.0, stress_drop_bars=50.0)
LAYERS = dict(
    thickness_km=[2.0, 33.0, 0.0],
    vp_km_s=[4.5, 6.3, 7.9],
    vsh_km_s=[2.6, 3.6, 4.5],
    density_g_cm3=[2.4, 2.8, 3.3],
    quality_factor_p=[300.0, 800.0, 1500.0],
    quality_factor_s=[150.0, 400.0, 750.0],
)
SOURCE = dict(
    corner_frequency_constant=2.1,
    corner_frequency_alpha=0.55,
    rupture_velocity_fraction=0.8,
    rupture_velocity_shallow=0.7,
    rupture_velocity_deep=1.0,
    rupture_velocity_sigma=0.1,
)
SITE = dict(fmax_hz=15.0)
RECORD = dict(duration_s=40.0, dt=0.02)
STATIONS = dict(
    latitude_deg=[35.05, 35.3],
    longitude_deg=[-118.0, -117.7],
    station_seed=[1, 2],
    kappa_s=[0.04, 0.04],
    q_frequency_exponent=[0.6, 0.6],
)
FLOAT32_LAYERS = ("thickness_km", "quality_factor_p", "quality_factor_s")
GROUPS = {
    "segment": SEGMENT,
    "grid": GRIDS,
    "layer": LAYERS,
    "source": SOURCE,
    "site": SITE,
    "record": RECORD,
    "station": STATIONS,
}


def readme_run(group=None, key=None, value=None, index=0):
    """Builds the manual's example scenario with one value replaced and runs its two stations."""
    with np.errstate(over="ignore"):  # values beyond float32 become infinities, to be refused
        return _readme_run(group, key, value, index)


def _readme_run(group, key, value, index):
    values = {
        name: {k: list(v) if isinstance(v, list) else v for k, v in table.items()} for name, table in GROUPS.items()
    }
    grids = {k: np.full((4, 6), v, np.float32) for k, v in values["grid"].items()}
    if group == "grid":
        grids[key].flat[index] = value
    elif group in ("layer", "station"):
        values[group][key][index] = value
    elif group is not None:
        values[group][key] = value
    segment = tx.FaultSegment(**values["segment"], **grids)
    crust = tx.VelocityModel1D(
        **{k: np.array(v, np.float32 if k in FLOAT32_LAYERS else np.float64) for k, v in values["layer"].items()},
        vs_moho_km_s=4.0,
    )
    config = tx.HfConfig(
        source=tx.SourceParameters(**values["source"]),
        path=tx.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=tx.SiteParameters(**values["site"]),
        record=tx.RecordParameters(**values["record"]),
    )
    simulator = tx.Simulator(config, tx.SlipModel([segment]), crust)
    return simulator.run_stations(
        **{k: np.array(v, np.uint64 if k == "station_seed" else np.float32) for k, v in values["station"].items()}
    )


# (group, key, value, index, what the message must name besides the key)
CASES = [
    ("station", "latitude_deg", 91.0, 0, "station 0 is 91"),
    ("station", "latitude_deg", NAN, 1, "station 1 is NaN"),
    ("station", "longitude_deg", INF, 0, "station 0 is inf"),
    ("station", "longitude_deg", -INF, 1, "station 1 is -inf"),
    ("station", "kappa_s", NAN, 0, "station 0 is NaN"),
    ("station", "kappa_s", -0.01, 0, "station 0 is -0.01"),
    ("station", "kappa_s", 1e6, 1, "station 1 is 1000000"),
    ("station", "q_frequency_exponent", NAN, 0, "station 0 is NaN"),
    ("segment", "latitude_deg", 89.5, 0, "segment 0 is 89.5"),
    ("segment", "strike_deg", NAN, 0, "segment 0 is NaN"),
    ("segment", "rake_deg", NAN, 0, "segment 0 is NaN"),
    ("segment", "dip_deg", 400.0, 0, "segment 0 is 400"),
    ("segment", "longitude_deg", 1e39, 0, "segment 0 is inf"),  # finite in float64, not in float32
    ("grid", "slip", NAN, 7, "segment 0, subfault (2,2) is NaN"),
    ("grid", "stress_drop_bars", 1e30, 0, "segment 0, subfault (1,1)"),
    ("grid", "rupture_time_s", 1e30, 23, "segment 0, subfault (6,4)"),
    ("grid", "rupture_time_s", -1e30, 0, "segment 0, subfault (1,1)"),
    ("layer", "thickness_km", NAN, 0, "layer 0 is NaN"),
    ("layer", "thickness_km", INF, 0, "layer 0 is inf"),
    ("layer", "thickness_km", 1e30, 0, "layer 0"),
    ("layer", "thickness_km", -5.0, 1, "layer 1 is -5"),
    ("layer", "vsh_km_s", NAN, 0, "layer 0 is NaN"),
    ("layer", "vsh_km_s", -1.0, 1, "layer 1 is -1"),
    ("layer", "density_g_cm3", 0.0, 0, "layer 0 is 0"),
    ("layer", "quality_factor_s", -1.0, 0, "layer 0 is -1"),
    ("layer", "quality_factor_s", NAN, 1, "layer 1 is NaN"),
    ("layer", "quality_factor_s", 0.0, 0, "layer 0 is 0"),
    ("layer", "quality_factor_s", 1e-6, 0, "layer 0 is 0.000001"),
    ("layer", "vp_km_s", 0.01, 0, "layer 0 is 0.01"),
    ("source", "corner_frequency_constant", 0.0, 0, "is 0"),
    ("source", "corner_frequency_constant", NAN, 0, "is NaN"),
    ("source", "corner_frequency_constant", -2.1, 0, "is -2.1"),
    ("source", "rupture_velocity_fraction", 0.0, 0, "is 0"),
    ("source", "rupture_velocity_fraction", -0.8, 0, "is -0.8"),
    ("source", "corner_frequency_alpha", NAN, 0, "is NaN"),
    # above the source constants' bounds the spectra of small subfaults overflow single precision
    (
        "source",
        "corner_frequency_constant",
        100.5,
        0,
        "is 100.5: the corner-frequency constant must be positive and at most 100",
    ),
    ("source", "corner_frequency_constant", 1e30, 0, "at most 100"),
    ("source", "corner_frequency_alpha", 1e30, 0, "it must lie in 0 .. 100"),
    ("source", "rupture_velocity_fraction", 2.5, 0, "is 2.5: a rupture speed factor must be positive and at most 2"),
    ("source", "rupture_velocity_shallow", 1e30, 0, "at most 2"),
    ("source", "rupture_velocity_deep", INF, 0, "is inf"),
    ("record", "dt", NAN, 0, "is NaN"),
    ("record", "dt", -0.02, 0, "is -0.02"),
    ("record", "dt", 40.0, 0, "is 40"),
    ("record", "dt", 0.0, 0, "is 0"),
    ("record", "dt", 1e-30, 0, "2147483647"),
    ("record", "duration_s", NAN, 0, "is NaN"),
    ("record", "duration_s", -1.0, 0, "is -1"),
    ("site", "fmax_hz", 0.0, 0, "is 0"),
]


@pytest.mark.parametrize("group, key, value, index, where", CASES, ids=[f"{c[1]}={c[2]}@{c[3]}" for c in CASES])
def test_bad_values_are_refused_naming_argument_place_and_value(group, key, value, index, where):
    with pytest.raises(ValueError) as caught:
        readme_run(group, key, value, index)
    message = str(caught.value)
    assert message.startswith(key) and where in message, message


@pytest.mark.parametrize(
    "key, value",
    [
        ("corner_frequency_constant", 1e-30),
        ("corner_frequency_constant", 1e-5),
        ("rupture_velocity_fraction", 1e-30),
        ("rupture_velocity_fraction", 1e-5),
        ("rupture_velocity_shallow", 1e-5),
    ],
)
def test_sources_too_slow_for_any_transform_are_refused_when_built(key, value):
    """Tiny source constants would stretch a subfault's time window past any memory (10 GB for one
    20 s station), or overflow the transform length during the run: refused before a station runs."""
    with pytest.raises(
        ValueError,
        match=r"^source duration of segment 0, subfault \(\d,\d\) is .* s: one subfault radiates "
        r"for at most 1000 s",
    ) as caught:
        readme_run("source", key, value)
    assert key.split("_")[0] in str(caught.value)


@pytest.mark.parametrize(
    "group, key, value, index, heard",
    [
        ("station", "latitude_deg", 90.0, 0, True),
        ("station", "latitude_deg", -90.0, 1, True),
        ("station", "kappa_s", 0.0, 0, True),
        ("station", "kappa_s", 1.0, 1, True),
        ("station", "q_frequency_exponent", 2.0, 0, True),
        ("station", "longitude_deg", 360.0, 0, True),
        # the fault moved some 6000 km from the stations: nothing reaches them within the record
        ("segment", "latitude_deg", 88.9, 0, False),
        ("segment", "dip_deg", 0.0, 0, True),
        ("layer", "quality_factor_s", 1.0, 0, True),
        ("source", "rupture_velocity_sigma", 1e30, 0, True),
        ("source", "corner_frequency_constant", 100.0, 0, True),
        ("source", "corner_frequency_alpha", 100.0, 0, True),
        ("source", "rupture_velocity_fraction", 2.0, 0, True),
        ("source", "rupture_velocity_shallow", 2.0, 0, True),
        ("source", "rupture_velocity_deep", 2.0, 0, True),
    ],
)
def test_bounds_keep_the_valid_scenarios(group, key, value, index, heard):
    """The ends of every range are accepted and give finite traces, with signal in them where the
    waves reach the stations."""
    traces = readme_run(group, key, value, index)
    assert np.all(np.isfinite(traces))
    assert np.any(traces != 0) == heard


@pytest.mark.parametrize("dip_deg, rake_deg", [(90.0, 180.0), (30.0, 90.0)])
@pytest.mark.parametrize("stress_drop_bars", [1e4, 1e-6])
def test_source_constants_all_at_their_bounds_give_finite_traces(monkeypatch, dip_deg, rake_deg, stress_drop_bars):
    """The largest corner frequencies the bounds allow (every factor at its bound; on a shallow
    reverse fault alpha counts in full), with the strongest and weakest subevents and subfaults
    of 10 m, keep every sample finite."""
    largest = dict(
        corner_frequency_constant=100.0,
        corner_frequency_alpha=100.0,
        rupture_velocity_fraction=2.0,
        rupture_velocity_shallow=2.0,
        rupture_velocity_deep=2.0,
    )
    for key, value in largest.items():
        monkeypatch.setitem(SOURCE, key, value)
    for key, value in dict(dip_deg=dip_deg, rake_deg=rake_deg, subfault_length_km=0.01, subfault_width_km=0.01).items():
        monkeypatch.setitem(SEGMENT, key, value)
    monkeypatch.setitem(SEGMENT, "hypocentre_down_dip_km", 0.0)
    monkeypatch.setitem(GRIDS, "stress_drop_bars", stress_drop_bars)
    traces = readme_run()
    assert np.all(np.isfinite(traces)) and np.any(traces != 0)


@pytest.mark.parametrize(
    "value, text", [(NAN, "NaN"), (INF, "inf"), (-INF, "-inf"), (1e39, "inf"), (0.0, "0"), (-4.0, "-4")]
)
def test_vs_moho_must_be_positive_and_finite_in_single_precision(value, text):
    """Without a finite Moho velocity every layer would be kept, whatever the caller meant."""
    crust = {k: np.array(v, np.float32 if k in FLOAT32_LAYERS else np.float64) for k, v in LAYERS.items()}
    with pytest.raises(ValueError) as caught:
        tx.VelocityModel1D(**crust, vs_moho_km_s=value)
    assert str(caught.value).startswith(f"vs_moho_km_s is {text}: the shear velocity that marks the Moho must be")


def test_a_sample_that_is_not_finite_is_a_value_error_naming_the_station(monkeypatch):
    """The bounds keep every sample finite; should one not be (the core's fault injection puts a
    NaN into every record), the run stops at the first such station instead of returning NaN."""
    monkeypatch.setenv("CORVANE_INJECT_FAULT", "non_finite_sample")
    with pytest.raises(
        ValueError,
        match=r"^station 0 \(latitude_deg 35.05, longitude_deg -118, kappa_s 0.04, "
        r"q_frequency_exponent 0.6\) gave a sample that is not a finite number "
        r"\(component \w+, sample \d+ is (NaN|-?inf)\)",
    ):
        readme_run()


SPECIAL = [NAN, INF, -INF, 0.0, -0.0, -1.0, 1e30, 1e-30, 1e39, -1e39]
FIELDS = (
    [("segment", k, 0) for k in SEGMENT]
    + [("grid", k, i) for k in GRIDS for i in (0, 13)]
    + [("layer", k, i) for k in LAYERS for i in range(3)]
    + [("source", k, 0) for k in SOURCE]
    + [("site", "fmax_hz", 0)]
    + [("record", k, 0) for k in RECORD]
    + [("station", k, i) for k in STATIONS if k != "station_seed" for i in range(2)]
)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from(FIELDS), st.sampled_from(SPECIAL))
def test_one_special_value_anywhere_is_refused_or_gives_finite_traces(field, value):
    group, key, index = field
    try:
        traces = readme_run(group, key, value, index)
    except (TypeError, ValueError, MemoryError) as exc:
        assert str(exc).strip(), (key, value)
    else:
        assert np.all(np.isfinite(traces)), (key, value)


INTERRUPTED_RUN = """
import os, signal, sys, threading
import numpy as np
import _tarvex as tx
sys.path.insert(0, {tests!r})
import tarvex
from conftest import Scenario, grid, stations
scenario = Scenario(tx)
# 400 subfaults and every station 3 km away: tens of milliseconds a station however fast the core,
# so the 2000 stations of the batch take far longer than the half second before the interrupt.
big = np.full((20, 20), 50.0, np.float32)
slip = scenario.slip_model(slip=big, rise_time_s=grid(0.5, (20, 20)), rupture_time_s=grid(0.0, (20, 20)),
                           stress_drop_bars=big, hypocentre_down_dip_km=10.0, hypocentre_along_strike_km=10.0)
simulator = scenario.simulator(slip_model=slip)
batch = stations(2000)
batch["longitude_deg"][:] = batch["longitude_deg"][0]  # every station near the fault, none cheap
table = tarvex.Stations(name=[str(i) for i in range(2000)], **batch)
# Python leaves SIGINT alone when it starts with it ignored, as it may inherit from a parent that
# ran dask clusters; the test wants the terminal's Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)
timer = threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT))
timer.start()
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    timer.join()  # the timer thread may still be ending; the workers must be gone already
    print("interrupted", threading.active_count())
"""


@pytest.mark.parametrize(
    "call",
    [
        "simulator.run_stations(**batch)",
        "tarvex.run(simulator, table, threads=1, chunk_size=2000, progress=False)",
        "tarvex.run(simulator, table, threads=2, chunk_size=1000, progress=False)",
    ],
)
def test_ctrl_c_stops_a_long_batch_between_stations(call):
    """Whatever the thread count and chunk size, KeyboardInterrupt comes out of the batch and
    the worker threads stop too (the timeout is far below the batch's length)."""
    script = INTERRUPTED_RUN.format(tests=os.path.dirname(__file__), call=call)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["interrupted", "1"], done.stdout + done.stderr


# ---- The bounds, stated once ----------------------------------------------------------------

SUPERSCRIPT = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")


def _number(x):
    """A bound as the manual writes it: 1e5 for powers of ten from 1e4, 2³⁰ and 2³¹ − 1 for counts."""
    if isinstance(x, int) and x > 2**16:
        exponent = (x + 1).bit_length() - 1
        return f"2{str(exponent).translate(SUPERSCRIPT)}" + (" − 1" if x + 1 == 2**exponent else "")
    if x >= 1e4 and math.log10(x).is_integer():
        return f"1e{int(math.log10(x))}"
    return f"{x:g}"


def readme_bounds_table():
    """The manual's bounds table (docs/python.md): the accepted values of each row, by the row's label."""
    page = Path(__file__).parents[1] / "docs" / "python.md"
    table = page.read_text().split("| value | accepted |\n|---|---|\n")[1]
    rows = {}
    for line in table.split("\n\n")[0].splitlines():
        _, label, accepted, _ = line.split("|")
        rows[label.strip()] = accepted.strip()
    return rows


def test_readme_table_and_bounds_module_state_the_core_bounds():
    import tarvex.inputs.bounds
    from tarvex._measures import input_bounds

    core = input_bounds()
    assert core == input_bounds() and core is not input_bounds()  # a fresh copy each time
    # bounds.py takes every constant from the core, under the core's name in capitals.
    for name, value in core.items():
        if hasattr(tarvex.inputs.bounds, name.upper()):
            assert getattr(tarvex.inputs.bounds, name.upper()) == value, name
    public = {name for name in dir(tarvex.inputs.bounds) if name.isupper() and not name.startswith("_")}
    assert public - {k.upper() for k in core} == {"FLOAT32_MAX"}

    n = {name: _number(value) for name, value in core.items() if name != "path_duration_model_codes"}
    codes = [str(code) for code in core["path_duration_model_codes"]]
    expected = {
        "station latitude, longitude": [
            f"-{n['max_latitude_deg']} .. {n['max_latitude_deg']}, -{n['max_longitude_deg']} .. {n['max_longitude_deg']}"
        ],
        "kappa; frequency exponent of Q": [
            f"0 .. {n['max_kappa_s']} s; {n['min_q_exponent']} .. {n['max_q_exponent']}"
        ],
        "segment": [
            f"within {n['max_segment_latitude_deg']}° of the equator",
            f"strike and rake in -{n['max_angle_deg']} .. {n['max_angle_deg']}°",
            f"dip 0 .. {n['max_dip_deg']}°",
        ],
        "subfaults": [
            f"length and width 0 .. {n['max_subfault_size_km']} km",
            f"slip 0 .. {n['max_slip_cm']} cm",
            f"rupture time within {n['max_rupture_time_s']} s and {n['max_rupture_samples']} samples",
            f"stress drop 0 .. {n['max_stress_drop_bars']} bars",
        ],
        "layers (but the half-space's thickness)": [
            f"all above {n['earth_radius_km']} km",
            f"vp {n['min_vp_km_s']} .. {n['max_velocity_km_s']} km/s",
            f"vs {n['min_vs_km_s']} .. {n['max_velocity_km_s']} km/s",
            f"density {n['min_density_g_cm3']} .. {n['max_density_g_cm3']} g/cm³",
            f"Qp, Qs at least {n['min_quality_factor']}",
        ],
        "Moho shear velocity": ["positive"],
        "source": [
            f"corner-frequency constant 0 .. {n['max_corner_frequency_constant']} (exclusive of 0)",
            f"alpha 0 .. {n['max_corner_frequency_alpha']}",
            f"rupture-velocity factors 0 .. {n['max_rupture_velocity_factor']} (exclusive of 0)",
        ],
        "path": [
            f"ray codes 0 .. {n['max_ray_code']}",
            f"path-duration model {', '.join(codes[:-1])} or {codes[-1]}",
        ],
        "site, record": [f"at most {n['max_record_samples']} samples"],
        "each subfault's source duration": [
            f"at most {n['max_source_duration_s']} s, its time window at most {n['max_window_samples']} samples"
        ],
    }
    rows = readme_bounds_table()
    assert set(rows) == set(expected)
    for label, texts in expected.items():
        for text in texts:
            assert text in rows[label], (label, text)
