"""A finished run against the ground-motion models: read what the comparison needs from its HDF5
file, compare (:mod:`tarvex.field.gmm`), and write ``residuals.csv`` and the PSA-distance plot.

The site of each station: its own Vs30 where the run has one (``stations/vs30_m_s``, NaN for
none), else the Vs30 asked for (``--vs30``), else the scenario's ``[comparison] vs30_m_s``, else
the time-averaged shear velocity of the velocity model's top 30 m. The ground the simulation
modelled at a station is its own Vs30 where it has one, else the run's reference Vs30
(``reference_vs30_m_s``), else the velocity model's top 30 m; where the two differ, a warning
is printed and written at the top of ``residuals.csv``.
"""

from __future__ import annotations

import csv
import os
from collections.abc import Sequence
from pathlib import Path
from types import SimpleNamespace

import numpy as np

from ..core.measures import intensity_measures
from ..field.gmm import Comparison, compare, site_warning
from ..field.site import vs30_of
from ..inputs import rules
from ..inputs.comparison import DEFAULT_REGION, REGIONS, default_models, model_names, setting_note
from . import layout
from .folder import folder_lock, write_staged
from .outputs import OUTPUT_FILES, RESIDUALS_FILE
from .plots import plot_psa_distance
from .reader import OutputFileError, open_output

__all__ = ["RESIDUALS_FILE", "RESIDUAL_COLUMNS", "compare_output", "write_residuals_csv", "check_vs30"]

RESIDUAL_COLUMNS = (
    "station",
    "rupture_distance_km",
    "joyner_boore_distance_km",
    "rx_km",
    "ry0_km",
    "vs30_m_s",
    "measure",
    "period_s",
    "model",
    "simulated",
    "model_median",
    "units",
    "model_ln_std",
    "model_tau",
    "model_phi",
    "ln_residual",
)
_DISTANCES = ("rupture_distance_km", "joyner_boore_distance_km", "rx_km", "ry0_km")


def _number(value, digits: str) -> str:
    return f"{value:{digits}}" if np.isfinite(value) else ""


