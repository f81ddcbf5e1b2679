"""The comparison with ground-motion models: what each model is given, checked against pygmm called
directly; where the models beyond NGA-West2 apply; durations; generalised coordinates of ruptures
of several segments; the between/within-event view; the site the comparison assumes; damaged files."""

import math

import numpy as np
import pytest

pygmm = pytest.importorskip("pygmm")

from tarvex.field.gmm import model_predictions  # noqa: E402

PERIODS = np.array([0.0, 0.01, 0.1, 0.2, 1.0, 3.0])

# (rake class, pygmm mechanism, dip, top of rupture, width, hypocentre depth)
MECHANISMS = {
    "strike-slip": ("SS", 90.0, 0.0, 15.0, 8.0),
    "reverse": ("RS", 30.0, 2.0, 24.0, 10.0),
    "normal": ("NS", 50.0, 1.0, 18.0, 9.0),
}


def _event(rake_class, magnitude=6.8):
    _, dip, ztor, width, hyp = MECHANISMS[rake_class]
    return {
        "magnitude_mw": magnitude,
        "rake_class": rake_class,
        "dip_deg": dip,
        "width_km": width,
        "top_of_rupture_km": ztor,
        "hypocentre_depth_km": hyp,
    }


def _across_strike(event, rx):
    """Rrup and Rjb of a surface site at Rx (km) across strike from the middle of a long fault
    (Ry0 = 0): the distance to the fault's cross-section, a line from (0, Ztor) to its bottom edge."""
    dip = math.radians(event["dip_deg"])
    top = np.array([0.0, event["top_of_rupture_km"]])
    bottom = top + event["width_km"] * np.array([math.cos(dip), math.sin(dip)])
    site = np.array([rx, 0.0])
    along = np.clip(np.dot(site - top, bottom - top) / np.dot(bottom - top, bottom - top), 0.0, 1.0)
    rrup = float(np.linalg.norm(site - (top + along * (bottom - top))))
    rjb = max(-rx, rx - float(bottom[0]), 0.0)
    return rrup, rjb


def _pygmm_direct(name, event, rx, vs30):
    """The model as pygmm's users call it, every input stated, hanging wall where Rx >= 0 on a dipping fault."""
    mechanism, dip, ztor, width, hyp = MECHANISMS[event["rake_class"]]
    rrup, rjb = _across_strike(event, rx)
    cls = getattr(pygmm, name)
    model = cls(
        pygmm.Scenario(
            mag=event["magnitude_mw"],
            mechanism=mechanism,
            dip=dip,
            width=width,
            depth_tor=ztor,
            depth_hyp=hyp,
            dist_rup=rrup,
            dist_jb=rjb,
            dist_x=rx,
            dist_y0=0.0,
            on_hanging_wall=rx >= 0 and dip < 90,
            v_s30=vs30,
            region="california",
        )
    )
    median = np.concatenate([[model.pga], model.interp_spec_accels(PERIODS[1:])])
    ln_std = np.concatenate([[model.ln_std_pga], model.interp_ln_stds(PERIODS[1:])])
    return median, ln_std


