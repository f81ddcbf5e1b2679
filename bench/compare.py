#!/usr/bin/env python3
"""Seconds per station of a baseline revision and of the working tree, side by side in one run.

    python bench/compare.py --baseline REV [--rounds 5] [--stations 4]
    python bench/compare.py --baseline-python A/bin/python --python B/bin/python [--rounds 5]

Builds the package at git revision REV into a virtual environment of its own (kept under
build/compare/<commit>-fftw for later runs) and installs the working tree into .venv as `make
install` does; both are built with the FFTW that `make fftw` builds, so that the ratio measures the
code alone. Then runs bench/bench_station.py on one thread with the baseline and the working tree
alternately for several rounds. Prints each round, the median seconds per station of each, their
ratio (working tree over baseline), in wall-clock and in the thread's CPU time (the steadier of
the two on a machine whose cores are shared), the median of each round's own ratio, and the
largest relative RMS difference between the two builds' traces of the benchmark stations. The
machine is shared and its load changes, so only the ratio of one run means anything; the
alternation spreads the noise over both sides. --baseline-python and --python compare two
installed environments instead (two wheels, say: each installed into a virtual environment of
its own), built by no one here.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench" / "bench_station.py"


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], check=True, capture_output=True, text=True).stdout.strip()


def _with_fftw() -> dict:
    """The environment of a build with the FFTW the Makefile builds (make fftw), as make install does."""
    subprocess.run(["make", "-C", str(ROOT), "--no-print-directory", "fftw"], check=True)
    return {**os.environ, "CMAKE_ARGS": f"-DCORVANE_FFTW_ROOT={ROOT / 'build' / 'fftw'}"}


def build_baseline(rev):
    """Python interpreter of a virtual environment holding the package at `rev`."""
    commit = git("rev-parse", "--verify", f"{rev}^{{commit}}")
    home = ROOT / "build" / "compare" / f"{commit}-fftw"
    python = home / "venv" / "bin" / "python"
    if (home / "ready").exists():
        return commit, python
    if home.exists():
        shutil.rmtree(home)
    source = home / "src"
    source.mkdir(parents=True)
    with tempfile.TemporaryFile() as archive:
        subprocess.run(["git", "-C", str(ROOT), "archive", "--format=tar", commit], check=True, stdout=archive)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            tar.extractall(source, filter="data")
    print(f"building {rev} ({commit[:10]}) into {home} ...", file=sys.stderr, flush=True)
    subprocess.run([sys.executable, "-m", "venv", str(home / "venv")], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", str(source)], check=True, env=_with_fftw())
    (home / "ready").touch()
    return commit, python


def install_working_tree():
    print("installing the working tree into .venv (make install) ...", file=sys.stderr, flush=True)
    subprocess.run(["make", "-C", str(ROOT), "--no-print-directory", "install"], check=True)
    return ROOT / ".venv" / "bin" / "python"


def time_one(python, stations, traces=None):
    args = [str(python), str(BENCH), "--one-thread", "--json", "--stations", str(stations)]
    if traces:
        args += ["--traces", str(traces)]
    # Run outside the source tree, so each interpreter imports its own installed module.
    out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=tempfile.gettempdir()).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    return figures["s_per_station"], figures["cpu_s_per_station"]


def worst_relative_rms(a_path, b_path):
    import numpy as np

    a = np.load(a_path).astype(np.float64)
    b = np.load(b_path).astype(np.float64)
    if a.shape != b.shape:
        return float("inf")
    scale = np.sqrt(np.mean(a**2, axis=-1))
    diff = np.sqrt(np.mean((a - b) ** 2, axis=-1))
    return float(np.max(np.where(scale > 0, diff / np.where(scale > 0, scale, 1), diff)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="git revision to compare against (e.g. main)")
    parser.add_argument("--baseline-python", type=Path, help="an installed environment's Python, as the baseline")
    parser.add_argument("--python", type=Path, help="with --baseline-python: the other environment's Python")
    parser.add_argument("--rounds", type=int, default=5, help="alternations of the two builds (default 5)")
    parser.add_argument("--stations", type=int, default=4, help="stations per timed batch (default 4)")
    parser.add_argument("--no-install", action="store_true", help="use .venv as it is")
    args = parser.parse_args()
    if bool(args.baseline) == bool(args.baseline_python) or bool(args.python) != bool(args.baseline_python):
        parser.error("give --baseline REV, or --baseline-python and --python")

    if args.baseline_python:
        baseline, work = args.baseline_python, args.python
        base_name, head = str(args.baseline_python), str(args.python)
    else:
        commit, baseline = build_baseline(args.baseline)
        base_name = f"{args.baseline} ({commit[:7]})"
        work = ROOT / ".venv" / "bin" / "python" if args.no_install else install_working_tree()
        head = (
            "working tree ("
            + git("rev-parse", "--short", "HEAD")
            + ("+changes)" if git("status", "--porcelain", "--untracked-files=no") else ")")
        )

    with tempfile.TemporaryDirectory() as tmp:
        base_traces, work_traces = Path(tmp) / "base.npy", Path(tmp) / "work.npy"
        times = {"baseline": [], "work": []}
        cpu = {"baseline": [], "work": []}
        for r in range(args.rounds):
            first = r == 0
            # Each side goes first in every other round, so a drift in the machine's load
            # does not favour one of them.
            order = [("baseline", baseline, base_traces), ("work", work, work_traces)]
            for side, python, traces in order if r % 2 == 0 else reversed(order):
                wall, used = time_one(python, args.stations, traces if first else None)
                times[side].append(wall)
                cpu[side].append(used)
            print(
                f"round {r + 1}: baseline {times['baseline'][-1]:.4f} s/station ({cpu['baseline'][-1]:.4f} cpu), "
                f"{'other' if args.python else 'working tree'} {times['work'][-1]:.4f} s/station ({cpu['work'][-1]:.4f} cpu)",
                flush=True,
            )
        rms = worst_relative_rms(base_traces, work_traces)

    base, mine = statistics.median(times["baseline"]), statistics.median(times["work"])
    base_cpu, mine_cpu = statistics.median(cpu["baseline"]), statistics.median(cpu["work"])
    print(f"baseline {base_name}: {base:.4f} s/station, {base_cpu:.4f} s/station of CPU (medians of {args.rounds})")
    print(f"{head}: {mine:.4f} s/station, {mine_cpu:.4f} s/station of CPU")
    print(
        f"ratio working/baseline: {mine / base:.3f} wall clock (speed-up {base / mine:.2f}x), "
        f"{mine_cpu / base_cpu:.3f} CPU time (speed-up {base_cpu / mine_cpu:.2f}x)"
    )
    ratios = sorted(w / b for w, b in zip(cpu["work"], cpu["baseline"]))
    paired = statistics.median(w / b for w, b in zip(times["work"], times["baseline"]))
    print(f"median of the rounds' own ratios (each round's two runs side by side): {paired:.3f}")
    if len(ratios) >= 4:
        low, _, high = statistics.quantiles(ratios, n=4)
        print(
            f"spread of the rounds' own CPU-time ratios: min {ratios[0]:.3f}, quartiles {low:.3f}-{high:.3f}, "
            f"median {statistics.median(ratios):.3f}, max {ratios[-1]:.3f}"
        )
    print(f"largest relative RMS difference of the benchmark traces: {rms:.3g}")


if __name__ == "__main__":
    main()
