"""The ``tarvex compare`` command: a finished run against ground-motion models."""

from __future__ import annotations

import sys

from ..field.gmm import residual_summary
from ..inputs.comparison import MODELS, REGIONS
from ..inputs.errors import ScenarioError
from ..products.comparison import RESIDUALS_FILE, check_vs30, compare_output
from ..products.realisation_set import is_realisation_set
from ..products.set_comparison import compare_set, set_summary

__all__ = ["COMMANDS", "add_commands", "run_command", "compare_and_report"]

COMMANDS = ("compare",)

_DESCRIPTIONS = {
    "psa": "PSA against rupture distance, with the models",
    "residuals": "ln(simulated / model median) per station, period and model, and of D5-95",
}


def add_commands(commands) -> None:
    """Add ``compare`` to the command line's sub-parsers."""
    compare = commands.add_parser(
        "compare",
        help="compare a finished run with ground-motion models",
        description="Compare the simulated horizontal PGA and PSA of a run with ground-motion models (pygmm), "
        "and its D5-95 durations with Afshari and Stewart (2016): write residuals.csv (ln(simulated/model median) "
        "per station, period and model), redraw psa_vs_distance.png with the models, and print the mean residual "
        "per period and distance bin, the event term and within-event scatter beside the models' tau and phi. "
        "A scenario with a [comparison] table is compared at the end of 'tarvex run'.",
    )
    compare.add_argument("output", metavar="OUTPUT_DIR", help="the output folder of a run")
    compare.add_argument(
        "--vs30",
        metavar="M_S",
        type=float,
        default=None,
        help="Vs30 in m/s of stations without their own (default: the scenario's [comparison] vs30_m_s, else the "
        "top 30 m of its velocity model)",
    )
    compare.add_argument(
        "--models",
        metavar="NAMES",
        default=None,
        help=f"comma-separated models among {', '.join(MODELS)} (default: the scenario's, else the NGA-West2 "
        "models for path-duration models 1 and 11, AB06 and PZT11 for 2 and 12)",
    )
    compare.add_argument(
        "--region",
        choices=REGIONS,
        default=None,
        help="region of the NGA-West2 models (default: the scenario's, else california)",
    )
    compare.add_argument(
        "--z1",
        metavar="KM",
        type=float,
        default=None,
        help="depth (km) to 1 km/s shear velocity (default: the scenario's, else each model's own from Vs30)",
    )
    compare.add_argument("--no-plots", action="store_true", help="write the residual table only")


def run_command(args) -> int:
    models = [m.strip() for m in args.models.split(",") if m.strip()] if args.models else None
    return compare_and_report(args.output, args.vs30, models, plots=not args.no_plots, region=args.region, z1=args.z1)


def compare_and_report(out, vs30, models, plots: bool, region=None, z1=None) -> int:
    try:
        if vs30 is not None:
            check_vs30(vs30, "--vs30")
        if z1 is not None and not (z1 >= 0 and z1 < float("inf")):
            raise ValueError(f"--z1 must be finite and not negative, got {z1:g}")
        if is_realisation_set(out):
            return _compare_set(out, vs30, models, plots, region, z1)
        comparison, written = compare_output(out, vs30_m_s=vs30, models=models, plots=plots, region=region, z1_0_km=z1)
    except ValueError as exc:
        raise ScenarioError(str(exc)) from None
    for line in comparison.warnings:
        print(f"tarvex: warning: {line}", file=sys.stderr)
    for note in comparison.notes:
        print(f"tarvex: note: {note}", file=sys.stderr)
    for line in residual_summary(comparison):
        print(line)
    for kind, path in written.items():
        print(f"  {path.name:<22} {_DESCRIPTIONS.get(kind, '')}")
    return 0


def _compare_set(out, vs30, models, plots: bool, region, z1) -> int:
    """Every rupture of a realisation run compared, then the set's tau and phi beside the models'."""
    comparisons, rows, path = compare_set(out, vs30, models, plots, region=region, z1_0_km=z1)
    for k, comparison in comparisons.items():
        print(f"rupture realisation {k}:")
        for line in comparison.warnings:
            print(f"tarvex: warning: realisation {k}: {line}", file=sys.stderr)
        for line in residual_summary(comparison):
            print(f"  {line}")
    for line in set_summary(rows):
        print(line)
    print(f"  realisation_kkkk/{RESIDUALS_FILE:<6} each rupture's residuals")
    print(f"  {path.name}")
    return 0
