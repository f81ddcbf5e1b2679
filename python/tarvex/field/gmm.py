"""Simulated motions against the NGA-West2 ground-motion models (through the ``pygmm`` package).

For every station, period and model: the model's median and logarithmic standard deviation for
the scenario's event (Mw, mechanism, dip, width, top-of-rupture and hypocentre depth) at the
station's own Rrup, Rjb, Rx and Ry0 and the chosen Vs30, and the residual

    ln(simulated / model median)

of the simulated horizontal motion: RotD50, the median over rotation angles of the peak
response of the two horizontals combined (as the models predict it), taken from the run's
intensity measures or computed from its traces; only a file with neither falls back to the
geometric mean of the two horizontals, a few percent below RotD50, and says so. Period 0 stands
for PGA.

Models: ``BSSA14`` (Boore, Stewart, Seyhan and Atkinson 2014), ``CY14`` (Chiou and Youngs 2014),
``ASK14`` (Abrahamson, Silva and Kamai 2014), ``CB14`` (Campbell and Bozorgnia 2014), all for
California. Vs30 (m/s) defaults to the time-averaged shear velocity of the velocity model's top
30 m: the site the simulation itself models. Inputs outside a model's recommended range are
used as given (the model extrapolates) and listed once in the notes.

Outputs, beside the run's other files: ``residuals.csv`` (one row per station, period and model)
and ``psa_vs_distance.png`` redrawn with the models' medians and +-1 sigma.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field

import numpy as np

from ..inputs.comparison import DEFAULT_MODELS, MODELS
from .site import vs30_of

__all__ = [
    "MODELS",
    "DEFAULT_MODELS",
    "DISTANCE_BINS_KM",
    "Comparison",
    "vs30_of",
    "model_predictions",
    "compare",
    "residual_summary",
]

#: Edges (km, on Rrup) of the distance bins of the residual summary.
DISTANCE_BINS_KM = (0.0, 10.0, 30.0, 60.0, 100.0, 200.0, math.inf)
G_CM_S2 = 980.665
_MECHANISM = {"strike-slip": "SS", "normal": "NS", "reverse": "RS"}


def _pygmm():
    try:
        import pygmm
    except ImportError as exc:
        raise ImportError(
            f"the ground-motion-model comparison needs the pygmm package ({exc}); install it with "
            "pip install 'tarvex[gmm]' or pip install pygmm"
        ) from None
    return pygmm


@dataclass
class Comparison:
    """Model medians, sigmas and residuals for every station, period (0 = PGA) and model."""

    station: np.ndarray  # (n_station,) names
    distances: dict  # Rrup, Rjb, Rx, Ry0 (n_station,) km
    periods_s: np.ndarray  # (n_period,), 0 for PGA
    models: tuple
    simulated_g: np.ndarray  # (n_station, n_period)
    median_g: np.ndarray  # (n_model, n_station, n_period)
    ln_std: np.ndarray  # (n_model, n_station, n_period)
    measure: str  # "RotD50" or "geometric mean"
    vs30_m_s: float  # the ground of stations without their own Vs30
    notes: list = field(default_factory=list)
    station_vs30_m_s: np.ndarray | None = None  # (n_station,) the Vs30 each station was compared at

    def describe_vs30(self) -> str:
        """The Vs30 the models were evaluated at, in words."""
        own = self.station_vs30_m_s
        if own is None or np.all(own == self.vs30_m_s):
            return f"Vs30 {self.vs30_m_s:g} m/s"
        return f"each station's own Vs30 ({np.min(own):g}-{np.max(own):g} m/s; {self.vs30_m_s:g} where it has none)"

    @property
    def ln_residual(self) -> np.ndarray:
        """ln(simulated / model median), (n_model, n_station, n_period); NaN where nothing was simulated."""
        with np.errstate(divide="ignore", invalid="ignore"):
            sim = np.where(self.simulated_g > 0, self.simulated_g, np.nan)
            return np.log(sim[None] / self.median_g)


def _event_scenario(pygmm, event, vs30: float, **distances):
    return pygmm.Scenario(
        mag=float(event["magnitude_mw"]),
        mechanism=_MECHANISM[event["rake_class"]],
        dip=float(event["dip_deg"]),
        width=float(event["width_km"]),
        depth_tor=float(event["top_of_rupture_km"]),
        depth_hyp=float(event["hypocentre_depth_km"]),
        v_s30=float(vs30),
        region="california",
        **distances,
    )


def _range_notes(pygmm, model_name: str, scenario, notes: list, seen: set) -> None:
    cls = getattr(pygmm, MODELS[model_name])
    for param in cls.PARAMS:
        low, high = getattr(param, "min", None), getattr(param, "max", None)
        value = scenario.get(param.name)
        if value is None or not isinstance(value, (int, float)):
            continue
        if (low is not None and value < low) or (high is not None and value > high):
            key = (model_name, param.name, value < low if low is not None else False)
            if key in seen:
                continue
            seen.add(key)
            side = f"below its minimum {low:g}" if low is not None and value < low else f"above its maximum {high:g}"
            notes.append(f"{model_name}: {param.name} {value:g} is {side} (the model extrapolates)")


def model_predictions(event, distances: dict, vs30, models, periods_s, notes: list | None = None):
    """Medians (g) and ln standard deviations of each model, (n_model, n_station, n_period).

    ``vs30`` (m/s) is one value for every station or one per station; ``event`` is a mapping with the fields of :class:`tarvex.event.Event`; ``distances`` holds
    arrays of ``rupture_distance_km``, ``joyner_boore_distance_km``, ``rx_km`` and ``ry0_km``;
    period 0 stands for PGA.
    """
    pygmm = _pygmm()
    periods = np.asarray(periods_s, dtype=np.float64)
    spectral = periods > 0
    rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
    n = rrup.size
    vs30 = np.broadcast_to(np.asarray(vs30, dtype=np.float64), (n,))
    median = np.full((len(models), n, periods.size), np.nan)
    ln_std = np.full_like(median, np.nan)
    seen: set = set()
    for m, name in enumerate(models):
        cls = getattr(pygmm, MODELS[name])
        for i in range(n):
            scenario = _event_scenario(
                pygmm,
                event,
                vs30[i],
                dist_rup=float(rrup[i]),
                dist_jb=float(distances["joyner_boore_distance_km"][i]),
                dist_x=float(distances["rx_km"][i]),
                dist_y0=float(distances["ry0_km"][i]),
            )
            if notes is not None:
                _range_notes(pygmm, name, scenario, notes, seen)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the range notes above say it once per run
                model = cls(scenario)
                if np.any(~spectral):
                    median[m, i, ~spectral] = model.pga
                    ln_std[m, i, ~spectral] = model.ln_std_pga
                if np.any(spectral):
                    median[m, i, spectral] = model.interp_spec_accels(periods[spectral])
                    ln_std[m, i, spectral] = model.interp_ln_stds(periods[spectral])
    return median, ln_std


def footwall_profile(event, rupture_distance_km) -> dict:
    """Distances of sites on a line from the middle of the fault at a right angle to strike, on the footwall side.

    There the nearest point of the rupture is its top edge: Rjb = -Rx = sqrt(Rrup^2 - Ztor^2), Ry0 = 0.
    """
    ztor = float(event["top_of_rupture_km"])
    rrup = np.maximum(np.asarray(rupture_distance_km, dtype=np.float64), ztor)
    rjb = np.sqrt(rrup**2 - ztor**2)
    return {"rupture_distance_km": rrup, "joyner_boore_distance_km": rjb, "rx_km": -rjb, "ry0_km": np.zeros_like(rjb)}


def compare(
    event,
    names,
    distances: dict,
    pga_cm_s2,
    psa_cm_s2,
    periods_s,
    measure: str,
    vs30_m_s: float,
    models=DEFAULT_MODELS,
    station_vs30_m_s=None,
) -> Comparison:
    """The comparison of simulated horizontal PGA and PSA (cm/s^2) at the given periods with the models,
    at each station's own Vs30 (``station_vs30_m_s``, NaN where a station has none) or ``vs30_m_s``."""
    periods = np.concatenate([[0.0], np.asarray(periods_s, dtype=np.float64)])
    simulated = (
        np.column_stack([np.asarray(pga_cm_s2, dtype=np.float64), np.asarray(psa_cm_s2, dtype=np.float64)]) / G_CM_S2
    )
    models = tuple(m.upper() for m in models)
    for m in models:
        if m not in MODELS:
            raise ValueError(f"unknown ground-motion model '{m}'; known: {', '.join(MODELS)}")
    notes: list = []
    n = len(np.asarray(distances["rupture_distance_km"]))
    vs30 = np.full(n, float(vs30_m_s))
    if station_vs30_m_s is not None:
        own = np.asarray(station_vs30_m_s, dtype=np.float64)
        vs30 = np.where(np.isfinite(own), own, vs30)
    median, ln_std = model_predictions(event, distances, vs30, models, periods, notes)
    keep = {
        k: np.asarray(distances[k], dtype=np.float64)
        for k in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
    }
    return Comparison(
        np.asarray(names, dtype=str),
        keep,
        periods,
        models,
        simulated,
        median,
        ln_std,
        measure,
        float(vs30_m_s),
        notes,
        station_vs30_m_s=vs30,
    )


