"""The ``tarvex validate`` command: the simulation held to ground-motion models and recordings."""

from __future__ import annotations

from ..inputs.region import PRESETS
from ..validation.recorded import run_recorded
from ..validation.run import run_validation

__all__ = ["COMMANDS", "add_commands", "run_command"]

COMMANDS = ("validate",)


def add_commands(commands) -> None:
    """Add ``validate`` to the command line's sub-parsers."""
    validate = commands.add_parser(
        "validate",
        help="hold the simulation to a region's ground-motion models (or to recorded earthquakes)",
        description="Run the validation matrix (Mw 5.5, 6.5 and 7.5, strike-slip and reverse faults, several "
        "ruptures each, stations on lines and rings 1-200 km) with a region's preset, compare RotD50 PGA and PSA, "
        "D5-95, V/H and the Fourier spectrum with the region's models, and write summary.csv, summary.json, "
        "bias.csv and the figures into --out; one verdict line per criterion. See docs/validation.md.",
    )
    validate.add_argument(
        "--region", choices=tuple(PRESETS), default="western-north-america", help="the regional preset"
    )
    validate.add_argument("--quick", action="store_true", help="the small matrix (strike slip, Mw 5.5 and 6.5)")
    validate.add_argument(
        "--recorded",
        action="store_true",
        help="simulate the recorded California earthquakes (NGA-West2 records) instead of the matrix",
    )
    validate.add_argument("--out", metavar="DIR", required=True, help="folder for the tables and figures")
    validate.add_argument("--threads", type=int, default=None, help="threads of the simulation (default: all cores)")
    validate.add_argument("--no-plots", action="store_true", help="write the tables only")


def run_command(args) -> int:
    if args.recorded:
        run_recorded(out=args.out, threads=args.threads, plots=not args.no_plots)
        return 0
    run_validation(region=args.region, quick=args.quick, out=args.out, threads=args.threads, plots=not args.no_plots)
    return 0
