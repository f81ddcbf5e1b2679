"""The ``tarvex export`` and ``tarvex merge`` commands (records for other tools)."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from ..exchange.hybrid import merge_files
from ..exchange.records import export
from ..inputs.errors import ScenarioError

__all__ = ["add_commands", "COMMANDS", "run_command"]

COMMANDS = ("export", "merge")


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def add_commands(commands) -> None:
    """Add ``export`` and ``merge`` to the command line's sub-parsers."""
    export = commands.add_parser(
        "export",
        help="write an output's records as miniSEED, SAC or plain-text files",
        description="Write every station's records of a finished output as miniSEED (one file a station), "
        "SAC (one file a component) or plain text (time and N-S, E-W, U-D in cm/s^2 after a commented header). "
        "miniSEED and SAC need ObsPy (pip install 'tarvex[obspy]').",
    )
    export.add_argument("output", metavar="OUTPUT_DIR", help="a tarvex output folder (or its ground_motion.h5)")
    export.add_argument(
        "--format", choices=("mseed", "sac", "ascii"), default="mseed", help="file format (default: mseed)"
    )
    export.add_argument(
        "--out", metavar="DIR", default=None, help="folder for the files (default: OUTPUT_DIR/<format>)"
    )
    export.add_argument("--network", metavar="NN", default="XX", help="SEED network code (default: XX)")

    merge = commands.add_parser(
        "merge",
        help="merge an output's records with low-frequency synthetics into broadband records",
        description="Hybrid broadband records: low-frequency records (SAC or miniSEED files, read with ObsPy, "
        "or plain-text files as 'tarvex export --format ascii' writes them; one or more files a station, "
        "matched by station name) below the crossover, the output's records above it, through a matched "
        "zero-phase Butterworth pair whose sum is flat. Stations without a low-frequency file are listed "
        "and left out.",
    )
    merge.add_argument("output", metavar="OUTPUT_DIR", help="a tarvex output folder (or its ground_motion.h5)")
    merge.add_argument("low", metavar="LOW_FILE", nargs="+", help="low-frequency records: files, or folders of them")
    merge.add_argument(
        "--crossover-hz", metavar="F", type=_positive_float, default=1.0, help="crossover frequency (default: 1 Hz)"
    )
    merge.add_argument(
        "--format",
        choices=("mseed", "sac", "ascii"),
        default="ascii",
        help="file format of the merged records (default: ascii)",
    )
    merge.add_argument(
        "--out", metavar="DIR", default=None, help="folder for the merged records (default: OUTPUT_DIR/broadband)"
    )
    merge.add_argument(
        "--low-scale",
        metavar="K",
        type=_positive_float,
        default=None,
        help="factor to cm/s^2 of low-frequency records that state no unit (default: 1)",
    )


def _folder(output: str) -> Path:
    path = Path(output)
    return path if path.is_dir() else path.parent


def run_command(args) -> int:
    try:
        if args.command == "export":
            target = Path(args.out) if args.out else _folder(args.output) / args.format
            written = export(args.output, target, args.format, network=args.network)
            print(f"Wrote {len(written)} {args.format} file{'s' if len(written) != 1 else ''} into {target.resolve()}")
            return 0
        files = []
        for item in args.low:
            path = Path(item)
            if path.is_dir():
                files += sorted(p for p in path.iterdir() if p.is_file() and not p.name.startswith("."))
            elif path.is_file():
                files.append(path)
            else:
                raise FileNotFoundError(f"{item}: no such file or folder")
        target = Path(args.out) if args.out else _folder(args.output) / "broadband"
        written, missing = merge_files(args.output, files, target, args.crossover_hz, args.format, args.low_scale)
        if missing:
            shown = ", ".join(missing[:10]) + (", ..." if len(missing) > 10 else "")
            print(
                f"tarvex: {len(missing)} station{'s' if len(missing) != 1 else ''} without low-frequency records left out: {shown}",
                file=sys.stderr,
            )
        print(
            f"Wrote {len(written)} merged {args.format} file{'s' if len(written) != 1 else ''} "
            f"(crossover {args.crossover_hz:g} Hz) into {target.resolve()}"
        )
        return 0
    except (ValueError, TypeError, ScenarioError) as exc:
        print(f"tarvex: error: {exc}", file=sys.stderr)
        return 2
