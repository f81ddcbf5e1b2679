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

import csv
import math
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

__all__ = [
    "MODELS",
    "DEFAULT_MODELS",
    "DISTANCE_BINS_KM",
    "Comparison",
    "vs30_of",
    "horizontal_measures",
    "model_predictions",
    "compare",
    "compare_output",
    "write_residuals_csv",
    "residual_summary",
]

#: Short name -> pygmm class name.
MODELS = {
    "BSSA14": "BooreStewartSeyhanAtkinson2014",
    "CY14": "ChiouYoungs2014",
    "ASK14": "AbrahamsonSilvaKamai2014",
    "CB14": "CampbellBozorgnia2014",
}
DEFAULT_MODELS = tuple(MODELS)
#: Edges (km, on Rrup) of the distance bins of the residual summary.
DISTANCE_BINS_KM = (0.0, 10.0, 30.0, 60.0, 100.0, 200.0, math.inf)
G_CM_S2 = 980.665
RESIDUALS_FILE = "residuals.csv"
_MECHANISM = {"strike-slip": "SS", "normal": "NS", "reverse": "RS"}
RESIDUAL_COLUMNS = (
    "station",
    "rupture_distance_km",
    "joyner_boore_distance_km",
    "rx_km",
    "ry0_km",
    "period_s",
    "model",
    "simulated_g",
    "model_median_g",
    "model_ln_std",
    "ln_residual",
)


def _pygmm():
    try:
        import pygmm
    except ImportError as exc:
        raise ImportError(
            f"the ground-motion-model comparison needs the pygmm package ({exc}); install it with "
            "pip install 'tarvex[gmm]' or pip install pygmm"
        ) from None
    return pygmm


def vs30_of(velocity) -> float:
    """Time-averaged shear velocity (m/s) of the top 30 m of a velocity table: 30 m / travel time."""
    thickness = np.asarray(velocity.thickness_km, dtype=np.float64)
    vs = np.asarray(velocity.vs_km_s, dtype=np.float64)
    remaining, time = 0.030, 0.0
    for k, (h, v) in enumerate(zip(thickness, vs)):
        part = remaining if k == len(vs) - 1 else min(h, remaining)
        time += part / v
        remaining -= part
        if remaining <= 0:
            break
    return 0.030 / time * 1000.0


def horizontal_measures(intensity) -> tuple[np.ndarray, np.ndarray, str]:
    """(PGA (n_station,), PSA (n_station, n_period), label) of the horizontals, cm/s^2.

    RotD50 when ``intensity`` carries it for both PGA and PSA, else the geometric mean of the two
    horizontals: one measure for every period, as the label says.
    """
    rotd50 = getattr(intensity, "rotd50", None)
    pga = getattr(intensity, "pga_rotd50", None)
    if rotd50 is not None and pga is not None:
        return np.asarray(pga), np.asarray(rotd50), "RotD50"
    return np.asarray(intensity.pga_geometric_mean), np.asarray(intensity.psa_geometric_mean), "geometric mean"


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
    vs30_m_s: float
    notes: list = field(default_factory=list)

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


def model_predictions(event, distances: dict, vs30: float, models, periods_s, notes: list | None = None):
    """Medians (g) and ln standard deviations of each model, (n_model, n_station, n_period).

    ``event`` is a mapping with the fields of :class:`tarvex.event.Event`; ``distances`` holds
    arrays of ``rupture_distance_km``, ``joyner_boore_distance_km``, ``rx_km`` and ``ry0_km``;
    period 0 stands for PGA.
    """
    pygmm = _pygmm()
    periods = np.asarray(periods_s, dtype=np.float64)
    spectral = periods > 0
    rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
    n = rrup.size
    median = np.full((len(models), n, periods.size), np.nan)
    ln_std = np.full_like(median, np.nan)
    seen: set = set()
    for m, name in enumerate(models):
        cls = getattr(pygmm, MODELS[name])
        for i in range(n):
            scenario = _event_scenario(
                pygmm,
                event,
                vs30,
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
    event, names, distances: dict, pga_cm_s2, psa_cm_s2, periods_s, measure: str, vs30_m_s: float, models=DEFAULT_MODELS
) -> Comparison:
    """The comparison of simulated horizontal PGA and PSA (cm/s^2) at the given periods with the models."""
    periods = np.concatenate([[0.0], np.asarray(periods_s, dtype=np.float64)])
    simulated = (
        np.column_stack([np.asarray(pga_cm_s2, dtype=np.float64), np.asarray(psa_cm_s2, dtype=np.float64)]) / G_CM_S2
    )
    models = tuple(m.upper() for m in models)
    for m in models:
        if m not in MODELS:
            raise ValueError(f"unknown ground-motion model '{m}'; known: {', '.join(MODELS)}")
    notes: list = []
    median, ln_std = model_predictions(event, distances, vs30_m_s, models, periods, notes)
    keep = {
        k: np.asarray(distances[k], dtype=np.float64)
        for k in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
    }
    return Comparison(
        np.asarray(names, dtype=str), keep, periods, models, simulated, median, ln_std, measure, float(vs30_m_s), notes
    )


