"""The ``tarvex validate`` command: the simulation held to ground-motion models and recordings."""

from __future__ import annotations

import tomllib

from ..inputs.physics import physics_from_table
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
    validate.add_argument(
        "--physics",
        metavar="KEY=VALUE",
        action="append",
        default=[],
        help="an option of the physics beyond the method, as a line of the [physics] table (repeatable): "
        '--physics \'spreading = "AB06"\' --physics "p_waves = true"; see docs/physics.md',
    )


def run_command(args) -> int:
    physics = physics_table(args.physics)
    if args.recorded:
        # the options reach every event's scenario as its [physics] table, as they do the matrix's
        overrides = {"physics": physics} if physics else None
        run_recorded(out=args.out, threads=args.threads, plots=not args.no_plots, overrides=overrides)
        return 0
    run_validation(
        region=args.region,
        quick=args.quick,
        out=args.out,
        physics=physics,
        threads=args.threads,
        plots=not args.no_plots,
    )
    return 0


def physics_table(lines: list[str]) -> dict | None:
    """The ``--physics`` lines as a checked ``[physics]`` table (None without any)."""
    if not lines:
        return None
    try:
        table = tomllib.loads("\n".join(lines))
    except tomllib.TOMLDecodeError as exc:
        raise SystemExit(f"tarvex validate: --physics: not a TOML line: {exc}") from None
    _, problem, key = physics_from_table(table)
    if problem is not None:
        raise SystemExit(f"tarvex validate: --physics {key}: {problem}")
    return table