NGA_WEST2 = {
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CY14": "ChiouYoungs2014",
    "ASK14": "AbrahamsonSilvaKamai2014",
    "CB14": "CampbellBozorgnia2014",
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("model", list(NGA_WEST2))
@pytest.mark.parametrize("vs30", [400.0, 760.0])
@pytest.mark.parametrize("rake_class", list(MECHANISMS))
@pytest.mark.parametrize(
    "rx",
    [-5.0, 5.0, -60.0, 60.0],
    ids=["footwall-near", "hanging-wall-near", "footwall-far", "hanging-wall-far"],
)
def test_medians_and_sigmas_equal_pygmm_called_directly(model, vs30, rake_class, rx):
    event = _event(rake_class)
    rrup, rjb = _across_strike(event, rx)
    distances = {
        "rupture_distance_km": np.array([rrup]),
        "joyner_boore_distance_km": np.array([rjb]),
        "rx_km": np.array([rx]),
        "ry0_km": np.array([0.0]),
    }
    median, ln_std = model_predictions(event, distances, vs30, (model,), PERIODS)
    expected_median, expected_std = _pygmm_direct(NGA_WEST2[model], event, rx, vs30)
    np.testing.assert_allclose(median[0, 0], expected_median, rtol=1e-9)
    np.testing.assert_allclose(ln_std[0, 0], expected_std, rtol=1e-9)


# ------------------------------------------------------------------------------------------------
# Generalised coordinates (GC2) of a rupture of several segments


def _bend():
    """Two 10 km segments meeting at a right angle at the corner (0, 0) on the equator: A along
    the equator from 10 km west to the corner (strike 90, dipping south), then B from the corner
    10 km north along the meridian (strike 0, dipping east). Both 2 km wide, dipping 45 degrees
    from 1 km: stations far from the bottom edges have Rx and Ry0 from the top edges alone."""
    from tarvex.core.geometry import Plane, destination

    lat_a, lon_a = destination(0.0, 0.0, 5.0, 270.0)
    lat_b, lon_b = destination(0.0, 0.0, 5.0, 0.0)
    common = dict(dip_deg=45.0, top_depth_km=1.0, length_km=10.0, width_km=2.0)
    return [
        Plane(float(lat_a), float(lon_a), 90.0, **common),
        Plane(float(lat_b), float(lon_b), 0.0, **common),
    ]


def _gc2_by_hand(pieces):
    """T and U of Spudich and Chiou from (t_i, u_i, length_i, s_i) of each piece of trace."""
    weights = [(math.atan((length - u) / t) - math.atan(-u / t)) / t for t, u, length, _ in pieces]
    total = sum(weights)
    big_t = sum(w * t for w, (t, _, _, _) in zip(weights, pieces, strict=True)) / total
    big_u = sum(w * (u + s) for w, (_, u, _, s) in zip(weights, pieces, strict=True)) / total
    return big_t, big_u


# Stations east/north (km) of the corner. The trace runs from A's start (U = 0) through the corner
# (U = 10) to B's end (U = 20); the nominal strike (the sum of the two edge vectors) is north-east,
# so both segments run along it, and t is positive to the right of each: A (from (-10, 0), east):
# t = -north, u = east + 10; B (from (0, 0), north): t = east, u = north; s_A = 0, s_B = 10 (the
# two join at the corner). With w = (atan((l - u)/t) - atan(-u/t))/t, l = 10:
#
# (5, 5), inside the bend, beyond A's end, east of B's middle: A t = -5, u = 15; B t = 5, u = 5.
#   w_A = (atan(1) - atan(3))/-5 = atan(1/2)/5 = 0.092730; w_B = (pi/4 + pi/4)/5 = pi/10 = 0.314159
#   T = 5 (w_B - w_A)/(w_A + w_B) = 5 atan(2)/(pi/2 + atan(1/2)) = 2.7210
#   U = (15 w_A + (5 + 10) w_B)/(w_A + w_B) = 15: within 0-20, Ry0 = 0.
#   (B alone, the nearest segment, gives Rx = 5.)
# (3, 14), beyond B's end: A t = -14, u = 13; B t = 3, u = 14.
#   w_A = (atan(3/14) - atan(13/14))/-14 = 0.038378; w_B = (atan(-4/3) - atan(-14/3))/3 = 0.144136
#   T = (-14 w_A + 3 w_B)/(w_A + w_B) = -0.5746; U = (13 w_A + 24 w_B)/(w_A + w_B) = 21.687: Ry0 = 1.687.
#   (B alone gives Rx = 3, Ry0 = 4.)
# (-13, -6), south-west, before A's start, on A's hanging wall: A t = 6, u = -3; B t = -13, u = -6.
#   w_A = (atan(13/6) - atan(1/2))/6 = 0.112457; w_B = (atan(-16/13) - atan(-6/13))/-13 = 0.035090
#   T = (6 w_A - 13 w_B)/(w_A + w_B) = 1.4813; U = (-3 w_A + 4 w_B)/(w_A + w_B) = -1.3352: Ry0 = 1.3352.
#   (A alone gives Rx = 6, Ry0 = 3.)
BEND = [
    ((5.0, 5.0), [(-5.0, 15.0, 10.0, 0.0), (5.0, 5.0, 10.0, 10.0)], (2.7210, 0.0)),
    ((3.0, 14.0), [(-14.0, 13.0, 10.0, 0.0), (3.0, 14.0, 10.0, 10.0)], (-0.5746, 1.687)),
    ((-13.0, -6.0), [(6.0, -3.0, 10.0, 0.0), (-13.0, -6.0, 10.0, 10.0)], (1.4813, 1.3352)),
]


@pytest.mark.parametrize("station, pieces, rounded", BEND, ids=["inside-bend", "beyond-end", "before-start"])
def test_gc2_of_a_two_segment_bend_by_hand(station, pieces, rounded):
    from tarvex.core.geometry import generalised_coordinates, offset_point

    planes = _bend()
    lat, lon = offset_point(0.0, 0.0, np.array([station[0]]), np.array([station[1]]))
    found = generalised_coordinates(planes, lat, lon)
    big_t, big_u = _gc2_by_hand(pieces)
    ry0 = max(-big_u, big_u - 20.0, 0.0)
    # The order the segments are given in does not matter: the trace is found from their joins.
    again = generalised_coordinates(planes[::-1], lat, lon)
    assert (again["rx_km"][0], again["ry0_km"][0]) == (found["rx_km"][0], found["ry0_km"][0])
    # Each segment's frame is centred on it; the frames agree with the corner's to well under a metre here.
    assert found["rx_km"][0] == pytest.approx(big_t, abs=1e-4)
    assert found["ry0_km"][0] == pytest.approx(ry0, abs=1e-4)
    assert (big_t, ry0) == (pytest.approx(rounded[0], abs=1e-3), pytest.approx(rounded[1], abs=1e-3))


def test_gc2_on_the_trace_and_for_one_segment():
    from tarvex.core.geometry import generalised_coordinates, offset_point

    planes = _bend()
    # On B's top edge, 3 km north of the corner: T = 0 and U = 13, where the weights are infinite.
    lat, lon = offset_point(0.0, 0.0, np.array([0.0]), np.array([3.0]))
    found = generalised_coordinates(planes, lat, lon)
    assert (found["rx_km"][0], found["u_km"][0]) == (0.0, pytest.approx(13.0, abs=1e-6))
    # One segment: T and U are its own across- and along-strike coordinates.
    lat, lon = offset_point(0.0, 0.0, np.array([4.0, -7.0, 2.0, 0.5]), np.array([-3.0, 12.0, 0.0, -25.0]))
    one = generalised_coordinates(planes[1:], lat, lon)
    own = planes[1].distances(lat, lon)
    np.testing.assert_allclose(one["rx_km"], own["rx_km"], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(one["ry0_km"], own["ry0_km"], rtol=1e-12, atol=1e-12)


def test_one_segment_keeps_its_own_rectangles_distances_exactly(tmp_path):
    from conftest import write_tiny
    from tarvex import load_scenario
    from tarvex.core.geometry import planes_of, station_distances

    scenario = load_scenario(write_tiny(tmp_path))
    seg = scenario.segments
    lat, lon = scenario.stations.latitude_deg, scenario.stations.longitude_deg
    found = station_distances(seg, lat, lon)
    own = planes_of(seg)[0].distances(lat, lon)
    for key in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km"):
        assert np.array_equal(found[key], own[key]), key


# ------------------------------------------------------------------------------------------------
# Models beyond NGA-West2, regions, Z1.0


def _one_station(rrup, rjb, rx=-5.0):
    return {
        "rupture_distance_km": np.array([rrup]),
        "joyner_boore_distance_km": np.array([rjb]),
        "rx_km": np.array([rx]),
        "ry0_km": np.array([0.0]),
    }


def _direct(cls, **inputs):
    model = cls(pygmm.Scenario(**inputs))
    return np.concatenate([[model.pga], model.interp_spec_accels(PERIODS[1:])]), np.concatenate(
        [[model.ln_std_pga], model.interp_ln_stds(PERIODS[1:])]
    )


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "model, vs30, table",
    [
        ("AB06", 760.0, "B/C"),
        ("AB06", 300.0, "B/C"),
        ("AB06", 2500.0, "hard rock"),
        ("AB06", 1600.0, None),
        ("PZT11", 2500.0, "hard rock"),
        ("PZT11", 760.0, None),
        ("ASB14", 400.0, "Rjb"),
        ("ASB14", 1500.0, None),
    ],
)
def test_models_beyond_nga_west2_only_where_they_hold(model, vs30, table):
    event = _event("reverse")
    notes = []
    median, ln_std = model_predictions(event, _one_station(12.0, 8.0), vs30, (model,), PERIODS, notes)
    if table is None:
        # Vs30 outside what the model covers: no prediction rather than one for other ground.
        assert np.all(np.isnan(median)) and any("not used at 1 of 1 stations" in n for n in notes)
        return
    mag = event["magnitude_mw"]
    if model == "AB06":
        # pygmm takes the hard-rock table when no Vs30 is given (0); the B/C table with site factors otherwise.
        expected, pygmm_std = _direct(pygmm.AtkinsonBoore2006, mag=mag, dist_rup=12.0, v_s30=vs30 if vs30 < 2000 else 0)
        # Atkinson and Boore give sigma = 0.30 in log10 units at every period.
        np.testing.assert_allclose(ln_std[0, 0, [0, 3, 4, 5]], 0.30 * math.log(10.0), rtol=1e-12)
        # Outside its 0.025-5 s: no prediction.
        assert np.isnan(median[0, 0, 1]) and any("AB06: no prediction at 0.01 s" in n for n in notes)
    elif model == "PZT11":
        expected, pygmm_std = _direct(pygmm.PezeshkZandiehTavakoli2011, mag=mag, dist_rup=12.0)
        np.testing.assert_allclose(ln_std[0, 0], pygmm_std * math.log(10.0), rtol=1e-12)
    else:
        expected, pygmm_std = _direct(pygmm.AkkarSandikkayaBommer2014, mag=mag, dist_jb=8.0, v_s30=vs30, mechanism="RS")
        np.testing.assert_allclose(ln_std[0, 0], pygmm_std, rtol=1e-12)
        # 5 s lies beyond its 0.01-4 s.
        beyond = model_predictions(event, _one_station(12.0, 8.0), vs30, (model,), [5.0], notes)[0]
        assert np.isnan(beyond[0, 0, 0]) and any("ASB14: no prediction at 5 s" in n for n in notes)
    np.testing.assert_allclose(median[0, 0], expected, rtol=1e-9)
    assert any(n.startswith(f"{model} (") for n in notes)  # what the model was used for is said


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("model, metric", [("AB06", "rrup"), ("PZT11", "rrup"), ("ASB14", "rjb")])
def test_each_model_takes_its_own_distance(model, metric):
    event = _event("strike-slip")
    vs30 = 2500.0 if model != "ASB14" else 600.0
    base = model_predictions(event, _one_station(20.0, 15.0), vs30, (model,), PERIODS)[0]
    other_rrup = model_predictions(event, _one_station(30.0, 15.0), vs30, (model,), PERIODS)[0]
    other_rjb = model_predictions(event, _one_station(20.0, 25.0), vs30, (model,), PERIODS)[0]
    changed = other_rrup if metric == "rrup" else other_rjb
    unchanged = other_rjb if metric == "rrup" else other_rrup
    finite = np.isfinite(base)
    assert np.all(changed[finite] < base[finite])
    np.testing.assert_array_equal(unchanged, base)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "model, region, used, z1",
    [
        ("ASK14", "taiwan", "taiwan", None),
        ("CY14", "taiwan", "california", None),  # CY14 has no Taiwan terms: its base model, with a note
        ("BSSA14", "japan", "japan", 0.6),
        ("CB14", "japan", "japan", 0.05),
        ("CY14", "japan", "japan", 0.6),
    ],
)
def test_region_and_z1_reach_the_models(model, region, used, z1):
    event = _event("reverse")
    rrup, rjb = _across_strike(event, 10.0)
    distances = _one_station(rrup, rjb, rx=10.0)
    notes = []
    median, ln_std = model_predictions(event, distances, 400.0, (model,), PERIODS, notes, region=region, z1_0_km=z1)
    inputs = dict(
        mag=6.8,
        mechanism="RS",
        dip=30.0,
        width=24.0,
        depth_tor=2.0,
        depth_hyp=10.0,
        dist_rup=rrup,
        dist_jb=rjb,
        dist_x=10.0,
        dist_y0=0.0,
        on_hanging_wall=True,
        v_s30=400.0,
    )
    expected, expected_std = _direct(getattr(pygmm, NGA_WEST2[model]), region=used, depth_1_0=z1, **inputs)
    np.testing.assert_allclose(median[0, 0], expected, rtol=1e-9)
    np.testing.assert_allclose(ln_std[0, 0], expected_std, rtol=1e-9)
    assert any(f"has no '{region}' terms" in n for n in notes) == (used != region)
    assert any("CB14: takes the depth to 2.5 km/s" in n for n in notes) == (model == "CB14")
    # The choice matters: the California model without a Z1.0 gives other medians.
    default = model_predictions(event, distances, 400.0, (model,), PERIODS)[0]
    assert not np.allclose(median, default, rtol=1e-6) or used == "california"


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_durations_against_afshari_and_stewart():
    from tarvex.field.gmm import compare

    event = _event("normal", magnitude=6.0)
    rrup = np.array([5.0, 40.0, 120.0])
    distances = {
        "rupture_distance_km": rrup,
        "joyner_boore_distance_km": rrup,
        "rx_km": -rrup,
        "ry0_km": np.zeros(3),
    }
    simulated = np.array([4.0, 12.0, 0.0])  # the last station saw nothing: no residual
    found = compare(
        event,
        ["A", "B", "C"],
        distances,
        np.ones(3),
        np.ones((3, 1)),
        [0.2],
        "RotD50",
        [300.0, 500.0, 800.0],
        ("BSSA14",),
        d5_95_s=simulated,
    ).duration
    for i, vs30 in enumerate((300.0, 500.0, 800.0)):
        model = pygmm.AfshariStewart2016(pygmm.Scenario(mag=6.0, dist_rup=rrup[i], v_s30=vs30, mechanism="NS"))
        assert found.median_s[i] == pytest.approx(model.duration["D_5t95"], rel=1e-12)
        assert found.ln_std[i] == pytest.approx(model.std_err["D_5t95"], rel=1e-12)
    np.testing.assert_allclose(found.ln_residual[:2], np.log(simulated[:2] / found.median_s[:2]), rtol=1e-12)
    assert np.isnan(found.ln_residual[2])


