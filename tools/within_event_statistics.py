"""tau, phi and the semivariogram range of simulated ground-motion fields, with and without the
within-event variability of the ``[variability]`` table.

    python tools/within_event_statistics.py run OUT      # simulate the cases (minutes to an hour)
    python tools/within_event_statistics.py report OUT   # the table of tau, phi and range

The cases: the validation matrix's Mw 6.5 strike-slip and reverse faults with the
western-north-america preset (its stations on lines and rings), and a Mw 6.3 normal fault with
97 sites of their own Vs30; each with 6 ruptures (stress drop ln sigma 0.35) x 2 noise
realisations, once as simulated ("before") and once with ``[variability]`` ("after").

Per case and measure (RotD50 PGA, PSA 0.2 and 1 s), from each set:

- tau and its stress-drop part, and the single-station phi, from ``scatter_summary.csv``;
- tau and phi against the NGA-West2 models (ASK14, BSSA14, CB14, CY14; ``tarvex compare`` of the
  set, ``comparison_over_ruptures.csv``: phi there is ergodic, site and path included), beside the
  models' own;
- the range of the within-event residuals' semivariogram: r[e, s] = ln y[e, s] - mu_s - eta_e (each
  station's mean over the events and each event's mean removed), its empirical semivariogram in
  distance bins over every event, fitted by c0 + c1 (1 - exp(-3 h / b)) (least squares, weights
  the pair counts); b beside Jayaram and Baker's (2009) range of the period.
"""

from __future__ import annotations

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np

from tarvex.core.geometry import offset_point
from tarvex.field.variability import jayaram_baker_2009_range_km, local_km
from tarvex.validation.matrix import Case, record_duration_s, scenario_text, station_layout

MODELS = "ASK14,BSSA14,CB14,CY14"
MEASURES = {"PGA": 0.0, "PSA(0.2s)": 0.2, "PSA(1s)": 1.0}
VARIABILITY = "\n[variability]\nseed = 11\n"


def _western(case: Case, folder: Path) -> str:
    layout = station_layout(case)
    (folder / "stations.csv").write_text(layout.csv_text())
    text = scenario_text(case, "western-north-america", record_duration_s(case, 120.0), "stations.csv")
    text = text.replace(
        f"realisations = {case.ruptures}", f"realisations = {case.ruptures}\nstress_drop_ln_sigma = 0.35"
    )
    return text.replace(
        '[stations]\nfile = "stations.csv"\nseed = 1', '[stations]\nfile = "stations.csv"\nseed = 1\nrealisations = 2'
    )


def _normal_97(folder: Path) -> str:
    rng = np.random.default_rng(97)
    east, north = rng.uniform(-45.0, 45.0, 97), rng.uniform(-45.0, 45.0, 97)
    lat, lon = offset_point(35.0, -118.0, east, north)
    vs30 = np.exp(rng.uniform(np.log(180.0), np.log(1100.0), 97))
    rows = ["name,lat,lon,vs30"] + [
        f"N{i:02d},{la:.6f},{lo:.6f},{v:.0f}" for i, (la, lo, v) in enumerate(zip(lat, lon, vs30))
    ]
    (folder / "stations.csv").write_text("\n".join(rows) + "\n")
    return (
        "\n".join(
            [
                "[scenario]",
                'name = "normal-m6.3-97"',
                "[region]",
                'preset = "western-north-america"',
                "[record]",
                "duration_s = 60",
                "[rupture]",
                "magnitude_mw = 6.3",
                "longitude_deg = -118.0",
                "latitude_deg = 35.0",
                "strike_deg = 0.0",
                "dip_deg = 50.0",
                "rake_deg = -90.0",
                "top_depth_km = 1.0",
                "subfault_km = 2.0",
                "stress_drop_ln_sigma = 0.35",
                "seed = 63",
                "realisations = 6",
                "[stations]",
                'file = "stations.csv"',
                "seed = 1",
                "realisations = 2",
            ]
        )
        + "\n"
    )


def cases(root: Path) -> dict[str, Path]:
    """Write each case's scenario (before and after) under ``root``; name -> scenario folder."""
    made = {}
    for name, maker in (
        ("ss-m6.5", lambda f: _western(Case(6.5, "strike-slip", ruptures=6), f)),
        ("rev-m6.5", lambda f: _western(Case(6.5, "reverse", ruptures=6), f)),
        ("normal-m6.3-97", _normal_97),
    ):
        folder = root / name
        folder.mkdir(parents=True, exist_ok=True)
        text = maker(folder)
        (folder / "before.toml").write_text(text)
        (folder / "after.toml").write_text(text + VARIABILITY)
        made[name] = folder
    return made


