"""The ``tarvex demo`` and ``tarvex run`` commands: simulate a scenario into an output folder."""

from __future__ import annotations

import argparse
import importlib.util
import os
import shlex
import sys
import time
from pathlib import Path

from ..core.native import fixture_rng_note
from ..inputs.demo import DEMO_FILES, demo_scenario_path
from ..inputs.errors import ScenarioError
from ..inputs.scenario import load_scenario
from ..products.folder import create_new
from ..products.run_info import describe_run
from ..running.realisations import run_realisations
from ..running.session import Interrupted, Interrupts, RunOptions, run_scenario
from .arguments import positive_int
from .compare import compare_and_report

__all__ = ["COMMANDS", "add_commands", "run_command"]

COMMANDS = ("demo", "run")


def _run_options(parser: argparse.ArgumentParser, default_out: str) -> None:
    parser.add_argument(
        "--out", metavar="DIR", default=default_out, help=f"output folder, made if needed (default: {default_out})"
    )
    parser.add_argument(
        "--threads", metavar="N", type=positive_int, default=None, help="worker threads (default: every usable core)"
    )
    parser.add_argument(
        "--chunk-size",
        metavar="N",
        type=positive_int,
        default=None,
        help="stations per simulator call (default: automatic)",
    )
    parser.add_argument("--no-progress", action="store_true", help="do not show the progress bar")
    parser.add_argument("--no-plots", action="store_true", help="write the HDF5 file and the table only")
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the dask cluster whose scheduler is at ADDRESS (e.g. tcp://host:8786)",
    )
    where.add_argument(
        "--workers", metavar="N", type=positive_int, help="run on a local dask cluster of N worker processes"
    )
    parser.add_argument(
        "--dashboard",
        action="store_true",
        help="with --workers: serve dask's diagnostic dashboard on 127.0.0.1:8787 (no authentication)",
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="continue the interrupted run in the output folder: simulate only the chunks not yet written",
    )
    parser.add_argument(
        "--no-traces", action="store_true", help="keep only the per-station intensity measures, not the traces"
    )
    parser.add_argument(
        "--realisations",
        metavar="K",
        type=positive_int,
        help="runs of each station with derived seeds (default: the scenario's, or 1)",
    )
    parser.add_argument(
        "--rupture-realisation",
        metavar="K",
        type=int,
        action="append",
        help="with a [rupture] table: run only rupture realisation K (repeat for several); it gives what it "
        "gives in the full run",
    )


def add_commands(commands) -> None:
    """Add ``demo`` and ``run`` to the command line's sub-parsers."""
    demo = commands.add_parser(
        "demo",
        help="run the built-in Mw 6.5 strike-slip scenario",
        description="Run the built-in scenario (a Mw 6.5 strike-slip rupture, a generic crust, a grid of "
        "stations around the fault) on all cores and write its outputs.",
    )
    _run_options(demo, "tarvex-demo")
    demo.add_argument(
        "--copy-scenario",
        metavar="DIR",
        help="only copy the demo's scenario files into DIR (to edit and run with 'tarvex run'), and stop",
    )

    run = commands.add_parser(
        "run",
        help="run a scenario file",
        description="Run the scenario described by a TOML file (see the README for its tables) and write "
        "its outputs: ground_motion.h5, intensity.csv and PNG plots.",
    )
    run.add_argument("scenario", metavar="SCENARIO.toml", help="the scenario file")
    _run_options(run, "tarvex-out")


def run_command(args) -> int:
    if args.command == "demo":
        if args.copy_scenario:
            return _copy_demo(args.copy_scenario)
        return _simulate(demo_scenario_path(), args)
    return _simulate(Path(args.scenario), args)


