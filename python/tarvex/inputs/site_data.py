"""Each station's site values: Vs30, Z1.0 and Z2.5, given, sampled from rasters or defaulted.

A station's ground is described by three numbers, the columns of the station table
(:class:`tarvex.inputs.stations.Stations`):

- ``vs30_m_s``: time-averaged shear velocity of the top 30 m (m/s);
- ``z1_0_km``: depth to a shear velocity of 1.0 km/s (km);
- ``z2_5_km``: depth to a shear velocity of 2.5 km/s (km).

Where they come from, first found first:

1. the station table's own cell (``vs30``, ``z1_0``, ``z2_5`` columns of the CSV file);
2. a raster, ``[stations] vs30_raster``, ``z1_0_raster`` or ``z2_5_raster`` (a GeoTIFF or any
   file GDAL reads, through rasterio: ``pip install 'tarvex[raster]'``), sampled at every station
   of the table and of the grid (:func:`sample_raster`); a raster that does not cover a station,
   or has no value there, is refused, naming the stations;
3. the ``[stations]`` default, ``vs30_m_s``, ``z1_0_km``, ``z2_5_km``;
4. none (NaN): the station stays on the simulated ground (Vs30), and the ground-motion models and
   the exports take the depths from the Vs30 relations below.

The Vs30 relations of the depths (California, where the NGA-West2 models were fitted):

- Z1.0, Chiou and Youngs (2014, *Earthquake Spectra* 30(3), eq. 1), the relation BSSA14 also
  takes as the average depth of a Vs30:
  ``ln(Z1.0 / m) = -7.15 / 4 ln((Vs30^4 + 570.94^4) / (1360^4 + 570.94^4))``;
- Z2.5, Campbell and Bozorgnia (2014, *Earthquake Spectra* 30(3), eq. 33):
  ``ln(Z2.5 / km) = 7.089 - 1.144 ln(Vs30)``.

Rasters: the value at a station is that of the cell that contains it (its coordinates as the
table wrote them, not their single-precision images: a station on a cell's edge takes the cell
east or south of it, as rasterio's ``sample`` does); no interpolation: a Vs30 map is a map of
classes of ground, whose boundaries a blend would invent values across. The
station's longitude and latitude (WGS 84) are transformed into the raster's coordinate reference
system first, so a global model in geographic coordinates and a local one in a projected system
(UTM, a national grid) are read alike; a raster without a coordinate reference system is refused.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from . import rules

__all__ = [
    "SITE_COLUMNS",
    "RASTER_KEYS",
    "z1_0_from_vs30",
    "z2_5_from_vs30",
    "sample_raster",
    "site_values_of",
    "RasterError",
]

#: The station table's site values, with their units.
SITE_COLUMNS = {"vs30_m_s": "m/s", "z1_0_km": "km", "z2_5_km": "km"}
#: The ``[stations]`` keys naming a raster of each site value.
RASTER_KEYS = {"vs30_m_s": "vs30_raster", "z1_0_km": "z1_0_raster", "z2_5_km": "z2_5_raster"}


class RasterError(ValueError):
    """A raster that cannot give a station its value: missing, unreadable, not georeferenced, or
    not covering a station."""


def z1_0_from_vs30(vs30_m_s) -> np.ndarray:
    """Z1.0 (km) of the average Californian site of ``vs30_m_s`` (Chiou and Youngs 2014)."""
    vs30 = np.asarray(vs30_m_s, dtype=np.float64)
    ln_m = -7.15 / 4.0 * np.log((vs30**4 + 570.94**4) / (1360.0**4 + 570.94**4))
    return np.exp(ln_m) / 1000.0


def z2_5_from_vs30(vs30_m_s) -> np.ndarray:
    """Z2.5 (km) of the average Californian site of ``vs30_m_s`` (Campbell and Bozorgnia 2014)."""
    vs30 = np.asarray(vs30_m_s, dtype=np.float64)
    return np.exp(7.089 - 1.144 * np.log(vs30))


def site_values_of(stations, fallback_vs30_m_s: float = math.nan) -> dict:
    """Every station's Vs30, Z1.0 and Z2.5 with the gaps filled: Vs30 from ``fallback_vs30_m_s``
    (the simulated ground's), the depths from the Vs30 relations. Returns the three arrays by
    column and, under ``"defaulted"``, a boolean array a column saying which values were filled."""
    vs30 = np.asarray(stations.vs30_m_s, dtype=np.float64)
    filled = {"vs30_m_s": np.where(np.isfinite(vs30), vs30, float(fallback_vs30_m_s))}
    filled["z1_0_km"] = np.asarray(stations.z1_0_km, dtype=np.float64)
    filled["z2_5_km"] = np.asarray(stations.z2_5_km, dtype=np.float64)
    defaulted = {key: ~np.isfinite(values) for key, values in filled.items()}
    defaulted["vs30_m_s"] = ~np.isfinite(vs30)
    with np.errstate(invalid="ignore"):
        filled["z1_0_km"] = np.where(defaulted["z1_0_km"], z1_0_from_vs30(filled["vs30_m_s"]), filled["z1_0_km"])
        filled["z2_5_km"] = np.where(defaulted["z2_5_km"], z2_5_from_vs30(filled["vs30_m_s"]), filled["z2_5_km"])
    filled["defaulted"] = defaulted
    return filled


def _rasterio():
    try:
        import rasterio
        import rasterio.warp
    except ImportError:
        raise ImportError(
            "sampling a raster needs rasterio: pip install 'tarvex[raster]' (or pip install rasterio)"
        ) from None
    return rasterio


def sample_raster(path, latitude_deg, longitude_deg, names, column: str = "vs30_m_s") -> np.ndarray:
    """The value of the raster ``path`` (band 1) in the cell containing each station, as a
    ``column`` value (checked by its rule). Raises :class:`RasterError` naming the stations the
    raster does not cover or has no value at (its nodata value, or NaN)."""
    rasterio = _rasterio()
    path = Path(path)
    if not path.is_file():
        raise RasterError(f"{path}: no such raster file")
    lat, lon = _decimals(latitude_deg), _decimals(longitude_deg)
    try:
        dataset = rasterio.open(path)
    except rasterio.errors.RasterioIOError as exc:
        raise RasterError(f"{path}: not a raster rasterio reads ({' '.join(str(exc).split())})") from None
    with dataset:
        if dataset.crs is None:
            raise RasterError(f"{path}: the raster has no coordinate reference system; georeference it first")
        xs, ys = lon, lat
        if not dataset.crs.is_geographic or dataset.crs.to_epsg() != 4326:
            xs, ys = (np.asarray(v) for v in rasterio.warp.transform("EPSG:4326", dataset.crs, lon, lat))
        elif dataset.bounds.right > 180.0:
            xs = np.where(lon < 0.0, lon + 360.0, lon)  # a global grid laid out over 0 .. 360 degrees
        rows, cols = rasterio.transform.rowcol(dataset.transform, xs, ys)
        rows, cols = np.asarray(rows), np.asarray(cols)
        inside = (rows >= 0) & (rows < dataset.height) & (cols >= 0) & (cols < dataset.width)
        values = np.full(lat.shape, np.nan)
        if inside.any():
            band = dataset.read(1, masked=True)
            picked = band[rows[inside], cols[inside]]
            values[inside] = np.ma.filled(picked.astype(np.float64), np.nan)
    names = [str(n) for n in names]
    outside = np.flatnonzero(~inside)
    if outside.size:
        raise RasterError(f"{path}: the raster does not cover {_listed(names, lat, lon, outside)}")
    empty = np.flatnonzero(~np.isfinite(values))
    if empty.size:
        raise RasterError(f"{path}: the raster has no value (nodata) at {_listed(names, lat, lon, empty)}")
    rule = rules.STATION_SITE[column]
    for i, value in enumerate(values):
        if problem := rule.problem(value):
            raise RasterError(f"{path}: at station {names[i]} the value {problem}")
    return values


def _decimals(values) -> np.ndarray:
    """Coordinates as the decimals the station table gave: a float32 column (the simulator's) is
    read back as the shortest decimals that round to it, so a station written on a cell's edge
    falls on the same side as rasterio's own sampling of those decimals puts it."""
    values = np.asarray(values)
    if values.dtype == np.float32:
        return np.array([float(str(v)) for v in values.reshape(-1)], dtype=np.float64).reshape(values.shape)
    return values.astype(np.float64)


def _listed(names, lat, lon, where) -> str:
    shown = ", ".join(f"{names[i]} ({lat[i]:.5f} N, {lon[i]:.5f} E)" for i in where[:5])
    more = f" and {where.size - 5} more" if where.size > 5 else ""
    return f"{where.size} station{'s' if where.size > 1 else ''}: {shown}{more}"
