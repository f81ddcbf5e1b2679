"""Running a station table on a thread pool.

:meth:`Simulator.run_stations` releases the interpreter lock while it simulates, and every station
draws from its own seeded random streams, so a table can be cut into chunks that run on several
threads at once and still give, bit for bit, the array that one call over the whole table gives.
"""

from __future__ import annotations

import ctypes
import math
import os
import threading
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from .stations import Stations

__all__ = ["Stations", "run", "default_threads", "fixture_rng_note"]


def fixture_rng_note() -> str | None:
    """What to say when CORVANE_FIXTURE_RNG is set (to anything): the traces are not the real draws."""
    if "CORVANE_FIXTURE_RNG" not in os.environ:
        return None
    return ("CORVANE_FIXTURE_RNG is set, so every station draws from the simple fixture generator meant for tests, "
            "not from its seeded random stream; unset it for real simulations")


class _RunningCalls:
    """The worker threads inside ``run_stations``, so that Ctrl-C can stop them too.

    Only the main thread sees a signal; ``run_stations`` also stops, between stations, on an
    exception sent to its own thread, which :meth:`interrupt` sends (KeyboardInterrupt).
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._threads: set[int] = set()

    def running(self):
        calls = self

        class _Inside:
            def __enter__(self):
                with calls._lock:
                    calls._threads.add(threading.get_ident())

            def __exit__(self, *exc):
                with calls._lock:
                    calls._threads.discard(threading.get_ident())
                return False

        return _Inside()

    def interrupt(self) -> None:
        with self._lock:
            for ident in self._threads:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(KeyboardInterrupt))


def default_threads() -> int:
    """The cores this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not every platform has affinity masks
        return max(1, os.cpu_count() or 1)


def _progress_bar(total: int, enabled: bool):
    if not enabled:
        return None
    from tqdm import tqdm

    # A bar only for runs that last: short runs finish before the delay and print nothing.
    return tqdm(total=total, unit="station", desc="simulating", delay=1.0, dynamic_ncols=True)


def run(simulator, stations: Stations, threads: int | None = None, chunk_size: int | None = None, progress: bool = True) -> np.ndarray:
    """Simulate every station of ``stations`` on a pool of ``threads`` threads.

    Returns the float32 array (3, n_station, n_time) in cm/s^2, components 090/000/vertical,
    equal bit for bit to ``simulator.run_stations(...)`` called once over the whole table.
    ``threads`` defaults to the usable cores; ``chunk_size`` (stations per call) defaults to a
    size that gives each thread several chunks, for load balance and a lively progress bar.
    A progress bar is shown when ``progress`` is true and the run lasts more than a second.
    """
    if not isinstance(stations, Stations):
        raise TypeError(f"stations must be a tarvex.Stations table, not {type(stations).__name__}")
    threads = default_threads() if threads is None else int(threads)
    if threads < 1:
        raise ValueError(f"threads must be at least 1; got {threads}")
    n = len(stations)
    if chunk_size is None:
        chunk_size = max(1, min(32, math.ceil(n / (threads * 8)))) if n else 1
    chunk_size = int(chunk_size)
    if chunk_size < 1:
        raise ValueError(f"chunk_size must be at least 1; got {chunk_size}")

    # An empty batch is cheap and tells the trace length, so the result can be laid out first.
    empty = simulator.run_stations(**stations.run_arguments(0, 0))
    if n == 0:
        return empty
    out = np.empty((3, n, empty.shape[2]), dtype=np.float32)
    chunks = [(start, min(start + chunk_size, n)) for start in range(0, n, chunk_size)]

    calls = _RunningCalls()

    def simulate(bounds):
        start, stop = bounds
        with calls.running():
            out[:, start:stop, :] = simulator.run_stations(**stations.run_arguments(start, stop))
        return stop - start

    bar = _progress_bar(n, progress)
    try:
        if threads == 1 or len(chunks) == 1:
            for bounds in chunks:
                done = simulate(bounds)
                if bar is not None:
                    bar.update(done)
            return out
        pool = ThreadPoolExecutor(max_workers=min(threads, len(chunks)), thread_name_prefix="tarvex")
        try:
            pending = {pool.submit(simulate, bounds) for bounds in chunks}
            while pending:
                finished, pending = wait(pending, return_when=FIRST_COMPLETED)
                for future in finished:
                    done = future.result()  # re-raises a chunk's error, PanicException included
                    if bar is not None:
                        bar.update(done)
        except KeyboardInterrupt:
            # Chunks not yet started are dropped, and running ones stop at their next station.
            calls.interrupt()
            raise
        finally:
            # On an error, chunks not yet started are dropped; running ones finish.
            pool.shutdown(wait=True, cancel_futures=True)
        return out
    finally:
        if bar is not None:
            bar.close()
