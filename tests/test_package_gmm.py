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
    big_t = sum(w * t for w, (t, _, _, _) in zip(weights, pieces)) / total
    big_u = sum(w * (u + s) for w, (_, u, _, s) in zip(weights, pieces)) / total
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
