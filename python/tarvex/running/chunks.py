"""A station table cut into chunks, simulated on a thread pool or on the workers of a dask cluster.

Every station draws from its own seeded random streams, so a chunk's traces do not depend on which
thread or which process simulated it: whatever the number of workers, the chunk size or the order
in which chunks finish, the assembled array is bit for bit the one ``run_stations`` gives over the
whole table.

On a cluster, the scenario (plain Python values and NumPy arrays) is sent to every worker once;
each worker process builds its :class:`Simulator` from it on first use and keeps it for every
later chunk, keyed by the content hash of the simulation inputs, so a worker that serves several
runs of the same scenario builds it once. A chunk runs with the interpreter lock released, as on
the thread pool, and its intensity measures are computed where it was simulated, so a run that
keeps no traces moves only a few numbers per station back to the client.

Realisations: realisation ``r`` of a station runs it with the seed

    seed_0 = station_seed                                   (realisation 0 is the plain run)
    seed_r = mix64(station_seed + r * 0x9E3779B97F4A7C15)  (r >= 1, arithmetic modulo 2**64)

where ``mix64`` is the SplitMix64 output function (z ^= z >> 30; z *= 0xBF58476D1CE4E5B9;
z ^= z >> 27; z *= 0x94D049BB133111EB; z ^= z >> 31): ``seed_r`` is the r-th output of a SplitMix64
sequence started at the station seed. A run of one realisation is therefore today's run, and
realisation 0 of a run of K realisations equals it too.
"""

from __future__ import annotations

import builtins
import contextlib
import ctypes
import hashlib
import math
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Iterator
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, fields, is_dataclass

import numpy as np

from ..core.measures import intensity_measures
from ..core.native import fixture_rng_note, simulator_module

__all__ = [
    "Chunk",
    "ChunkResult",
    "RunInterrupted",
    "realisation_seeds",
    "content_hash",
    "simulation_hash",
    "plan_chunks",
    "default_chunk_size",
    "chunk_measures",
    "stream_chunks",
]

_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)


def realisation_seeds(station_seed, realisation: int) -> np.ndarray:
    """The seeds of realisation ``realisation`` of stations with seeds ``station_seed`` (see above)."""
    seeds = np.ascontiguousarray(station_seed, dtype=np.uint64)
    realisation = int(realisation)
    if realisation < 0:
        raise ValueError(f"realisation index must not be negative; got {realisation}")
    if realisation == 0:
        return seeds.copy()
    with np.errstate(over="ignore"):
        z = seeds + np.uint64(realisation) * _GAMMA
        z = (z ^ (z >> np.uint64(30))) * _MIX1
        z = (z ^ (z >> np.uint64(27))) * _MIX2
        return z ^ (z >> np.uint64(31))


# ----------------------------------------------------------------------------------------------
# Content hashes: the same inputs give the same hash in every process and on every machine.


def _feed(digest, value) -> None:
    if isinstance(value, np.ndarray):
        array = np.ascontiguousarray(value)
        if array.dtype.kind in "OUS":
            _feed(digest, [str(v) for v in array.reshape(-1).tolist()])
            _feed(digest, list(array.shape))
            return
        digest.update(b"A" + array.dtype.str.encode() + repr(array.shape).encode())
        digest.update(array.tobytes())
    elif is_dataclass(value) and not isinstance(value, type):
        digest.update(b"D" + type(value).__name__.encode())
        for item in fields(value):
            digest.update(item.name.encode() + b"=")
            _feed(digest, getattr(value, item.name))
    elif isinstance(value, dict):
        digest.update(b"{")
        for key in sorted(value, key=str):
            digest.update(str(key).encode() + b":")
            _feed(digest, value[key])
        digest.update(b"}")
    elif isinstance(value, (list, tuple)):
        digest.update(b"[")
        for item in value:
            _feed(digest, item)
            digest.update(b",")
        digest.update(b"]")
    elif isinstance(value, (bool, int, float, str, np.generic)) or value is None:
        digest.update(
            type(value).__name__.encode()
            + b":"
            + repr(value.item() if isinstance(value, np.generic) else value).encode()
            + b";"
        )
    else:
        raise TypeError(f"cannot hash a {type(value).__name__} into a scenario's content hash")


