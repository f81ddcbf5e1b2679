"""Intensity measures from the compiled kernel, checked against closed forms and against pyrotd
(a maintained response-spectrum library working in the frequency domain) on simulated traces."""

import numpy as np
import pytest

import tarvex
from tarvex.core.measures import STANDARD_PERIODS_S, intensity_measures, response_spectrum

pytest.importorskip("tarvex._measures")

G = 9.80665


@pytest.fixture(scope="module")
def demo_traces():
    """Three stations of the demo scenario at different distances: (3, 3, n_time), dt."""
    pytest.importorskip("_tarvex")
    from tarvex.inputs.demo import demo_scenario_path

    scenario = tarvex.load_scenario(demo_scenario_path())
    names = scenario.stations.name.tolist()
    picks = [names.index(name) for name in ("NORM05", "NORM20", "NORM45")]
    stations = tarvex.Stations.concatenate([scenario.stations[i : i + 1] for i in picks])
    traces = tarvex.run(scenario.simulator(), stations, threads=1, progress=False)
    return traces, scenario.dt


def test_psa_and_rotd_agree_with_pyrotd_on_simulated_traces(demo_traces):
    import pyrotd  # in the test extra: a failed import is a broken set-up, not a reason to skip

    pyrotd.processes = 1  # no process pool inside the test run
    traces, dt = demo_traces
    periods = np.array([0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 3.0])
    measures = intensity_measures(traces, dt, periods)
    n_time = traces.shape[-1]
    for station in range(traces.shape[1]):
        # pyrotd treats the record as periodic: zeros after it let the oscillators ring out.
        # A frequency ratio of 40 samples every oscillator period 80 times, so its peaks are exact.
        padded = np.zeros((3, 2 * n_time))
        padded[:, :n_time] = traces[:, station]
        for component in range(3):
            expected = pyrotd.calc_spec_accels(dt, padded[component], 1 / periods, 0.05, max_freq_ratio=40).spec_accel
            np.testing.assert_allclose(measures.psa[component, station], expected, rtol=0.02)
        rotated = pyrotd.calc_rotated_spec_accels(
            dt, padded[0], padded[1], 1 / periods, 0.05, percentiles=[50, 100], max_freq_ratio=40, method="optimized"
        )
        for percentile, ours in ((50, measures.rotd50), (100, measures.rotd100)):
            expected = rotated.spec_accel[rotated.percentile == percentile]
            np.testing.assert_allclose(ours[station], expected, rtol=0.02)


def test_rotd_of_known_polarisations():
    # One horizontal only: the motion is along one line, so the peak at angle theta is
    # |cos theta| times the peak, RotD100 the peak and RotD50 the median of |cos theta| times it.
    rng = np.random.default_rng(4)
    dt = 0.01
    t = np.arange(1500) * dt
    wave = rng.normal(size=1500) * np.exp(-(((t - 5) / 2) ** 2))
    record = np.stack([wave, np.zeros_like(wave), np.zeros_like(wave)])[:, None, :] * 100
    m = intensity_measures(record, dt, [0.1, 1.0])
    cosines = np.sort(np.abs(np.cos(np.radians(np.arange(180)))))
    median = 0.5 * (cosines[89] + cosines[90])
    np.testing.assert_allclose(m.rotd100[0], m.psa[0, 0], rtol=1e-12)
    np.testing.assert_allclose(m.rotd50[0], median * m.psa[0, 0], rtol=1e-3)
    assert m.pga_rotd100[0] == pytest.approx(m.pga[0, 0]) and m.pga_rotd50[0] == pytest.approx(median * m.pga[0, 0])
    # A circular motion (90 degrees out of phase, equal amplitude, a slow common envelope): every
    # angle has about the same peak, for the ground and for the oscillators.
    envelope = np.sin(np.pi * t / t[-1]) ** 2
    circle = np.stack([np.cos(2 * np.pi * t), np.sin(2 * np.pi * t), np.zeros_like(t)])[:, None, :] * 50 * envelope
    m = intensity_measures(circle, dt, [0.5, 2.0])
    assert m.pga_rotd50[0] == pytest.approx(50, rel=1e-3) and m.pga_rotd100[0] == pytest.approx(50, rel=1e-3)
    np.testing.assert_allclose(m.rotd50[0], m.rotd100[0], rtol=1e-2)


@pytest.mark.parametrize("damping", [0.02, 0.05, 0.1])
@pytest.mark.parametrize("period", [0.05, 0.3, 2.0])
def test_resonant_sine_reaches_the_steady_state_amplification(period, damping):
    # Displacement steady state at resonance: A / (2 zeta omega^2), so PSA = A / (2 zeta). The
    # sampling (dt 0.02) leaves the shortest period 2.5 samples: the record is resampled. Short
    # ramps at both ends keep the record band-limited (an abrupt start near the Nyquist
    # frequency would ring); the steady state in the middle is the sine's.
    dt, amplitude = 0.02, 100.0
    t = np.arange(int((max(60 * period, 6 / damping * period) + 2) / dt)) * dt
    ramp = np.clip(np.minimum(t, t[-1] - t), 0, 1)
    acc = amplitude * np.sin(2 * np.pi * t / period) * np.sin(0.5 * np.pi * ramp) ** 2
    psa = response_spectrum(acc, dt, [period], damping=damping)[0]
    # The transient decays as exp(-zeta omega t); the record is long enough for 1e-3 of it.
    assert psa == pytest.approx(amplitude / (2 * damping), rel=4e-3)


