"""Recorded earthquakes, the field's own test: ``tarvex validate --recorded``.

The NGA-West2 records (Ancheta et al. 2014) of gmprocess's selection, as the derived table
``data/nga_w2_records.csv`` holds them (its first lines state the source and hashes;
``tools/derive_nga_w2_table.py`` makes it again): the California events with 30 or more records
within 200 km. Each event is simulated with the western preset: its rupture drawn by
``[rupture]`` from the flatfile's values (magnitude, strike, dip, rake, top of rupture, length,
width, hypocentre), several ruptures; the recording sites as stations with their Vs30 (the site
step moves the motion from the preset's 760 m/s rock to it). The flatfile gives no fault trace:
the trace is placed so that the stations' Rx (across strike) match the flatfile's on average and
their Joyner-Boore distances best (least squares over the along-strike position); the distances
of the placed fault are reported beside the flatfile's.

Goodness of fit as practitioners state it: the bias, mean ln(recorded / simulated) (the
simulated value the geometric mean over the ruptures), and its standard deviation, per period,
per event, per distance bin and averaged over the events. Northridge, Loma Prieta and Landers are
the events the western preset may be calibrated on; the others are the held-out check.
"""

from __future__ import annotations

import csv
import math
import sys
import time
from dataclasses import dataclass
from importlib import resources
from pathlib import Path

import numpy as np

from ..core.geometry import local_offset, offset_point, station_distances
from ..core.measures import G_CM_S2
from ..inputs.region import preset as region_preset
from ..inputs.scenario import parse_scenario
from ..running.pool import run
from ..running.realisations import realisation_scenario
from .criteria import Criterion, verdict_line, write_summary
from .matrix import _toml_value
from .models import PERIODS_S, simulated_measures
from .statistics import DISTANCE_BINS_KM, bin_labels, binned_residuals

__all__ = ["RecordedEvent", "load_events", "place_fault", "run_recorded", "CALIBRATION_EVENTS"]

#: The events the western preset may be tuned on (NGA-West2 EQIDs); the rest are held out.
CALIBRATION_EVENTS = {127: "Northridge-01", 118: "Loma Prieta", 125: "Landers"}
PERIOD_LABELS = ["PGA"] + [f"{p:g} s" for p in PERIODS_S]
_PSA_COLUMNS = [f"psa_{p:.3f}s_g" for p in PERIODS_S]


@dataclass
class RecordedEvent:
    eqid: int
    name: str
    year: int
    magnitude_mw: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    hypocentre: tuple  #: latitude, longitude, depth (km)
    top_depth_km: float
    length_km: float
    width_km: float
    station: np.ndarray
    latitude_deg: np.ndarray
    longitude_deg: np.ndarray
    vs30_m_s: np.ndarray
    rrup_km: np.ndarray
    rjb_km: np.ndarray
    rx_km: np.ndarray
    recorded_g: np.ndarray  #: (n, 1 + n_period): RotD50 PGA then PSA, g

    @property
    def held_out(self) -> bool:
        return self.eqid not in CALIBRATION_EVENTS


def _table_path() -> Path:
    return Path(str(resources.files("tarvex.validation") / "data" / "nga_w2_records.csv"))


#: Events are simulated when they have at least this many records (with a Vs30) within 200 km.
MIN_RECORDS = 30


def load_events(path=None, min_records: int = MIN_RECORDS) -> list[RecordedEvent]:
    """The events of the derived table with ``min_records`` records or more with a known Vs30,
    largest record count first."""
    with open(path or _table_path(), encoding="utf-8") as handle:
        rows = list(csv.DictReader(line for line in handle if not line.startswith("#")))
    by_event: dict[int, list] = {}
    for row in rows:
        if float(row["vs30_m_s"]) > 0:
            by_event.setdefault(int(row["eqid"]), []).append(row)
    events = []
    for eqid, own in by_event.items():
        if len(own) < min_records:
            continue
        first = own[0]

        def column(key, own=own):
            return np.array([float(r[key]) for r in own])

        events.append(
            RecordedEvent(
                eqid=eqid,
                name=first["event"],
                year=int(first["year"]),
                magnitude_mw=float(first["magnitude_mw"]),
                strike_deg=float(first["strike_deg"]),
                dip_deg=float(first["dip_deg"]),
                rake_deg=float(first["rake_deg"]),
                hypocentre=(
                    float(first["hypocentre_latitude_deg"]),
                    float(first["hypocentre_longitude_deg"]),
                    float(first["hypocentre_depth_km"]),
                ),
                top_depth_km=float(first["top_depth_km"]),
                length_km=float(first["length_km"]),
                width_km=float(first["width_km"]),
                station=np.array([f"R{r['rsn']}" for r in own]),
                latitude_deg=column("latitude_deg"),
                longitude_deg=column("longitude_deg"),
                vs30_m_s=column("vs30_m_s"),
                rrup_km=column("rrup_km"),
                rjb_km=column("rjb_km"),
                rx_km=column("rx_km"),
                recorded_g=np.column_stack([column("pga_g")] + [column(c) for c in _PSA_COLUMNS]),
            )
        )
    return sorted(events, key=lambda e: -len(e.station))


