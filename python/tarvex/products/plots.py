"""PNG plots of a run, drawn with matplotlib's Agg canvas (no display, no global backend change).

- :func:`plot_pga_map`: PGA of the horizontals (RotD50, or their geometric mean) at every station on a map, with
  each segment's top edge (the fault trace) and surface projection, and the epicentre; the named
  stations labelled, strongest first, a name left out where it would cover another; a grid of more
  than :data:`FIELD_STATIONS` stations drawn as a field of cells, not as dots;
- :func:`plot_pga_contours`: the same PGA contoured over the scenario's station grid (when it has one of at
  least 2 x 2 stations), with the fault, the epicentre and a scale bar; on a large grid the
  contours are of ln PGA averaged over blocks of stations (the title says how many), with no dot
  per station;
- :func:`plot_traces`: the three components at the nearest and the farthest station;
- :func:`plot_psa_distance`: PSA of the horizontals (RotD50, or their geometric mean) against
  rupture distance Rrup, a panel per period, log-log, with the median in distance bins, each
  panel saying whether its period lies inside the method's band, and, after a comparison, each
  ground-motion model's median and +-1 sigma;
- :func:`slip_realisations_figure`: small multiples of the slip of a few rupture realisations, with
  their hypocentres and rupture-time contours;
- :func:`realisations_figure`: RotD50 PGA and PSA against rupture distance across rupture
  realisations: every run's value, each station's median, and the median +- the between-rupture
  and the total ln standard deviation in distance bins.

The map is drawn in longitude and latitude, stretched by 1/cos(latitude) at the stations' mean
latitude (a local equirectangular view; the distances themselves are geodesic). Accelerations
are in g on the map and the PSA plot (980.665 cm/s^2), in cm/s^2 on the traces; each axis says so.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from ..core.geometry import hypocentre, offset_point, surface_outline
from ..core.measures import G_CM_S2, horizontal_measures
from ..field.event import DEFAULT_ORIGIN_TIME
from ..field.gmm import footwall_profile, model_predictions

__all__ = [
    "plot_pga_map",
    "plot_pga_contours",
    "station_grid_indices",
    "plot_traces",
    "plot_psa_distance",
    "slip_realisations_figure",
    "realisations_figure",
    "readable_log_axis",
    "FIELD_STATIONS",
]

#: The periods (s) of the panels of the PSA plot.
PLOT_PERIODS_S = (0.01, 0.05, 0.1, 0.2, 0.5, 1.0)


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


def _tick_text(value: float, _position=None) -> str:
    return f"{value:g}"


def readable_log_axis(axis, low: float, high: float) -> None:
    """A logarithmic ``axis`` (``ax.xaxis`` or ``ax.yaxis``) over ``low`` .. ``high`` labelled in
    plain numbers (``0.5 1 2 5 10``, not ``5x10^-1 2x10^0``) at 1, 2 and 5 a decade when it spans
    two decades or less, at decades otherwise; the minor ticks are left unlabelled, so labels never
    crowd one another. Over more than two decades the minor ticks are at 2 and 5 only: eight a
    decade would be clutter there, and each tick is an artist matplotlib lays out and draws."""
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter

    decades = math.log10(high / low) if low > 0 and high > low else 1.0
    subs = (1.0, 2.0, 5.0) if decades <= 2.0 else (1.0,)
    if decades > 6.0:
        axis.set_major_locator(LogLocator(base=10.0, numticks=7))
    else:
        axis.set_major_locator(LogLocator(base=10.0, subs=subs))
    axis.set_major_formatter(FuncFormatter(_tick_text))
    axis.set_minor_locator(LogLocator(base=10.0, subs=np.arange(2.0, 10.0) if decades <= 2.0 else (2.0, 5.0)))
    axis.set_minor_formatter(NullFormatter())


def _label_apart(figure, ax, points, names, priority) -> int:
    """Name the ``points`` (longitude, latitude) with ``names``, in the order of ``priority``
    (highest first), leaving out a name whose text would overlap one already placed; returns how
    many were left out."""
    order = np.argsort(-np.asarray(priority, dtype=np.float64), kind="stable")
    texts = [
        ax.annotate(
            str(names[i]),
            (float(points[0][i]), float(points[1][i])),
            xytext=(4, 4),
            textcoords="offset points",
            fontsize=7,
            zorder=5,
            annotation_clip=True,
        )
        for i in order
    ]
    for text in texts:
        text.set_in_layout(False)
    # Lay the figure out without rasterising it: the texts' places are then final, as in the saved file.
    figure.draw_without_rendering()
    renderer = figure.canvas.get_renderer()
    placed: list = []
    hidden = 0
    for text in texts:
        box = text.get_window_extent(renderer).expanded(1.05, 1.1)
        if any(box.overlaps(other) for other in placed):
            text.set_visible(False)
            hidden += 1
        else:
            placed.append(box)
    return hidden


#: Grids of more stations than this are drawn as a field: a dot a station would cover the map.
FIELD_STATIONS = 400


def _smoothed(values: np.ndarray, width: int) -> np.ndarray:
    """Mean of each (width x width) block of stations around each station of a grid (edges
    repeated), a moving average that takes the station-to-station scatter out of the contours."""
    if width <= 1:
        return values
    half = width // 2
    padded = np.pad(values, half, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, (width, width))
    return windows.mean(axis=(-2, -1))


def _smoothing_width(indices: np.ndarray) -> int:
    """Stations a side of the moving average of a grid's contours: 1 (none) for a small grid,
    else an odd count of about a sixtieth of its shorter side, at least 3."""
    if indices.size <= FIELD_STATIONS:
        return 1
    return max(3, 2 * round(min(indices.shape) / 120) + 1)


def _draw_fault(ax, scenario) -> None:
    """Each segment's surface projection and top edge (the fault trace), and the epicentre."""
    for index, ((top_lat, top_lon), (ring_lat, ring_lon)) in enumerate(surface_outline(scenario.segments)):
        ax.fill(
            ring_lon,
            ring_lat,
            facecolor="0.85",
            edgecolor="0.35",
            linestyle="--",
            linewidth=0.8,
            alpha=0.5,
            zorder=1,
            label="surface projection" if index == 0 else None,
        )
        ax.plot(
            top_lon,
            top_lat,
            color="crimson",
            linewidth=2.5,
            zorder=3,
            label="top edge (fault trace)" if index == 0 else None,
        )
    lat, lon, depth = hypocentre(scenario.segments)
    ax.plot(
        lon,
        lat,
        marker="*",
        markersize=15,
        color="gold",
        markeredgecolor="black",
        linestyle="none",
        zorder=4,
        label=f"epicentre (hypocentre at {depth:.1f} km)",
    )


