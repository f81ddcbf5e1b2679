"""The one run loop: chunks of a station table simulated on an executor, with one progress bar.

An executor runs chunks somewhere: :class:`ThreadChunks` on threads of this process that share
one Simulator (or, with one thread, in this thread, where Ctrl-C arrives), :class:`ClusterChunks`
on the workers of a dask cluster, which build their own Simulator from the scenario. The loop
(:func:`stream_chunks`) is the same for both: it keeps a few chunks per worker in flight, so
results never pile up and a stop is quick, hands each result over as it finishes (in any order),
counts the stations on the progress bar, and stops on request. Every station draws from its own
seeded random streams, so neither the executor nor the order of the chunks changes a bit of the
traces.

Both :func:`tarvex.run` and the command line's run (:mod:`tarvex.running.session`) come through
here; :func:`plan_workers` and :func:`trace_length` are their shared set-up.
"""

from __future__ import annotations

import builtins
import contextlib
import ctypes
import os
import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Iterator
from concurrent.futures import FIRST_COMPLETED, CancelledError, Future, ThreadPoolExecutor, wait
from dataclasses import dataclass

import numpy as np
from tqdm import tqdm

from ..core.native import fixture_rng_note, simulator_module
from .chunks import Chunk, ChunkResult, chunk_measures, realisation_seeds, simulation_hash

__all__ = [
    "RunInterrupted",
    "ThreadChunks",
    "ClusterChunks",
    "stream_chunks",
    "default_threads",
    "plan_workers",
    "trace_length",
    "is_scenario",
    "simulator_for",
]


class RunInterrupted(KeyboardInterrupt):
    """The run was asked to stop; the chunks finished before are kept."""


def default_threads() -> int:
    """The cores this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not every platform has affinity masks
        return max(1, os.cpu_count() or 1)


def plan_workers(client=None, threads: int | None = None) -> tuple[int, str]:
    """(chunks that run at once, where they run, in words): the cluster's worker threads with
    ``client``, else ``threads`` threads of this process (default: the usable cores)."""
    if client is not None:
        workers = max(1, sum(client.nthreads().values()))
        return workers, f"{len(client.nthreads())} dask workers ({workers} threads)"
    workers = default_threads() if threads is None else int(threads)
    if workers < 1:
        raise ValueError(f"threads must be at least 1; got {workers}")
    return workers, f"{workers} thread{'s' if workers != 1 else ''}"


def trace_length(simulator, stations) -> int:
    """Samples of every trace: an empty batch is cheap and tells it (and checks the Simulator)."""
    return simulator.run_stations(**stations.run_arguments(0, 0)).shape[2]


def is_scenario(source) -> bool:
    """A scenario (that builds its Simulator) rather than a Simulator (that runs stations)."""
    return hasattr(source, "simulator") and not hasattr(source, "run_stations")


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


def _simulate(
    simulator, arguments: dict, chunk: Chunk, dt: float, keep_traces: bool, measure: bool, site=None, names=None
) -> ChunkResult:
    traces = simulator.run_stations(**arguments)
    rock = None
    if site is not None:  # each station's own ground (tarvex.field.site), here where the chunk was simulated
        if getattr(site, "varies_by_realisation", False):  # within-event terms new in every realisation
            traces, rock, _ = site.apply(traces, dt, chunk.start, chunk.stop, realisation=chunk.realisation)
        else:
            traces, rock, _ = site.apply(traces, dt, chunk.start, chunk.stop)
        _check_finite_after_site(traces, site, chunk, names)
    measures = chunk_measures(traces, dt) if measure else None
    if rock is not None:
        measures = {**(measures or {}), **rock}
    return ChunkResult(chunk, traces if keep_traces else None, measures)


def _check_finite_after_site(traces: np.ndarray, site, chunk: Chunk, names) -> None:
    """The simulator checks its own samples are finite; the site step comes after it, and a
    station it breaks is named here rather than written as NaN or infinity."""
    finite = np.isfinite(traces).all(axis=(0, 2))
    if finite.all():
        return
    station = chunk.start + int(np.flatnonzero(~finite)[0])
    name = str(names[station]) if names is not None else f"number {station}"
    raise ValueError(
        f"station {name}: the site step (Vs30 {float(site.vs30_m_s[station]):g} m/s on ground of "
        f"{site.reference_vs30_m_s:g} m/s) gave samples that are not finite"
    )


def _with_range(exc: BaseException, chunk: Chunk, realisations: int) -> BaseException:
    """The same error, its message naming the chunk's stations."""
    text = f"{exc} ({chunk.describe(realisations)})"
    try:
        renamed = type(exc)(text)
    except Exception:
        return exc
    renamed.__cause__ = exc.__cause__
    return renamed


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