def _rjb_flat(along, across, length, projected_width):
    du = np.maximum(np.abs(along) - length / 2, 0.0)
    dv = np.maximum(np.maximum(-across, across - projected_width), 0.0)
    return np.hypot(du, dv)


def place_fault(event: RecordedEvent) -> dict:
    """The middle of the top edge (latitude, longitude) and the hypocentre on the plane (see the module text)."""
    hlat, hlon, hdepth = event.hypocentre
    east, north = local_offset(hlat, hlon, event.latitude_deg, event.longitude_deg)
    strike = math.radians(event.strike_deg)
    s = np.array([math.sin(strike), math.cos(strike)])  # along strike (east, north)
    d = np.array([math.cos(strike), -math.sin(strike)])  # toward the dip
    along = east * s[0] + north * s[1]
    across = east * d[0] + north * d[1]
    dip = math.radians(event.dip_deg)
    projected = event.width_km * math.cos(dip)
    valid = np.abs(event.rx_km) < 900
    trace_across = float(np.mean(across[valid] - event.rx_km[valid])) if valid.any() else 0.0
    candidates = np.linspace(-event.length_km / 2, event.length_km / 2, 81)
    misfit = [
        np.sum((_rjb_flat(along - b, across - trace_across, event.length_km, projected) - event.rjb_km) ** 2)
        for b in candidates
    ]
    trace_along = float(candidates[int(np.argmin(misfit))])
    middle_east = trace_along * s[0] + trace_across * d[0]
    middle_north = trace_along * s[1] + trace_across * d[1]
    lat, lon = offset_point(hlat, hlon, middle_east, middle_north)
    down_dip = (hdepth - event.top_depth_km) / math.sin(dip)
    return {
        "latitude_deg": float(lat),
        "longitude_deg": float(lon),
        "hypocentre_along_strike_km": float(np.clip(-trace_along, -event.length_km / 2, event.length_km / 2)),
        "hypocentre_down_dip_km": float(np.clip(down_dip, 0.0, event.width_km)),
    }


def _subfault_km(magnitude: float) -> float:
    return 1.0 if magnitude < 6.25 else 2.0 if magnitude < 7.0 else 3.0


def _scenario_text(event, placed, ruptures, duration, overrides) -> str:
    lines = [
        "[scenario]",
        f'name = "recorded-{event.eqid}"',
        f'description = "{event.name} {event.year}, Mw {event.magnitude_mw:g}, from the NGA-West2 flatfile"',
        "[region]",
        'preset = "western-north-america"',
        "[record]",
        f"duration_s = {duration:g}",
        "[rupture]",
        f"magnitude_mw = {event.magnitude_mw:g}",
        f"longitude_deg = {placed['longitude_deg']:.6f}",
        f"latitude_deg = {placed['latitude_deg']:.6f}",
        f"strike_deg = {event.strike_deg:g}",
        f"dip_deg = {event.dip_deg:g}",
        f"rake_deg = {event.rake_deg:g}",
        f"top_depth_km = {event.top_depth_km:g}",
        f"length_km = {event.length_km:g}",
        f"width_km = {event.width_km:g}",
        f"subfault_km = {_subfault_km(event.magnitude_mw):g}",
        f"hypocentre_along_strike_km = {placed['hypocentre_along_strike_km']:.4f}",
        f"hypocentre_down_dip_km = {placed['hypocentre_down_dip_km']:.4f}",
        f"seed = {event.eqid}",
        f"realisations = {ruptures}",
    ]
    if "stress_drop_bars" in overrides:
        lines.append(f"stress_drop_bars = {overrides['stress_drop_bars']:g}")
    lines += ["[stations]", 'file = "stations.csv"', "seed = 1"]
    if "kappa_s" in overrides:
        lines.append(f"kappa_s = {overrides['kappa_s']:g}")
    if "q_frequency_exponent" in overrides:
        lines.append(f"q_frequency_exponent = {overrides['q_frequency_exponent']:g}")
    for table in ("source", "path", "physics"):
        given = overrides.get(table, {})
        if given:
            lines.append(f"[{table}]")
            lines += [f"{k} = {_toml_value(v)}" for k, v in given.items()]
    return "\n".join(lines) + "\n"


