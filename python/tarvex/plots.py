"""PNG plots of a run, drawn with matplotlib's Agg canvas (no display, no global backend change).

- :func:`plot_pga_map`: PGA (geometric mean of the horizontals) at every station on a map, with
  each segment's top edge (the fault trace) and surface projection, and the epicentre;
- :func:`plot_traces`: the three components at the nearest and the farthest station;
- :func:`plot_psa_distance`: PSA (geometric mean of the horizontals) against rupture distance
  Rrup for a few periods, log-log, with the median in distance bins.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from .geometry import hypocentre, surface_outline

__all__ = ["plot_pga_map", "plot_traces", "plot_psa_distance"]

G_CM_S2 = 980.665


def _figure(width: float, height: float):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), dpi=110, layout="constrained")
    FigureCanvasAgg(figure)
    return figure


def _save(figure, path) -> Path:
    path = Path(path)
    figure.savefig(path)
    return path


def plot_pga_map(path, scenario, intensity) -> Path:
    from matplotlib.colors import LogNorm

    stations = scenario.stations
    pga_g = intensity.pga_geometric_mean / G_CM_S2
    figure = _figure(7.6, 6.6)
    ax = figure.add_subplot()
    positive = pga_g[pga_g > 0]
    norm = LogNorm(vmin=positive.min(), vmax=positive.max()) if positive.size and positive.min() < positive.max() else None
    size = max(12.0, min(80.0, 6000.0 / max(len(stations), 1)))
    points = ax.scatter(
        stations.longitude_deg,
        stations.latitude_deg,
        c=np.where(pga_g > 0, pga_g, np.nan),
        s=size,
        cmap="viridis",
        norm=norm,
        edgecolors="0.3",
        linewidths=0.3,
        zorder=2,
    )
    figure.colorbar(points, ax=ax, label="PGA, geometric mean of the horizontals (g)", shrink=0.85)
    still = ~(pga_g > 0)
    if np.any(still):
        # Stations that the waves did not reach within the record have no place on a log colour scale.
        ax.scatter(stations.longitude_deg[still], stations.latitude_deg[still], s=size, facecolors="none", edgecolors="0.45",
                   linewidths=0.6, zorder=2, label="no motion within the record")
    for index, ((top_lat, top_lon), (ring_lat, ring_lon)) in enumerate(surface_outline(scenario.segments)):
        ax.fill(ring_lon, ring_lat, facecolor="0.85", edgecolor="0.35", linestyle="--", linewidth=0.8, alpha=0.5, zorder=1,
                label="surface projection" if index == 0 else None)
        ax.plot(top_lon, top_lat, color="crimson", linewidth=2.5, zorder=3, label="top edge (fault trace)" if index == 0 else None)
    lat, lon, depth = hypocentre(scenario.segments)
    ax.plot(lon, lat, marker="*", markersize=15, color="gold", markeredgecolor="black", linestyle="none", zorder=4,
            label=f"epicentre (hypocentre at {depth:.1f} km)")
    named = set(scenario.named_stations)
    for i, name in enumerate(stations.name):
        if name in named:
            ax.annotate(name, (stations.longitude_deg[i], stations.latitude_deg[i]), xytext=(4, 4), textcoords="offset points", fontsize=7, zorder=5)
    ax.set_aspect(1.0 / math.cos(math.radians(float(np.mean(stations.latitude_deg)))))
    ax.set_xlabel("longitude (degrees)")
    ax.set_ylabel("latitude (degrees)")
    ax.set_title(f"{scenario.name}: peak ground acceleration")
    ax.legend(loc="lower left", fontsize=7, framealpha=0.85)
    ax.grid(True, linewidth=0.3, alpha=0.5)
    return _save(figure, path)


def near_and_far(distances: dict) -> tuple[int, int]:
    """Indices of the stations nearest to and farthest from the rupture."""
    rrup = distances["rupture_distance_km"]
    return int(np.argmin(rrup)), int(np.argmax(rrup))


def plot_traces(path, scenario, traces, distances: dict) -> Path:
    stations = scenario.stations
    dt = scenario.dt
    time = np.arange(traces.shape[2]) * dt
    near, far = near_and_far(distances)
    figure = _figure(10.0, 6.4)
    axes = figure.subplots(3, 2, sharex=True)
    names = ("090 (east)", "000 (north)", "vertical")
    for column, index in enumerate((near, far)):
        peak = float(np.max(np.abs(traces[:, index, :]))) or 1.0
        for row in range(3):
            ax = axes[row, column]
            ax.plot(time, traces[row, index], color="black", linewidth=0.5)
            ax.set_ylim(-1.1 * peak, 1.1 * peak)
            ax.text(0.01, 0.95, f"{names[row]}  peak {np.max(np.abs(traces[row, index])):.1f} cm/s²", transform=ax.transAxes,
                    fontsize=8, va="top")
            ax.grid(True, linewidth=0.3, alpha=0.5)
            if column == 0:
                ax.set_ylabel("cm/s²")
        axes[0, column].set_title(
            f"{'nearest' if column == 0 else 'farthest'}: {stations.name[index]}, "
            f"Rrup {distances['rupture_distance_km'][index]:.1f} km",
            fontsize=10,
        )
        axes[2, column].set_xlabel("time after origin (s)")
    figure.suptitle(f"{scenario.name}: acceleration")
    return _save(figure, path)


def plot_psa_distance(path, scenario, intensity, distances: dict, periods=(0.01, 0.1, 0.3, 1.0)) -> Path:
    rrup = np.maximum(distances["rupture_distance_km"], 0.1)
    psa_g = intensity.psa_geometric_mean / G_CM_S2
    figure = _figure(7.6, 5.6)
    ax = figure.add_subplot()
    chosen = sorted({int(np.argmin(np.abs(intensity.periods_s - p))) for p in periods})
    colours = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown")
    edges = np.logspace(np.log10(rrup.min()), np.log10(rrup.max() * 1.0001), 12) if rrup.max() > rrup.min() else None
    for colour, k in zip(colours, chosen):
        values = psa_g[:, k]
        keep = values > 0
        ax.scatter(rrup[keep], values[keep], s=8, color=colour, alpha=0.45, linewidths=0)
        label = f"T = {intensity.periods_s[k]:g} s"
        if edges is not None:
            centres, medians = [], []
            for lo, hi in zip(edges[:-1], edges[1:]):
                inside = keep & (rrup >= lo) & (rrup < hi)
                if np.count_nonzero(inside) >= 3:
                    centres.append(math.sqrt(lo * hi))
                    medians.append(float(np.median(values[inside])))
            ax.plot(centres, medians, color=colour, linewidth=1.8, label=label)
        else:
            ax.plot([], [], color=colour, label=label)
    if np.any(psa_g[:, chosen] > 0):
        ax.set_xscale("log")
        ax.set_yscale("log")
    else:
        # Nothing reached any station within the record: log axes would have nothing to show.
        ax.set_xlim(0.0, float(rrup.max()) * 1.05)
        ax.text(0.5, 0.5, "no motion at any station within the record", transform=ax.transAxes, ha="center", va="center")
    ax.set_xlabel("rupture distance Rrup (km)")
    ax.set_ylabel("PSA, 5% damping, geometric mean of the horizontals (g)")
    ax.set_title(f"{scenario.name}: spectral acceleration against distance\n(points: stations; lines: median in distance bins)", fontsize=10)
    ax.grid(True, which="both", linewidth=0.3, alpha=0.5)
    ax.legend(fontsize=8)
    return _save(figure, path)