def test_event_term_and_within_event_scatter():
    from tarvex.field.gmm import Comparison, event_terms

    # Residuals chosen per station and period for two models: the event term is their mean over the
    # stations, the within-event sd the sample standard deviation about it.
    residual = np.array(
        [
            [[0.1, 0.5], [0.3, -0.1], [-0.1, 0.2], [0.5, np.nan]],
            [[-0.2, 0.0], [0.0, 0.0], [0.2, 0.0], [0.4, 0.0]],
        ]
    )
    median = np.full(residual.shape, 0.2)
    simulated = np.where(np.isfinite(residual[0]), 0.2 * np.exp(np.nan_to_num(residual[0])), 0.0)
    median[1] = simulated / np.exp(residual[1])
    tau = np.full(residual.shape, np.nan)
    tau[0] = 0.3
    comparison = Comparison(
        np.array(list("abcd")),
        {"rupture_distance_km": np.arange(4.0)},
        np.array([0.0, 0.2]),
        ("M1", "M2"),
        simulated,
        median,
        np.full(residual.shape, 0.6),
        "RotD50",
        np.full(4, 760.0),
        tau=tau,
        phi=tau * 2,
    )
    terms = event_terms(comparison)
    np.testing.assert_allclose(terms["event_term"], [[0.2, 0.2], [0.1, 0.0]], atol=1e-12)
    np.testing.assert_allclose(
        terms["within_sd"],
        [[math.sqrt(0.2 / 3), math.sqrt(0.18 / 2)], [math.sqrt(0.2 / 3), 0.0]],
        atol=1e-12,
    )
    np.testing.assert_allclose(terms["tau"][0], 0.3)
    np.testing.assert_allclose(terms["phi"][0], 0.6)
    assert np.all(np.isnan(terms["tau"][1]))  # a model that gives its total sigma only


