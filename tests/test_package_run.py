"""tarvex.run: a station table on a thread pool gives exactly what one run_stations call gives."""

import threading
import time

import numpy as np
import pytest

import tarvex
from conftest import write_tiny
from tarvex import Stations


class FakeSimulator:
    """Checks its arguments like Simulator.run_stations and returns traces that depend on each
    station's own values only; it sleeps a little so that chunks overlap in time."""

    n_time = 17

    def __init__(self, fail_on_seed=None, error=None):
        self.fail_on_seed = fail_on_seed
        self.error = error
        self.threads = set()
        self.calls = 0

    def run_stations(self, *, latitude_deg, longitude_deg, station_seed, kappa_s, q_frequency_exponent):
        arrays = dict(
            latitude_deg=(latitude_deg, np.float32),
            longitude_deg=(longitude_deg, np.float32),
            station_seed=(station_seed, np.uint64),
            kappa_s=(kappa_s, np.float32),
            q_frequency_exponent=(q_frequency_exponent, np.float32),
        )
        for name, (array, dtype) in arrays.items():
            if not isinstance(array, np.ndarray) or array.dtype != dtype or array.ndim != 1:
                raise TypeError(name)
            if not array.flags.c_contiguous:
                raise TypeError(name)
        self.calls += 1
        self.threads.add(threading.get_ident())
        time.sleep(0.002)
        out = np.zeros((3, len(latitude_deg), self.n_time), np.float32)
        for i, seed in enumerate(station_seed):
            if self.fail_on_seed is not None and seed == self.fail_on_seed:
                raise self.error
            rng = np.random.default_rng(int(seed))
            out[:, i, :] = (
                rng.normal(size=(3, self.n_time)) * latitude_deg[i]
                + kappa_s[i] * q_frequency_exponent[i]
                + longitude_deg[i]
            )
        return out


def table(n):
    return Stations(
        name=[f"S{i}" for i in range(n)],
        latitude_deg=np.linspace(30, 40, n),
        longitude_deg=np.linspace(-120, -110, n),
        station_seed=[2**64 - 1 - 3 * i for i in range(n)],
        kappa_s=np.full(n, 0.04),
        q_frequency_exponent=np.full(n, 0.6),
    )


@pytest.mark.parametrize(
    "n, threads, chunk_size",
    [(0, 2, None), (1, 2, None), (23, 1, 5), (23, 2, 1), (23, 3, 4), (23, 2, 100), (64, 4, None)],
)
def test_run_equals_one_call_over_all_stations(n, threads, chunk_size):
    stations = table(n)
    simulator = FakeSimulator()
    expected = FakeSimulator().run_stations(**stations.run_arguments())
    result = tarvex.run(simulator, stations, threads=threads, chunk_size=chunk_size, progress=False)
    assert result.dtype == np.float32 and result.shape == (3, n, FakeSimulator.n_time)
    assert result.flags.c_contiguous
    np.testing.assert_array_equal(result, expected)


def test_run_spreads_chunks_over_threads_with_the_progress_bar_on():
    simulator = FakeSimulator()
    tarvex.run(simulator, table(40), threads=2, chunk_size=2, progress=True)
    assert simulator.calls == 1 + 20  # the empty call that sizes the result, then the chunks
    assert len(simulator.threads) >= 2


class Fatal(BaseException):
    pass


@pytest.mark.parametrize("error", [ValueError("bad station"), Fatal("core stopped")])
def test_errors_of_a_chunk_reach_the_caller(error):
    stations = table(30)
    simulator = FakeSimulator(fail_on_seed=int(stations.station_seed[17]), error=error)
    with pytest.raises(type(error), match=str(error)):
        tarvex.run(simulator, stations, threads=2, chunk_size=3, progress=False)


def test_stations_convert_and_check_their_arrays():
    stations = Stations(
        name=["a", "b"],
        latitude_deg=[1, 2],
        longitude_deg=(3.5, 4),
        station_seed=[0, 2**64 - 1],
        kappa_s=[0.04, 0.05],
        q_frequency_exponent=[0.6, 0.6],
    )
    assert stations.latitude_deg.dtype == np.float32 and stations.station_seed.dtype == np.uint64
    assert stations.station_seed.tolist() == [0, 2**64 - 1]  # exact, no detour through float
    assert len(stations[1:]) == 1 and stations[1].name.tolist() == ["b"]
    with pytest.raises(ValueError, match="one entry per station"):
        Stations(
            name=["a"],
            latitude_deg=[1, 2],
            longitude_deg=[1, 2],
            station_seed=[1, 2],
            kappa_s=[1, 2],
            q_frequency_exponent=[1, 2],
        )
    for seeds in ([1, 2**64], [1, -1], [1.5, 2]):
        with pytest.raises(ValueError, match="seeds"):
            Stations(
                name=["a", "b"],
                latitude_deg=[1, 2],
                longitude_deg=[1, 2],
                station_seed=seeds,
                kappa_s=[1, 2],
                q_frequency_exponent=[1, 2],
            )
    with pytest.raises(TypeError):
        tarvex.run(FakeSimulator(), {"latitude_deg": []})
    with pytest.raises(ValueError, match="threads"):
        tarvex.run(FakeSimulator(), table(2), threads=0)


@pytest.fixture(scope="module")
def tiny_simulation(tmp_path_factory):
    pytest.importorskip("_tarvex")
    scenario = tarvex.load_scenario(write_tiny(tmp_path_factory.mktemp("run")))
    simulator = scenario.simulator()
    return simulator, scenario.stations, simulator.run_stations(**scenario.stations.run_arguments())


@pytest.mark.parametrize("threads, chunk_size", [(1, None), (1, 3), (2, 3), (3, 1), (3, 5), (2, 7), (3, 100)])
def test_run_with_the_compiled_simulator_is_bit_exact(tiny_simulation, threads, chunk_size):
    simulator, stations, expected = tiny_simulation
    assert len(stations) == 8 and np.any(expected != 0)
    result = tarvex.run(simulator, stations, threads=threads, chunk_size=chunk_size, progress=False)
    assert result.shape == expected.shape and result.dtype == np.float32 and result.flags.c_contiguous
    assert result.tobytes() == expected.tobytes()
    # Any selection of the table: each station keeps its own traces.
    picked = stations[[6, 1, 4]]
    assert (
        tarvex.run(simulator, picked, threads=threads, chunk_size=chunk_size, progress=False).tobytes()
        == expected[:, [6, 1, 4]].tobytes()
    )


def test_run_of_an_empty_table_with_the_compiled_simulator(tiny_simulation):
    simulator, _, expected = tiny_simulation
    result = tarvex.run(simulator, Stations.empty(), threads=3, progress=False)
    assert result.shape == (3, 0, expected.shape[2]) and result.dtype == np.float32


def test_a_fatal_simulator_error_passes_through_the_pool(tmp_path, monkeypatch):
    native = pytest.importorskip("_tarvex")
    assert tarvex.PanicException is native.__panic_exception__
    assert issubclass(tarvex.PanicException, BaseException) and not issubclass(tarvex.PanicException, Exception)
    assert tarvex.Simulator is native.Simulator
    scenario = tarvex.load_scenario(write_tiny(tmp_path))
    # Every ray meets the ray tracer with a negative code, which fails only when a ray is traced.
    monkeypatch.setenv("CORVANE_INJECT_FAULT", "negative_ray")
    simulator = scenario.simulator()
    with pytest.raises(tarvex.PanicException):
        tarvex.run(simulator, scenario.stations, threads=2, chunk_size=2, progress=False)