def test_stiff_oscillators_follow_the_band_limited_ground():
    # Far above every frequency of the record, PSA is the peak of the band-limited signal
    # between samples, which exceeds the largest sample when a peak falls between two.
    dt = 0.02
    t = np.arange(1000) * dt
    # 12.5 Hz with its crests half-way between samples: every sample is at a phase of 45 degrees.
    acc = 100 * np.cos(2 * np.pi * 12.5 * (t - 10.01)) * np.exp(-(((t - 10.01) / 3) ** 2))
    psa = response_spectrum(acc, dt, [0.002])[0]
    assert psa == pytest.approx(100, rel=3e-3)
    assert intensity_measures(acc, dt).pga == pytest.approx(100 / np.sqrt(2), rel=1e-3)


def test_pgv_arias_and_duration_closed_forms():
    dt = 0.001
    # A full sine cycle of acceleration: the velocity from rest peaks at 2 A / omega at mid-cycle.
    t = np.arange(0, 1.0 + dt / 2, dt)
    acc = 300 * np.sin(2 * np.pi * t)
    m = intensity_measures(acc, dt, [])
    assert m.pgv == pytest.approx(2 * 300 / (2 * np.pi), rel=1e-5)
    # a^2 growing linearly in time (a = c sqrt(t)) over T: the Husid curve is (t / T)^2, so
    # t5 = sqrt(0.05) T and t95 = sqrt(0.95) T, and the integral of a^2 is c^2 T^2 / 2.
    T, c = 20.0, 50.0
    t = np.arange(0, T + dt / 2, dt)
    m = intensity_measures(c * np.sqrt(t), dt, [])
    assert m.d5_95 == pytest.approx((np.sqrt(0.95) - np.sqrt(0.05)) * T, rel=1e-4)
    assert m.arias == pytest.approx(np.pi / (2 * G) * (c / 100) ** 2 * T**2 / 2, rel=1e-5)
    # A constant level: the Husid curve is a straight line, D5-95 is 0.9 of the record.
    m = intensity_measures(np.full(1001, 10.0), 0.01, [])
    assert m.d5_95 == pytest.approx(9.0, rel=1e-9) and m.arias == pytest.approx(np.pi / (2 * G) * 0.01 * 10.0, rel=1e-9)


def test_shapes_zeros_and_independence_of_the_batch():
    rng = np.random.default_rng(11)
    traces = rng.normal(size=(3, 4, 300)).astype(np.float32) * 20
    m = intensity_measures(traces, 0.01)
    n_period = len(STANDARD_PERIODS_S)
    assert m.psa.shape == (3, 4, n_period) and m.rotd50.shape == (4, n_period) and m.rotd100.shape == (4, n_period)
    assert m.pga.shape == m.pgv.shape == m.arias.shape == m.d5_95.shape == (3, 4)
    assert m.pga_rotd50.shape == (4,)
    np.testing.assert_array_equal(m.pga, np.abs(traces).max(axis=-1))
    np.testing.assert_allclose(m.psa_geometric_mean, np.sqrt(m.psa[0] * m.psa[1]))
    assert np.all(m.rotd100 >= m.rotd50) and np.all(m.rotd100 >= m.psa[:2].max(axis=0) * (1 - 1e-9))
    # A station's measures are the same whatever else is in the batch, and as a single trace.
    alone = intensity_measures(traces[:, 2:3], 0.01)
    np.testing.assert_array_equal(alone.psa[:, 0], m.psa[:, 2])
    np.testing.assert_array_equal(alone.rotd50[0], m.rotd50[2])
    np.testing.assert_array_equal(response_spectrum(traces[1, 2], 0.01), m.psa[1, 2])
    # Other shapes: no RotD.
    flat = intensity_measures(traces.reshape(12, 300), 0.01)
    assert flat.rotd50 is None and flat.psa.shape == (12, n_period)
    # Zero records and empty time axes give zeros.
    for zeros in (np.zeros((3, 2, 400)), np.zeros((3, 2, 0))):
        z = intensity_measures(zeros, 0.01)
        for name in ("pga", "pgv", "psa", "rotd50", "rotd100", "arias", "d5_95", "pga_rotd50"):
            assert not np.any(getattr(z, name)), name


@pytest.mark.parametrize(
    "change, argument",
    [
        (dict(acc=np.array([0.0, np.nan, 1.0])), "acc"),
        (dict(acc=np.array([[0.0, 1.0], [np.inf, 0.0]])), "acc"),
        (dict(acc=np.array([0.0, -np.inf])), "acc"),
        (dict(dt=0.0), "dt"),
        (dict(dt=-0.01), "dt"),
        (dict(dt=np.nan), "dt"),
        (dict(periods_s=[0.1, 0.0]), "periods_s"),
        (dict(periods_s=[-1.0]), "periods_s"),
        (dict(periods_s=[np.nan]), "periods_s"),
        (dict(periods_s=[np.inf]), "periods_s"),
        (dict(damping=1.0), "damping"),
        (dict(damping=-0.01), "damping"),
        (dict(damping=np.nan), "damping"),
    ],
)
def test_bad_input_names_the_argument(change, argument):
    kwargs = dict(acc=np.ones(50), dt=0.01, periods_s=[0.1, 1.0], damping=0.05)
    kwargs.update(change)
    with pytest.raises(ValueError, match=argument):
        intensity_measures(**kwargs)
    with pytest.raises(ValueError, match=argument):
        response_spectrum(**kwargs)


def test_the_kernel_runs_with_the_interpreter_lock_released():
    # While one thread is inside a long call, another keeps running Python code; with the lock
    # held it would wait for the call to end.
    import threading
    import time

    acc = np.random.default_rng(1).normal(size=(24, 20000))
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        intensity_measures(acc, 0.005, [0.01])
        done.set()

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    ticks = 0
    while not done.is_set():
        ticks += 1
        time.sleep(0)
    thread.join()
    assert ticks > 100
