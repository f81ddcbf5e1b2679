"""End-to-end properties of the simulated accelerograms: reproducibility and physics."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from conftest import SOURCE_KWARGS, grid, segment_kwargs, velocity_kwargs

tx = pytest.importorskip("_tarvex")

DT = 0.01


def segment(latitude_deg=0.0, shape=(2, 2), top_depth_km=5.0):
    """A vertical strike-slip segment of 1 km subfaults, uniform slip, rupturing at once."""
    return tx.FaultSegment(
        **segment_kwargs(
            latitude_deg=latitude_deg,
            top_depth_km=top_depth_km,
            slip=grid(50.0, shape),
            rise_time_s=grid(0.5, shape),
            rupture_time_s=grid(0.0, shape),
            stress_drop_bars=grid(50.0, shape),
        )
    )


def homogeneous_crust(qp=1000.0, qs=500.0):
    """One 40 km layer over a faster half-space."""
    return tx.VelocityModel1D(
        **velocity_kwargs(
            quality_factor_p=np.array([qp, qp], np.float32),
            quality_factor_s=np.array([qs, qs], np.float32),
        )
    )


def config(rayset=(1,), duration_s=30.0, fmax_hz=25.0, shallow=1.0, deep=1.0):
    source = dict(SOURCE_KWARGS, rupture_velocity_shallow=shallow, rupture_velocity_deep=deep)
    return tx.HfConfig(
        source=tx.SourceParameters(**source),
        path=tx.PathParameters(rayset=list(rayset), path_duration_model=0),
        site=tx.SiteParameters(fmax_hz=fmax_hz),
        record=tx.RecordParameters(duration_s=duration_s, dt=DT),
    )


def homogeneous_simulator(rayset=(1,)):
    """A 2 x 2 km fault at 5 km depth in a homogeneous crust."""
    return tx.Simulator(config(rayset), tx.SlipModel([segment()]), homogeneous_crust())


def stations(distances_km, seeds=None, kappa=0.04):
    distances_km = np.asarray(distances_km, np.float64)
    n = len(distances_km)
    return dict(
        latitude_deg=np.zeros(n, np.float32),
        longitude_deg=(distances_km / 111.19).astype(np.float32),
        station_seed=np.asarray(seeds if seeds is not None else np.arange(n), np.uint64),
        kappa_s=np.full(n, kappa, np.float32),
        q_frequency_exponent=np.full(n, 0.6, np.float32),
    )


@pytest.fixture(scope="module")
def simulator():
    return homogeneous_simulator(rayset=(1, 2))


def test_same_station_same_bits_alone_in_batch_reordered_and_threaded(simulator):
    batch = stations([5.0, 12.0, 30.0], seeds=[7, 8, 9])
    together = simulator.run_stations(**batch)
    assert np.any(together != 0)
    for i in range(3):
        alone = simulator.run_stations(**{k: v[i : i + 1] for k, v in batch.items()})
        assert np.array_equal(alone[:, 0], together[:, i])
    reversed_batch = simulator.run_stations(**{k: v[::-1].copy() for k, v in batch.items()})
    assert np.array_equal(reversed_batch[:, ::-1], together)
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda _: simulator.run_stations(**batch), range(4)))
    for result in results:
        assert np.array_equal(result, together)


def test_empty_rayset_gives_silence():
    quiet = homogeneous_simulator(rayset=())
    assert not np.any(quiet.run_stations(**stations([5.0, 20.0])))


def test_fixture_generator_changes_the_traces_reproducibly(simulator, monkeypatch):
    batch = stations([10.0], seeds=[3])
    modern = simulator.run_stations(**batch)
    monkeypatch.setenv("CORVANE_FIXTURE_RNG", "")
    fixture = simulator.run_stations(**batch)
    assert not np.array_equal(fixture, modern)
    assert np.array_equal(simulator.run_stations(**batch), fixture)
    monkeypatch.delenv("CORVANE_FIXTURE_RNG")
    assert np.array_equal(simulator.run_stations(**batch), modern)


def test_high_frequencies_decay_with_kappa(simulator):
    """Two kappas, same draws: the spectral ratio is exp(-pi * (k2 - k1) * f)."""
    low, high = 0.01, 0.05
    seeds = np.arange(4)
    a = simulator.run_stations(**stations([15.0] * 4, seeds=seeds, kappa=low))
    b = simulator.run_stations(**stations([15.0] * 4, seeds=seeds, kappa=high))
    freqs = np.fft.rfftfreq(a.shape[-1], DT)
    band = (freqs > 2.0) & (freqs < 15.0)
    spectrum = lambda x: np.sqrt(np.mean(np.abs(np.fft.rfft(x[:2], axis=-1)) ** 2, axis=(0, 1)))
    ratio = spectrum(b)[band] / spectrum(a)[band]
    slope = np.polyfit(freqs[band], np.log(ratio), 1)[0]
    assert slope == pytest.approx(-np.pi * (high - low), rel=0.05)


def test_peak_acceleration_falls_with_distance(simulator):
    distances = [5.0, 20.0, 60.0]
    pga = []
    for d in distances:
        traces = simulator.run_stations(**stations([d] * 6, seeds=np.arange(6)))
        pga.append(np.median(np.abs(traces[:2]).max(axis=-1)))
    assert pga[0] > pga[1] > pga[2] > 0


def test_swapping_segments_changes_the_streams():
    """The segment index enters every subfault's seed, so the order of segments matters."""
    a, b = segment(0.0, shape=(1, 2)), segment(0.05, shape=(1, 2))
    batch = stations([10.0], seeds=[4])
    ab = tx.Simulator(config(), tx.SlipModel([a, b]), homogeneous_crust()).run_stations(**batch)
    ba = tx.Simulator(config(), tx.SlipModel([b, a]), homogeneous_crust()).run_stations(**batch)
    # Not just a different order of summation: different random streams.
    assert np.abs(ab - ba).max() > 0.1 * np.abs(ab).max() > 0


def test_each_quality_factor_and_rupture_factor_reaches_its_own_quantity():
    """The rays are shear rays: Qs attenuates them and Qp does not. The subfaults lie 5 to 7 km
    deep, inside the shallow rupture-velocity ramp and above the deep one."""
    batch = stations([12.0], seeds=[2])

    def traces(qp=1000.0, qs=500.0, shallow=1.0, deep=1.0):
        simulator = tx.Simulator(
            config(shallow=shallow, deep=deep), tx.SlipModel([segment()]), homogeneous_crust(qp, qs)
        )
        return simulator.run_stations(**batch)

    base = traces()
    assert np.array_equal(traces(qp=50.0), base)
    assert not np.array_equal(traces(qs=50.0), base)
    assert np.array_equal(traces(deep=0.5), base)
    assert not np.array_equal(traces(shallow=0.5), base)
