"""``tarvex validate``: the matrix run through the package's own run path and held to the models.

For each case of :mod:`tarvex.validation.matrix`: its scenario (the region's preset, a
``[rupture]`` table, the stations) is loaded like any scenario file, each rupture realisation is
run by :func:`tarvex.run`, the records are measured (:mod:`tarvex.validation.models`) and
compared with the region's models at the crust's own Vs30 (760 m/s in the west, hard rock in the
east). The residual statistics (:mod:`tarvex.validation.statistics`) per case, distance bin and
period become the rows of the summary (:mod:`tarvex.validation.criteria`), written as
``summary.csv`` and ``summary.json`` with ``bias.csv`` (every bin and period), and the figures.
"""

from __future__ import annotations

import csv
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..core.geometry import station_distances
from ..core.measures import G_CM_S2
from ..field.event import event_of
from ..inputs.region import apply_preset
from ..inputs.region import preset as region_preset
from ..inputs.scenario import parse_scenario
from ..running.pool import run
from ..running.realisations import realisation_scenario
from . import matrix as matrix_module
from .criteria import THRESHOLD, Criterion, bias_rows, criterion_from, verdict_line, write_summary
from .figures import draw_figures
from .models import (
    EAS_FREQUENCIES_HZ,
    PERIODS_S,
    SCALING_PERIODS_S,
    VH_PERIODS_S,
    SimulatedMeasures,
    ln_ratio,
    model_values,
)
from .models import simulated_measures as measure_traces
from .statistics import DISTANCE_BINS_KM, BinnedResiduals, binned_residuals, model_mean

__all__ = ["CaseResult", "ValidationResult", "run_validation", "simulate_case", "evaluate", "PERIOD_LABELS"]

PERIOD_LABELS = ["PGA"] + [f"{p:g} s" for p in PERIODS_S]
#: Magnitude scaling is compared in these bins (km).
SCALING_BINS_KM = ((10.0, 30.0), (60.0, 100.0))
VH_BAND_S = (0.02, 0.5)


@dataclass
class CaseResult:
    """Everything measured for one case, the ruptures' stations pooled (rupture-major order)."""

    case: matrix_module.Case
    rupture: np.ndarray  #: (n,) index of the rupture of each sample
    station: np.ndarray  #: (n,) names
    kind: np.ndarray  #: (n,) line or ring
    distances: dict  #: (n,) each
    simulated: SimulatedMeasures
    models: list  #: one ModelValues per rupture
    magnitude_mw: list = field(default_factory=list)  #: of each rupture as generated
    stress_drop_bars: list = field(default_factory=list)

    def scaled(self, factor: float) -> CaseResult:
        return CaseResult(
            self.case,
            self.rupture,
            self.station,
            self.kind,
            self.distances,
            self.simulated.scaled(factor),
            self.models,
            self.magnitude_mw,
            self.stress_drop_bars,
        )

    def _stack(self, key: str, axis: int) -> np.ndarray | None:
        parts = [getattr(m, key) for m in self.models]
        return None if parts[0] is None else np.concatenate(parts, axis=axis)

    @property
    def rrup(self) -> np.ndarray:
        return self.distances["rupture_distance_km"]

    def psa_residual(self) -> np.ndarray:
        """(n_model, n, 1 + n_period) ln(simulated RotD50 / model median), PGA first."""
        simulated = np.column_stack([self.simulated.pga, self.simulated.psa]) / G_CM_S2
        return ln_ratio(simulated[None], self._stack("psa_g", 1))

    def model_sigma(self) -> np.ndarray:
        """(1 + n_period,) the models' mean ln standard deviation."""
        with np.errstate(invalid="ignore"):
            return np.nanmean(self._stack("psa_ln_std", 1), axis=(0, 1))

    def pgv_residual(self) -> np.ndarray:
        return model_mean(ln_ratio(self.simulated.pgv[None], self._stack("pgv", 1)))

    def d5_95_residual(self) -> np.ndarray | None:
        median = self._stack("d5_95", 0)
        return None if median is None else ln_ratio(self.simulated.d5_95, median)

    def vh_residual(self) -> np.ndarray | None:
        model = self._stack("vh", 0)
        if model is None:
            return None
        ratio = self.simulated.psa_vertical / self.simulated.psa[:, [list(PERIODS_S).index(p) for p in VH_PERIODS_S]]
        return ln_ratio(ratio, model)

    def eas_residual(self) -> np.ndarray | None:
        model = self._stack("eas", 0)
        return None if model is None else ln_ratio(self.simulated.eas, model)


@dataclass
class ValidationResult:
    region: str
    cases: list
    criteria: list
    bias: dict  #: case name -> BinnedResiduals of the mean PSA residual
    out: Path | None
    seconds: dict
    written: list = field(default_factory=list)

    @property
    def passed(self) -> bool:
        return all(row.passed for row in self.criteria)


def _say(progress: bool, text: str) -> None:
    if progress:
        print(f"tarvex validate: {text}", file=sys.stderr, flush=True)


