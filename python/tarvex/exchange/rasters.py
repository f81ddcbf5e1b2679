"""The station grid's ground motion as georeferenced rasters (GeoTIFF), for GIS.

A scenario's ``[stations.grid]`` lays its stations out at equal east and north steps from its
centre in the centre's azimuthal equidistant frame (:func:`tarvex.core.geometry.offset_point`: a
point "60 km east" is 60 km along the ellipsoid). That frame is a map projection, PROJ's
``aeqd`` on the WGS 84 ellipsoid centred on the grid's centre, in which the grid is regular: so
each raster is written in that projection, one pixel a station, the station at the pixel's
centre, north up. GIS tools (QGIS, GDAL, rasterio) reproject it to whatever they show.

Files, one a measure, in ``geotiff/``:

- ``pga_g.tif`` (g), ``pgv_cm_s.tif`` (cm/s) and ``sa_<period>s_g.tif`` (g, 5% damping) at each
  period of the run, of the horizontal measure of :mod:`tarvex.exchange.fields` (RotD50 where the
  file has it);
- band 1, ``median``: the value of a run of one realisation, else the geometric mean over the
  realisations (the median of a log-normal); band 2, ``ln_sigma``, in a run of several: the
  standard deviation of the natural logarithm over them (n - 1 in the denominator);
- float32, deflate-compressed, the band descriptions and the units and measure in the tags.

Only the grid's stations are written (the named stations of a station file lie anywhere, off the
grid); an output without a grid is refused. Needs rasterio (``pip install 'tarvex[raster]'``).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .._version import __version__
from ..core.geometry import offset_point
from ..core.measures import DAMPING, G_CM_S2
from ..inputs.site_data import _rasterio
from .fields import field_of

__all__ = ["grid_layout", "write_geotiff", "GEOTIFF_FOLDER", "GridLayout"]

GEOTIFF_FOLDER = "geotiff"


class GridLayout:
    """Where the grid's stations are: ``index`` (rows from the north, columns from the west) of the
    station table, the projection ``crs`` (PROJ text) and the pixel size ``step_m`` (east, north)."""

    def __init__(self, index: np.ndarray, crs: str, west_m: float, north_m: float, step_m: tuple[float, float]):
        self.index = index
        self.crs = crs
        self.west_m = west_m
        self.north_m = north_m
        self.step_m = step_m

    @property
    def shape(self) -> tuple[int, int]:
        return self.index.shape


def grid_layout(out) -> GridLayout:
    """The layout of the station grid of ``out`` from its scenario's ``[stations.grid]``; the grid's
    stations are found by name and checked to lie where the grid puts them."""
    values = out.scenario.get("values", {}) if isinstance(out.scenario, dict) else {}
    grid = values.get("stations", {}).get("grid")
    where = out.path or "the output"
    if not isinstance(grid, dict):
        raise ValueError(f"{where}: the scenario has no [stations.grid]; rasters are made of a grid's stations")
    count = grid["count"]
    nx, ny = (count, count) if isinstance(count, int) else (int(count[0]), int(count[1]))
    half = float(grid["half_width_km"])
    lat0, lon0 = float(grid["centre_latitude_deg"]), float(grid["centre_longitude_deg"])
    prefix = grid.get("name_prefix", "G")
    width = len(str(max(nx, ny)))
    names = {str(n): i for i, n in enumerate(out.stations.name)}
    index = np.empty((ny, nx), dtype=np.int64)
    for r in range(ny):  # grid rows count from the south; raster rows from the north
        for c in range(nx):
            name = f"{prefix}{r + 1:0{width}d}-{c + 1:0{width}d}"
            if name not in names:
                raise ValueError(f"{where}: grid station {name} is not in the output")
            index[ny - 1 - r, c] = names[name]
    step_e = 2.0 * half / (nx - 1) * 1000.0 if nx > 1 else 1000.0
    step_n = 2.0 * half / (ny - 1) * 1000.0 if ny > 1 else 1000.0
    east = -half * 1000.0 if nx > 1 else 0.0
    north = half * 1000.0 if ny > 1 else 0.0
    # The stations are where the grid puts them (float32 coordinates: within a metre).
    lat, lon = offset_point(lat0, lon0, np.array([east / 1000.0]), np.array([north / 1000.0]))
    corner = index[0, 0]
    if (
        abs(lat[0] - float(out.stations.latitude_deg[corner])) > 1e-4
        or abs(lon[0] - float(out.stations.longitude_deg[corner])) > 1e-4
    ):
        raise ValueError(f"{where}: the grid's stations are not where its [stations.grid] puts them")
    crs = f"+proj=aeqd +lat_0={lat0!r} +lon_0={lon0!r} +x_0=0 +y_0=0 +datum=WGS84 +units=m +no_defs"
    return GridLayout(index, crs, east - step_e / 2.0, north + step_n / 2.0, (step_e, step_n))


def _statistics(values: np.ndarray) -> tuple[np.ndarray, np.ndarray | None]:
    """Geometric mean and ln standard deviation over the leading realisation axis."""
    if values.shape[0] == 1:
        return values[0], None
    with np.errstate(divide="ignore"):
        logs = np.log(values)
    return np.exp(logs.mean(axis=0)), logs.std(axis=0, ddof=1)


def write_geotiff(out, directory) -> list[Path]:
    """Write the rasters of the grid of ``out`` (an ``Output`` read with or without traces) into
    ``directory``; returns the files."""
    rasterio = _rasterio()
    directory = Path(directory)
    layout = grid_layout(out)
    field = field_of(out)
    layers = [("pga_g", "PGA", "g", field.pga / G_CM_S2)]
    if field.pgv is not None:
        layers.append(("pgv_cm_s", "PGV", "cm/s", field.pgv))
    for k, period in enumerate(field.periods_s):
        layers.append((f"sa_{float(period):g}s_g", f"SA({float(period):g} s)", "g", field.psa[:, :, k] / G_CM_S2))
    transform = rasterio.transform.from_origin(layout.west_m, layout.north_m, *layout.step_m)
    written = []
    for stem, name, unit, values in layers:
        median, sigma = _statistics(values)
        bands = [("median", median)] + ([("ln_sigma", sigma)] if sigma is not None else [])
        path = directory / f"{stem}.tif"
        with rasterio.open(
            path,
            "w",
            driver="GTiff",
            height=layout.shape[0],
            width=layout.shape[1],
            count=len(bands),
            dtype="float32",
            crs=rasterio.crs.CRS.from_proj4(layout.crs),
            transform=transform,
            compress="deflate",
        ) as dataset:
            for b, (label, data) in enumerate(bands, start=1):
                dataset.write(data[layout.index].astype(np.float32), b)
                dataset.set_band_description(b, label)
            dataset.update_tags(
                measure=name,
                units=unit,
                horizontal=field.measure,
                damping=str(DAMPING),
                realisations=str(field.realisations),
                software=f"tarvex {__version__}",
                scenario=str(out.scenario.get("name", "")),
            )
        written.append(path)
    return written