# ------------------------------------------------------------------------------------------------
# A finished run against the models: the site of each station, defaults, damaged files


@pytest.fixture(scope="module")
def finished_run(tmp_path_factory):
    """The tiny scenario (8 stations on a 2.6 km/s crust, path-duration model 11) run once, no comparison."""
    pytest.importorskip("_tarvex")
    from conftest import write_tiny
    from tarvex.cli import main

    folder = tmp_path_factory.mktemp("run")
    out = folder / "out"
    assert main(["run", str(write_tiny(folder)), "--out", str(out), "--threads", "1", "--no-progress"]) == 0
    return out


def _copy_run(finished_run, tmp_path, edit=None):
    import shutil

    import h5py

    out = tmp_path / "out"
    out.mkdir()
    shutil.copyfile(finished_run / "ground_motion.h5", out / "ground_motion.h5")
    if edit is not None:
        with h5py.File(out / "ground_motion.h5", "r+") as h5:
            edit(h5)
    return out


def _rows(out):
    import csv

    with open(out / "residuals.csv", newline="") as handle:
        return list(csv.DictReader(line for line in handle if not line.startswith("#")))


OWN_VS30 = np.array([400.0, np.nan, 760.0, np.nan, np.nan, 1200.0, np.nan, np.nan])


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize(
    "given, reference, warned",
    [
        (None, None, 0),  # the others at the crust's 2,600 m/s: the ground they were simulated on
        (760.0, None, 5),  # the others at 760 m/s over 2,600 m/s rock: said
        (760.0, 760.0, 0),  # a run whose reference ground is 760 m/s
    ],
)
def test_each_station_at_its_own_vs30_and_a_warning_for_other_ground(finished_run, tmp_path, given, reference, warned):
    from tarvex.products.comparison import compare_output

    def edit(h5):
        h5["stations/vs30_m_s"][...] = OWN_VS30  # the run's stations had no Vs30 of their own
        if reference is not None:
            h5.attrs["reference_vs30_m_s"] = reference
        else:  # a file from before the site step, which named no reference ground
            del h5.attrs["reference_vs30_m_s"]

    out = _copy_run(finished_run, tmp_path, edit)
    comparison, _ = compare_output(out, vs30_m_s=given, models=["BSSA14"], plots=False)
    fallback = given if given is not None else comparison.vs30_m_s[1]
    np.testing.assert_array_equal(comparison.vs30_m_s, np.where(np.isnan(OWN_VS30), fallback, OWN_VS30))
    if given is None:
        assert fallback == pytest.approx(2600.0)
    assert len(comparison.warnings) == (1 if warned else 0)
    if warned:
        assert f"at {warned} of 8 stations" in comparison.warnings[0]
        assert f"# warning: {comparison.warnings[0]}" in (out / "residuals.csv").read_text()
    assert any("3 stations are compared at their own Vs30" in n for n in comparison.notes)
    # The station on 400 m/s ground: BSSA14 at 400 m/s, as pygmm gives it for that station.
    row = next(r for r in _rows(out) if r["station"] == comparison.station[0] and r["period_s"] == "0.2")
    assert row["vs30_m_s"] == "400"
    model = pygmm.BooreStewartSeyhanAtkinson2014(
        pygmm.Scenario(
            mag=float(_event_mw(out)),
            dist_jb=float(comparison.distances["joyner_boore_distance_km"][0]),
            v_s30=400.0,
            mechanism="SS",
            region="california",
        )
    )
    assert float(row["model_median"]) == pytest.approx(float(model.interp_spec_accels([0.2])[0]), rel=1e-5)