def write_residuals_csv(path, comparison: Comparison) -> Path:
    """``residuals.csv``: one row per station, period (0 = PGA) and model; accelerations in g."""
    path = Path(path)
    residual = comparison.ln_residual
    d = comparison.distances
    with path.open("w", newline="", encoding="utf-8") as handle:
        handle.write(
            f"# simulated: {comparison.measure} of the horizontals; Vs30 {comparison.vs30_m_s:g} m/s; "
            "ln_residual = ln(simulated_g / model_median_g); period_s 0 is PGA\n"
        )
        writer = csv.writer(handle)
        writer.writerow(RESIDUAL_COLUMNS)
        for i, name in enumerate(comparison.station):
            head = [name] + [
                f"{d[k][i]:.3f}" for k in ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
            ]
            for k, period in enumerate(comparison.periods_s):
                for m, model in enumerate(comparison.models):
                    writer.writerow(
                        head
                        + [
                            f"{period:g}",
                            model,
                            f"{comparison.simulated_g[i, k]:.6g}",
                            f"{comparison.median_g[m, i, k]:.6g}",
                            f"{comparison.ln_std[m, i, k]:.4f}",
                            f"{residual[m, i, k]:.4f}",
                        ]
                    )
    return path


def residual_summary(comparison: Comparison, bins_km=DISTANCE_BINS_KM) -> list[str]:
    """Lines of a table: the mean residual over models and stations per distance bin (rows) and period (columns)."""
    residual = comparison.ln_residual
    rrup = comparison.distances["rupture_distance_km"]
    labels = ["PGA" if p == 0 else f"{p:g}s" for p in comparison.periods_s]
    width = max(6, max(len(label) for label in labels) + 1)
    lines = [
        f"mean ln(simulated {comparison.measure} / model median) over {', '.join(comparison.models)} "
        f"(Vs30 {comparison.vs30_m_s:g} m/s); rows: Rrup bins, columns: period",
        f"{'Rrup km':>12} {'n':>4} " + " ".join(f"{label:>{width}}" for label in labels),
    ]
    for lo, hi in zip(bins_km[:-1], bins_km[1:]):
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
        + ", ".join(f"{m} {v:+.2f}" for m, v in zip(comparison.models, per_model))
    )
    return lines


def _rotd50_of_traces(traces, dt: float, periods, chunk: int = 256):
    """RotD50 of PGA and PSA (cm/s^2) of a (3, n_station, n_time) traces dataset, a chunk of stations at a time."""
    from .measures import intensity_measures

    n = traces.shape[1]
    pga = np.empty(n)
    psa = np.empty((n, len(periods)))
    for start in range(0, n, chunk):
        part = intensity_measures(np.asarray(traces[:, start : start + chunk, :], dtype=np.float32), dt, periods)
        pga[start : start + chunk] = part.pga_rotd50
        psa[start : start + chunk] = part.rotd50
    return pga, psa


