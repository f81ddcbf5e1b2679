"""The scatter of ground motion across rupture realisations, and its between- and within-rupture parts.

With y[k, m, s] the natural log of a measure at station s in noise realisation m of rupture
realisation k (K ruptures, M noise realisations, S stations):

- the station's median is exp(mu_s), mu_s the mean of y[:, :, s] (the median of a log-normal),
  and its ln standard deviation the standard deviation of y[:, :, s] (with K * M - 1 degrees of
  freedom);
- the between-rupture term of rupture k is eta_k, the mean over its runs and the stations of a
  set of y[k, m, s] - mu_s, and the between-rupture ln standard deviation ``tau`` the standard
  deviation of eta_k over the ruptures (K - 1 degrees of freedom): how much a whole rupture
  shakes its sites more or less than the others, like the event term of a ground-motion model;
- the within-rupture residual is y[k, m, s] - mu_s - eta_k, and ``phi`` its root mean square
  over the set (with K * M * S - K - S + 1 degrees of freedom): how one site's shaking moves
  against the others' from rupture to rupture (directivity, the hypocentre, slip near the site)
  and from noise realisation to noise realisation. With M > 1, ``noise`` is the part of it
  between noise realisations of one rupture (the standard deviation over m, pooled).

Each station's median comes from all realisations, so ``phi`` carries no station-to-station
(site or path) term: it is the counterpart of a ground-motion model's single-station phi_SS,
smaller than its ergodic phi.

Files written into the output folder: ``realisations.csv`` (one row per rupture realisation:
seed, magnitude, hypocentre, stress drop, its folder and rupture file), ``scatter.csv`` (one row
per station: distances, and per measure the median, ln standard deviation and within-rupture part)
and ``scatter_summary.csv`` (per measure and distance band: stations, tau, phi, noise and the
total).
"""

from __future__ import annotations

import csv
import math
from pathlib import Path

import numpy as np

from ..core.geometry import planes_of, station_distances
from .folder import write_staged
from .plots import realisations_figure, slip_realisations_figure
from .reader import open_output

__all__ = [
    "scatter_parts",
    "reached",
    "realisation_measures",
    "write_scatter",
    "MEASURE_PERIODS_S",
    "DISTANCE_BANDS_KM",
]

#: The periods (s) of the RotD50 PSA written besides RotD50 PGA.
MEASURE_PERIODS_S = (0.2, 1.0, 3.0)
#: Rupture-distance bands (km) of the summary.
DISTANCE_BANDS_KM = ((0.0, 10.0), (10.0, 30.0), (30.0, 60.0), (60.0, 200.0), (0.0, float("inf")))
REALISATIONS_CSV = "realisations.csv"
SCATTER_CSV = "scatter.csv"
SUMMARY_CSV = "scatter_summary.csv"


def scatter_parts(ln_values: np.ndarray, stations=None) -> dict:
    """Median, ln standard deviation, tau, phi and noise of ln values shaped (K, M, S) (see the module text).

    ``stations`` (a boolean mask or indices) picks the set the between-rupture terms and ``phi``
    are taken over; the per-station values cover every station. A station with a value that is
    not finite in some run (the log of zero: no wave reached it before the record ended) takes
    no part in the set; its own spread is NaN.
    """
    y = np.asarray(ln_values, dtype=np.float64)
    if y.ndim != 3:
        raise ValueError(f"expected ln values shaped (ruptures, noise realisations, stations); got {y.shape}")
    k, m, s = y.shape
    mu = y.mean(axis=(0, 1))
    chosen = np.zeros(s, dtype=bool)
    chosen[np.arange(s) if stations is None else np.arange(s)[stations]] = True
    picked = np.flatnonzero(chosen & reached(y))
    sub = y[:, :, picked] - mu[picked]
    eta = sub.mean(axis=(1, 2))
    within = sub - eta[:, None, None]
    dof = within.size - k - len(picked) + 1
    with np.errstate(invalid="ignore"):  # -inf less -inf at a station no wave reached: NaN, as meant
        runs = y - mu
    within_all = runs - eta[:, None, None]
    return {
        "median": np.exp(mu),
        "ln_sd": runs.reshape(k * m, s).std(axis=0, ddof=1) if k * m > 1 else np.full(s, np.nan),
        "phi_station": np.sqrt(np.sum(within_all**2, axis=(0, 1)) / max(1, k * m - 1)),
        "tau": float(eta.std(ddof=1)) if k > 1 else float("nan"),
        "phi": float(np.sqrt(np.sum(within**2) / dof)) if dof > 0 else float("nan"),
        "noise": float(np.sqrt(np.mean(y[:, :, picked].var(axis=1, ddof=1)))) if m > 1 else float("nan"),
        "total": float(runs[:, :, picked].std(ddof=1)) if k * m > 1 else float("nan"),
        "between_terms": eta,
    }