def _event_mw(out):
    import h5py

    with h5py.File(out / "ground_motion.h5") as h5:
        return h5["event"].attrs["magnitude_mw"]


@pytest.mark.parametrize(
    "code, expected, note",
    [
        (11, {"BSSA14", "CY14", "ASK14", "CB14"}, None),
        (12, {"AB06", "PZT11"}, None),
        (2, {"AB06", "PZT11"}, None),
        (0, {"BSSA14", "CY14", "ASK14", "CB14"}, "the path-duration model 0 names no tectonic setting"),
        (None, {"BSSA14", "CY14", "ASK14", "CB14"}, "is not recorded in the file"),
    ],
)
def test_default_models_follow_the_path_duration_model(finished_run, tmp_path, code, expected, note):
    from tarvex.products.comparison import compare_output

    def edit(h5):
        if code is None:
            del h5["scenario/values/path"]
        else:
            h5["scenario/values/path"].attrs["path_duration_model"] = code

    out = _copy_run(finished_run, tmp_path, edit)
    comparison, _ = compare_output(out, plots=False)
    assert set(comparison.models) == expected
    assert {r["model"] for r in _rows(out)} == expected | {"AS16"}
    assert any(note in n for n in comparison.notes) if note else not any("path-duration" in n for n in comparison.notes)