def plot_pga_map(path, scenario, intensity) -> Path:
    from matplotlib.colors import LogNorm

    stations = scenario.stations
    pga, _, measure = horizontal_measures(intensity)
    pga_g = pga / G_CM_S2
    figure = _figure(7.6, 6.6)
    ax = figure.add_subplot()
    positive = pga_g[pga_g > 0]
    norm = (
        LogNorm(vmin=positive.min(), vmax=positive.max()) if positive.size and positive.min() < positive.max() else None
    )
    size = max(12.0, min(80.0, 6000.0 / max(len(stations), 1)))
    vs30 = np.asarray(getattr(stations, "vs30_m_s", np.full(len(stations), np.nan)), dtype=np.float64)
    own = np.isfinite(vs30)
    grid = station_grid_indices(scenario)
    shown = np.ones(len(stations), dtype=bool)
    field = None
    if grid is not None and grid.size > FIELD_STATIONS:
        # A large grid is a field: each station a cell of colour, the named stations dots on it.
        shown[grid.ravel()] = False
        size = 30.0
        field = ax.pcolormesh(
            stations.longitude_deg[grid],
            stations.latitude_deg[grid],
            np.where(pga_g > 0, pga_g, np.nan)[grid],
            shading="nearest",
            cmap="viridis",
            norm=norm,
            zorder=0,
            rasterized=True,
        )
    own &= shown
    # Stations on the simulated ground are circles; those on their own ground get a marker per
    # Vs30 when there are a few values, else squares for all of them.
    values = np.unique(vs30[own])
    groups = [("o", shown & ~own, "on the simulated ground" if own.any() else None)]
    if 0 < values.size <= 4:
        groups += [(m, vs30 == v, f"Vs30 {v:g} m/s") for m, v in zip(("s", "D", "^", "v"), values, strict=False)]
    elif values.size:
        groups.append(("s", own, f"own Vs30 {values[0]:g}-{values[-1]:g} m/s"))
    points = field
    for marker, chosen, label in groups:
        if not np.any(chosen):
            continue
        points = ax.scatter(
            stations.longitude_deg[chosen],
            stations.latitude_deg[chosen],
            c=np.where(pga_g > 0, pga_g, np.nan)[chosen],
            s=size,
            marker=marker,
            cmap="viridis",
            norm=norm,
            edgecolors="0.3",
            linewidths=0.3,
            zorder=2,
            label=label,
        )
    figure.colorbar(points, ax=ax, label=f"PGA, {measure} of the horizontals (g)", shrink=0.85)
    still = ~(pga_g > 0) & shown
    if np.any(still):
        # Stations that the waves did not reach within the record have no place on a log colour scale.
        ax.scatter(
            stations.longitude_deg[still],
            stations.latitude_deg[still],
            s=size,
            facecolors="none",
            edgecolors="0.45",
            linewidths=0.6,
            zorder=2,
            label="no motion within the record",
        )
    _draw_fault(ax, scenario)
    ax.set_aspect(1.0 / math.cos(math.radians(float(np.mean(stations.latitude_deg)))))
    ax.set_xlabel("longitude (degrees)")
    ax.set_ylabel("latitude (degrees)")
    title = f"{scenario.name}: peak ground acceleration"
    if field is not None:
        title += f"\n{grid.size} grid stations as a field, named stations as dots"
    ax.set_title(title)
    ax.legend(loc="lower left", fontsize=7, framealpha=0.85)
    ax.grid(True, linewidth=0.3, alpha=0.5)
    # Only the named stations are labelled, the strongest first; a name that would cover another is left out.
    named = np.isin(stations.name, list(scenario.named_stations))
    if named.any():
        where = np.flatnonzero(named)
        hidden = _label_apart(
            figure,
            ax,
            (stations.longitude_deg[where], stations.latitude_deg[where]),
            stations.name[where],
            np.nan_to_num(pga_g[where], nan=0.0),
        )
        if hidden:
            ax.text(
                0.99,
                0.01,
                f"{hidden} names left out where they would overlap",
                transform=ax.transAxes,
                ha="right",
                va="bottom",
                fontsize=6,
                color="0.3",
            )
    return _save(figure, path)