def simulate_case(
    case: matrix_module.Case, preset_name: str, folder: Path, threads=None, physics=None, progress=True
) -> CaseResult:
    """Run every rupture of ``case`` with the preset and compare each with the region's models."""
    preset = region_preset(preset_name)
    folder.mkdir(parents=True, exist_ok=True)
    layout = matrix_module.station_layout(case)
    (folder / "stations.csv").write_text(layout.csv_text(), encoding="utf-8")
    rough = np.hypot(np.abs(layout.offset_km), case.size_km()[0] / 2).max()
    duration = matrix_module.record_duration_s(case, float(rough))
    text = matrix_module.scenario_text(case, preset_name, duration, "stations.csv", physics)
    (folder / "scenario.toml").write_text(text, encoding="utf-8")
    scenario = parse_scenario(text, str(folder / "scenario.toml"), folder)
    western = preset.name.startswith("western")
    parts, models, samples, mags, drops = [], [], [], [], []
    for k in range(case.ruptures):
        realisation, rupture = realisation_scenario(scenario, k)
        traces = run(realisation, progress=False, threads=threads)
        parts.append(measure_traces(traces, realisation.dt, PERIODS_S))
        distances = station_distances(realisation.segments, layout.latitude_deg, layout.longitude_deg)
        models.append(
            model_values(event_of(realisation).as_dict(), distances, preset.vs30_m_s, preset.models, PERIODS_S, western)
        )
        samples.append(distances)
        mags.append(rupture.magnitude_mw)
        drops.append(rupture.stress_drop_bars)
        _say(progress, f"{case.name}: rupture {k + 1} of {case.ruptures} done")
    n = len(layout.name)
    keys = ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
    return CaseResult(
        case,
        np.repeat(np.arange(case.ruptures), n),
        np.tile(layout.name, case.ruptures),
        np.tile(layout.kind, case.ruptures),
        {key: np.concatenate([np.asarray(d[key], dtype=np.float64) for d in samples]) for key in keys},
        SimulatedMeasures.concatenate(parts),
        models,
        mags,
        drops,
    )


def _band(values, low, high) -> list[int]:
    return [i for i, v in enumerate(values) if low - 1e-9 <= v <= high + 1e-9]


def evaluate(results: list[CaseResult], western: bool) -> tuple[list[Criterion], dict]:
    """The summary rows of the results (see the issue's criteria in docs/validation.md) and the
    binned PSA residuals of each case."""
    rows: list[Criterion] = []
    bias = {}
    for result in results:
        name = result.case.name
        residual = model_mean(result.psa_residual())
        binned = binned_residuals(residual, result.rrup)
        bias[name] = binned
        rows += bias_rows(name, binned.mean, PERIOD_LABELS, DISTANCE_BINS_KM, "PSA/PGA")
        bins = [f"{b} km" for b in binned.labels]
        if western:
            d = result.d5_95_residual()
            rows.append(
                criterion_from("D5-95 vs AS16 per bin", name, binned_residuals(d, result.rrup).mean[:, 0], bins, [])
            )
            vh = result.vh_residual()
            keep = _band(VH_PERIODS_S, *VH_BAND_S)
            rows.append(
                criterion_from(
                    "V/H vs GA11 0.02-0.5 s",
                    name,
                    binned_residuals(vh[:, keep], result.rrup).mean,
                    bins,
                    [f"{VH_PERIODS_S[i]:g} s" for i in keep],
                )
            )
            eas = result.eas_residual()
            rows.append(
                criterion_from(
                    "EAS vs BA18 0.5-15 Hz",
                    name,
                    binned_residuals(eas, result.rrup).mean,
                    bins,
                    [f"{f:g} Hz" for f in EAS_FREQUENCIES_HZ],
                )
            )
    rows += _magnitude_rows(results, bias)
    return rows, bias


def _magnitude_rows(results: list[CaseResult], bias: dict) -> list[Criterion]:
    """Magnitude scaling from the smallest to the largest magnitude of each mechanism: the
    difference of their mean residuals in a bin, at PGA, 0.2 s and 1 s (0 when the simulation
    scales as the models do)."""
    rows = []
    columns = [0] + [1 + list(PERIODS_S).index(p) for p in SCALING_PERIODS_S if p > 0]
    labels = [PERIOD_LABELS[c] for c in columns]
    for mechanism in sorted({r.case.mechanism for r in results}):
        own = sorted((r for r in results if r.case.mechanism == mechanism), key=lambda r: r.case.magnitude_mw)
        if len(own) < 2:
            continue
        low, high = own[0], own[-1]
        edges = list(DISTANCE_BINS_KM)
        for lo, hi in SCALING_BINS_KM:
            b = edges.index(lo)
            difference = bias[high.case.name].mean[b, columns] - bias[low.case.name].mean[b, columns]
            rows.append(
                criterion_from(
                    f"magnitude scaling M{low.case.magnitude_mw:g}-{high.case.magnitude_mw:g} {lo:g}-{hi:g} km",
                    mechanism,
                    difference[None, :],
                    [f"{lo:g}-{hi:g} km"],
                    labels,
                )
            )
    return rows


