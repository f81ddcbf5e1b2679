"""Results in the field's terms: moment and magnitude, distances on the ellipsoid, plausibility
warnings, and the comparison with ground-motion models."""

import csv
import dataclasses
import math
from types import SimpleNamespace

import h5py
import numpy as np
import pytest
from geographiclib.geodesic import Geodesic

from conftest import TOML, segment_geometry, write_tiny
from tarvex import load_scenario
from tarvex.cli import main
from tarvex.core.geometry import station_distances
from tarvex.field.event import DEFAULT_ORIGIN_TIME, event_of, rake_class
from tarvex.inputs.errors import ScenarioError
from tarvex.inputs.plausibility import plausibility_warnings
from tarvex.inputs.scenario import parse_scenario
from tarvex.inputs.slip import SegmentSpec
from tarvex.inputs.stations import station_grid
from tarvex.inputs.velocity import velocity_from_rows

WGS84 = Geodesic.WGS84


def segment(rows=2, columns=2, slip=100.0, **geometry):
    near_the_demo = dict(
        longitude_deg=-118.0,
        latitude_deg=35.0,
        rake_deg=180.0,
        top_depth_km=0.0,
        subfault_length_km=2.0,
        subfault_width_km=2.0,
        hypocentre_along_strike_km=0.0,
    )
    values = segment_geometry(**{**near_the_demo, **geometry})
    grid = np.full((rows, columns), 1.0, np.float32)
    return SegmentSpec(
        **values, slip=grid * slip, rise_time_s=grid, rupture_time_s=grid * 0, stress_drop_bars=grid * 50
    )


def surface_points(seg, x_km, y_km):
    """Stations at (x along strike, y toward the dip side) from the reference point, placed by geographiclib."""
    lat, lon = [], []
    for x, y in zip(np.atleast_1d(x_km), np.atleast_1d(y_km)):
        out = WGS84.Direct(
            seg.latitude_deg,
            seg.longitude_deg,
            seg.strike_deg + math.degrees(math.atan2(y, x)),
            math.hypot(x, y) * 1000,
        )
        lat.append(out["lat2"])
        lon.append(out["lon2"])
    return np.array(lat), np.array(lon)


# ------------------------------------------------------------------------------------------------
# Moment, magnitude, mechanism, origin time


def test_moment_of_a_uniform_slip_fault_by_hand():
    # 5 columns x 6 rows of 2 km subfaults dipping 30 degrees from 1 km: row centres at
    # 1.5, 2.5, 3.5, 4.5 km in the top layer (base 5 km) and 5.5, 6.5 km in the half-space.
    crust = velocity_from_rows([[5.0, 5.5, 3.0, 2.5, 300, 150], [0.0, 6.5, 3.5, 2.7, 600, 300]], "crust", None)
    fault = segment(rows=6, columns=5, slip=100.0, dip_deg=30.0, top_depth_km=1.0, rake_deg=90.0)
    event = event_of(SimpleNamespace(segments=[fault], velocity=crust, origin_time=None))
    area_cm2 = 2e5 * 2e5
    mu_top, mu_deep = 2.5 * 3.0e5**2, 2.7 * 3.5e5**2  # dyne/cm^2
    moment = 100.0 * area_cm2 * 5 * (4 * mu_top + 2 * mu_deep)
    assert event.moment_dyne_cm == pytest.approx(moment, rel=1e-12)
    assert event.moment_n_m == pytest.approx(moment * 1e-7, rel=1e-12)
    assert event.magnitude_mw == pytest.approx(2 / 3 * (math.log10(moment * 1e-7) - 9.1), abs=1e-12)
    assert event.magnitude_mw == pytest.approx(6.263, abs=1e-3)
    assert (event.rake_class, event.top_of_rupture_km, event.bottom_of_rupture_km) == (
        "reverse",
        1.0,
        pytest.approx(7.0),
    )
    assert (event.origin_time, event.origin_time_source.split()[0]) == (DEFAULT_ORIGIN_TIME, "default")
    # The hypocentre: 1 km down dip from the top centre, 1 km + sin(30) km deep.
    assert event.hypocentre_depth_km == pytest.approx(1.5)