def write_residuals_csv(path, comparison: Comparison) -> Path:
    """``residuals.csv``: one row per station, period (0 = PGA) and model in g, and one per station
    for the duration D5-95 in s; ``#`` lines above the header say how and carry the warnings and notes."""
    path = Path(path)
    residual = comparison.ln_residual
    nan = np.full_like(comparison.median_g, np.nan)
    tau = comparison.tau if comparison.tau is not None else nan
    phi = comparison.phi if comparison.phi is not None else nan
    d = comparison.distances
    with path.open("w", newline="", encoding="utf-8") as handle:
        handle.write(
            f"# simulated: {comparison.measure} of the horizontals (PGA, PSA in g) and D5-95 (s, geometric mean of "
            f"the horizontals); ln_residual = ln(simulated / model_median); period_s 0 is PGA; region "
            f"{comparison.region}; {comparison.vs30_text()}\n"
        )
        for line in comparison.warnings:
            handle.write(f"# warning: {line}\n")
        for line in comparison.notes:
            handle.write(f"# note: {line}\n")
        writer = csv.writer(handle)
        writer.writerow(RESIDUAL_COLUMNS)
        for i, name in enumerate(comparison.station):
            head = [name] + [f"{d[k][i]:.3f}" for k in _DISTANCES] + [f"{comparison.vs30_m_s[i]:g}"]
            for k, period in enumerate(comparison.periods_s):
                for m, model in enumerate(comparison.models):
                    writer.writerow(
                        head
                        + [
                            "PGA" if period == 0 else "PSA",
                            f"{period:g}",
                            model,
                            f"{comparison.simulated_g[i, k]:.6g}",
                            _number(comparison.median_g[m, i, k], ".6g"),
                            "g",
                            _number(comparison.ln_std[m, i, k], ".4f"),
                            _number(tau[m, i, k], ".4f"),
                            _number(phi[m, i, k], ".4f"),
                            _number(residual[m, i, k], ".4f"),
                        ]
                    )
            duration = comparison.duration
            if duration is not None:
                writer.writerow(
                    head
                    + [
                        "D5-95",
                        "",
                        duration.model,
                        _number(duration.simulated_s[i], ".6g"),
                        _number(duration.median_s[i], ".6g"),
                        "s",
                        _number(duration.ln_std[i], ".4f"),
                        "",
                        "",
                        _number(duration.ln_residual[i], ".4f"),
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
    elif layout.TRACES in h5 and h5[layout.TRACES].ndim == 3 and h5[layout.TRACES].shape[2] > 0:
        dt = float(h5[layout.TRACES].attrs.get("dt", h5.attrs.get("dt")))
        pga, psa = _rotd50_of_traces(h5[layout.TRACES], dt, periods)
        measure = "RotD50"
    else:
        pga, psa, measure = group["pga_geometric_mean"][...], group["psa_geometric_mean"][...], "geometric mean"
    if psa.ndim == 3:  # realisations first
        pga, psa = np.median(pga, axis=0), np.median(psa, axis=0)
        measure = f"median over realisations of the {measure}"
    return pga, psa, measure


def _horizontal_durations(group):
    """D5-95 (s) of the horizontals per station: the geometric mean of the two components' (the
    median over realisations first); None when the file has none."""
    if "d5_95" not in group:
        return None
    d = np.asarray(group["d5_95"][...], dtype=np.float64)
    if d.ndim == 3:
        d = np.median(d, axis=0)
    with np.errstate(invalid="ignore"):
        return np.sqrt(d[0] * d[1])


def _text(value) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


def crust_vs30(h5) -> float:
    """Vs30 (m/s) of the velocity model's top 30 m: as stored with the event, else from the stored layers."""
    stored = float(h5[layout.EVENT].attrs.get("site_vs30_m_s", np.nan))
    if np.isfinite(stored) or layout.SCENARIO_VELOCITY not in h5:
        return stored
    layers = h5[layout.SCENARIO_VELOCITY]
    return vs30_of(SimpleNamespace(thickness_km=layers["thickness_km"][...], vs_km_s=layers["vs_km_s"][...]))


def _read_output(h5) -> dict:
    """What a comparison needs from a run's HDF5 file (KeyError, ValueError on a damaged one)."""
    if layout.EVENT not in h5:
        raise ValueError("the file has no event description; it was written by an older tarvex, run the scenario again")
    event = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in h5[layout.EVENT].attrs.items()}
    stations = h5[layout.STATIONS]
    missing = [k for k in _DISTANCES if k not in stations]
    if missing:
        raise ValueError(f"the station table lacks {', '.join(missing)}; run the scenario again with this tarvex")
    distances = {k: stations[k][...] for k in _DISTANCES}
    names = stations["name"].asstr()[...]
    n = names.size
    station_vs30 = stations["vs30_m_s"][...].astype(np.float64) if "vs30_m_s" in stations else np.full(n, np.nan)
    for key, values in (*distances.items(), ("vs30_m_s", station_vs30)):
        if values.shape != (n,):
            raise ValueError(f"{layout.STATIONS}/{key} holds {values.shape} values for {n} stations")
    for name, value in zip(names, station_vs30, strict=True):
        if problem := rules.STATION_VS30.problem(value):
            raise ValueError(f"{layout.STATIONS}/vs30_m_s of station {name} {problem}")
    group = h5[layout.INTENSITY]
    periods = group["periods_s"][...]
    pga, psa, measure = _stored_horizontals(h5, group, periods)
    if pga.shape != (n,) or psa.shape != (n, periods.size):
        raise ValueError(f"the intensity measures hold {psa.shape} values for {n} stations and {periods.size} periods")
    settings = {}
    if layout.COMPARISON in h5:
        stored = h5[layout.COMPARISON].attrs
        if "vs30_m_s" in stored and np.isfinite(stored["vs30_m_s"]):
            settings["vs30_m_s"] = float(stored["vs30_m_s"])
        if "models" in stored:
            settings["models"] = [_text(m) for m in stored["models"]]
        if "region" in stored:
            settings["region"] = _text(stored["region"])
        if "z1_0_km" in stored and np.isfinite(stored["z1_0_km"]):
            settings["z1_0_km"] = float(stored["z1_0_km"])
    path_table = h5.get(layout.SCENARIO_PATH)
    crust = crust_vs30(h5)
    reference = float(h5.attrs.get("reference_vs30_m_s", np.nan))
    depths = {
        f"station_{key}": stations[key][...].astype(np.float64) if key in stations else np.full(n, np.nan)
        for key in ("z1_0_km", "z2_5_km")
    }
    return {
        **depths,
        "event": event,
        "names": names,
        "distances": distances,
        "station_vs30": station_vs30,
        "pga": pga,
        "psa": psa,
        "d5_95": _horizontal_durations(group),
        "periods": periods,
        "measure": measure,
        "settings": settings,
        "crust_vs30": crust,
        "ground_vs30": reference if np.isfinite(reference) else crust,
        "ground_source": "the run's reference Vs30" if np.isfinite(reference) else "the velocity model's top 30 m",
        "path_duration_model": None if path_table is None else path_table.attrs.get("path_duration_model"),
        "title": str(h5.attrs.get("scenario", "")),
        "band_hz": tuple(h5[layout.EVENT].attrs.get("band_hz", (np.nan, np.nan))),
    }


def check_vs30(vs30_m_s, what: str = "vs30_m_s") -> float:
    """A Vs30 as a float; ValueError unless finite and positive."""
    try:
        value = float(vs30_m_s)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a number of m/s, got {vs30_m_s!r}") from None
    return rules.VS30.check(value, what)


def _read(directory: Path) -> dict:
    """What the comparison needs, through the one reader of outputs (which refuses links, external
    storage, virtual datasets and unfinished runs, naming the file)."""
    with open_output(directory) as h5:
        try:
            return _read_output(h5)
        except (KeyError, ValueError, TypeError, IndexError, OSError, RuntimeError) as exc:
            said = str(exc.args[0] if exc.args else exc).strip() or type(exc).__name__
            if isinstance(exc, KeyError):
                said = f"an item the comparison needs is missing ({said})"
            raise OutputFileError(f"{h5.filename}: cannot compare this file: {said}") from None


def compare_output(
    directory: str | os.PathLike[str],
    vs30_m_s: float | None = None,
    models: Sequence[str] | None = None,
    plots: bool = True,
    *,
    region: str | None = None,
    z1_0_km: float | None = None,
) -> tuple[Comparison, dict[str, Path]]:
    """Compare the outputs of a finished run in ``directory`` with the models.

    Vs30, models, region and Z1.0 default to the run's ``[comparison]`` table; then Vs30 to the
    top 30 m of its velocity model, the models to those of its path-duration model (see
    :func:`tarvex.inputs.comparison.default_models`), the region to California and Z1.0 to each
    model's own. Stations with their own Vs30 are compared at it. Writes ``residuals.csv`` and
    (with ``plots``) redraws ``psa_vs_distance.png``, both put in place together while the folder
    is locked against a run; returns the comparison and the paths written. ValueError names the
    file when it cannot be compared.

    Parameters
    ----------
    directory : str or path-like
        The output folder of a finished run.
    vs30_m_s : float, optional
        Vs30 in m/s of stations without their own.
    models : sequence of str, optional
        Ground-motion model names (BSSA14, CY14, ASK14, CB14, AB06, PZT11, ASB14).
    plots : bool, optional
        Redraw the PSA plot with the models.
    region : str, optional
        The NGA-West2 models' regional terms.
    z1_0_km : float, optional
        Depth to 1 km/s in km.

    Returns
    -------
    tuple of (Comparison, dict of str to Path)
        The comparison and the paths written.

    Raises
    ------
    ValueError
        A file that cannot be compared, naming it; an unknown region or model.

    Examples
    --------
    >>> comparison, files = tarvex.compare_output("out/demo", models=["BSSA14"])  # doctest: +SKIP
    """
    if vs30_m_s is not None:
        vs30_m_s = check_vs30(vs30_m_s, "the comparison's Vs30")
    directory = Path(directory)
    if not directory.is_dir():
        raise FileNotFoundError(f"{directory}: no such folder; give the output folder of a run")
    with folder_lock(directory):
        return _compare_locked(directory, vs30_m_s, models, plots, region, z1_0_km)


def _compare_locked(directory: Path, vs30_m_s, models, plots: bool, region, z1_0_km):
    path = directory / OUTPUT_FILES["hdf5"]
    data = _read(directory)
    settings = data["settings"]
    fallback = vs30_m_s if vs30_m_s is not None else settings.get("vs30_m_s", data["crust_vs30"])
    own = np.isfinite(data["station_vs30"])
    if not np.all(own) and not np.isfinite(fallback):
        raise ValueError(f"{path}: the file holds no velocity model to take a Vs30 from; give one with --vs30")
    vs30 = np.where(own, data["station_vs30"], fallback)
    ground = np.where(own, data["station_vs30"], data["ground_vs30"])
    notes = []
    if models is None:
        models = settings.get("models")
    if models:
        note = setting_note(model_names(models), data["path_duration_model"])
    else:
        models, note = default_models(data["path_duration_model"])
    if note:
        notes.append(note)
    region = region if region is not None else settings.get("region", DEFAULT_REGION)
    if region not in REGIONS:
        raise ValueError(f"unknown region '{region}'; known: {', '.join(REGIONS)}")
    if np.any(own) and not np.all(own):
        notes.append(
            f"{int(np.count_nonzero(own))} stations are compared at their own Vs30 (stations/vs30_m_s), "
            f"the other {int(np.count_nonzero(~own))} at {fallback:g} m/s"
        )
    comparison = compare(
        data["event"],
        data["names"],
        data["distances"],
        data["pga"],
        data["psa"],
        data["periods"],
        data["measure"],
        vs30,
        models,
        region=region,
        z1_0_km=z1_0_km if z1_0_km is not None else settings.get("z1_0_km"),
        d5_95_s=data["d5_95"],
        notes=notes,
        station_z1_0_km=data["station_z1_0_km"],
        station_z2_5_km=data["station_z2_5_km"],
    )
    warning = site_warning(vs30, ground, data["ground_source"])
    if warning:
        comparison.warnings.append(warning)
    kinds = ["residuals", "psa"] if plots else ["residuals"]

    def make(scratch: Path) -> list[Path]:
        made = [write_residuals_csv(scratch / RESIDUALS_FILE, comparison)]
        if plots:
            made.append(
                plot_psa_distance(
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
            )
        return made

    return comparison, dict(zip(kinds, write_staged(directory, make), strict=True))