@dataclass(frozen=True)
class ClusterInputs:
    """What every chunk of a cluster run shares, sent to the workers once: the scenario and the
    site step (which holds every station's Vs30)."""

    scenario: object
    site: object = None
    names: object = None  #: the stations' names, for messages


def _worker_chunk(
    inputs: ClusterInputs,
    key: str,
    arguments: dict,
    chunk: Chunk,
    dt: float,
    keep_traces: bool,
    measure: bool,
    fixture_rng: bool = False,
) -> ChunkResult:
    """A chunk on a dask worker. ``fixture_rng``: whether the client runs with CORVANE_FIXTURE_RNG
    set, which the worker must match (the outputs record the client's setting)."""
    # Arrays that arrive over the network may sit unaligned in a message buffer; the simulator reads
    # them in place and takes only aligned, contiguous arrays.
    arguments = {name: np.require(values, requirements=("C", "A")) for name, values in arguments.items()}
    try:
        here = fixture_rng_note() is not None
        if here != fixture_rng:
            said = {True: "set", False: "not set"}
            raise RuntimeError(
                f"CORVANE_FIXTURE_RNG is {said[here]} on a dask worker but {said[fixture_rng]} where the run "
                "started: its stations would draw from another generator than the outputs record; set it "
                "alike on every process of the cluster"
            )
        return _simulate(
            simulator_for(inputs.scenario, key),
            arguments,
            chunk,
            dt,
            keep_traces,
            measure,
            inputs.site,
            names=inputs.names,
        )
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # the simulator's PanicException included
        kind = "ValueError" if isinstance(exc, ValueError) else type(exc).__name__
        raise ChunkFailed(kind, str(exc)) from None


def _rebuilt(failure: ChunkFailed) -> BaseException:
    if failure.kind == "PanicException":
        return simulator_module().__panic_exception__(failure.message)
    if failure.kind in ("ValueError", "TypeError", "MemoryError", "OverflowError", "RuntimeError"):
        return getattr(builtins, failure.kind)(failure.message)
    return RuntimeError(f"{failure.kind}: {failure.message}")


class _Arguments:
    """The ``run_stations`` arguments of a chunk: its stations, with the realisation's seeds."""

    def __init__(self, stations):
        self.stations = stations
        self._seeds: dict[int, np.ndarray] = {}

    def __call__(self, chunk: Chunk) -> dict:
        part = self.stations.run_arguments(chunk.start, chunk.stop)
        if chunk.realisation:
            if chunk.realisation not in self._seeds:
                self._seeds[chunk.realisation] = realisation_seeds(self.stations.station_seed, chunk.realisation)
            part["station_seed"] = self._seeds[chunk.realisation][chunk.start : chunk.stop]
        return part


# ----------------------------------------------------------------------------------------------
# Executors: submit a chunk, wait for some, take a result, stop the running ones, close.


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


class ThreadChunks:
    """Chunks on ``threads`` threads sharing one Simulator. With one thread a chunk runs in the
    calling thread, where the signal arrives: while it simulates, a stop request raises inside
    the station run (between two stations). On a stop, the running chunks stop at their next
    station, and a chunk that finished first is still handed over."""

    drops_running_on_stop = False

    def __init__(self, simulator, arguments, *, dt, threads, keep_traces, measure, realisations, stop, site):
        self._simulator = simulator
        self._arguments = arguments
        self._options = (dt, keep_traces, measure, site)
        self._realisations = realisations
        self._stop = stop
        self._calls = _RunningCalls()
        self.window = 1 if threads == 1 else 2 * threads
        self._pool = None if threads == 1 else ThreadPoolExecutor(max_workers=threads, thread_name_prefix="tarvex")

    def _one(self, chunk: Chunk) -> ChunkResult:
        if self._stop():  # queued before a stop request: never started, so a stop is quick
            raise RunInterrupted()
        try:
            with self._calls.running():
                return _simulate(
                    self._simulator, self._arguments(chunk), chunk, *self._options, names=self._arguments.stations.name
                )
        except BaseException as exc:  # PanicException included
            raise _with_range(exc, chunk, self._realisations) from exc.__cause__

    def submit(self, chunk: Chunk) -> Future:
        if self._pool is not None:
            return self._pool.submit(self._one, chunk)
        future: Future = Future()
        with getattr(self._stop, "simulating", contextlib.nullcontext)():
            future.set_result(self._one(chunk))  # its error propagates at once, as in a plain call
        return future

    def wait(self, pending, timeout: float):
        return wait(pending, timeout=timeout, return_when=FIRST_COMPLETED)[0]

    def result(self, future: Future, chunk: Chunk) -> ChunkResult:
        return future.result()  # re-raises a chunk's error, PanicException included

    def interrupt(self) -> None:
        self._calls.interrupt()

    def close(self, pending) -> None:
        # On an error, chunks not yet started are dropped; running ones finish.
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)