def test_moment_uses_the_layer_cut_at_the_moho():
    # Layers at and below the first with vs >= vs_moho become one half-space of that layer's rigidity.
    crust = velocity_from_rows(
        [[2.0, 5.0, 3.0, 2.5, 300, 150], [3.0, 7.0, 4.0, 3.0, 600, 300], [0.0, 8.0, 4.5, 3.4, 900, 450]], "crust", 4.0
    )
    fault = segment(rows=3, columns=1, slip=10.0, top_depth_km=1.0, subfault_width_km=2.0)  # centres at 2, 4, 6 km
    event = event_of(SimpleNamespace(segments=[fault], velocity=crust, origin_time=None))
    # 2 km lies at the base of layer 1 (its own layer); 4 and 6 km in the Moho half-space.
    expected = 10.0 * 4e10 * (2.5 * 3e5**2 + 2 * 3.0 * 4e5**2)
    assert event.moment_dyne_cm == pytest.approx(expected, rel=1e-12)


def test_demo_event_is_mw_6_5():
    from tarvex.inputs.demo import demo_scenario_path

    event = event_of(load_scenario(demo_scenario_path()))
    assert round(event.magnitude_mw, 2) == 6.5 and event.rake_class == "strike-slip"
    assert event.origin_time == "2024-09-17T12:00:00Z" and event.origin_time_source == "scenario"


@pytest.mark.parametrize(
    "rake, expected",
    [
        (0, "strike-slip"),
        (180, "strike-slip"),
        (-170, "strike-slip"),
        (30, "strike-slip"),
        (150, "strike-slip"),
        (390, "strike-slip"),
        (90, "reverse"),
        (31, "reverse"),
        (-270, "reverse"),
        (-90, "normal"),
        (270, "normal"),
        (-31, "normal"),
    ],
)
def test_rake_classes(rake, expected):
    assert rake_class(rake) == expected


@pytest.mark.parametrize(
    "line, expected",
    [
        ('origin_time = "2019-07-06T03:19:53Z"', "2019-07-06T03:19:53Z"),
        ("origin_time = 2019-07-06T05:19:53.25+02:00", "2019-07-06T03:19:53.250000Z"),  # a TOML date-time, to UTC
        ('origin_time = "2019-07-06 03:19:53"', "2019-07-06T03:19:53Z"),  # no zone: UTC
        ("origin_time = 2019-07-06", "2019-07-06T00:00:00Z"),
    ],
)
def test_origin_time_from_the_scenario(tmp_path, line, expected):
    path = write_tiny(tmp_path, TOML.replace('name = "tiny"', f'name = "tiny"\n{line}'))
    assert load_scenario(path).origin_time == expected


@pytest.mark.parametrize(
    "add, message",
    [
        (
            '[scenario]\norigin_time = "yesterday"',
            r"tiny.toml, line \d+, field 'scenario.origin_time': could not read the origin time 'yesterday'",
        ),
        (
            '[comparison]\nmodels = ["BSSA14", "XX99"]',
            r"field 'comparison.models': unknown ground-motion model 'XX99'; known: BSSA14, CY14, ASK14, CB14",
        ),
        ("[comparison]\nmodels = []", r"field 'comparison.models': give at least one model"),
        (
            "[comparison]\nvs30_m_s = -760.0",
            r"field 'comparison.vs30_m_s': must be a finite number of m/s from 50 to 5000 \(no ground is softer or stiffer\), got -760",
        ),
        ("[comparison]\nvs30 = 760.0", r"unknown field 'vs30' in \[comparison\]"),
        (
            '[comparison]\nregion = "mars"',
            r"field 'comparison.region': unknown region 'mars'; known: global, california",
        ),
        ("[comparison]\nz1_0_km = -0.1", r"field 'comparison.z1_0_km': must not be negative"),
    ],
)
def test_origin_time_and_comparison_errors(tmp_path, add, message):
    text = TOML.replace('[scenario]\nname = "tiny"\n', "") + "\n" + add + "\n"
    write_tiny(tmp_path)
    with pytest.raises(ScenarioError, match=message):
        parse_scenario(text, "tiny.toml", tmp_path)