@dataclass
class EventResult:
    event: RecordedEvent
    simulated_g: np.ndarray  #: (n, 1 + n_period), geometric mean over the ruptures
    rrup_km: np.ndarray  #: of the placed fault
    seconds: float

    @property
    def residual(self) -> np.ndarray:
        """ln(recorded / simulated), (n, 1 + n_period)."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.log(self.event.recorded_g / self.simulated_g)


def simulate_event(event: RecordedEvent, folder: Path, ruptures=3, threads=None, overrides=None) -> EventResult:
    overrides = dict(overrides or {})
    begin = time.perf_counter()
    folder.mkdir(parents=True, exist_ok=True)
    placed = place_fault(event)
    rows = ["name,lat,lon,vs30"] + [
        f"{n},{la:.5f},{lo:.5f},{v:g}"
        for n, la, lo, v in zip(event.station, event.latitude_deg, event.longitude_deg, event.vs30_m_s, strict=True)
    ]
    (folder / "stations.csv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    far = float(event.rrup_km.max())
    travel = math.hypot(far + event.length_km / 2, 15.0) / 3.5
    duration = math.ceil((travel + 0.18 * far + event.length_km / 2.0 + 10.0) / 10.0) * 10.0
    text = _scenario_text(event, placed, ruptures, duration, overrides)
    (folder / "scenario.toml").write_text(text, encoding="utf-8")
    scenario = parse_scenario(text, str(folder / "scenario.toml"), folder)
    logs = []
    rrup = None
    for k in range(ruptures):
        realisation, _ = realisation_scenario(scenario, k)
        traces = run(realisation, progress=False, threads=threads)
        measured = simulated_measures(traces, realisation.dt, PERIODS_S)
        logs.append(np.log(np.column_stack([measured.pga, measured.psa]) / G_CM_S2))
        if rrup is None:
            rrup = station_distances(realisation.segments, event.latitude_deg, event.longitude_deg)[
                "rupture_distance_km"
            ]
    return EventResult(event, np.exp(np.mean(logs, axis=0)), np.asarray(rrup), time.perf_counter() - begin)


def _event_rows(results: list[EventResult]) -> list[dict]:
    rows = []
    for r in results:
        res = r.residual
        rows.append(
            {
                "eqid": r.event.eqid,
                "event": r.event.name,
                "mw": r.event.magnitude_mw,
                "records": len(r.event.station),
                "held_out": r.event.held_out,
                "bias": np.nanmean(res, axis=0),
                "sd": np.nanstd(res, axis=0, ddof=1),
                "rrup_offset_km": float(np.median(r.rrup_km - r.event.rrup_km)),
            }
        )
    return rows


def evaluate_recorded(results: list[EventResult]) -> list[Criterion]:
    """Bias averaged over the events within 0.3, each event's within 0.5, each event's sd at most 0.6
    (PGA and 0.01-1 s; the measured value is the worst period)."""
    rows = _event_rows(results)
    bias = np.array([r["bias"] for r in rows])
    sd = np.array([r["sd"] for r in rows])
    out = []

    def worst_row(name, case, values, threshold, positive=False):
        finite = np.isfinite(values)
        if not finite.any():
            return Criterion(name, case, math.nan, threshold, False, "not measured")
        index = int(np.nanargmax(values if positive else np.abs(values)))
        value = float(values[index])
        return Criterion(name, case, value, threshold, bool(abs(value) <= threshold), PERIOD_LABELS[index])

    out.append(worst_row("recorded bias, mean over events", "all", bias.mean(axis=0), 0.3))
    for r, b, s in zip(rows, bias, sd, strict=True):
        tag = f"{r['event']}{' (held out)' if r['held_out'] else ''}"
        out.append(worst_row("recorded bias per event", tag, b, 0.5))
        out.append(worst_row("recorded bias sd per event", tag, s, 0.6, positive=True))
    return out


def recorded_tables(results: list[EventResult]) -> list[str]:
    """Text: bias (sd) per event and period, calibration events first; then per distance bin over all."""
    rows = _event_rows(results)
    shown = [
        0,
        1 + list(PERIODS_S).index(0.1),
        1 + list(PERIODS_S).index(0.2),
        1 + list(PERIODS_S).index(0.5),
        len(PERIODS_S),
    ]
    head = " ".join(f"{PERIOD_LABELS[c]:>12}" for c in shown)
    lines = [f"bias = mean ln(recorded / simulated) (sd), per event; {'event':<22} {'Mw':>4} {'n':>4} {head}"]
    for held in (False, True):
        lines.append("calibration events:" if not held else "held-out events:")
        for r in rows:
            if r["held_out"] != held:
                continue
            cells = " ".join(f"{r['bias'][c]:+6.2f} ({r['sd'][c]:.2f})" for c in shown)
            lines.append(f"  {r['event']:<22} {r['mw']:>4.2f} {r['records']:>4} {cells}")
    mean = np.nanmean([r["bias"] for r in rows], axis=0)
    lines.append(f"  {'mean over events':<22} {'':>4} {'':>4} " + " ".join(f"{mean[c]:+6.2f}       " for c in shown))
    residual = np.concatenate([r.residual for r in results])
    rrup = np.concatenate([r.event.rrup_km for r in results])
    binned = binned_residuals(residual, rrup)
    lines.append("per Rrup bin, every record of every event:")
    for b, label in enumerate(bin_labels(DISTANCE_BINS_KM)):
        if binned.count[b].max() == 0:
            continue
        cells = " ".join(f"{binned.mean[b, c]:+6.2f} ({binned.sd[b, c]:.2f})" for c in shown)
        lines.append(f"  {label + ' km':<22} {'':>4} {int(binned.count[b].max()):>4} {cells}")
    return lines


def run_recorded(
    out="validation-recorded", threads=None, plots=True, ruptures=3, overrides=None, events=None, progress=True
) -> dict:
    """Simulate the recorded events (EQIDs ``events``, default all) with the western preset
    (``overrides``: stress_drop_bars, kappa_s, q_frequency_exponent, and [source]/[path]/[physics]
    values);
    write ``recorded_summary.csv``/``.json`` and ``recorded_bias.csv`` into ``out``; print the tables."""
    region_preset("western-north-america")
    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    chosen = [e for e in load_events() if events is None or e.eqid in events]
    results = []
    start = time.perf_counter()
    for event in chosen:
        results.append(simulate_event(event, folder / "events" / str(event.eqid), ruptures, threads, overrides))
        if progress:
            print(
                f"tarvex validate --recorded: {event.name} ({len(event.station)} records) in {results[-1].seconds:.0f} s",
                file=sys.stderr,
                flush=True,
            )
    criteria = evaluate_recorded(results)
    seconds = round(time.perf_counter() - start, 1)
    write_summary(folder, criteria, {"overrides": dict(overrides or {}), "ruptures": ruptures, "seconds": seconds})
    for name in ("summary.csv", "summary.json"):
        (folder / name).replace(folder / f"recorded_{name}")
    with open(folder / "recorded_bias.csv", "w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["eqid", "event", "held_out", "records", "period", "bias", "sd", "median_rrup_offset_km"])
        for row in _event_rows(results):
            for p, label in enumerate(PERIOD_LABELS):
                writer.writerow(
                    [
                        row["eqid"],
                        row["event"],
                        row["held_out"],
                        row["records"],
                        label,
                        f"{row['bias'][p]:.4f}",
                        f"{row['sd'][p]:.4f}",
                        f"{row['rrup_offset_km']:.2f}",
                    ]
                )
    if plots:
        _draw(folder, results)
    print("\n".join(recorded_tables(results)))
    for row in criteria:
        print(verdict_line(row))
    print(
        f"tarvex validate --recorded: {sum(r.passed for r in criteria)} of {len(criteria)} criteria pass; {seconds:.0f} s"
    )
    return {"results": results, "criteria": criteria, "seconds": seconds}


def _draw(folder: Path, results: list[EventResult]) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    x = np.concatenate([[0.005], PERIODS_S])
    figure = Figure(figsize=(7.5, 4.5), layout="constrained")
    FigureCanvasAgg(figure)
    ax = figure.subplots()
    ax.axhspan(-0.3, 0.3, color="tab:green", alpha=0.08)
    ax.axhline(0, color="k", lw=0.8)
    for r in results:
        res = r.residual
        style = "--" if r.event.held_out else "-"
        ax.plot(x, np.nanmean(res, axis=0), style, marker=".", label=f"{r.event.name} ({len(r.event.station)})")
    ax.set_xscale("log")
    ax.set_xlabel("period (s); PGA at 0.005 s")
    ax.set_ylabel("bias: mean ln(recorded / simulated)")
    ax.set_title("recorded events; dashed: held out")
    ax.legend(fontsize=6, ncol=2)
    figure.savefig(folder / "recorded_bias.png", dpi=110)