class ChunkLost(Exception):
    """A chunk the cluster dropped (the data it needed died with a worker): submit it again."""


class ClusterChunks:
    """Chunks on the workers of a dask cluster. The scenario (plain Python values and NumPy
    arrays) and the site step are sent to every worker once (:class:`ClusterInputs`); each worker process builds its Simulator from it on
    first use and keeps it for later chunks, keyed by the content hash of the simulation inputs.
    A chunk's intensity measures are computed where it was simulated, so a run that keeps no
    traces moves only a few numbers per station back. On a stop, the chunks in flight are
    cancelled.

    A chunk running on a worker that dies is run again elsewhere by dask itself. The scattered
    inputs are another matter: dask keeps scattered data on as few workers as it can (its memory
    manager drops the extra copies), and cannot rebuild it, so when the last worker holding them
    dies it cancels every chunk waiting for them. Those chunks come back as lost: the inputs are
    sent again and the chunks submitted again, a few times at most."""

    drops_running_on_stop = True
    tries = 4

    def __init__(self, client, scenario, arguments, *, dt, keep_traces, measure, realisations, site):
        if not is_scenario(scenario):
            raise TypeError(
                "a run on a dask cluster needs a tarvex.Scenario (workers build their own Simulator), not a Simulator"
            )
        self._client = client
        self._arguments = arguments
        self._options = (dt, keep_traces, measure, fixture_rng_note() is not None)
        self._realisations = realisations
        self._key = simulation_hash(scenario)
        self._source = ClusterInputs(scenario, site, arguments.stations.name)
        self._inputs = self._scatter()
        self._lost: dict[int, int] = {}
        self.window = 2 * (sum(client.nthreads().values()) or 1)

    def _scatter(self):
        [future] = self._client.scatter([self._source], broadcast=True, hash=False)
        return future

    def resubmit(self, chunk: Chunk):
        """Submit a lost chunk again, after sending the inputs again if no worker holds them."""
        lost = self._lost[chunk.index] = self._lost.get(chunk.index, 0) + 1
        if lost >= self.tries:
            raise _with_range(
                RuntimeError(f"the cluster lost this chunk {lost} times (its workers died while it waited or ran)"),
                chunk,
                self._realisations,
            )
        if not self._inputs_held():
            self._client.cancel([self._inputs])
            self._inputs = self._scatter()
        return self.submit(chunk)

    def _inputs_held(self) -> bool:
        """Whether a worker still holds the scattered inputs (dask cancels them once none does)."""
        if self._inputs.status != "finished":
            return False
        try:
            return bool(self._client.who_has([self._inputs]).get(self._inputs.key))
        except CancelledError:
            return False

    def submit(self, chunk: Chunk):
        return self._client.submit(
            _worker_chunk,
            self._inputs,
            self._key,
            self._arguments(chunk),
            chunk,
            *self._options,
            key=f"tarvex-chunk-{self._key[:10]}-{chunk.index}-{time.monotonic_ns()}",
            pure=False,
        )

    def wait(self, pending, timeout: float):
        from distributed import TimeoutError as DaskTimeout
        from distributed import wait as dask_wait

        try:
            return dask_wait(list(pending), timeout=timeout, return_when="FIRST_COMPLETED").done
        except (DaskTimeout, TimeoutError):
            return ()
        except CancelledError:
            # dask's wait raises as soon as one of them was cancelled: hand over every one that
            # is no longer pending, and result() tells the lost ones apart.
            return [future for future in pending if future.status != "pending"]

    def result(self, future, chunk: Chunk) -> ChunkResult:
        try:
            return future.result()
        except CancelledError:
            raise ChunkLost() from None
        except ChunkFailed as failure:
            raise _with_range(_rebuilt(failure), chunk, self._realisations) from None
        except Exception as exc:
            raise _with_range(exc, chunk, self._realisations) from exc

    def interrupt(self) -> None:
        """Nothing to do here: :meth:`close` cancels what is in flight."""

    def close(self, pending) -> None:
        if pending:
            self._client.cancel(list(pending))
        self._client.cancel([self._inputs])


