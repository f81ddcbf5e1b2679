"""A finished run against the ground-motion models: read what the comparison needs from its HDF5
file, compare (:mod:`tarvex.field.gmm`), and write ``residuals.csv`` and the PSA-distance plot."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

from ..core.measures import intensity_measures
from ..field.gmm import DEFAULT_MODELS, Comparison, compare
from .folder import RUN_FILES, folder_lock, put_in_place, staging
from .outputs import OUTPUT_FILES, RESIDUALS_FILE
from .plots import plot_psa_distance
from .reader import OutputFileError, open_output

__all__ = ["RESIDUALS_FILE", "RESIDUAL_COLUMNS", "compare_output", "write_residuals_csv"]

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


def _rotd50_of_traces(traces, dt: float, periods, chunk: int = 256):
    """RotD50 of PGA and PSA (cm/s^2) of a (3, n_station, n_time) traces dataset, a chunk of stations at a time."""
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
    redraws ``psa_vs_distance.png``, both put in place together while the folder is locked
    against a run; returns the comparison and the paths written.
    """
    directory = Path(directory)
    if not directory.is_dir():
        raise FileNotFoundError(f"{directory}: no such folder; give the output folder of a run")
    if vs30_m_s is not None and not (np.isfinite(vs30_m_s) and vs30_m_s > 0):
        raise ValueError(f"Vs30 must be a positive finite number of m/s, got {vs30_m_s:g}")
    with folder_lock(directory):
        with open_output(directory) as h5:
            try:
                data = _read_output(h5)
            except ValueError as exc:
                raise OutputFileError(f"{h5.filename}: {exc}") from None
        settings = data["settings"]
        vs30 = vs30_m_s if vs30_m_s is not None else settings.get("vs30_m_s", data["vs30_default"])
        if not (np.isfinite(vs30) and vs30 > 0):
            raise ValueError(
                f"{directory}: the run gives no usable Vs30 ({vs30:g} m/s); give one (tarvex compare --vs30 M_S)"
            )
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
        with staging(directory) as scratch:
            made = {"residuals": write_residuals_csv(scratch / RESIDUALS_FILE, comparison)}
            if plots:
                made["psa"] = plot_psa_distance(
                    scratch / OUTPUT_FILES["psa"],
                    data["title"],
                    data["distances"]["rupture_distance_km"],
                    data["periods"],
                    data["psa"],
                    data["measure"],
                    band_hz=data["band_hz"],
                    comparison=comparison,
                    event=data["event"],
                )
            return comparison, put_in_place(directory, made, {kind: RUN_FILES[kind] for kind in made})
