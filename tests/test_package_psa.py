"""Pseudo-spectral acceleration by the exact piecewise-linear recursion, checked against known
oscillator responses and a brute-force integration."""

import numpy as np
import pytest

from tarvex.psa import STANDARD_PERIODS_S, peak_ground_acceleration, response_spectrum, substeps_for


def newmark_peak(acc, dt, period, damping, evaluations_per_sample, fine=120):
    """Peak |u| by the average-acceleration Newmark method on a fine step, with the input
    interpolated linearly, looked at ``evaluations_per_sample`` times per sample interval."""
    assert fine % evaluations_per_sample == 0
    w = 2 * np.pi / period
    h = dt / fine
    times = np.arange(len(acc)) * dt
    ground = np.interp(np.arange((len(acc) - 1) * fine + 1) * h, times, acc)
    stiffness = w * w + 2 * damping * w * 2 / h + 4 / (h * h)
    u, v, a = 0.0, 0.0, -ground[0]
    peak = 0.0
    every = fine // evaluations_per_sample
    for k in range(1, len(ground)):
        rhs = -ground[k] + (4 / (h * h) * u + 4 / h * v + a) + 2 * damping * w * (2 / h * u + v)
        u_next = rhs / stiffness
        a_next = 4 / (h * h) * (u_next - u) - 4 / h * v - a
        v = v + h / 2 * (a + a_next)
        u, a = u_next, a_next
        if k % every == 0:
            peak = max(peak, abs(u))
    return peak * w * w


def test_resonant_harmonic_input_reaches_the_steady_state_amplification():
    # At resonance the steady state has amplitude A / (2 zeta) in pseudo-acceleration.
    period, dt, amplitude = 0.5, 0.005, 100.0
    t = np.arange(int(40 / dt)) * dt  # 80 cycles: the transient has died out
    acc = amplitude * np.sin(2 * np.pi * t / period)
    for damping in (0.05, 0.1):
        psa = response_spectrum(acc, dt, [period], damping=damping)[0]
        assert psa == pytest.approx(amplitude / (2 * damping), rel=2e-3)


def test_short_periods_tend_to_the_peak_ground_acceleration():
    dt = 0.01
    t = np.arange(600) * dt
    acc = 150 * np.sin(2 * np.pi * 1.3 * t) * np.exp(-((t - 3) / 1.5) ** 2) + 40 * np.sin(2 * np.pi * 3.1 * t)
    pga = peak_ground_acceleration(acc)
    psa = response_spectrum(acc, dt, [0.001, 0.002])
    np.testing.assert_allclose(psa, pga, rtol=3e-3)


@pytest.mark.parametrize("max_substeps", [1, 4])
def test_recursion_matches_a_brute_force_integration(max_substeps):
    rng = np.random.default_rng(7)
    dt = 0.02
    acc = rng.normal(size=150) * 100
    periods = np.array([0.03, 0.05, 0.1, 0.3, 1.0])
    psa = response_spectrum(acc, dt, periods, max_substeps=max_substeps)
    steps = substeps_for(periods, dt, max_substeps)
    for value, period, count in zip(psa, periods, steps):
        # Newmark's period error at this fine step is below 1e-3 for the shortest period.
        assert value == pytest.approx(newmark_peak(acc, dt, period, 0.05, int(count)), rel=2e-3)


def test_sub_steps_catch_peaks_between_samples():
    rng = np.random.default_rng(3)
    acc = rng.normal(size=400)
    coarse = response_spectrum(acc, 0.02, [0.1], max_substeps=1)
    fine = response_spectrum(acc, 0.02, [0.1])
    assert substeps_for([0.1], 0.02).tolist() == [7]  # 35 samples per period
    assert fine >= coarse
    assert fine == pytest.approx(newmark_peak(acc, 0.02, 0.1, 0.05, 7, fine=140), rel=2e-3)


@pytest.mark.parametrize("seed", [3, 8])
def test_psa_is_the_peak_of_the_continuous_response(seed):
    # The true peak falls anywhere between samples: the brute force looks at every fine step.
    # Sampling the response ten times per period would miss it by up to 5%.
    rng = np.random.default_rng(seed)
    dt = 0.02
    acc = rng.normal(size=200) * 100
    periods = np.array([0.05, 0.1, 0.15, 0.2, 0.3, 0.75])
    psa = response_spectrum(acc, dt, periods)
    for value, period in zip(psa, periods):
        assert value == pytest.approx(newmark_peak(acc, dt, period, 0.05, 480, fine=480), rel=5e-3)


def test_vectorised_over_leading_axes():
    rng = np.random.default_rng(11)
    traces = rng.normal(size=(3, 4, 300)).astype(np.float32)
    psa = response_spectrum(traces, 0.01)
    assert psa.shape == (3, 4, len(STANDARD_PERIODS_S))
    single = response_spectrum(traces[1, 2], 0.01)
    np.testing.assert_array_equal(psa[1, 2], single)
    np.testing.assert_array_equal(peak_ground_acceleration(traces), np.abs(traces).max(axis=-1))
    # A zero record has zero response everywhere.
    assert not np.any(response_spectrum(np.zeros((2, 50)), 0.01))


def test_rejects_bad_periods_and_damping():
    with pytest.raises(ValueError):
        response_spectrum(np.zeros(10), 0.01, [0.0])
    with pytest.raises(ValueError):
        response_spectrum(np.zeros(10), 0.01, [0.1], damping=1.0)