def simulation_hash(scenario) -> str:
    """Hash of what a Simulator is built from: the parameters, the slip model and the crust."""
    digest = hashlib.sha256(b"tarvex-simulation-1")
    for name in (
        "source_parameters",
        "path_parameters",
        "site_parameters",
        "record_parameters",
        "segments",
        "velocity",
    ):
        _feed(digest, getattr(scenario, name))
    return digest.hexdigest()


def content_hash(scenario, stations=None, realisations: int | None = None) -> str:
    """Hash of everything that fixes a run's results: the simulation inputs, the station table,
    the number of realisations, and whether CORVANE_FIXTURE_RNG replaces the random streams (a
    resume under the other setting would mix real and test draws in one file)."""
    digest = hashlib.sha256(b"tarvex-run-1")
    digest.update(simulation_hash(scenario).encode())
    _feed(digest, scenario.stations if stations is None else stations)
    _feed(digest, int(getattr(scenario, "realisations", 1) if realisations is None else realisations))
    if fixture_rng_note() is not None:
        digest.update(b"fixture-rng")
    return digest.hexdigest()


# ----------------------------------------------------------------------------------------------
# Chunks


@dataclass(frozen=True)
class Chunk:
    """Stations ``start:stop`` of realisation ``realisation``; ``index`` numbers the run's chunks."""

    index: int
    realisation: int
    start: int
    stop: int

    def describe(self, realisations: int = 1) -> str:
        where = f"stations {self.start}..{self.stop - 1}" if self.stop - self.start > 1 else f"station {self.start}"
        return where + (f" of realisation {self.realisation}" if realisations > 1 else "")


@dataclass
class ChunkResult:
    chunk: Chunk
    traces: np.ndarray | None  #: (3, n, n_time) float32, or None when traces are not kept
    measures: dict | None  #: name -> array with the stations on axis 1, or None when not asked for


def plan_chunks(n_station: int, realisations: int, chunk_size: int) -> list[Chunk]:
    """Chunks of ``chunk_size`` stations, realisation by realisation; the order fixes the indices."""
    chunks = []
    for realisation in range(realisations):
        for start in range(0, n_station, chunk_size):
            chunks.append(Chunk(len(chunks), realisation, start, min(start + chunk_size, n_station)))
    return chunks


def default_chunk_size(n_station: int, realisations: int = 1, workers: int = 1) -> int:
    """Several chunks per worker (load balance, a lively progress bar, a quick stop on Ctrl-C),
    and no more than 16 stations in one, so that an interrupted run loses little."""
    total = max(1, n_station * realisations)
    return max(1, min(16, n_station, math.ceil(total / (max(1, workers) * 8))))


#: The measures a run keeps, and the axis of their stations where it is not the second (the
#: per-component arrays are (component, station, ...); the rotated horizontals have no component).
MEASURES = ("pga", "psa", "pgv", "arias", "d5_95", "rotd50", "rotd100", "pga_rotd50", "pga_rotd100")
STATION_AXIS = {"rotd50": 0, "rotd100": 0, "pga_rotd50": 0, "pga_rotd100": 0}


def chunk_measures(traces: np.ndarray, dt: float) -> dict:
    """Intensity measures of a chunk's traces: name -> array (stations on ``STATION_AXIS``, else axis 1)."""
    measures = intensity_measures(traces, dt)
    return {name: getattr(measures, name) for name in MEASURES if getattr(measures, name) is not None}


def _with_range(exc: BaseException, chunk: Chunk, realisations: int) -> BaseException:
    """The same error, its message naming the chunk's stations."""
    text = f"{exc} ({chunk.describe(realisations)})"
    try:
        renamed = type(exc)(text)
    except Exception:
        return exc
    renamed.__cause__ = exc.__cause__
    return renamed


class RunInterrupted(KeyboardInterrupt):
    """The run was asked to stop; the chunks finished before are kept."""


# ----------------------------------------------------------------------------------------------
# What runs where a chunk is simulated


_SIMULATORS: OrderedDict = OrderedDict()
_SIMULATORS_LOCK = threading.Lock()
_CACHED_SIMULATORS = 4


def simulator_for(scenario, key: str):
    """This process's Simulator of ``scenario``, built on first use and kept under ``key``."""
    with _SIMULATORS_LOCK:
        simulator = _SIMULATORS.get(key)
        if simulator is None:
            simulator = scenario.simulator()
            _SIMULATORS[key] = simulator
            while len(_SIMULATORS) > _CACHED_SIMULATORS:
                _SIMULATORS.popitem(last=False)
        else:
            _SIMULATORS.move_to_end(key)
        return simulator


