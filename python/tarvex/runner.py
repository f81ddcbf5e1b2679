"""Running a station table on a thread pool.

:meth:`Simulator.run_stations` releases the interpreter lock while it simulates, and every station
draws from its own seeded random streams, so a table can be cut into chunks that run on several
threads at once and still give, bit for bit, the array that one call over the whole table gives.
"""

from __future__ import annotations

import math
import os
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from .stations import Stations

__all__ = ["Stations", "run", "default_threads"]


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

    def simulate(bounds):
        start, stop = bounds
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
        finally:
            # On an error or an interrupt, chunks not yet started are dropped; running ones finish.
            pool.shutdown(wait=True, cancel_futures=True)
        return out
    finally:
        if bar is not None:
            bar.close()