# ------------------------------------------------------------------------------------------------
# Distances on the ellipsoid


def test_distances_of_a_vertical_strike_slip_fault_reaching_the_surface():
    fault = segment(rows=5, columns=10, strike_deg=30.0, top_depth_km=0.0)  # 20 km long, 10 km wide
    x = np.array([0.0, 4.0, 13.0, -15.0, 0.0, 85.0])
    y = np.array([0.0, 7.0, 0.0, -3.0, 85.0, 0.0])
    d = station_distances([fault], *surface_points(fault, x, y))
    beyond = np.maximum(np.abs(x) - 10.0, 0.0)
    # With the top at the surface and a vertical plane, Rrup = Rjb = the horizontal distance to the trace.
    np.testing.assert_allclose(d["rupture_distance_km"], np.hypot(beyond, y), atol=1e-6)
    np.testing.assert_allclose(d["joyner_boore_distance_km"], d["rupture_distance_km"], atol=1e-9)
    np.testing.assert_allclose(d["rx_km"], y, atol=1e-6)
    np.testing.assert_allclose(d["ry0_km"], beyond, atol=1e-6)


def test_distances_of_a_dipping_fault_on_both_walls():
    # Dip 45 degrees to the right of strike 90 (toward the south), top 2 km, 10 km wide, 20 km long.
    fault = segment(rows=5, columns=10, strike_deg=90.0, dip_deg=45.0, top_depth_km=2.0)
    s = math.sqrt(0.5)
    x = np.array([0.0, 0.0, 13.0, 0.0])
    y = np.array([5.0, -5.0, 0.0, 20.0])
    d = station_distances([fault], *surface_points(fault, x, y))
    # Hanging wall above the plane: distance to the plane itself, Rjb 0, Rx positive.
    # Footwall: the top edge is nearest. Beyond the end: Ry0 3 km. Past the bottom edge: the
    # bottom edge (10 km down dip: 2 + 7.07 km deep, 7.07 km across) is nearest.
    expected_rrup = [
        (5.0 + 2.0) * s,
        math.hypot(5.0, 2.0),
        math.hypot(3.0, 2.0),
        math.hypot(20.0 - 10 * s, 2.0 + 10 * s),
    ]
    np.testing.assert_allclose(d["rupture_distance_km"], expected_rrup, atol=1e-6)
    np.testing.assert_allclose(d["joyner_boore_distance_km"], [0.0, 5.0, 3.0, 20.0 - 10 * s], atol=1e-6)
    np.testing.assert_allclose(d["rx_km"], y, atol=1e-6)
    assert d["rx_km"][0] > 0 > d["rx_km"][1]
    np.testing.assert_allclose(d["ry0_km"], [0.0, 0.0, 3.0, 0.0], atol=1e-6)


def test_rx_and_ry0_of_the_nearest_segment_and_the_smallest_rrup():
    north = segment(rows=2, columns=5, strike_deg=0.0)  # 10 km long, centred at the reference point
    lat2 = WGS84.Direct(35.0, -118.0, 0.0, 40e3)["lat2"]
    far = dataclasses.replace(north, latitude_deg=lat2)  # the same, 40 km further north
    lat, lon = surface_points(north, [38.0], [-2.0])  # 2 km west of the second segment's middle, beyond the first's end
    d = station_distances([north, far], lat, lon)
    assert d["rupture_distance_km"][0] == pytest.approx(2.0, abs=1e-3)
    assert (d["rx_km"][0], d["ry0_km"][0]) == (pytest.approx(-2.0, abs=1e-3), pytest.approx(0.0, abs=1e-3))