def _simulate(scenario_path: Path, args) -> int:
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise ScenarioError(f"--out {args.out}: exists and is not a folder; give a folder for the outputs")
    if args.dashboard and not args.workers:
        raise ScenarioError("--dashboard applies to a local cluster (--workers N); a --scheduler serves its own")
    if args.threads and args.scheduler:
        raise ScenarioError("--threads applies to runs on this machine; the cluster at --scheduler has its own workers")
    scenario = load_scenario(scenario_path)
    if args.realisations:
        scenario.realisations = args.realisations
    info = describe_run(scenario)
    for line in info.event.summary():
        print(f"tarvex: {line}", file=sys.stderr)
    for warning in info.warnings:
        print(f"tarvex: warning: {warning}", file=sys.stderr)
    if fixture_rng_note():
        print(f"tarvex: warning: {fixture_rng_note()}", file=sys.stderr)
    options = RunOptions(
        out=out,
        threads=args.threads,
        chunk_size=args.chunk_size,
        progress=not args.no_progress,
        plots=not args.no_plots,
        keep_traces=not args.no_traces,
        resume=args.resume,
        scheduler=args.scheduler,
        workers=args.workers,
        dashboard=args.dashboard,
        resume_command=_resume_command(scenario_path, args),
    )
    if scenario.rupture is not None and (scenario.rupture_realisations > 1 or args.rupture_realisation):
        return _simulate_realisations(scenario, options, args.rupture_realisation)
    if args.rupture_realisation:
        raise ScenarioError("--rupture-realisation needs a scenario with a [rupture] table")
    # The comparison that follows draws the PSA plot with the models: the run leaves it out rather
    # than draw it twice (unless pygmm is missing, when the comparison cannot draw it).
    compared = scenario.comparison is not None and importlib.util.find_spec("pygmm") is not None
    options.psa_plot = not compared
    start = time.perf_counter()
    with Interrupts() as interrupts:
        try:
            written = run_scenario(scenario, options, interrupts, info=info)
        except Interrupted as stop:
            print(f"tarvex: {stop}", file=sys.stderr)
            return interrupts.status
        except MemoryError as exc:
            raise ScenarioError(f"{scenario.file}: {_memory_advice(exc)}") from None
    print(f"tarvex: done in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    print(f"Outputs of '{scenario.name}' in {out.resolve()}:")
    for kind, path in written.items():
        print(f"  {path.name:<22} {_DESCRIPTIONS.get(kind, '')}")
    if scenario.comparison is not None:
        settings = scenario.comparison
        try:
            compare_and_report(
                args.out,
                settings["vs30_m_s"],
                settings["models"],
                plots=not args.no_plots,
                region=settings.get("region"),
                z1=settings.get("z1_0_km"),
            )
        except KeyboardInterrupt:
            again = shlex.join(["tarvex", "compare", str(args.out)] + (["--no-plots"] if args.no_plots else []))
            print(
                f"tarvex: interrupted during the comparison with the models; the run's outputs are complete in "
                f"{out}; finish the comparison with: {again}",
                file=sys.stderr,
            )
            return 130
        except ScenarioError:
            if compared and options.plots:
                print(
                    f"tarvex: the comparison failed, so {out / 'psa_vs_distance.png'} is not drawn; "
                    f"draw it with: {shlex.join(['tarvex', 'compare', str(args.out)])}",
                    file=sys.stderr,
                )
            raise
    return 0


def _simulate_realisations(scenario, options: RunOptions, indices) -> int:
    """A [rupture] scenario over its rupture realisations: one output folder each, and their scatter."""
    start = time.perf_counter()
    with Interrupts() as interrupts:
        try:
            result = run_realisations(scenario, options, interrupts, indices)
        except Interrupted as stop:
            print(f"tarvex: {stop}", file=sys.stderr)
            return interrupts.status
        except ValueError as exc:
            raise ScenarioError(str(exc)) from None
    seconds = result["seconds"]
    each = f" ({sum(seconds.values()) / len(seconds):.1f} s per realisation)" if seconds else ""
    print(f"tarvex: done in {time.perf_counter() - start:.1f} s{each}", file=sys.stderr)
    print(
        f"Outputs of '{scenario.name}' over {scenario.rupture_realisations} ruptures in {Path(options.out).resolve()}:"
    )
    print("  realisation_kkkk/      each rupture's outputs and rupture.srf")
    for path in result["written"].values():
        print(f"  {path.name}")
    if scenario.comparison is not None:
        settings = scenario.comparison
        compare_and_report(
            options.out,
            settings["vs30_m_s"],
            settings["models"],
            plots=options.plots,
            region=settings.get("region"),
            z1=settings.get("z1_0_km"),
        )
    return 0


def _memory_advice(exc: MemoryError) -> str:
    """The simulator's own account of what did not fit, with what to change."""
    said = str(exc) or "not enough memory"
    if "work arrays of station" in said:
        return (
            f"{said}; the time windows of the subfaults grow with their source durations and shrink with dt: "
            "check [source] and the stress drops, or raise [record] dt"
        )
    # The traces go to disk chunk by chunk: only a chunk's have to fit in memory.
    return (
        f"{said}; run fewer stations at a time with a smaller --chunk-size, or shorten [record] duration_s or raise dt"
    )


def _resume_command(scenario_path: Path, args) -> str:
    words = ["tarvex", args.command] + ([str(scenario_path)] if args.command == "run" else [])
    words += ["--out", str(args.out), "--resume"]
    for flag, value in (
        ("--scheduler", args.scheduler),
        ("--workers", args.workers),
        ("--threads", args.threads),
        ("--realisations", args.realisations),
    ):
        if value:
            words += [flag, str(value)]
    for index in args.rupture_realisation or ():
        words += ["--rupture-realisation", str(index)]
    words += [flag for flag, on in (("--no-traces", args.no_traces), ("--no-plots", args.no_plots)) if on]
    return " ".join(shlex.quote(word) for word in words)


_DESCRIPTIONS = {
    "hdf5": "traces (3, station, time) in cm/s^2, stations, scenario",
    "csv": "distances, PGA, PGV, 5%-damped PSA (RotD50, geometric mean), Arias, D5-95 per station",
    "map": "map of PGA with the fault",
    "contours": "PGA contoured over the station grid",
    "traces": "accelerograms at the nearest and farthest station",
    "psa": "PSA against rupture distance",
    "rupture": "the generated rupture (SRF 2.0)",
}


def _copy_demo(target: str) -> int:
    """Copy the demo's files into ``target``; refuses to replace any file there (the user may have
    edited a copy made before), and never writes through a symbolic link."""
    source = demo_scenario_path().parent
    target_dir = Path(target)
    target_dir.mkdir(parents=True, exist_ok=True)
    present = [name for name in DEMO_FILES if os.path.lexists(target_dir / name)]
    if present:
        raise FileExistsError(
            f"{target_dir}: already holds {', '.join(present)}; the demo's files are not copied over existing "
            "ones (remove them, or give another folder)"
        )
    for name in DEMO_FILES:
        with os.fdopen(create_new(target_dir / name), "wb") as handle:
            handle.write((source / name).read_bytes())
    print(f"Copied the demo scenario into {target_dir.resolve()}; run it with: tarvex run {target_dir / 'demo.toml'}")
    return 0