def reached(ln_values: np.ndarray) -> np.ndarray:
    """The stations whose ln values, shaped (K, M, S), are finite in every run."""
    return np.all(np.isfinite(ln_values), axis=(0, 1))


def realisation_measures(folder) -> dict:
    """RotD50 PGA and PSA of a finished realisation: name -> array (M, S), and the periods."""
    with open_output(folder) as h5:
        group = h5["intensity"]
        periods = group["periods_s"][...]
        pga = group["pga_rotd50"][...]
        psa = group["rotd50"][...]
    if pga.ndim == 1:  # one noise realisation: no leading axis
        pga, psa = pga[None], psa[None]
    out = {"PGA": pga}
    for period in MEASURE_PERIODS_S:
        index = int(np.argmin(np.abs(periods - period)))
        if abs(periods[index] - period) <= 1e-6 * period:
            out[f"PSA({period:g}s)"] = psa[:, :, index]
    return out


def _write_csv(path: Path, header: list[str], rows) -> Path:
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def _realisation_rows(scenario, done):
    for k, _, rupture in done:
        seg = rupture.segment
        lat, lon, depth = planes_of([seg])[0].place(seg.hypocentre_along_strike_km, seg.hypocentre_down_dip_km)
        yield [
            k,
            f"({scenario.rupture_seed}, {k})",
            f"realisation_{k:04d}",
            f"realisation_{k:04d}/rupture.srf",
            f"{rupture.magnitude_mw:.6f}",
            f"{float(lat):.6f}",
            f"{float(lon):.6f}",
            f"{float(depth):.4f}",
            f"{seg.hypocentre_along_strike_km:.4f}",
            f"{seg.hypocentre_down_dip_km:.4f}",
            f"{rupture.stress_drop_bars:.6g}",
            f"{float(np.max(seg.slip)):.6g}",
        ]


def _station_rows(stations, distances: dict, parts: dict):
    for s in range(len(stations)):
        row = [
            stations.name[s],
            f"{float(stations.latitude_deg[s]):.6f}",
            f"{float(stations.longitude_deg[s]):.6f}",
            f"{float(distances['rupture_distance_km'][s]):.4f}",
            f"{float(distances['joyner_boore_distance_km'][s]):.4f}",
        ]
        for part in parts.values():
            row += [f"{part['median'][s]:.6g}", f"{part['ln_sd'][s]:.4f}", f"{part['phi_station'][s]:.4f}"]
        yield row


def _summary_rows(rrup: np.ndarray, ln: dict):
    for name, values in ln.items():
        for band in DISTANCE_BANDS_KM:
            mask = (rrup >= band[0]) & (rrup < band[1]) & reached(values)
            if not np.any(mask):
                continue
            result = scatter_parts(values, mask)
            yield [
                name,
                f"{band[0]:g}",
                f"{band[1]:g}",
                int(mask.sum()),
                values.shape[0],
                values.shape[1],
                *(f"{result[key]:.4f}" for key in ("tau", "phi", "noise", "total")),
            ]


