"""The scatter of ground motion across rupture realisations, and its between- and within-rupture parts.

With y[k, m, s] the natural log of a measure at station s in noise realisation m of rupture
realisation k (K ruptures, M noise realisations, S stations):

- the station's geometric mean is exp(mu_s), mu_s the mean of y[:, :, s] (the median of a
  log-normal; the files name it ``geometric_mean``),
  and its ln standard deviation the standard deviation of y[:, :, s] (with K * M - 1 degrees of
  freedom);
- the between-rupture term of rupture k is eta_k, the mean over its runs and the stations of a
  set of y[k, m, s] - mu_s, and the between-rupture ln standard deviation ``tau`` the standard
  deviation of eta_k over the ruptures (``tau_dof`` = K - 1 degrees of freedom): how much a whole
  rupture shakes its sites more or less than the others, like the event term of a ground-motion
  model;
- the within-rupture residual is y[k, m, s] - mu_s - eta_k, and ``phi`` its root mean square
  over the set (``phi_dof`` = K * M * S - K - S + 1 degrees of freedom, the count of residuals
  less the ruptures' and the stations' terms taken out): how one site's shaking moves against the
  others' from rupture to rupture (directivity, the hypocentre, slip near the site) and from noise
  realisation to noise realisation. With M > 1, ``noise`` is the part of it between noise
  realisations of one rupture (the standard deviation over m, pooled: K * S * (M - 1) degrees of
  freedom);
- the total is sqrt(tau^2 + phi^2), as a ground-motion model composes its sigma, so that it is
  never below either part (the plain standard deviation of every residual, with its own degrees
  of freedom, can fall below tau where phi is small).

Each station's median comes from all realisations, so ``phi`` carries no station-to-station
(site or path) term: it is the counterpart of a ground-motion model's single-station phi_SS,
smaller than its ergodic phi.

Files written into the output folder: ``realisations.csv`` (one row per rupture realisation:
seed, magnitude, hypocentre, stress drop, its folder and rupture file), ``scatter.csv`` (one row
per station: distances, and per measure the geometric mean, ln standard deviation and
within-rupture part) and ``scatter_summary.csv`` (per measure and distance band: stations, tau
with its degrees of freedom and its parts from the stress drop and from the rest, phi with its
degrees of freedom, noise and the total).
"""

from __future__ import annotations

import csv
import math
from pathlib import Path

import numpy as np

from ..core.geometry import planes_of, station_distances
from . import layout
from .folder import write_staged
from .plots import realisations_figure, slip_realisations_figure
from .reader import open_output