@pytest.mark.parametrize("latitude", [0.0, 35.0, 70.0])
def test_grid_offsets_are_geodesic(latitude):
    grid = station_grid(latitude, 10.0, 60.0, (3, 3), 0.04, 0.6, 1)
    by_name = dict(zip(grid.name, zip(grid.latitude_deg.astype(float), grid.longitude_deg.astype(float))))
    for name, km, azimuth in (
        ("G2-3", 60.0, 90.0),
        ("G3-2", 60.0, 0.0),
        ("G1-2", 60.0, 180.0),
        ("G3-3", 60.0 * 2**0.5, 45.0),
    ):
        out = WGS84.Inverse(latitude, 10.0, *by_name[name])
        # Float32 coordinates hold a position to about a metre.
        assert out["s12"] / 1000 == pytest.approx(km, abs=2e-3) and out["azi1"] % 360 == pytest.approx(
            azimuth, abs=1e-3
        )


# ------------------------------------------------------------------------------------------------
# Plausibility warnings


@pytest.fixture
def tiny(tmp_path):
    scenario = load_scenario(write_tiny(tmp_path))
    return dataclasses.replace(scenario, record_parameters={"duration_s": 40.0, "dt": 0.02})


def _velocity(scenario, **scale):
    values = {k: getattr(scenario.velocity, k) * scale.get(k, 1.0) for k in ("vp_km_s", "vs_km_s", "density_g_cm3")}
    return dataclasses.replace(scenario, velocity=dataclasses.replace(scenario.velocity, **values))


def _far_station(scenario):
    lat, lon = WGS84.Direct(35.0, -118.0, 45.0, 1725e3)["lat2"], WGS84.Direct(35.0, -118.0, 45.0, 1725e3)["lon2"]
    stations = scenario.stations
    return dataclasses.replace(
        scenario,
        stations=type(stations).concatenate(
            [
                stations,
                type(stations)(
                    name=["AWAY"],
                    latitude_deg=[lat],
                    longitude_deg=[lon],
                    station_seed=[1],
                    kappa_s=[0.04],
                    q_frequency_exponent=[0.6],
                ),
            ]
        ),
    )


@pytest.mark.parametrize(
    "change, expected",
    [
        (
            lambda s: _velocity(s, density_g_cm3=1000.0),
            ["velocity model: density 2400 to 3300 in 3 of 3 layers lies outside 1-4 g/cm^3 (kg/m^3?"],
        ),
        (
            lambda s: _velocity(s, vp_km_s=1000.0, vs_km_s=1000.0),
            [
                "P velocity 4500 to 8000 in 3 of 3 layers lies outside 0.1-10 km/s (m/s?",
                "S velocity 2600 to 4600 in 3 of 3",
            ],
        ),
        (
            lambda s: dataclasses.replace(
                s,
                stations=dataclasses.replace(s.stations, kappa_s=np.where(np.arange(len(s.stations)) < 2, 40.0, 0.04)),
            ),
            ["stations: kappa 40 s at 2 of 8 stations lies outside 0-0.2 s (milliseconds?"],
        ),
        (
            lambda s: dataclasses.replace(s, site_parameters={"fmax_hz": 150.0}),
            ["fmax_hz 150 Hz lies above the Nyquist frequency 25 Hz"],
        ),
        (
            lambda s: dataclasses.replace(s, record_parameters={"duration_s": 40.0, "dt": 0.1}),
            ["fmax_hz 15 Hz lies above the Nyquist frequency 5 Hz"],
        ),
        (
            lambda s: dataclasses.replace(s, record_parameters={"duration_s": 3.0, "dt": 0.02}),
            ["ends before the S waves reach 1 of 8 stations (the farthest, FAR at Rrup 28 km"],
        ),
        (
            lambda s: dataclasses.replace(s, record_parameters={"duration_s": 10.0, "dt": 0.02}),
            ["ends before the S-wave shaking has passed at 1 of 8 stations"],
        ),
        (
            _far_station,
            [
                "ends before the S waves reach 1 of 9 stations (the farthest, AWAY at Rrup 1724 km",
                "1 of 9 stations lie farther than 270 km, the range of path-duration model 11",
            ],
        ),
    ],
)
def test_plausibility_warnings(tiny, change, expected):
    assert plausibility_warnings(tiny) == []
    found = plausibility_warnings(change(tiny))
    assert len(found) == len(expected)
    for line, start in zip(found, expected):
        assert start in line