def _write_bias(path: Path, results: list[CaseResult], bias: dict) -> Path:
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["case", "rrup_bin_km", "period", "mean_ln_residual", "sd", "n", "model_sigma"])
        for result in results:
            binned = bias[result.case.name]
            sigma = result.model_sigma()
            for b, label in enumerate(binned.labels):
                for p, period in enumerate(PERIOD_LABELS):
                    writer.writerow(
                        [
                            result.case.name,
                            label,
                            period,
                            _fmt(binned.mean[b, p]),
                            _fmt(binned.sd[b, p]),
                            int(binned.count[b, p]),
                            _fmt(sigma[p]),
                        ]
                    )
    return path


def _fmt(value) -> str:
    return f"{value:.4f}" if np.isfinite(value) else ""


def bias_table(binned: BinnedResiduals, labels=PERIOD_LABELS) -> list[str]:
    """Text lines: mean ln residual per bin (rows) and period (columns)."""
    width = max(7, max(len(label) for label in labels) + 1)
    lines = [f"{'Rrup km':>9} {'n':>4} " + " ".join(f"{label:>{width}}" for label in labels)]
    for b, label in enumerate(binned.labels):
        count = int(binned.count[b].max())
        if count == 0:
            continue
        cells = " ".join(f"{v:>+{width}.2f}" if np.isfinite(v) else f"{'-':>{width}}" for v in binned.mean[b])
        lines.append(f"{label:>9} {count:>4} {cells}")
    return lines


def run_validation(
    region: str = "western-north-america",
    quick: bool = False,
    out: str | Path | None = "validation",
    physics: dict | None = None,
    threads: int | None = None,
    cases: list | None = None,
    plots: bool = True,
    progress: bool = True,
) -> ValidationResult:
    """Run the validation matrix of ``region`` (a preset name, see :mod:`tarvex.inputs.region`).

    ``quick`` runs the small matrix; ``cases`` (a list of :class:`tarvex.validation.matrix.Case`)
    replaces either. ``physics`` is a mapping of options of the physics beyond the method, passed
    to every case's scenario as its ``[physics]`` table. Writes into ``out`` (None: a temporary
    folder, nothing kept) the summary, the bias table and the figures, prints one verdict line
    per criterion, and returns the :class:`ValidationResult`.
    """
    preset = region_preset(region)
    western = preset.name.startswith("western")
    chosen = list(cases) if cases is not None else matrix_module.cases(quick)
    if out is None:
        scratch = tempfile.TemporaryDirectory(prefix="tarvex-validate-")
        folder = Path(scratch.name)
    else:
        folder = Path(out)
        folder.mkdir(parents=True, exist_ok=True)
    seconds = {}
    results = []
    start = time.perf_counter()
    for case in chosen:
        begin = time.perf_counter()
        results.append(simulate_case(case, preset.name, folder / "cases" / case.name, threads, physics, progress))
        seconds[case.name] = round(time.perf_counter() - begin, 2)
    seconds["simulation"] = round(time.perf_counter() - start, 2)
    rows, bias = evaluate(results, western)
    meta = {
        "region": preset.name,
        "matrix": "quick" if quick and cases is None else ("custom" if cases is not None else "full"),
        "threshold": THRESHOLD,
        # the options every case ran with: the preset's, with those passed in over them
        "physics": apply_preset({"region": {"preset": preset.name}, "physics": dict(physics or {})})["physics"],
        "cases": {
            r.case.name: {
                "magnitude_mw": r.case.magnitude_mw,
                "mechanism": r.case.mechanism,
                "ruptures": r.case.ruptures,
                "top_depth_km": r.case.top_depth_km,
                "subfault_km": r.case.subfault,
                "stations": int(len(r.station) // r.case.ruptures),
                "stress_drop_bars": [round(float(v), 3) for v in r.stress_drop_bars],
            }
            for r in results
        },
    }
    written = []
    if out is not None:
        written += write_summary(folder, rows, {**meta, "seconds": seconds})
        written.append(_write_bias(folder / "bias.csv", results, bias))
        if plots:
            begin = time.perf_counter()
            written += draw_figures(folder, results, bias, western)
            seconds["figures"] = round(time.perf_counter() - begin, 2)
    seconds["total"] = round(time.perf_counter() - start, 2)
    for result in results:
        print(f"{result.case.name}: mean ln(simulated RotD50 / models) over {', '.join(preset.models)}")
        print("\n".join(bias_table(bias[result.case.name])))
    for row in rows:
        print(verdict_line(row))
    passed = sum(row.passed for row in rows)
    print(f"tarvex validate ({preset.name}): {passed} of {len(rows)} criteria pass; {seconds['total']:.0f} s")
    if out is None:
        scratch.cleanup()
    return ValidationResult(preset.name, results, rows, bias, None if out is None else folder, seconds, written)