def station_grid_indices(scenario) -> np.ndarray | None:
    """The (n_north, n_east) indices of the scenario's grid stations, rows from the south and
    columns from the west (the grid follows the station file's stations), or None when the
    scenario has no grid of at least 2 x 2 stations."""
    grid = scenario.values.get("stations", {}).get("grid")
    if not isinstance(grid, dict) or "count" not in grid:
        return None
    count = grid["count"]
    nx, ny = (count, count) if isinstance(count, int) else tuple(count)
    first = len(scenario.named_stations)
    if nx < 2 or ny < 2 or len(scenario.stations) - first != nx * ny:
        return None
    indices = np.arange(first, first + nx * ny).reshape(ny, nx)
    lat = scenario.stations.latitude_deg[indices]
    lon = scenario.stations.longitude_deg[indices]
    if not (np.all(np.diff(lat, axis=0) > 0) and np.all(np.diff(lon, axis=1) > 0)):
        return None  # not laid out as a grid would be: no contours rather than wrong ones
    return indices


def _nice_levels(low: float, high: float) -> np.ndarray:
    """Contour levels of the steps 1, 1.5, 2, 3, 5, 7 x 10^k from the last at or below ``low`` to
    the first at or above ``high`` (both positive)."""
    steps = [
        m * 10.0**k
        for k in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 2)
        for m in (1, 1.5, 2, 3, 5, 7)
    ]
    first = max(v for v in steps if v <= low)
    last = min(v for v in steps if v >= high)
    return np.array([v for v in steps if first <= v <= last])