def residual_summary(comparison: Comparison, bins_km=DISTANCE_BINS_KM) -> list[str]:
    """Lines of a table: the mean residual over models and stations per distance bin (rows) and period (columns)."""
    residual = comparison.ln_residual
    rrup = comparison.distances["rupture_distance_km"]
    labels = ["PGA" if p == 0 else f"{p:g}s" for p in comparison.periods_s]
    width = max(6, max(len(label) for label in labels) + 1)
    lines = [
        f"mean ln(simulated {comparison.measure} / model median) over {', '.join(comparison.models)} "
        f"({comparison.describe_vs30()}); rows: Rrup bins, columns: period",
        f"{'Rrup km':>12} {'n':>4} " + " ".join(f"{label:>{width}}" for label in labels),
    ]
    for lo, hi in zip(bins_km[:-1], bins_km[1:], strict=False):
        inside = (rrup >= lo) & (rrup < hi)
        count = int(np.count_nonzero(inside))
        if count == 0:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a bin where nothing reached any station
            means = np.nanmean(residual[:, inside, :], axis=(0, 1))
        span = f"{lo:g}-{hi:g}" if math.isfinite(hi) else f">= {lo:g}"
        lines.append(
            f"{span:>12} {count:>4} "
            + " ".join(f"{v:>+{width}.2f}" if np.isfinite(v) else f"{'-':>{width}}" for v in means)
        )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        per_model = np.nanmean(residual, axis=(1, 2))
    lines.append(
        "mean over all stations and periods: "
        + ", ".join(f"{m} {v:+.2f}" for m, v in zip(comparison.models, per_model, strict=False))
    )
    return lines
