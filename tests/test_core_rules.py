"""The physical rules the Python side applies beside the simulation core are the core's: the
rupture-speed depth taper and the seismic moment of a slip model, over a table of crusts cut at
their Moho, against the core itself and a closed form."""

import math

import numpy as np
import pytest

import tarvex
from tarvex.core.native import measures_module
from tarvex.inputs.moment import core_moment, moment_magnitude, seismic_moment
from tarvex.inputs.rupture import rupture_speed_taper
from tarvex.inputs.slip import SegmentSpec
from tarvex.inputs.velocity import velocity_from_rows

pytest.importorskip("_tarvex")

# Single precision: the core rounds each step of the taper to float32 (a few units in the last
# place), and sums the moment of some sixty subfaults in float32. A subfault in the wrong layer
# moves the moment by per cent, a taper depth off by 0.25 km moves the factor by per cent.
TAPER_RTOL = 5e-7
MOMENT_RTOL = 2e-6


@pytest.mark.parametrize(
    "fraction, shallow, deep, hypocentre_km",
    [(0.8, 0.7, 1.0, 10.0), (0.8, 0.7, 1.0, 15.0), (0.9, 0.5, 1.3, 22.5), (1.2, 1.0, 0.6, 3.0), (0.7, 0.6, 1.1, 40.0)],
)
def test_the_rupture_speed_taper_is_the_cores(fraction, shallow, deep, hypocentre_km):
    # Every 0.25 km down to 50 km: each ramp's ends (5, 8, 15 or the hypocentre, 5 km below) land on the grid.
    depth = np.arange(0.0, 50.0, 0.25)
    core = measures_module().rupture_speed_factor(depth, fraction, shallow, deep, hypocentre_km)
    ours = rupture_speed_taper(depth, fraction, shallow, deep, hypocentre_km)
    assert core.dtype == np.float32 and core.shape == depth.shape
    np.testing.assert_allclose(ours, core, rtol=TAPER_RTOL)
    # The taper's two plateaus, from its definition: the shallow factor above 5 km, the deep one
    # from 5 km below the deeper of 15 km and the hypocentre.
    assert np.allclose(ours[depth <= 5.0], fraction * shallow)
    assert np.allclose(ours[depth >= max(hypocentre_km, 15.0) + 5.0], fraction * deep)


def test_the_physics_rules_table_is_the_cores_and_a_fresh_copy():
    rules = measures_module().physics_rules()
    assert rules == {
        "rupture_taper_shallow_top_km": 5.0,
        "rupture_taper_shallow_base_km": 8.0,
        "rupture_taper_deep_min_top_km": 15.0,
        "rupture_taper_deep_thickness_km": 5.0,
        "window_duration_factor": 2.12,
    }
    rules["window_duration_factor"] = 0.0
    assert measures_module().physics_rules()["window_duration_factor"] == 2.12


# Crusts as rows [thickness_km, vp, vs, rho, qp, qs] and their Moho shear velocity: the model is
# cut at the first layer whose vs reaches it, which becomes the half-space.
CRUSTS = {
    "cut-mid-table": (
        # cut at 10 km: below it the fault's deep rows take the cut layer's 4.4 km/s, not the 3.8 under it
        [
            [2.0, 4.5, 2.6, 2.4, 300, 150],
            [8.0, 6.0, 3.5, 2.7, 600, 300],
            [1.5, 7.8, 4.4, 3.3, 900, 450],
            [10.0, 6.5, 3.8, 2.9, 700, 350],
            [0.0, 8.1, 4.6, 3.4, 1000, 500],
        ],
        4.0,
    ),
    "no-moho-reached": (
        [[1.0, 3.0, 1.7, 2.2, 200, 100], [4.0, 5.5, 3.2, 2.6, 500, 250], [0.0, 6.3, 3.6, 2.8, 800, 400]],
        4.0,
    ),
    "moho-under-thin-layers": (
        [
            [0.5, 2.0, 1.1, 2.0, 100, 50],
            [0.5, 3.5, 2.0, 2.3, 250, 120],
            [3.0, 6.8, 4.1, 3.2, 900, 450],
            [0.0, 8.0, 4.5, 3.4, 1000, 500],
        ],
        4.0,
    ),
}


def _segment(top_depth_km, dip_deg, rows=12, columns=5, size_km=1.0, seed=3):
    slip = np.random.default_rng(seed).uniform(10.0, 300.0, (rows, columns)).astype(np.float32)
    ones = np.ones_like(slip)
    return SegmentSpec(
        longitude_deg=-118.0, latitude_deg=35.0, strike_deg=20.0, dip_deg=dip_deg, rake_deg=90.0,
        top_depth_km=top_depth_km, subfault_length_km=size_km, subfault_width_km=size_km,
        hypocentre_along_strike_km=0.0, hypocentre_down_dip_km=0.5 * rows * size_km,
        slip=slip, rise_time_s=ones, rupture_time_s=0.1 * ones, stress_drop_bars=50.0 * ones,
    )  # fmt: skip


def _simulator(segment, velocity):
    config = tarvex.HfConfig(
        source=tarvex.SourceParameters(
            corner_frequency_constant=2.1, corner_frequency_alpha=0.55, rupture_velocity_fraction=0.8,
            rupture_velocity_shallow=0.7, rupture_velocity_deep=1.0, rupture_velocity_sigma=0.1),
        path=tarvex.PathParameters(rayset=[1, 2], path_duration_model=11),
        site=tarvex.SiteParameters(fmax_hz=10.0),
        record=tarvex.RecordParameters(duration_s=20.0, dt=0.02),
    )  # fmt: skip
    return tarvex.Simulator(config, tarvex.SlipModel([segment.fault_segment()]), velocity.velocity_model())


@pytest.mark.parametrize("crust", sorted(CRUSTS))
@pytest.mark.parametrize("top_depth_km, dip_deg", [(0.6, 90.0), (1.0, 35.0), (2.0, 60.0)])
def test_the_moment_of_a_slip_model_is_the_cores(crust, top_depth_km, dip_deg):
    rows, moho = CRUSTS[crust]
    velocity = velocity_from_rows(rows, crust, moho)
    segment = _segment(top_depth_km, dip_deg)
    ours = seismic_moment([segment], velocity)
    assert core_moment(_simulator(segment, velocity)) == pytest.approx(ours, rel=MOMENT_RTOL)


def test_the_moment_of_uniform_slip_in_one_layer_is_mu_a_d():
    # Every row in the half-space below 5 km: M0 = rho vs^2 A D in CGS units.
    rows, moho = CRUSTS["no-moho-reached"]
    velocity = velocity_from_rows(rows, "uniform", moho)
    segment = _segment(6.0, 90.0, rows=4, columns=3, size_km=1.5)
    segment.slip[...] = 120.0
    rho, vs = 2.8, 3.6
    expected = rho * (vs * 1e5) ** 2 * (4 * 1.5 * 3 * 1.5) * 1e10 * 120.0
    assert seismic_moment([segment], velocity) == pytest.approx(expected, rel=1e-12)
    assert core_moment(_simulator(segment, velocity)) == pytest.approx(expected, rel=MOMENT_RTOL)
    assert math.isclose(moment_magnitude(expected), (2 / 3) * math.log10(expected) - 10.7333, abs_tol=1e-4)
