"""Runs on a dask cluster against the thread pool, and the memory of streamed outputs.

    python bench/bench_cluster.py [--workers 2] [--repeats 2] [--memory-stations 20000]

1. The demo scenario's stations, simulated by ``tarvex.run`` on a LocalCluster of N worker
   processes (one thread each) and on the thread pool with N threads, alternately, ``--repeats``
   times each; the best time of each and their ratio (cluster / threads). The cluster's start-up is
   timed apart. The two arrays are checked to be the same bits.
2. The peak resident memory of ``tarvex run`` over a grid of ``--memory-stations`` stations (the
   test suite's small fault, 10 s records at dt 0.02 s), once with ``--no-traces`` and once keeping
   the traces, each in its own process; beside them, the size of the whole trace array that a run
   holding every trace in memory would need.
"""

from __future__ import annotations

import argparse
import math
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tarvex
from tarvex.inputs.demo import demo_scenario_path

HERE = Path(__file__).resolve().parent
SMALL = (HERE.parent / "tests" / "data" / "tiny.toml").read_text()


def cluster_against_threads(workers: int, repeats: int) -> None:
    from distributed import Client, LocalCluster

    scenario = tarvex.load_scenario(demo_scenario_path())
    simulator = scenario.simulator()
    n = len(scenario.stations)
    start = time.perf_counter()
    cluster = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
    )
    client = Client(cluster)
    started = time.perf_counter() - start
    try:
        # Every worker builds its Simulator on its first chunk; a small warm-up run does that.
        tarvex.run(scenario, scenario.stations[: 2 * workers], client=client, chunk_size=1, progress=False)
        best = {"cluster": math.inf, "threads": math.inf}
        results = {}
        for _ in range(repeats):
            for mode in ("threads", "cluster"):
                t = time.perf_counter()
                if mode == "cluster":
                    results[mode] = tarvex.run(scenario, client=client, progress=False)
                else:
                    results[mode] = tarvex.run(simulator, scenario.stations, threads=workers, progress=False)
                best[mode] = min(best[mode], time.perf_counter() - t)
        same = np.array_equal(results["cluster"], results["threads"])
    finally:
        client.close()
        cluster.close()
    print(f"demo scenario, {n} stations, {scenario.record_parameters['duration_s']:g} s at dt {scenario.dt:g} s")
    print(f"  thread pool, {workers} threads:          {best['threads']:7.2f} s")
    print(f"  LocalCluster, {workers} workers x 1 thread: {best['cluster']:7.2f} s  (start-up {started:.1f} s apart)")
    print(f"  cluster / threads: {best['cluster'] / best['threads']:.3f}; same bits: {same}")
    if not same:
        raise SystemExit("bench_cluster: the cluster's traces differ from the thread pool's")


def peak_memory(stations: int, workers: int) -> None:
    side = math.ceil(math.sqrt(stations))
    toml = SMALL.replace("count = [3, 2]", f"count = {side}").replace("half_width_km = 10.0", "half_width_km = 60.0")
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        sys.path.insert(0, str(HERE.parent / "tests"))
        from conftest import write_tiny

        path = write_tiny(folder, toml)
        count = len(tarvex.load_scenario(path).stations)
        figures = {}
        for label, extra in (("--no-traces", ["--no-traces"]), ("with traces", [])):
            script = (
                "import resource, sys; from tarvex.cli import main; "
                f"code = main({['run', str(path), '--out', str(folder / label), '--no-progress', '--no-plots', '--threads', str(workers), '--chunk-size', '64', *extra]!r}); "
                "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss); sys.exit(code)"
            )
            t = time.perf_counter()
            done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
            if done.returncode:
                raise SystemExit(done.stderr)
            figures[label] = (
                int(done.stdout.split()[-1]) / 1024,
                time.perf_counter() - t,
                (folder / label / "ground_motion.h5").stat().st_size / 2**20,
            )
        n_time = 500
    print(f"{count} stations, 10 s at dt 0.02 s ({n_time} samples), {workers} threads, chunks of 64 stations")
    for label, (rss, seconds, size) in figures.items():
        print(f"  {label:<12} peak RSS {rss:7.1f} MiB   ({seconds:5.1f} s; ground_motion.h5 {size:7.1f} MiB)")
    print(f"  every trace in memory at once would be {3 * count * n_time * 4 / 2**20:.1f} MiB of float32")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--memory-stations", type=int, default=20000)
    parser.add_argument("--skip-cluster", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()
    if not args.skip_cluster:
        cluster_against_threads(args.workers, args.repeats)
    if not args.skip_memory:
        peak_memory(args.memory_stations, args.workers)


if __name__ == "__main__":
    main()
