"""Fault planes on a local map: corners, fault traces, hypocentre and station distances.

Used for the tables and plots only (the simulation lays its subfaults out on the WGS84 ellipsoid
itself). Positions are east/north offsets in km on a tangent plane at the first segment's
reference point, depth positive down; over the ~100 km of a scenario this is good to a fraction
of a percent.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .stations import lonlat_to_offset, offset_to_lonlat

__all__ = ["Plane", "planes_of", "rupture_distance", "hypocentre", "epicentral_distance"]


@dataclass(frozen=True)
class Plane:
    """A segment as a rectangle: top-centre (east, north, depth) and its along-strike/down-dip axes."""

    centre: np.ndarray  # (3,) east, north, depth of the middle of the top edge, km
    strike_axis: np.ndarray  # (3,) unit vector along strike
    dip_axis: np.ndarray  # (3,) unit vector down dip
    length_km: float
    width_km: float

    def point(self, along_strike_km, down_dip_km) -> np.ndarray:
        """Points at ``along_strike_km`` from the top centre and ``down_dip_km`` from the top edge."""
        s = np.asarray(along_strike_km, dtype=np.float64)[..., None]
        d = np.asarray(down_dip_km, dtype=np.float64)[..., None]
        return self.centre + s * self.strike_axis + d * self.dip_axis

    def corners(self) -> np.ndarray:
        """(4, 3): top start, top end, bottom end, bottom start."""
        half = self.length_km / 2
        return self.point([-half, half, half, -half], [0.0, 0.0, self.width_km, self.width_km])


def planes_of(segments, origin: tuple[float, float] | None = None) -> tuple[list[Plane], tuple[float, float]]:
    """The planes of ``segments`` and the (lat, lon) origin of their local map."""
    if origin is None:
        origin = (float(segments[0].latitude_deg), float(segments[0].longitude_deg))
    planes = []
    for seg in segments:
        east, north = lonlat_to_offset(origin[0], origin[1], seg.latitude_deg, seg.longitude_deg)
        strike = math.radians(seg.strike_deg)
        dip = math.radians(seg.dip_deg)
        strike_axis = np.array([math.sin(strike), math.cos(strike), 0.0])
        # The fault dips to the right of the strike direction.
        dip_axis = np.array([math.cos(dip) * math.cos(strike), -math.cos(dip) * math.sin(strike), math.sin(dip)])
        planes.append(
            Plane(
                centre=np.array([float(east), float(north), float(seg.top_depth_km)]),
                strike_axis=strike_axis,
                dip_axis=dip_axis,
                length_km=float(seg.length_km),
                width_km=float(seg.width_km),
            )
        )
    return planes, origin


def _station_points(origin, lat, lon) -> np.ndarray:
    east, north = lonlat_to_offset(origin[0], origin[1], lat, lon)
    return np.stack([east, north, np.zeros_like(east)], axis=-1)


def rupture_distance(segments, lat, lon) -> np.ndarray:
    """Rrup: the shortest distance (km) from each surface station to any segment's rectangle."""
    planes, origin = planes_of(segments)
    points = _station_points(origin, lat, lon)
    best = np.full(points.shape[:-1], np.inf)
    for plane in planes:
        offset = points - plane.centre
        s = np.clip(offset @ plane.strike_axis, -plane.length_km / 2, plane.length_km / 2)
        d = np.clip(offset @ plane.dip_axis, 0.0, plane.width_km)
        nearest = plane.point(s, d)
        best = np.minimum(best, np.linalg.norm(points - nearest, axis=-1))
    return best


def hypocentre(segments) -> tuple[float, float, float]:
    """(lat, lon, depth_km) of the hypocentre: that of the segment where the rupture starts first."""
    first = min(range(len(segments)), key=lambda k: float(np.min(segments[k].rupture_time_s)))
    planes, origin = planes_of(segments)
    seg = segments[first]
    point = planes[first].point(seg.hypocentre_along_strike_km, seg.hypocentre_down_dip_km)
    lat, lon = offset_to_lonlat(origin[0], origin[1], point[0], point[1])
    return float(lat), float(lon), float(point[2])


def epicentral_distance(segments, lat, lon) -> np.ndarray:
    """Distance (km) from each station to the epicentre, the hypocentre's surface projection."""
    hlat, hlon, _ = hypocentre(segments)
    east, north = lonlat_to_offset(hlat, hlon, lat, lon)
    return np.hypot(east, north)


def surface_outline(segments):
    """Per segment: (lat, lon) of its top edge (2 points) and of its surface projection (5 points, closed)."""
    planes, origin = planes_of(segments)
    out = []
    for plane in planes:
        c = plane.corners()
        top_lat, top_lon = offset_to_lonlat(origin[0], origin[1], c[:2, 0], c[:2, 1])
        ring = np.vstack([c, c[:1]])
        ring_lat, ring_lon = offset_to_lonlat(origin[0], origin[1], ring[:, 0], ring[:, 1])
        out.append(((top_lat, top_lon), (ring_lat, ring_lon)))
    return out