def run(root: Path) -> None:
    for name, folder in cases(root).items():
        for which in ("before", "after"):
            out = folder / f"out_{which}"
            command = [sys.executable, "-m", "tarvex", "run", str(folder / f"{which}.toml"), "--out", str(out)]
            command += ["--no-traces", "--no-plots", "--no-progress", "--threads", "2"]
            if (out / "scatter_summary.csv").is_file():
                continue
            print(f"== {name} {which}", flush=True)
            subprocess.run(command, check=True)
            subprocess.run(
                [sys.executable, "-m", "tarvex", "compare", str(out), "--models", MODELS, "--no-plots"],
                check=True,
                stdout=subprocess.DEVNULL,
            )


def _rows(path: Path) -> list[dict]:
    with path.open() as handle:
        return list(csv.DictReader(line for line in handle if not line.startswith("#")))


def semivariogram_range(ln: np.ndarray, x: np.ndarray, y: np.ndarray, bins=None) -> tuple[float, float, float]:
    """(range b km, nugget c0, sill c0 + c1) fitted to the within-event residuals of ln (E, S)."""
    from scipy.optimize import curve_fit

    r = ln - ln.mean(axis=0, keepdims=True)
    r = r - r.mean(axis=1, keepdims=True)
    i, j = np.triu_indices(ln.shape[1], 1)
    h = np.hypot(x[i] - x[j], y[i] - y[j])
    gamma = 0.5 * np.mean((r[:, i] - r[:, j]) ** 2, axis=0)
    bins = np.array([0, 2, 4, 6, 9, 12, 16, 20, 25, 30, 40, 50, 60, 80]) if bins is None else bins
    centre, value, count = [], [], []
    for lo, hi in zip(bins[:-1], bins[1:]):
        inside = (h >= lo) & (h < hi)
        if inside.sum() >= 10:
            centre.append(h[inside].mean())
            value.append(gamma[inside].mean())
            count.append(inside.sum())
    centre, value, count = map(np.asarray, (centre, value, count))

    def model(d, c0, c1, b):
        return c0 + c1 * (1.0 - np.exp(-3.0 * d / b))

    (c0, c1, b), _ = curve_fit(
        model,
        centre,
        value,
        p0=(0.3 * value[-1], 0.7 * value[-1], 20.0),
        sigma=1.0 / np.sqrt(count),
        bounds=([0, 0, 0.5], [np.inf, np.inf, 500.0]),
    )
    return float(b), float(c0), float(c0 + c1)


def _set_measures(out: Path) -> tuple[dict, np.ndarray, np.ndarray]:
    import tarvex
    from tarvex.products.scatter import realisation_measures

    data = tarvex.read_output(out, traces=False)
    member = [realisation_measures(m.path.parent) for m in data.members]
    ln = {name: np.log(np.concatenate([r[name] for r in member])) for name in MEASURES}
    stations = data.stations
    x, y = local_km(stations.latitude_deg, stations.longitude_deg, 35.0, -118.0)
    return ln, x, y


def report(root: Path) -> None:
    print(
        "case            which   measure    tau(set) tau_sd  phi_ss | tau(GMM) phi(GMM) model_tau model_phi | range_km model_km"
    )
    for name, folder in cases(root).items():
        for which in ("before", "after"):
            out = folder / f"out_{which}"
            if not (out / "scatter_summary.csv").is_file():
                continue
            summary = {
                r["measure"]: r for r in _rows(out / "scatter_summary.csv") if r["max_rupture_distance_km"] == "inf"
            }
            over = (
                _rows(out / "comparison_over_ruptures.csv") if (out / "comparison_over_ruptures.csv").is_file() else []
            )
            ln, x, y = _set_measures(out)
            for measure, period in MEASURES.items():
                s = summary[measure]
                rows = [r for r in over if abs(float(r["period_s"]) - period) < 1e-6]

                def mean(key, rows=rows):
                    values = [float(r[key]) for r in rows if r[key] not in ("", "nan")]
                    return np.mean(values) if values else float("nan")

                near = np.hypot(x, y) < 80.0
                b, _, _ = semivariogram_range(ln[measure][:, near], x[near], y[near])
                model_b = float(jayaram_baker_2009_range_km(period))
                print(
                    f"{name:<15} {which:<7} {measure:<10} {float(s['tau_between_rupture']):8.2f} "
                    f"{float(s['tau_stress_drop']):6.2f} {float(s['phi_within_rupture']):7.2f} | "
                    f"{mean('tau'):8.2f} {mean('phi'):8.2f} {mean('model_tau'):9.2f} {mean('model_phi'):9.2f} | "
                    f"{b:8.1f} {model_b:8.1f}"
                )


if __name__ == "__main__":
    action, root = sys.argv[1], Path(sys.argv[2])
    {"run": run, "report": report}[action](root)