def _scale_bar(ax, lat: float, lon: float) -> None:
    """A bar of a round number of km, about a fifth of the map's width, near its lower right corner."""
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    width_km = (x1 - x0) * 111.32 * math.cos(math.radians(lat))
    length = max(v for v in (1, 2, 5, 10, 20, 25, 50, 100, 200, 500, 1000) if v <= max(width_km / 5.0, 1.0))
    start_lon = x1 - 0.06 * (x1 - x0)
    bar_lat = y0 + 0.06 * (y1 - y0)
    _, west_lon = offset_point(bar_lat, start_lon, -float(length), 0.0)
    ax.plot(
        [float(west_lon), start_lon], [bar_lat, bar_lat], color="black", linewidth=3, solid_capstyle="butt", zorder=6
    )
    ax.text(
        (float(west_lon) + start_lon) / 2,
        bar_lat + 0.015 * (y1 - y0),
        f"{length} km",
        ha="center",
        va="bottom",
        fontsize=8,
        zorder=6,
    )


def plot_pga_contours(path, scenario, intensity, indices: np.ndarray) -> Path:
    """PGA of the horizontals contoured over the station grid ``indices`` (see
    :func:`station_grid_indices`), in g on a logarithmic scale."""
    from matplotlib.colors import LogNorm

    pga, _, measure = horizontal_measures(intensity)
    stations = scenario.stations
    lat = stations.latitude_deg[indices].astype(np.float64)
    lon = stations.longitude_deg[indices].astype(np.float64)
    pga_g = pga[indices] / G_CM_S2
    figure = _figure(7.6, 6.6)
    ax = figure.add_subplot()
    positive = pga_g[pga_g > 0]
    width = _smoothing_width(indices)
    if positive.size and positive.min() < positive.max():
        # Contours of a large grid follow each station's scatter: ln PGA is averaged over blocks first.
        pga_g = np.exp(_smoothed(np.log(np.where(pga_g > 0, pga_g, positive.min())), width))
        positive = pga_g[pga_g > 0]
        levels = _nice_levels(positive.min(), positive.max())
        filled = ax.contourf(
            lon,
            lat,
            np.where(pga_g > 0, pga_g, positive.min()),
            levels=levels,
            norm=LogNorm(),
            cmap="viridis",
            zorder=0,
        )
        lines = ax.contour(lon, lat, pga_g, levels=levels, colors="0.15", linewidths=0.6, zorder=1)
        ax.clabel(lines, fmt=lambda v: f"{v:g} g", fontsize=7)
        bar = figure.colorbar(filled, ax=ax, label=f"PGA, {measure} of the horizontals (g)", shrink=0.85)
        bar.set_ticks(levels, labels=[f"{v:g}" for v in levels])
        bar.minorticks_off()
    if indices.size <= FIELD_STATIONS:
        ax.scatter(lon, lat, s=3, color="white", edgecolors="none", alpha=0.7, zorder=2, label="grid stations")
    _draw_fault(ax, scenario)
    ax.set_aspect(1.0 / math.cos(math.radians(float(np.mean(lat)))))
    ax.set_xlim(lon.min(), lon.max())
    ax.set_ylim(lat.min(), lat.max())
    _scale_bar(ax, float(np.mean(lat)), float(lon.max()))
    ax.set_xlabel("longitude (degrees)")
    ax.set_ylabel("latitude (degrees)")
    smoothing = (
        f"\ngeometric mean of PGA over {width} x {width} stations; each station's value in 'tarvex export --format geotiff'"
        if width > 1
        else ""
    )
    ax.set_title(f"{scenario.name}: peak ground acceleration, contoured{smoothing}", fontsize=10 if width > 1 else None)
    ax.legend(loc="lower left", fontsize=7, framealpha=0.85)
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
    origin = getattr(scenario, "origin_time", None) or DEFAULT_ORIGIN_TIME
    figure = _figure(10.0, 6.4)
    axes = figure.subplots(3, 2, sharex=True)
    names = ("090 (east)", "000 (north)", "vertical")
    for column, index in enumerate((near, far)):
        peak = float(np.max(np.abs(traces[:, index, :]))) or 1.0
        for row in range(3):
            ax = axes[row, column]
            ax.plot(time, traces[row, index], color="black", linewidth=0.5)
            ax.set_ylim(-1.1 * peak, 1.1 * peak)
            ax.text(
                0.01,
                0.95,
                f"{names[row]}  peak {np.max(np.abs(traces[row, index])):.1f} cm/s²",
                transform=ax.transAxes,
                fontsize=8,
                va="top",
            )
            ax.grid(True, linewidth=0.3, alpha=0.5)
            if column == 0:
                ax.set_ylabel("cm/s²")
        axes[0, column].set_title(
            f"{'nearest' if column == 0 else 'farthest'}: {stations.name[index]}, "
            f"Rrup {distances['rupture_distance_km'][index]:.1f} km",
            fontsize=10,
        )
        axes[2, column].set_xlabel(f"time after the origin time {origin} (s)")
    figure.suptitle(f"{scenario.name}: acceleration")
    return _save(figure, path)