def is_scenario(source) -> bool:
    """A scenario (that builds its Simulator) rather than a Simulator (that runs stations)."""
    return hasattr(source, "simulator") and not hasattr(source, "run_stations")


def _simulate(simulator, arguments: dict, chunk: Chunk, dt: float, keep_traces: bool, measure: bool) -> ChunkResult:
    traces = simulator.run_stations(**arguments)
    measures = chunk_measures(traces, dt) if measure else None
    return ChunkResult(chunk, traces if keep_traces else None, measures)


class ChunkFailed(Exception):
    """A chunk's error carried back from a worker: ``kind`` is 'ValueError', 'PanicException' or
    the name of another exception type. The simulator's fatal error derives from BaseException,
    which a dask worker would not survive as a task result, so it travels as this."""

    def __init__(self, kind: str, message: str):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message

    def __str__(self) -> str:
        return f"{self.kind}: {self.message}"


def _worker_chunk(
    scenario, key: str, arguments: dict, chunk: Chunk, dt: float, keep_traces: bool, measure: bool
) -> ChunkResult:
    """A chunk on a dask worker."""
    # Arrays that arrive over the network may sit unaligned in a message buffer; the simulator reads
    # them in place and takes only aligned, contiguous arrays.
    arguments = {name: np.require(values, requirements=("C", "A")) for name, values in arguments.items()}
    try:
        return _simulate(simulator_for(scenario, key), arguments, chunk, dt, keep_traces, measure)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the simulator's PanicException included
        kind = "ValueError" if isinstance(exc, ValueError) else type(exc).__name__
        raise ChunkFailed(kind, str(exc)) from None


def _rebuilt(failure: ChunkFailed) -> BaseException:
    if failure.kind == "PanicException":
        return simulator_module().__panic_exception__(failure.message)
    if failure.kind in ("ValueError", "TypeError", "MemoryError", "OverflowError"):
        return getattr(builtins, failure.kind)(failure.message)
    return RuntimeError(f"{failure.kind}: {failure.message}")


# ----------------------------------------------------------------------------------------------
# The driver: chunks in flight, results handed over as they finish


def stream_chunks(
    simulator_or_scenario,
    stations,
    chunks: list[Chunk],
    *,
    dt: float,
    client=None,
    threads: int = 1,
    keep_traces: bool = True,
    measure: bool = False,
    realisations: int = 1,
    stop: Callable[[], bool] | None = None,
) -> Iterator[ChunkResult]:
    """Simulate ``chunks`` of ``stations`` and yield each result as it finishes (in any order).

    Without ``client``, ``threads`` threads share one Simulator (given, or built from the
    scenario). With a ``dask.distributed`` client, ``simulator_or_scenario`` must be a scenario;
    its workers build their own. Only a few chunks per worker are in flight at a time, so results
    never pile up and a stop is quick: when ``stop()`` turns true, no further chunk is started and
    :class:`RunInterrupted` is raised once the chunks already running have been handed over (on
    the thread pool) or cancelled (on a cluster). A chunk's error stops the run and is raised with
    the chunk's station range in its message.
    """
    stop = stop or (lambda: False)
    chunk_seeds = {}

    def arguments(chunk: Chunk) -> dict:
        part = stations.run_arguments(chunk.start, chunk.stop)
        if chunk.realisation:
            if chunk.realisation not in chunk_seeds:
                chunk_seeds[chunk.realisation] = realisation_seeds(stations.station_seed, chunk.realisation)
            part["station_seed"] = chunk_seeds[chunk.realisation][chunk.start : chunk.stop]
        return part

    if client is not None:
        yield from _stream_cluster(
            client, simulator_or_scenario, arguments, chunks, dt, keep_traces, measure, realisations, stop
        )
        return
    simulator = simulator_or_scenario
    if is_scenario(simulator):
        simulator = simulator.simulator()
    yield from _stream_threads(
        simulator, arguments, chunks, dt, max(1, int(threads)), keep_traces, measure, realisations, stop
    )