def distance_bins(rrup: np.ndarray, values: np.ndarray, count: int = 8) -> list[dict]:
    """Per logarithmic Rrup bin of at least two stations: its centre (km) and :func:`scatter_parts` over it."""
    distance = np.maximum(rrup, 0.1)
    edges = np.geomspace(max(1.0, distance.min()), distance.max() * 1.0001, count + 1)
    bins = []
    for lo, hi in zip(edges[:-1], edges[1:], strict=True):
        mask = (distance >= lo) & (distance < hi) & reached(values)
        if mask.sum() >= 2:
            parts = scatter_parts(values, mask)
            bins.append(
                {"centre_km": math.sqrt(lo * hi), "ln_median": float(np.mean(np.log(parts["median"][mask]))), **parts}
            )
    return bins


def write_scatter(out, scenario, done, plots: bool = True) -> dict[str, Path]:
    """Write the realisation table, the per-station scatter and its summary (and plots) into ``out``.

    ``done`` lists (index, scenario, rupture) of the finished rupture realisations. The files are
    made in a staging folder and put in place together (:func:`tarvex.products.folder.write_staged`).
    """
    out = Path(out)
    written: dict[str, Path] = {}

    def make(scratch: Path) -> list[Path]:
        written.update(_scatter_files(out, scratch, scenario, done, plots))
        return list(written.values())

    return dict(zip(written, write_staged(out, make), strict=True))


def _scatter_files(out: Path, scratch: Path, scenario, done, plots: bool) -> dict[str, Path]:
    """The files of :func:`write_scatter`, made in ``scratch`` from the realisations in ``out``."""
    header = [
        "realisation",
        "seed",
        "folder",
        "rupture_file",
        "magnitude_mw",
        "hypocentre_latitude_deg",
        "hypocentre_longitude_deg",
        "hypocentre_depth_km",
        "hypocentre_along_strike_km",
        "hypocentre_down_dip_km",
        "stress_drop_bars",
        "max_slip_cm",
    ]
    written = {"realisations": _write_csv(scratch / REALISATIONS_CSV, header, _realisation_rows(scenario, done))}
    if not done:
        return written

    stations = scenario.stations
    distances = station_distances(
        done[0][1].segments, stations.latitude_deg.astype(np.float64), stations.longitude_deg.astype(np.float64)
    )
    rrup = np.asarray(distances["rupture_distance_km"], dtype=np.float64)
    per_realisation = [realisation_measures(out / f"realisation_{k:04d}") for k, _, _ in done]
    with np.errstate(divide="ignore"):  # a station no wave reached: log 0, left out of the sets
        ln = {name: np.log(np.stack([r[name] for r in per_realisation])) for name in per_realisation[0]}
    parts = {name: scatter_parts(values) for name, values in ln.items()}

    header = ["station", "latitude_deg", "longitude_deg", "rupture_distance_km", "joyner_boore_distance_km"]
    for name in ln:
        header += [f"{name}_median_cm_s2", f"{name}_ln_sd", f"{name}_ln_sd_within_rupture"]
    written["scatter"] = _write_csv(scratch / SCATTER_CSV, header, _station_rows(stations, distances, parts))
    header = ["measure", "min_rupture_distance_km", "max_rupture_distance_km", "stations", "ruptures"]
    header += ["noise_realisations", "tau_between_rupture", "phi_within_rupture", "noise_part_of_phi", "total_ln_sd"]
    written["summary"] = _write_csv(scratch / SUMMARY_CSV, header, _summary_rows(rrup, ln))

    if plots:
        written["slip_plot"] = slip_realisations_figure([r for _, _, r in done], scratch / "slip_realisations.png")
        bins = {name: distance_bins(rrup, values) for name, values in ln.items()}
        written["scatter_plot"] = realisations_figure(rrup, ln, bins, scratch / "measures_across_realisations.png")
    return written