def _band_note(period: float, band_hz) -> tuple[str, bool]:
    """A panel's note on whether its period lies inside the method's band, and whether it does."""
    low, high = band_hz
    if not (np.isfinite(low) and np.isfinite(high)):
        return "", True
    frequency = 1.0 / period
    if frequency > high:
        return f"above {high:g} Hz: outside the band", False
    if frequency < low:
        return f"below {low:g} Hz: outside the band", False
    return "inside the band", True


def plot_psa_distance(
    path,
    title,
    rupture_distance_km,
    periods_s,
    psa_cm_s2,
    measure: str,
    band_hz=(np.nan, np.nan),
    comparison=None,
    event=None,
    periods=PLOT_PERIODS_S,
) -> Path:
    """PSA of the horizontals against Rrup, one panel per period, with the models' medians and +-1 sigma.

    ``psa_cm_s2`` is (n_station, n_period) at ``periods_s``; ``measure`` names it ("RotD50" or
    "geometric mean"). With a :class:`tarvex.field.gmm.Comparison` and its event, each model's
    median and +-1 sigma are drawn for sites on a line from the middle of the fault at a right
    angle to strike, on the footwall side (Rx < 0, Ry0 = 0). Stations are points; the black
    markers are the median of the stations in each distance bin, however few.
    """
    rrup = np.maximum(np.asarray(rupture_distance_km, dtype=np.float64), 0.1)
    psa_g = np.asarray(psa_cm_s2, dtype=np.float64) / G_CM_S2
    periods_s = np.asarray(periods_s, dtype=np.float64)
    chosen = sorted({int(np.argmin(np.abs(periods_s - p))) for p in periods})
    columns = 3 if len(chosen) > 4 else 2
    rows = math.ceil(len(chosen) / columns)
    figure = _figure(4.0 * columns, 3.4 * rows + 0.8)
    axes = np.atleast_1d(figure.subplots(rows, columns, sharex=True, sharey=True, squeeze=False)).ravel()
    edges = (
        np.logspace(np.log10(rrup.min()), np.log10(rrup.max() * 1.0001), 12)
        if rrup.size and rrup.max() > rrup.min()
        else None
    )
    curves = None
    if comparison is not None and event is not None and rrup.size:
        grid = np.logspace(np.log10(max(rrup.min(), float(event["top_of_rupture_km"]), 0.5)), np.log10(rrup.max()), 40)
        profile = footwall_profile(event, grid)
        median, ln_std = model_predictions(
            event,
            profile,
            comparison.profile_vs30_m_s,
            comparison.models,
            periods_s[chosen],
            region=comparison.region,
            z1_0_km=comparison.z1_0_km,
        )
        curves = (profile["rupture_distance_km"], median, ln_std)
    colours = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown")
    anything = bool(np.any(psa_g[:, chosen] > 0)) if psa_g.size else False
    for panel, (ax, k) in enumerate(zip(axes, chosen, strict=False)):
        values = psa_g[:, k]
        keep = values > 0
        ax.scatter(
            rrup[keep],
            values[keep],
            s=7,
            color="0.55",
            alpha=0.6,
            linewidths=0,
            label="stations" if panel == 0 else None,
        )
        if edges is not None:
            centres, medians = [], []
            for lo, hi in zip(edges[:-1], edges[1:], strict=False):
                inside = keep & (rrup >= lo) & (rrup < hi)
                if np.any(inside):
                    centres.append(math.sqrt(lo * hi))
                    medians.append(float(np.median(values[inside])))
            ax.plot(
                centres,
                medians,
                color="black",
                marker="o",
                markersize=4,
                linewidth=1.4,
                label=f"simulated {measure}, median per bin" if panel == 0 else None,
            )
        if curves is not None:
            distance, median, ln_std = curves
            for m, (model, colour) in enumerate(zip(comparison.models, colours, strict=False)):
                mid = median[m, :, panel]
                ax.plot(distance, mid, color=colour, linewidth=1.4, label=f"{model} median ±1σ" if panel == 0 else None)
                ax.fill_between(
                    distance,
                    mid * np.exp(-ln_std[m, :, panel]),
                    mid * np.exp(ln_std[m, :, panel]),
                    color=colour,
                    alpha=0.10,
                    linewidth=0,
                )
        note, inside_band = _band_note(periods_s[k], band_hz)
        ax.set_title(
            f"T = {periods_s[k]:g} s ({1.0 / periods_s[k]:g} Hz)" + (f"\n{note}" if note else ""),
            fontsize=9,
            color="black" if inside_band else "firebrick",
        )
        if not inside_band:
            ax.set_facecolor("0.95")
        ax.grid(True, which="both", linewidth=0.3, alpha=0.5)
    for ax in axes[len(chosen) :]:
        ax.set_visible(False)
    if anything:
        axes[0].set_xscale("log")
        axes[0].set_yscale("log")
        shown = psa_g[:, chosen][psa_g[:, chosen] > 0]
        low, high = float(shown.min()), float(shown.max())
        if curves is not None:
            spread = curves[1] * np.exp(curves[2])
            finite = spread[np.isfinite(spread) & (spread > 0)]
            high = max(high, float(finite.max())) if finite.size else high
            low = min(low, float(np.nanmin(curves[1] * np.exp(-curves[2])))) if finite.size else low
        readable_log_axis(axes[0].xaxis, float(rrup.min()), float(rrup.max()))
        readable_log_axis(axes[0].yaxis, low, high)
    else:
        # Nothing reached any station within the record: log axes would have nothing to show.
        axes[0].set_xlim(0.0, float(rrup.max()) * 1.05 if rrup.size else 1.0)
        axes[0].text(
            0.5,
            0.5,
            "no motion at any station\nwithin the record",
            transform=axes[0].transAxes,
            ha="center",
            va="center",
        )
    for ax in axes[(rows - 1) * columns :]:
        ax.set_xlabel("rupture distance Rrup (km)")
    for ax in axes[::columns]:
        ax.set_ylabel("PSA, 5% damping (g)")
    band = f"method band {band_hz[0]:g}-{band_hz[1]:g} Hz" if np.all(np.isfinite(band_hz)) else ""
    models = (
        f"; models (Vs30 {comparison.profile_vs30_m_s:g} m/s) on a footwall line at right angles to strike from the fault's middle"
        if comparison is not None
        else ""
    )
    figure.suptitle(
        f"{title}: spectral acceleration of the horizontals ({measure}) against distance\n{band}{models}", fontsize=10
    )
    handles, labels = axes[0].get_legend_handles_labels()
    if handles:
        figure.legend(handles, labels, loc="outside lower center", ncols=min(len(labels), 3), fontsize=8)
    return _save(figure, path)