class _RunningCalls:
    """The worker threads inside ``run_stations``, so that Ctrl-C can stop them too.

    Only the main thread sees a signal; ``run_stations`` also stops, between stations, on an
    exception sent to its own thread, which :meth:`interrupt` sends (KeyboardInterrupt).
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._threads: set[int] = set()

    @contextlib.contextmanager
    def running(self):
        ident = threading.get_ident()
        with self._lock:
            self._threads.add(ident)
        try:
            yield
        finally:
            with self._lock:
                self._threads.discard(ident)

    def interrupt(self) -> None:
        with self._lock:
            for ident in self._threads:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(KeyboardInterrupt))


def _stream_threads(simulator, arguments, chunks, dt, threads, keep_traces, measure, realisations, stop):
    calls = _RunningCalls()

    def one(chunk):
        if stop():  # queued before a stop request: never started, so a stop is quick
            raise RunInterrupted()
        try:
            with calls.running():
                return _simulate(simulator, arguments(chunk), chunk, dt, keep_traces, measure)
        except BaseException as exc:  # PanicException included
            raise _with_range(exc, chunk, realisations) from exc.__cause__

    if threads == 1 or len(chunks) <= 1:
        # The chunk runs in this thread, where the signal arrives: while it simulates, a stop
        # request raises inside the station run (between two stations).
        simulating = getattr(stop, "simulating", contextlib.nullcontext)
        for chunk in chunks:
            if stop():
                raise RunInterrupted()
            with simulating():
                result = one(chunk)
            yield result
        return

    window = 2 * threads
    todo = iter(chunks)
    pool = ThreadPoolExecutor(max_workers=min(threads, len(chunks)), thread_name_prefix="tarvex")
    try:
        pending = set()
        stopping = False
        while True:
            while not stopping and len(pending) < window:
                chunk = next(todo, None)
                if chunk is None:
                    break
                pending.add(pool.submit(one, chunk))
            if not pending:
                break
            finished, pending = wait(pending, timeout=0.2, return_when=FIRST_COMPLETED)
            for future in finished:
                yield future.result()  # re-raises a chunk's error, PanicException included
            if not stopping and stop():
                # Nothing new starts, and the running chunks stop at their next station; a
                # chunk that finished first is still handed over.
                stopping = True
                calls.interrupt()
        if stopping:
            raise RunInterrupted()
    except KeyboardInterrupt:
        # Chunks not yet started are dropped, and running ones stop at their next station.
        calls.interrupt()
        raise
    finally:
        # On an error, chunks not yet started are dropped; running ones finish.
        pool.shutdown(wait=True, cancel_futures=True)


def _stream_cluster(client, scenario, arguments, chunks, dt, keep_traces, measure, realisations, stop):
    from distributed import TimeoutError as DaskTimeout
    from distributed import wait as dask_wait

    if not is_scenario(scenario):
        raise TypeError(
            "a run on a dask cluster needs a tarvex.Scenario (workers build their own Simulator), not a Simulator"
        )
    key = simulation_hash(scenario)
    [scenario_future] = client.scatter([scenario], broadcast=True, hash=False)
    slots = sum(client.nthreads().values()) or 1
    window = 2 * slots
    todo = iter(chunks)
    in_flight: dict = {}
    try:
        while True:
            while len(in_flight) < window and not stop():
                chunk = next(todo, None)
                if chunk is None:
                    break
                future = client.submit(
                    _worker_chunk,
                    scenario_future,
                    key,
                    arguments(chunk),
                    chunk,
                    dt,
                    keep_traces,
                    measure,
                    key=f"tarvex-chunk-{key[:10]}-{chunk.index}-{time.monotonic_ns()}",
                    pure=False,
                )
                in_flight[future] = chunk
            if not in_flight:
                break
            try:
                done = dask_wait(list(in_flight), timeout=0.2, return_when="FIRST_COMPLETED").done
            except (DaskTimeout, TimeoutError):
                done = ()
            for future in done:
                chunk = in_flight.pop(future)
                try:
                    result = future.result()
                except ChunkFailed as failure:
                    raise _with_range(_rebuilt(failure), chunk, realisations) from None
                except Exception as exc:
                    raise _with_range(exc, chunk, realisations) from exc
                yield result
            if stop():
                raise RunInterrupted()
    finally:
        if in_flight:
            client.cancel(list(in_flight))
        client.cancel([scenario_future])