def _delete(*paths):
    def edit(h5):
        for path in paths:
            del h5[path]

    return edit


def _replace(path, data):
    def edit(h5):
        del h5[path]
        h5[path] = data

    return edit


def _set_attr(name, value):
    def edit(h5):
        h5.attrs[name] = value

    return edit


@pytest.mark.parametrize(
    "edit, said",
    [
        (_delete("intensity"), "an item the comparison needs is missing"),
        (_delete("intensity/periods_s"), "an item the comparison needs is missing"),
        (_delete("stations/name"), "an item the comparison needs is missing"),
        (_delete("stations/rx_km"), "the station table lacks rx_km"),
        (_delete("event"), "the file has no event description"),
        (_replace("stations/ry0_km", np.zeros(3)), "stations/ry0_km holds (3,) values for 8 stations"),
        (_replace("intensity/periods_s", np.zeros(2)), "the intensity measures hold"),
        (_replace("stations/vs30_m_s", np.full(8, -1.0)), "stations/vs30_m_s of station"),
        (_set_attr("incomplete", True), "an unfinished run"),
    ],
    ids=["intensity", "periods", "names", "rx", "event", "ry0-shape", "period-count", "vs30-negative", "incomplete"],
)
def test_compare_says_what_is_wrong_with_a_damaged_file_in_one_line(finished_run, tmp_path, capsys, edit, said):
    from tarvex.cli import main

    out = _copy_run(finished_run, tmp_path, edit)
    capsys.readouterr()
    assert main(["compare", str(out), "--no-plots"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"tarvex: error: {out / 'ground_motion.h5'}: ")
    assert said in err


@pytest.mark.parametrize("content", [b"", b"not an HDF5 file at all\n" * 10], ids=["empty", "text"])
def test_compare_on_a_file_that_is_not_hdf5(tmp_path, capsys, content):
    from tarvex.cli import main

    (tmp_path / "ground_motion.h5").write_bytes(content)
    assert main(["compare", str(tmp_path), "--no-plots"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"{tmp_path / 'ground_motion.h5'}: not a readable HDF5 file" in err


def test_compare_on_a_truncated_file(finished_run, tmp_path, capsys):
    from tarvex.cli import main

    data = (finished_run / "ground_motion.h5").read_bytes()
    (tmp_path / "ground_motion.h5").write_bytes(data[: len(data) // 2])
    assert main(["compare", str(tmp_path), "--no-plots"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"{tmp_path / 'ground_motion.h5'}: not a readable HDF5 file" in err


@pytest.mark.parametrize("vs30", ["inf", "nan", "0", "-400"])
def test_vs30_must_be_finite_and_positive(finished_run, capsys, vs30):
    from tarvex.cli import main

    before = (finished_run / "residuals.csv").exists()
    assert main(["compare", str(finished_run), "--vs30", vs30, "--no-plots"]) == 2
    assert capsys.readouterr().err.startswith(
        "tarvex: error: --vs30 must be a finite number of m/s from 50 to 5000 (no ground is softer or stiffer), got "
    )
    assert (finished_run / "residuals.csv").exists() == before  # nothing written


@pytest.mark.parametrize(
    "code, models, noted",
    [(12, ["BSSA14", "CY14"], True), (12, ["ASB14", "AB06"], False), (11, ["PZT11"], True), (0, ["PZT11"], False)],
)
def test_a_note_when_the_models_are_for_another_setting(finished_run, tmp_path, code, models, noted):
    from tarvex.products.comparison import compare_output

    def edit(h5):
        h5["scenario/values/path"].attrs["path_duration_model"] = code

    out = _copy_run(finished_run, tmp_path, edit)
    comparison, _ = compare_output(out, models=models, plots=False)
    assert any(f"the path-duration model {code} is that of" in n for n in comparison.notes) == noted


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_model_without_pga_predicts_the_spectrum_and_leaves_pga_empty():
    """pygmm's Campbell (2003) has no PGA (NotImplementedError): the PGA is left unpredicted."""
    event = _event("strike-slip")
    median, _ = model_predictions(event, _one_station(12.0, 8.0), 2800.0, ("C03",), PERIODS)
    assert np.isnan(median[0, 0, 0])
    scenario = pygmm.Scenario(mag=event["magnitude_mw"], dist_rup=12.0, v_s30=2800.0)
    expected = pygmm.Campbell2003(scenario).interp_spec_accels(PERIODS[2:])
    np.testing.assert_allclose(median[0, 0, 2:], expected, rtol=1e-9)