def slip_realisations_figure(ruptures, path, count: int = 6) -> Path:
    """Slip of the first ``count`` ruptures (one panel each, a common colour scale), hypocentre and
    rupture-time contours every second, along strike (km from the top centre) against down dip."""
    shown = list(ruptures)[:count]
    columns = min(3, len(shown))
    rows = math.ceil(len(shown) / columns)
    seg0 = shown[0].segment
    aspect = seg0.width_km / max(seg0.length_km, 1e-9)
    figure = _figure(4.2 * columns, (3.6 * aspect + 1.0) * rows + 0.5)
    top = max(float(np.max(r.segment.slip)) for r in shown)
    image = None
    for index, rupture in enumerate(shown):
        seg = rupture.segment
        ax = figure.add_subplot(rows, columns, index + 1)
        half = seg.length_km / 2
        extent = (-half, half, seg.width_km, 0.0)
        image = ax.imshow(
            seg.slip, extent=extent, cmap="magma_r", vmin=0.0, vmax=top, aspect="equal", interpolation="nearest"
        )
        x = (np.arange(seg.along_strike_count) + 0.5) * seg.subfault_length_km - half
        z = (np.arange(seg.down_dip_count) + 0.5) * seg.subfault_width_km
        times = seg.rupture_time_s
        levels = np.arange(1.0, float(np.max(times)) + 1e-9, 1.0)
        if levels.size and min(times.shape) > 1:
            ax.contour(x, z, times, levels=levels, colors="0.3", linewidths=0.6)
        ax.plot(
            seg.hypocentre_along_strike_km,
            seg.hypocentre_down_dip_km,
            marker="*",
            color="cyan",
            markersize=14,
            markeredgecolor="k",
        )
        ax.set_title(
            f"{index}: Mw {rupture.magnitude_mw:.2f}, {rupture.stress_drop_bars:.0f} bar, max {float(np.max(seg.slip)) / 100:.2f} m",
            fontsize=9,
        )
        ax.set_xlabel("along strike (km)", fontsize=8)
        ax.set_ylabel("down dip (km)", fontsize=8)
        ax.tick_params(labelsize=7)
    figure.colorbar(image, ax=figure.axes, label="slip (cm)", shrink=0.8)
    figure.suptitle("Rupture realisations: slip, hypocentre (star), rupture front every 1 s", fontsize=10)
    return _save(figure, path)