# ----------------------------------------------------------------------------------------------
# The loop


def _progress_bar(total: int, initial: int):
    """A bar counting simulated stations, starting at ``initial`` (those done before a resume)."""
    # A bar only for runs that last: short runs finish before the delay and print nothing.
    return tqdm(total=total, initial=initial, unit="station", desc="simulating", delay=1.0, dynamic_ncols=True)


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
    progress: bool = False,
    stations_done: int = 0,
    site=None,
) -> Iterator[ChunkResult]:
    """Simulate ``chunks`` of ``stations`` and yield each result as it finishes (in any order).

    Without ``client``, ``threads`` threads share one Simulator (given, or built from the
    scenario). With a ``dask.distributed`` client, ``simulator_or_scenario`` must be a scenario;
    its workers build their own. When ``stop()`` turns true, no further chunk is started and
    :class:`RunInterrupted` is raised once the chunks already running have been handed over (on
    threads) or cancelled (on a cluster). A chunk's error stops the run and is raised with the
    chunk's station range in its message. With ``progress``, a bar counts the stations, starting
    from ``stations_done`` (those of chunks done before, in a resumed run). ``site`` (a
    :class:`tarvex.field.site.SiteStep`, or None) moves the stations that have a Vs30 to their own
    ground inside each chunk, where it was simulated.
    """
    stop = stop or (lambda: False)
    arguments = _Arguments(stations)
    options = {"dt": dt, "keep_traces": keep_traces, "measure": measure, "realisations": realisations, "site": site}
    if client is not None:
        executor = ClusterChunks(client, simulator_or_scenario, arguments, **options)
    else:
        simulator = simulator_or_scenario
        if is_scenario(simulator):
            simulator = simulator.simulator()
        threads = max(1, min(int(threads), len(chunks) or 1))
        executor = ThreadChunks(simulator, arguments, threads=threads, stop=stop, **options)
    runs = getattr(chunks, "station_runs", None)  # a lazy plan counts them without making every chunk
    total = stations_done + (runs if runs is not None else sum(chunk.stop - chunk.start for chunk in chunks))
    bar = _progress_bar(total, stations_done) if progress else None
    try:
        for result in _windowed(executor, chunks, stop):
            if bar is not None:
                bar.update(result.chunk.stop - result.chunk.start)
            yield result
    finally:
        if bar is not None:
            bar.close()


def _windowed(executor, chunks: list[Chunk], stop) -> Iterator[ChunkResult]:
    """A few chunks per worker in flight (``executor.window``), results handed over as they finish."""
    todo = iter(chunks)
    pending: dict = {}
    stopping = False
    try:
        while True:
            while not stopping and len(pending) < executor.window and not stop():
                chunk = next(todo, None)
                if chunk is None:
                    break
                pending[executor.submit(chunk)] = chunk
            if not pending:
                stopping = stopping or stop()
                break
            for future in executor.wait(pending, timeout=0.2):
                chunk = pending.pop(future)
                try:
                    result = executor.result(future, chunk)
                except ChunkLost:
                    pending[executor.resubmit(chunk)] = chunk
                    continue
                yield result
            if not stopping and stop():
                stopping = True
                if executor.drops_running_on_stop:
                    break
                # Nothing new starts, and the running chunks stop at their next station.
                executor.interrupt()
        if stopping:
            raise RunInterrupted()
    except KeyboardInterrupt:
        # Chunks not yet started are dropped, and running ones stop at their next station.
        executor.interrupt()
        raise
    finally:
        executor.close(pending)