# ------------------------------------------------------------------------------------------------
# The run's outputs and the comparison with the models


def test_horizontal_measures_never_mix_rotd50_with_the_geometric_mean():
    from tarvex.core.measures import horizontal_measures

    gm = SimpleNamespace(pga_geometric_mean=np.array([1.0]), psa_geometric_mean=np.array([[2.0]]))
    rotd = SimpleNamespace(**vars(gm), rotd50=np.array([[3.0]]), pga_rotd50=np.array([4.0]))
    pga, psa, measure = horizontal_measures(rotd)
    assert (pga.tolist(), psa.tolist(), measure) == ([4.0], [[3.0]], "RotD50")
    # RotD50 of the PSA without that of the PGA: the table's period-0 row would be another measure.
    partial = SimpleNamespace(**vars(gm), rotd50=np.array([[3.0]]))
    pga, psa, measure = horizontal_measures(partial)
    assert (pga.tolist(), psa.tolist(), measure) == ([1.0], [[2.0]], "geometric mean")


def test_run_stores_the_event_and_warnings_and_compares_with_the_models(tmp_path, capsys, monkeypatch):
    pytest.importorskip("_tarvex")
    pygmm = pytest.importorskip("pygmm")
    import tarvex.products.comparison
    import tarvex.products.outputs

    toml = (
        TOML.replace("fmax_hz = 15.0", "fmax_hz = 30.0")
        + '\n[comparison]\nvs30_m_s = 760.0\nmodels = ["bssa14", "CB14"]\n'
    )
    out = tmp_path / "out"
    drawn = []
    for module in (tarvex.products.outputs, tarvex.products.comparison):
        plot = module.plot_psa_distance
        monkeypatch.setattr(
            module,
            "plot_psa_distance",
            lambda *a, plot=plot, **k: drawn.append(k.get("comparison")) or plot(*a, **k),
        )
    assert main(["run", str(write_tiny(tmp_path, toml)), "--out", str(out), "--threads", "1", "--no-progress"]) == 0
    captured = capsys.readouterr()
    # The PSA plot is drawn once, with the models, and is in place.
    assert len(drawn) == 1 and list(drawn[0].models) == ["BSSA14", "CB14"]
    assert (out / "psa_vs_distance.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The warning is printed once and stored in the HDF5 file and the table.
    assert captured.err.count("lies above the Nyquist frequency 25 Hz") == 1
    assert "tarvex: Mw " in captured.err
    table = (out / "intensity.csv").read_text()
    assert table.count("# warning: [site] fmax_hz 30 Hz lies above the Nyquist") == 1
    assert "mean ln(simulated" in captured.out and "residuals.csv" in captured.out
    with h5py.File(out / "ground_motion.h5") as h5:
        warnings = [w.decode() if isinstance(w, bytes) else w for w in h5.attrs["warnings"]]
        assert len(warnings) == 2 and "Nyquist" in warnings[0]  # and the FAR station's cut-off shaking
        event = dict(h5["event"].attrs)
        stations = {
            k: h5["stations"][k][...] for k in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
        }
        traces, dt, periods = h5["traces"][...], h5["traces"].attrs["dt"], h5["intensity/periods_s"][...]
    assert event["origin_time"] == DEFAULT_ORIGIN_TIME and event["rake_class"] == "strike-slip"

    with open(out / "residuals.csv", newline="") as handle:
        rows = list(csv.DictReader(line for line in handle if not line.startswith("#")))
    assert list(rows[0]) == [
        "station",
        "rupture_distance_km",
        "joyner_boore_distance_km",
        "rx_km",
        "ry0_km",
        "vs30_m_s",
        "measure",
        "period_s",
        "model",
        "simulated",
        "model_median",
        "units",
        "model_ln_std",
        "model_tau",
        "model_phi",
        "ln_residual",
    ]
    # Per station: PGA and each period for each model, and the duration against AS16.
    assert len(rows) == 8 * ((len(periods) + 1) * 2 + 1)
    assert {r["model"] for r in rows} == {"BSSA14", "CB14", "AS16"}
    assert {r["units"] for r in rows if r["measure"] == "D5-95"} == {"s"} and {r["vs30_m_s"] for r in rows} == {"760"}
    # The tiny crust's top is 2 km/s rock, not the 760 m/s the scenario compares at: said on the command
    # line and above the table.
    assert "tarvex: warning: the comparison's Vs30 (760 m/s) differs from the ground" in captured.err
    assert "# warning: the comparison's Vs30 (760 m/s)" in (out / "residuals.csv").read_text()

    # One residual by hand: station FAR, T = 0.2 s, CB14, from pygmm and the simulated motion.
    row = next(r for r in rows if r["station"] == "FAR" and r["period_s"] == "0.2" and r["model"] == "CB14")
    i = 1  # FAR is the second station
    model = pygmm.CampbellBozorgnia2014(
        pygmm.Scenario(
            mag=event["magnitude_mw"],
            dist_rup=stations["rupture_distance_km"][i],
            dist_jb=stations["joyner_boore_distance_km"][i],
            dist_x=stations["rx_km"][i],
            dist_y0=stations["ry0_km"][i],
            v_s30=760.0,
            dip=90.0,
            mechanism="SS",
            depth_tor=1.0,
            depth_hyp=event["hypocentre_depth_km"],
            width=2.0,
            region="california",
        )
    )
    median = float(model.interp_spec_accels([0.2])[0])
    # The simulated motion is RotD50 of the two horizontals.
    from tarvex import intensity_measures

    k = int(np.argmin(np.abs(periods - 0.2)))
    assert periods[k] == 0.2
    simulated = float(intensity_measures(traces[:, i : i + 1], float(dt), [0.2]).rotd50[0, 0]) / 980.665
    assert float(row["simulated"]) == pytest.approx(simulated, rel=1e-5)
    assert float(row["model_median"]) == pytest.approx(median, rel=1e-5)
    assert float(row["ln_residual"]) == pytest.approx(math.log(simulated / median), abs=1e-3)

    # Again from the command line: with the scenario's settings, then another Vs30 and one model;
    # bad requests fail with one line.
    assert main(["compare", str(out), "--no-plots"]) == 0
    with open(out / "residuals.csv", newline="") as handle:
        assert {r["model"] for r in csv.DictReader(line for line in handle if not line.startswith("#"))} == {
            "BSSA14",
            "CB14",
            "AS16",
        }
    assert main(["compare", str(out), "--vs30", "400", "--models", "ASK14", "--no-plots"]) == 0
    with open(out / "residuals.csv", newline="") as handle:
        assert {r["model"] for r in csv.DictReader(line for line in handle if not line.startswith("#"))} == {
            "ASK14",
            "AS16",
        }
    capsys.readouterr()
    assert main(["compare", str(out), "--models", "XX99"]) == 2
    assert capsys.readouterr().err.startswith("tarvex: error: ")
    assert main(["compare", str(tmp_path)]) == 1
    assert "no ground_motion.h5 in this folder" in capsys.readouterr().err