__all__ = [
    "scatter_parts",
    "reached",
    "realisation_measures",
    "write_scatter",
    "MEASURE_PERIODS_S",
    "stress_drop_part",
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
    tau = float(eta.std(ddof=1)) if k > 1 and len(picked) else float("nan")
    phi = float(np.sqrt(np.sum(within**2) / dof)) if dof > 0 else float("nan")
    return {
        "median": np.exp(mu),
        "ln_sd": runs.reshape(k * m, s).std(axis=0, ddof=1) if k * m > 1 else np.full(s, np.nan),
        "phi_station": np.sqrt(np.sum(within_all**2, axis=(0, 1)) / max(1, k * m - 1)),
        "tau": tau,
        "phi": phi,
        "noise": float(np.sqrt(np.mean(y[:, :, picked].var(axis=1, ddof=1)))) if m > 1 else float("nan"),
        "total": math.hypot(tau, phi) if np.isfinite(tau) and np.isfinite(phi) else float("nan"),
        "tau_dof": k - 1,
        "phi_dof": max(0, dof),
        "between_terms": eta,
    }


def reached(ln_values: np.ndarray) -> np.ndarray:
    """The stations whose ln values, shaped (K, M, S), are finite in every run."""
    return np.all(np.isfinite(ln_values), axis=(0, 1))


def realisation_measures(folder) -> dict:
    """RotD50 PGA and PSA of a finished realisation: name -> array (M, S).

    PSA at each of :data:`MEASURE_PERIODS_S` within the run's periods: the run's own value where it
    has the period, else interpolated linearly in ln PSA against ln period between the two periods
    around it (as ground-motion models are interpolated between their periods). A period outside
    the run's range is left out: it cannot be had without extrapolating."""
    with open_output(folder) as h5:
        group = h5[layout.INTENSITY]
        periods = np.asarray(group["periods_s"][...], np.float64)
        pga = group["pga_rotd50"][...]
        psa = group["rotd50"][...]
    if pga.ndim == 1:  # one noise realisation: no leading axis
        pga, psa = pga[None], psa[None]
    out = {"PGA": pga}
    order = np.argsort(periods)
    periods, psa = periods[order], np.asarray(psa, np.float64)[:, :, order]
    for period in MEASURE_PERIODS_S:
        hit = np.flatnonzero(np.abs(periods - period) <= 1e-6 * period)
        if hit.size:
            out[f"PSA({period:g}s)"] = psa[:, :, hit[0]]
        elif periods.size > 1 and periods[0] < period < periods[-1]:
            hi = int(np.searchsorted(periods, period))
            w = math.log(period / periods[hi - 1]) / math.log(periods[hi] / periods[hi - 1])
            with np.errstate(divide="ignore"):  # zero motion stays zero
                ln = (1.0 - w) * np.log(psa[:, :, hi - 1]) + w * np.log(psa[:, :, hi])
            out[f"PSA({period:g}s)"] = np.exp(ln)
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


def stress_drop_part(between_terms: np.ndarray, ln_stress_drop: np.ndarray) -> tuple[float, float]:
    """tau split into the part the ruptures' stress drops explain and the rest (slip, hypocentre).

    The rupture terms are fitted by least squares on ln(stress drop); the first part is the
    standard deviation of the fitted terms, the second that of the misfit, both over K - 1, so
    that their squares add up to tau's exactly. Equal stress drops explain nothing."""
    eta = np.asarray(between_terms, np.float64)
    x = np.asarray(ln_stress_drop, np.float64)
    if eta.size < 2:
        return float("nan"), float("nan")
    xc, ec = x - x.mean(), eta - eta.mean()
    slope = float(xc @ ec / (xc @ xc)) if xc @ xc > 0 else 0.0
    fitted, misfit = slope * xc, ec - slope * xc
    return float(np.sqrt(fitted @ fitted / (eta.size - 1))), float(np.sqrt(misfit @ misfit / (eta.size - 1)))


def _summary_rows(rrup: np.ndarray, ln: dict, ln_stress_drop: np.ndarray):
    for name, values in ln.items():
        for band in DISTANCE_BANDS_KM:
            mask = (rrup >= band[0]) & (rrup < band[1]) & reached(values)
            if not np.any(mask):
                continue
            result = scatter_parts(values, mask)
            drop, rest = stress_drop_part(result["between_terms"], ln_stress_drop)
            yield [
                name,
                f"{band[0]:g}",
                f"{band[1]:g}",
                int(mask.sum()),
                values.shape[0],
                values.shape[1],
                f"{result['tau']:.4f}",
                result["tau_dof"],
                f"{drop:.4f}",
                f"{rest:.4f}",
                f"{result['phi']:.4f}",
                result["phi_dof"],
                *(f"{result[key]:.4f}" for key in ("noise", "total")),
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
        header += [f"{name}_geometric_mean_cm_s2", f"{name}_ln_sd", f"{name}_ln_sd_within_rupture"]
    written["scatter"] = _write_csv(scratch / SCATTER_CSV, header, _station_rows(stations, distances, parts))
    header = ["measure", "min_rupture_distance_km", "max_rupture_distance_km", "stations", "ruptures"]
    header += ["noise_realisations", "tau_between_rupture", "tau_dof", "tau_stress_drop", "tau_slip_hypocentre"]
    header += ["phi_within_rupture", "phi_dof", "noise_part_of_phi", "total_ln_sd"]
    ln_drop = np.log([rupture.stress_drop_bars for _, _, rupture in done])
    written["summary"] = _write_csv(scratch / SUMMARY_CSV, header, _summary_rows(rrup, ln, ln_drop))

    if plots:
        written["slip_plot"] = slip_realisations_figure([r for _, _, r in done], scratch / "slip_realisations.png")
        bins = {name: distance_bins(rrup, values) for name, values in ln.items()}
        written["scatter_plot"] = realisations_figure(rrup, ln, bins, scratch / "measures_across_realisations.png")
    return written
