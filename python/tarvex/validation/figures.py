"""The validation's figures, each drawn once: bias per case, distance and magnitude scaling, V/H,
D5-95 and EAS residuals."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..core.measures import G_CM_S2
from .models import EAS_FREQUENCIES_HZ, PERIODS_S, SCALING_PERIODS_S, VH_PERIODS_S
from .statistics import binned_residuals

__all__ = ["draw_figures"]


def _figure(width: float, height: float, rows: int = 1, cols: int = 1):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(figure)
    return figure, figure.subplots(rows, cols, squeeze=False)


def _save(figure, path: Path) -> Path:
    figure.savefig(path, dpi=110)
    return path


def _bias_panel(ax, x, binned, sigma, xlabel, log=True):
    ax.axhline(0.0, color="k", lw=0.8)
    if sigma is not None:
        ax.fill_between(x, -sigma, sigma, color="0.85", label="model sigma")
    ax.axhspan(-0.3, 0.3, color="tab:green", alpha=0.08)
    for b, label in enumerate(binned.labels):
        if not np.any(binned.count[b] > 0):
            continue
        ax.errorbar(x, binned.mean[b], yerr=binned.sd[b], capsize=2, lw=1.2, label=f"{label} km")
    if log:
        ax.set_xscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("mean ln residual +- 1 sd")
    ax.set_ylim(-2.0, 2.0)
    ax.legend(fontsize=7, ncol=2)


def draw_figures(out: Path, results, bias: dict, western: bool) -> list[Path]:
    out = Path(out)
    written = []
    x = np.concatenate([[0.005], PERIODS_S])  # PGA drawn at 0.005 s
    for result in results:
        figure, axes = _figure(6.5, 4.2)
        _bias_panel(axes[0, 0], x, bias[result.case.name], result.model_sigma(), "period (s); PGA at 0.005 s")
        axes[0, 0].set_title(f"{result.case.name}: ln(simulated RotD50 / models), {result.case.ruptures} ruptures")
        written.append(_save(figure, out / f"bias_{result.case.name}.png"))

    # Distance scaling: simulated values over the models' medians against Rrup, per case.
    columns = [0] + [1 + list(PERIODS_S).index(p) for p in SCALING_PERIODS_S if p > 0]
    figure, axes = _figure(4.0 * len(columns), 3.4 * len(results), len(results), len(columns))
    for r, result in enumerate(results):
        simulated = np.column_stack([result.simulated.pga, result.simulated.psa]) / G_CM_S2
        median = np.exp(np.nanmean(np.log(result._stack("psa_g", 1)), axis=0))
        order = np.argsort(result.rrup)
        for c, column in enumerate(columns):
            ax = axes[r, c]
            ax.loglog(result.rrup, simulated[:, column], ".", ms=3, color="tab:blue", label="simulated")
            ax.loglog(result.rrup[order], median[order, column], ".", ms=2, color="tab:red", label="models")
            ax.set_title(
                f"{result.case.name}, {'PGA' if column == 0 else f'PSA {PERIODS_S[column - 1]:g} s'}", fontsize=9
            )
            ax.set_xlabel("Rrup (km)")
            ax.set_ylabel("g")
        axes[r, 0].legend(fontsize=7)
    written.append(_save(figure, out / "distance_scaling.png"))

    # Magnitude scaling: the median over a bin of simulated and model values against magnitude.
    mechanisms = sorted({r.case.mechanism for r in results})
    figure, axes = _figure(4.0 * len(columns), 3.4 * len(mechanisms), len(mechanisms), len(columns))
    for m, mechanism in enumerate(mechanisms):
        own = sorted((r for r in results if r.case.mechanism == mechanism), key=lambda r: r.case.magnitude_mw)
        for c, column in enumerate(columns):
            ax = axes[m, c]
            for lo, hi, colour in ((10.0, 30.0, "tab:blue"), (60.0, 100.0, "tab:orange")):
                mags, sim, mod = [], [], []
                for result in own:
                    inside = (result.rrup >= lo) & (result.rrup < hi)
                    if not inside.any():
                        continue
                    values = np.column_stack([result.simulated.pga, result.simulated.psa])[inside, column] / G_CM_S2
                    models = result._stack("psa_g", 1)[:, inside, column]
                    mags.append(result.case.magnitude_mw)
                    sim.append(np.exp(np.nanmean(np.log(values))))
                    mod.append(np.exp(np.nanmean(np.log(models))))
                ax.semilogy(mags, sim, "o-", color=colour, label=f"simulated {lo:g}-{hi:g} km")
                ax.semilogy(mags, mod, "s--", color=colour, label=f"models {lo:g}-{hi:g} km")
            ax.set_title(f"{mechanism}, {'PGA' if column == 0 else f'PSA {PERIODS_S[column - 1]:g} s'}", fontsize=9)
            ax.set_xlabel("Mw")
            ax.set_ylabel("g")
        axes[m, 0].legend(fontsize=7)
    written.append(_save(figure, out / "magnitude_scaling.png"))

    if western:
        for name, key, xs, xlabel in (
            ("vh", "vh_residual", np.asarray(VH_PERIODS_S), "period (s)"),
            ("eas", "eas_residual", np.asarray(EAS_FREQUENCIES_HZ), "frequency (Hz)"),
        ):
            figure, axes = _figure(6.5, 3.4 * len(results), len(results), 1)
            for r, result in enumerate(results):
                binned = binned_residuals(getattr(result, key)(), result.rrup)
                _bias_panel(axes[r, 0], xs, binned, None, xlabel)
                axes[r, 0].set_title(
                    f"{result.case.name}: {'V/H vs GA11' if name == 'vh' else 'EAS vs BA18'}", fontsize=9
                )
            written.append(_save(figure, out / f"{name}_residuals.png"))
        figure, axes = _figure(6.5, 4.0)
        ax = axes[0, 0]
        for result in results:
            ax.semilogx(result.rrup, result.d5_95_residual(), ".", ms=3, label=result.case.name)
        ax.axhspan(-0.3, 0.3, color="tab:green", alpha=0.08)
        ax.axhline(0.0, color="k", lw=0.8)
        ax.set_xlabel("Rrup (km)")
        ax.set_ylabel("ln(simulated D5-95 / AS16)")
        ax.legend(fontsize=7)
        written.append(_save(figure, out / "d5_95_residuals.png"))
    return written
