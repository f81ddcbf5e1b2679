"""The ``tarvex compare`` command: a finished run against ground-motion models."""

from __future__ import annotations

import math
import sys

from ..field.gmm import residual_summary
from ..inputs.errors import ScenarioError
from ..products.comparison import compare_output

__all__ = ["COMMANDS", "add_commands", "run_command", "compare_and_report"]

COMMANDS = ("compare",)

_DESCRIPTIONS = {
    "psa": "PSA against rupture distance, redrawn with the models",
    "residuals": "ln(simulated / model median) per station, period and model",
}


def add_commands(commands) -> None:
    """Add ``compare`` to the command line's sub-parsers."""
    compare = commands.add_parser(
        "compare",
        help="compare a finished run with ground-motion models",
        description="Compare the simulated horizontal PGA and PSA of a run with NGA-West2 ground-motion models "
        "(pygmm): write residuals.csv (ln(simulated/model median) per station, period and model), redraw "
        "psa_vs_distance.png with the models, and print the mean residual per period and distance bin. "
        "A scenario with a [comparison] table is compared at the end of 'tarvex run'.",
    )
    compare.add_argument("output", metavar="OUTPUT_DIR", help="the output folder of a run")
    compare.add_argument(
        "--vs30",
        metavar="M_S",
        type=float,
        default=None,
        help="Vs30 in m/s (default: the scenario's [comparison] vs30_m_s, else the top 30 m of its velocity model)",
    )
    compare.add_argument(
        "--models",
        metavar="NAMES",
        default=None,
        help="comma-separated models (default: the scenario's, else BSSA14,CY14,ASK14,CB14)",
    )
    compare.add_argument("--no-plots", action="store_true", help="write the residual table only")


def run_command(args) -> int:
    models = [m.strip() for m in args.models.split(",") if m.strip()] if args.models else None
    return compare_and_report(args.output, args.vs30, models, plots=not args.no_plots)


def compare_and_report(out, vs30, models, plots: bool) -> int:
    if vs30 is not None and not (math.isfinite(vs30) and vs30 > 0):
        raise ScenarioError(f"--vs30 must be a positive finite number of m/s, got {vs30:g}")
    comparison, written = compare_output(out, vs30_m_s=vs30, models=models, plots=plots)
    for note in comparison.notes:
        print(f"tarvex: note: {note}", file=sys.stderr)
    for line in residual_summary(comparison):
        print(line)
    for kind, path in written.items():
        print(f"  {path.name:<22} {_DESCRIPTIONS.get(kind, '')}")
    return 0
