"""Stations and their ground motion as GeoJSON (RFC 7946), for QGIS and web maps.

``stations.geojson``: a ``FeatureCollection`` of ``Point`` features, one per station, with
coordinates [longitude, latitude] in WGS84 (GeoJSON's order and datum) and the properties
``name``, the distances of the output (``rupture_distance_km``, ...), the station's site values
where it has them (``vs30_m_s``, ``z1_0_km``, ``z2_5_km``), and the horizontal
measures of the run (RotD50 where the file has it, else the geometric mean of the two
horizontals; the collection's ``tarvex`` member says which): ``pga_g``, ``pga_cm_s2``,
``pgv_cm_s`` and ``sa_<period>s_g`` at every period of the run. Of a run of several
realisations the properties are the geometric means over them (the median of a log-normal).
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import numpy as np

from .._version import __version__
from ..core.measures import DAMPING, G_CM_S2
from ..inputs.site_data import SITE_COLUMNS
from ..products.reader import Output
from .fields import field_of

__all__ = ["station_features", "write_geojson", "GEOJSON_FILE"]

GEOJSON_FILE = "stations.geojson"


def _period_key(period_s: float) -> str:
    return f"sa_{float(period_s):g}s_g"


def _over_realisations(values: np.ndarray) -> np.ndarray:
    """Geometric mean over the leading realisation axis (zero where any realisation is zero)."""
    if values.shape[0] == 1:
        return values[0]
    with np.errstate(divide="ignore"):
        return np.exp(np.mean(np.log(values), axis=0))


def _number(value: float):
    value = float(value)
    return round(value, 6 - int(math.floor(math.log10(abs(value))))) if value and math.isfinite(value) else value


def station_features(out: Output) -> dict:
    """The GeoJSON ``FeatureCollection`` (a dict) of the stations of ``out`` and their measures."""
    field = field_of(out)
    pga = _over_realisations(field.pga)
    psa = _over_realisations(field.psa)
    pgv = _over_realisations(field.pgv) if field.pgv is not None else None
    features = []
    for i, name in enumerate(out.stations.name):
        properties = {"name": str(name)}
        for key, column in out.station_values.items():
            if np.ndim(column) == 1 and np.isfinite(column[i]):
                properties[key] = _number(column[i])
        for key in SITE_COLUMNS:
            value = float(getattr(out.stations, key)[i])
            if np.isfinite(value):
                properties[key] = _number(value)
        properties["pga_g"] = _number(pga[i] / G_CM_S2)
        properties["pga_cm_s2"] = _number(pga[i])
        if pgv is not None:
            properties["pgv_cm_s"] = _number(pgv[i])
        for k, period in enumerate(field.periods_s):
            properties[_period_key(period)] = _number(psa[i, k] / G_CM_S2)
        point = [round(float(out.stations.longitude_deg[i]), 7), round(float(out.stations.latitude_deg[i]), 7)]
        features.append(
            {"type": "Feature", "geometry": {"type": "Point", "coordinates": point}, "properties": properties}
        )
    return {
        "type": "FeatureCollection",
        "features": features,
        "tarvex": {
            "software": f"tarvex {__version__}",
            "scenario": str(out.scenario.get("name", "")),
            "horizontal_measure": field.measure,
            "realisations": field.realisations,
            "over_realisations": "geometric mean (exp of the mean natural logarithm)",
            "spectral_damping": DAMPING,
        },
    }


def write_geojson(out: Output, directory) -> list[Path]:
    """Write ``stations.geojson`` of ``out`` into ``directory``."""
    path = Path(directory) / GEOJSON_FILE
    path.write_text(json.dumps(station_features(out), indent=1, allow_nan=False) + "\n", encoding="utf-8")
    return [path]