def _stored_horizontals(h5, group, periods):
    """(PGA, PSA, measure) of the horizontals: RotD50 as stored, else computed from the traces,
    else the stored geometric mean. With several realisations, the median over them."""
    if "rotd50" in group and "pga_rotd50" in group:
        pga, psa, measure = group["pga_rotd50"][...], group["rotd50"][...], "RotD50"
    elif "traces" in h5 and h5["traces"].ndim == 3 and h5["traces"].shape[2] > 0:
        dt = float(h5["traces"].attrs.get("dt", h5.attrs.get("dt")))
        pga, psa = _rotd50_of_traces(h5["traces"], dt, periods)
        measure = "RotD50"
    else:
        pga, psa, measure = group["pga_geometric_mean"][...], group["psa_geometric_mean"][...], "geometric mean"
    if psa.ndim == 3:  # realisations first
        pga, psa = np.median(pga, axis=0), np.median(psa, axis=0)
        measure = f"median over realisations of the {measure}"
    return pga, psa, measure


def _read_output(h5) -> dict:
    """What a comparison needs from a run's HDF5 file."""
    if "event" not in h5:
        raise ValueError("the file has no event description; it was written by an older tarvex, run the scenario again")
    event = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in h5["event"].attrs.items()}
    stations = h5["stations"]
    needed = ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")
    missing = [k for k in needed if k not in stations]
    if missing:
        raise ValueError(f"the station table lacks {', '.join(missing)}; run the scenario again with this tarvex")
    distances = {k: stations[k][...] for k in needed}
    group = h5["intensity"]
    periods = group["periods_s"][...]
    pga, psa, measure = _stored_horizontals(h5, group, periods)
    settings = {}
    if "comparison" in h5:
        stored = h5["comparison"].attrs
        if "vs30_m_s" in stored and np.isfinite(stored["vs30_m_s"]):
            settings["vs30_m_s"] = float(stored["vs30_m_s"])
        if "models" in stored:
            settings["models"] = [m.decode() if isinstance(m, bytes) else str(m) for m in stored["models"]]
    vs30_default = float(h5["event"].attrs.get("site_vs30_m_s", np.nan))
    return {
        "event": event,
        "names": stations["name"].asstr()[...],
        "distances": distances,
        "pga": pga,
        "psa": psa,
        "periods": periods,
        "measure": measure,
        "settings": settings,
        "vs30_default": vs30_default,
        "title": str(h5.attrs.get("scenario", "")),
        "band_hz": tuple(h5["event"].attrs.get("band_hz", (np.nan, np.nan))),
    }


def compare_output(
    directory, vs30_m_s: float | None = None, models=None, plots: bool = True
) -> tuple[Comparison, dict[str, Path]]:
    """Compare the outputs of a finished run in ``directory`` with the models.

    Vs30 and models default to the run's ``[comparison]`` table, then to the top 30 m of its
    velocity model and :data:`DEFAULT_MODELS`. Writes ``residuals.csv`` and (with ``plots``)
    redraws ``psa_vs_distance.png``; returns the comparison and the paths written.
    """
    import h5py

    from .outputs import OUTPUT_FILES

    directory = Path(directory)
    path = directory / OUTPUT_FILES["hdf5"]
    if not path.is_file():
        raise FileNotFoundError(f"{directory}: no {OUTPUT_FILES['hdf5']} here; give the output folder of a run")
    with h5py.File(path, "r") as h5:
        data = _read_output(h5)
    settings = data["settings"]
    vs30 = vs30_m_s if vs30_m_s is not None else settings.get("vs30_m_s", data["vs30_default"])
    if models is None:
        models = settings.get("models") or DEFAULT_MODELS
    comparison = compare(
        data["event"],
        data["names"],
        data["distances"],
        data["pga"],
        data["psa"],
        data["periods"],
        data["measure"],
        float(vs30),
        models,
    )
    written = {"residuals": write_residuals_csv(directory / RESIDUALS_FILE, comparison)}
    if plots:
        from .plots import plot_psa_distance

        written["psa"] = plot_psa_distance(
            directory / OUTPUT_FILES["psa"],
            data["title"],
            data["distances"]["rupture_distance_km"],
            data["periods"],
            data["psa"],
            data["measure"],
            band_hz=data["band_hz"],
            comparison=comparison,
            event=data["event"],
        )
    return comparison, written