def realisations_figure(rupture_distance_km, ln_values: dict, bins: dict, path) -> Path:
    """One panel per measure: every run's value (ln values shaped (ruptures, noise realisations,
    stations)) against Rrup, and per distance bin (``bins``: name -> the bins of
    :func:`tarvex.products.scatter.distance_bins`) the median +- the total and the between-rupture
    ln standard deviations."""
    names = list(ln_values)
    figure = _figure(4.0 * len(names), 4.0)
    distance = np.maximum(np.asarray(rupture_distance_km, dtype=np.float64), 0.1)
    for index, name in enumerate(names):
        y = np.asarray(ln_values[name], dtype=np.float64)
        ax = figure.add_subplot(1, len(names), index + 1)
        runs = np.exp(y.reshape(-1, y.shape[2])) / G_CM_S2
        ax.scatter(np.broadcast_to(distance, runs.shape).ravel(), runs.ravel(), s=2, color="0.75", label="each run")
        centre = np.array([b["centre_km"] for b in bins[name]])
        median = np.array([b["ln_median"] for b in bins[name]])
        if centre.size:
            ax.plot(centre, np.exp(median) / G_CM_S2, color="k", lw=1.5, label="median")
            for key, colour, alpha, label in (("total", "C0", 0.25, "total"), ("tau", "C3", 0.35, "between-rupture")):
                spread = np.nan_to_num(np.array([b[key] for b in bins[name]]))
                low, high = np.exp(median - spread) / G_CM_S2, np.exp(median + spread) / G_CM_S2
                ax.fill_between(centre, low, high, color=colour, alpha=alpha, label=f"+-1 {label} ln sd")
        ax.set_xscale("log")
        ax.set_yscale("log")
        readable_log_axis(ax.xaxis, float(distance.min()), float(distance.max()))
        positive = runs[runs > 0]
        if positive.size:
            readable_log_axis(ax.yaxis, float(positive.min()), float(positive.max()))
        ax.set_xlabel("rupture distance Rrup (km)")
        ax.set_ylabel(f"RotD50 {name} (g)")
        ax.set_title(f"{name}: {y.shape[0]} ruptures x {y.shape[1]} noise realisations", fontsize=9)
        ax.legend(fontsize=7, loc="lower left")
    return _save(figure, path)
