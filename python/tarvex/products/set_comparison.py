"""A run over rupture realisations against the ground-motion models: each rupture compared as a
run of its own (``residuals.csv`` in its folder), and the set's between- and within-event spread.

Per model and period, with r[k, s] the residual ln(simulated / model median) of rupture k at
station s (of the median over its noise realisations, as the comparison of one run takes
them), the event term of rupture k is its mean over the stations, eta_k; over the set:

- ``mean_event_term``: the mean of eta_k (how far the simulation sits from the model's median);
- ``tau``: the standard deviation of eta_k (K - 1 degrees of freedom): the simulated counterpart
  of the model's tau;
- ``phi``: the root mean square of r[k, s] - eta_k over every rupture and station (with
  K * (S - 1) degrees of freedom): the simulated counterpart of the model's phi (ergodic: each
  station's departure from the model's median, site and path included);

beside the model's own tau and phi (their mean over the stations). ``comparison_over_ruptures.csv``
in the set's folder holds them, a row per model and period.
"""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

from .comparison import compare_output
from .folder import write_staged
from .realisation_set import _listed_ruptures

__all__ = ["compare_set", "set_terms", "SET_COMPARISON_FILE"]

SET_COMPARISON_FILE = "comparison_over_ruptures.csv"


def set_terms(residuals: np.ndarray) -> dict:
    """Mean event term, tau and phi of residuals shaped (K, S) (see the module's text); stations
    with a residual that is not finite in some rupture are left out."""
    r = np.asarray(residuals, np.float64)
    r = r[:, np.all(np.isfinite(r), axis=0)]
    k, s = r.shape
    if s == 0:
        return {"mean_event_term": np.nan, "tau": np.nan, "phi": np.nan, "tau_dof": 0, "phi_dof": 0}
    eta = r.mean(axis=1)
    dof = k * (s - 1)
    return {
        "mean_event_term": float(eta.mean()),
        "tau": float(eta.std(ddof=1)) if k > 1 else np.nan,
        "phi": float(np.sqrt(np.sum((r - eta[:, None]) ** 2) / dof)) if dof > 0 else np.nan,
        "tau_dof": k - 1,
        "phi_dof": dof,
    }


def compare_set(directory, vs30_m_s=None, models=None, plots: bool = True, *, region=None, z1_0_km=None):
    """Compare every finished rupture of the set in ``directory`` (each into its own folder), then
    write ``comparison_over_ruptures.csv``. Returns the per-rupture comparisons (by rupture
    realisation), the rows of the table (dicts) and the path written."""
    directory = Path(directory)
    comparisons = {}
    for row in _listed_ruptures(directory):
        k = row["realisation"]
        comparisons[k], _ = compare_output(
            directory / f"realisation_{k:04d}", vs30_m_s, models, plots, region=region, z1_0_km=z1_0_km
        )
    first = next(iter(comparisons.values()))
    residual = np.stack([c.ln_residual for c in comparisons.values()])  # (K, model, station, period)
    rows = []
    for m, model in enumerate(first.models):
        for p, period in enumerate(first.periods_s):
            terms = set_terms(residual[:, m, :, p])
            nan = np.full(first.ln_std.shape[1], np.nan)
            model_tau = first.tau[m, :, p] if first.tau is not None else nan
            model_phi = first.phi[m, :, p] if first.phi is not None else nan
            with np.errstate(invalid="ignore"):
                rows.append(
                    {
                        "model": model,
                        "measure": "PGA" if period == 0 else "PSA",
                        "period_s": float(period),
                        "ruptures": residual.shape[0],
                        **terms,
                        "model_tau": float(np.nanmean(model_tau)) if np.any(np.isfinite(model_tau)) else np.nan,
                        "model_phi": float(np.nanmean(model_phi)) if np.any(np.isfinite(model_phi)) else np.nan,
                    }
                )
    header = list(rows[0])

    def make(scratch: Path) -> list[Path]:
        path = scratch / SET_COMPARISON_FILE
        with path.open("w", newline="", encoding="utf-8") as handle:
            handle.write(
                f"# {len(comparisons)} ruptures against the models, {first.measure} of the horizontals; residual "
                "ln(simulated / model median); tau, phi: simulated, model_tau, model_phi: the model's\n"
            )
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(header)
            for row in rows:
                writer.writerow([f"{v:.4f}" if isinstance(v, float) and np.isfinite(v) else v for v in row.values()])
        return [path]

    [path] = write_staged(directory, make)
    return comparisons, rows, path


def set_summary(rows: list[dict]) -> list[str]:
    """Printed lines of the table: per model, the simulated tau and phi beside the model's."""
    lines = ["over the set of ruptures, per model and period: simulated tau and phi (the model's in brackets)"]
    for row in rows:
        label = "PGA" if row["period_s"] == 0 else f"PSA({row['period_s']:g}s)"

        def cell(value):
            return f"{value:.2f}" if np.isfinite(value) else "-"

        lines.append(
            f"  {row['model']:<8} {label:<11} mean event term {row['mean_event_term']:+.2f}  tau {cell(row['tau'])} "
            f"({cell(row['model_tau'])})  phi {cell(row['phi'])} ({cell(row['model_phi'])})"
        )
    return lines
