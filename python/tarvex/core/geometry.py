"""Faults and stations on the WGS84 ellipsoid: placement, and the distances ground-motion models take.

Every position and distance comes from geodesics on the WGS84 ellipsoid (Karney's algorithms, from
the ``geographiclib`` package: the same algorithms as the simulator's own geodesic library).

Each segment has a local frame: the azimuthal equidistant frame centred at its reference point,
the middle of its top edge. A point at geodesic distance ``s`` and azimuth ``a`` from the
reference point has the coordinates ``x = s cos(a - strike)`` along strike and
``y = s sin(a - strike)`` across it, positive toward the dip direction (the fault dips to the
right of its strike). Points of the fault are placed by the direct geodesic problem from the
reference point and stations are measured by the inverse one, so the two agree exactly; distances
from the reference point are geodesic, and the frame stretches distances between two other points
by at most (r/R)^2/6 at a distance r from it (4e-5 at 100 km: under a metre for a fault 30 km
long). The simulator places its subfaults around the same reference point with the ellipsoid's
degree lengths there; the two placements agree to metres over a segment.

Distances (km), as the NGA-West2 ground-motion models define them, for stations at the surface:

- ``Rrup``: shortest distance to the rupture plane (each segment's whole rectangle);
- ``Rjb``: shortest horizontal distance to the plane's surface projection (0 above it);
- ``Rx``: horizontal distance from the line of the top edge, extended to infinity, measured at a
  right angle to strike: positive on the hanging-wall side (down dip), negative on the footwall;
- ``Ry0``: horizontal distance along strike beyond the nearer end of the top edge (0 between them);
- epicentral and hypocentral distance, from the hypocentre of :func:`hypocentre`.

With several segments, ``Rrup`` and ``Rjb`` are the smallest over the segments, and ``Rx`` and
``Ry0`` come from the generalised coordinates (GC2) of Spudich and Chiou (2015, USGS Open-File
Report 2015-1028), as the NGA-West2 models define them for ruptures whose trace bends: see
:func:`generalised_coordinates`. A single segment keeps the distances of its own rectangle.

The plots draw on longitude and latitude; nothing here uses a flat-Earth approximation.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from geographiclib.geodesic import Geodesic

__all__ = [
    "Plane",
    "planes_of",
    "destination",
    "offset_point",
    "local_offset",
    "geodesic_distance_km",
    "station_distances",
    "generalised_coordinates",
    "rupture_distance",
    "hypocentre",
    "epicentral_distance",
    "surface_outline",
    "DISTANCE_NAMES",
]

#: The distance columns of :func:`station_distances`, in table order.
DISTANCE_NAMES = (
    "rupture_distance_km",
    "joyner_boore_distance_km",
    "rx_km",
    "ry0_km",
    "epicentral_distance_km",
    "hypocentral_distance_km",
)


def _geodesic():
    return Geodesic.WGS84


def _pairs(*arrays):
    arrays = np.broadcast_arrays(*[np.asarray(a, dtype=np.float64) for a in arrays])
    return arrays[0].shape, [a.ravel() for a in arrays]


def destination(lat0: float, lon0: float, distance_km, azimuth_deg):
    """(lat, lon) of the points at geodesic ``distance_km`` and ``azimuth_deg`` from (lat0, lon0)."""
    geod = _geodesic()
    shape, (dist, azi) = _pairs(distance_km, azimuth_deg)
    lat = np.empty(dist.size)
    lon = np.empty(dist.size)
    # Longitudes unrolled from the start point's, so a layout across the antimeridian stays whole.
    mask = Geodesic.LATITUDE | Geodesic.LONGITUDE | Geodesic.LONG_UNROLL
    for k in range(dist.size):
        out = geod.Direct(float(lat0), float(lon0), float(azi[k]), float(dist[k]) * 1000.0, mask)
        lat[k], lon[k] = out["lat2"], out["lon2"]
    return lat.reshape(shape), lon.reshape(shape)


def _inverse(lat0: float, lon0: float, lat, lon):
    """Geodesic distance (km) and azimuth (degrees) from (lat0, lon0) to each point."""
    geod = _geodesic()
    shape, (lats, lons) = _pairs(lat, lon)
    dist = np.empty(lats.size)
    azi = np.empty(lats.size)
    for k in range(lats.size):
        out = geod.Inverse(float(lat0), float(lon0), float(lats[k]), float(lons[k]))
        dist[k], azi[k] = out["s12"] / 1000.0, out["azi1"]
    return dist.reshape(shape), azi.reshape(shape)


def geodesic_distance_km(lat0: float, lon0: float, lat, lon) -> np.ndarray:
    """Geodesic distance (km) on the WGS84 ellipsoid from (lat0, lon0) to each point."""
    return _inverse(lat0, lon0, lat, lon)[0]


def offset_point(lat0: float, lon0: float, east_km, north_km):
    """Points at east/north offsets (km) from (lat0, lon0) in its azimuthal equidistant frame.

    The point lies at the geodesic distance hypot(east, north) from (lat0, lon0), in the direction
    atan2(east, north) clockwise from north: "60 km east" is 60 km along the ellipsoid.
    """
    east_km = np.asarray(east_km, dtype=np.float64)
    north_km = np.asarray(north_km, dtype=np.float64)
    return destination(lat0, lon0, np.hypot(east_km, north_km), np.degrees(np.arctan2(east_km, north_km)))


def local_offset(lat0: float, lon0: float, lat, lon):
    """East/north offsets (km) of points from (lat0, lon0): the inverse of :func:`offset_point`."""
    dist, azi = _inverse(lat0, lon0, lat, lon)
    azi = np.radians(azi)
    return dist * np.sin(azi), dist * np.cos(azi)


@dataclass(frozen=True)
class Plane:
    """One segment as a rectangle in its own frame (see the module text).

    ``x`` runs along strike from the reference point (the middle of the top edge), ``y``
    horizontally at a right angle to strike, positive down dip, and depth is positive down.
    """

    latitude_deg: float  # reference point: the middle of the top edge
    longitude_deg: float
    strike_deg: float
    dip_deg: float
    top_depth_km: float
    length_km: float
    width_km: float

    @property
    def horizontal_width_km(self) -> float:
        """Width of the surface projection across strike."""
        return self.width_km * math.cos(math.radians(self.dip_deg))

    def local(self, lat, lon):
        """(x, y): the frame coordinates (km) of surface points."""
        dist, azi = _inverse(self.latitude_deg, self.longitude_deg, lat, lon)
        angle = np.radians(azi - self.strike_deg)
        return dist * np.cos(angle), dist * np.sin(angle)

    def place(self, along_strike_km, down_dip_km):
        """(lat, lon, depth_km) of points ``along_strike_km`` from the top centre and ``down_dip_km`` from the top edge."""
        along = np.asarray(along_strike_km, dtype=np.float64)
        down = np.asarray(down_dip_km, dtype=np.float64)
        dip = math.radians(self.dip_deg)
        x, y = np.broadcast_arrays(along, down * math.cos(dip))
        lat, lon = destination(
            self.latitude_deg, self.longitude_deg, np.hypot(x, y), self.strike_deg + np.degrees(np.arctan2(y, x))
        )
        return lat, lon, self.top_depth_km + down * math.sin(dip)

    def corners(self):
        """(lat, lon, depth) of the corners: top start, top end, bottom end, bottom start."""
        half = self.length_km / 2
        return self.place([-half, half, half, -half], [0.0, 0.0, self.width_km, self.width_km])

    def distances(self, lat, lon) -> dict:
        """Rrup, Rjb, Rx and Ry0 (km) of surface points to this rectangle."""
        x, y = self.local(lat, lon)
        half = self.length_km / 2
        dip = math.radians(self.dip_deg)
        # Orthonormal axes of the plane in (x, y, depth): along strike, and down dip.
        cos_d, sin_d = math.cos(dip), math.sin(dip)
        # Offsets of the stations from the top centre, projected on the down-dip axis; the
        # along-strike coordinate is x itself. Clipping each coordinate to the rectangle gives
        # its nearest point, since the two axes are orthogonal.
        down = np.clip(y * cos_d + (0.0 - self.top_depth_km) * sin_d, 0.0, self.width_km)
        along = np.clip(x, -half, half)
        rrup = np.sqrt((x - along) ** 2 + (y - down * cos_d) ** 2 + (self.top_depth_km + down * sin_d) ** 2)
        beyond_end = np.maximum(np.abs(x) - half, 0.0)
        across = np.maximum.reduce([-y, y - self.horizontal_width_km, np.zeros_like(y)])
        return {
            "rupture_distance_km": rrup,
            "joyner_boore_distance_km": np.hypot(beyond_end, across),
            "rx_km": y,
            "ry0_km": beyond_end,
        }


def planes_of(segments) -> list[Plane]:
    """The :class:`Plane` of each segment."""
    return [
        Plane(
            latitude_deg=float(seg.latitude_deg),
            longitude_deg=float(seg.longitude_deg),
            strike_deg=float(seg.strike_deg),
            dip_deg=float(seg.dip_deg),
            top_depth_km=float(seg.top_depth_km),
            length_km=float(seg.length_km),
            width_km=float(seg.width_km),
        )
        for seg in segments
    ]


def hypocentre(segments) -> tuple[float, float, float]:
    """(lat, lon, depth_km) of the hypocentre: that of the segment where the rupture starts first."""
    first = min(range(len(segments)), key=lambda k: float(np.min(segments[k].rupture_time_s)))
    seg = segments[first]
    lat, lon, depth = planes_of([seg])[0].place(seg.hypocentre_along_strike_km, seg.hypocentre_down_dip_km)
    return float(lat), float(lon), float(depth)


def _trace_weights(t, u, length):
    """Spudich and Chiou's weight of a straight piece of trace ``length`` long for points at ``t``
    across it and ``u`` along it from its start: the integral of 1/r^2 along the piece,
    (atan((l - u)/t) - atan(-u/t)) / t, and its limit 1/(u - l) - 1/u on the piece's line
    (t = 0), where it is infinite on the piece itself (returned as inf)."""
    t, u = np.broadcast_arrays(np.asarray(t, dtype=np.float64), np.asarray(u, dtype=np.float64))
    w = np.empty(t.shape)
    off = np.abs(t) > _ON_LINE_KM
    with np.errstate(divide="ignore", invalid="ignore"):
        t_off, u_off = t[off], u[off]
        w[off] = (np.arctan((length - u_off) / t_off) - np.arctan(-u_off / t_off)) / t_off
        u_on = u[~off]
        w[~off] = np.where((u_on < 0) | (u_on > length), 1.0 / (u_on - length) - 1.0 / u_on, np.inf)
    return w


#: Points closer than this (km) to the line of a piece of trace are taken to lie on it.
_ON_LINE_KM = 1e-9
#: Segments whose top edges meet within this distance (km) form one trace.
_JOIN_KM = 0.1


def _trace_shifts(first, last, lengths, b) -> np.ndarray:
    """U (km) at the start of each segment: segments joined end to start form a trace, along which
    U runs on by their lengths; each trace starts at the place of its first point along b, U
    being 0 at the earliest of them."""
    n = len(lengths)
    successor: dict[int, int] = {}
    for i in range(n):
        for j in range(n):
            if j != i and j not in successor.values() and np.hypot(*(first[j] - last[i])) <= _JOIN_KM:
                successor[i] = j
                break
    along = [float(np.dot(point, b)) for point in first]
    heads = sorted((k for k in range(n) if k not in successor.values()), key=along.__getitem__)
    shift = np.full(n, np.nan)
    while True:
        for head in heads:
            k, u = head, along[head]
            while k is not None and np.isnan(shift[k]):
                shift[k] = u
                u += lengths[k]
                k = successor.get(k)
        left = [k for k in range(n) if np.isnan(shift[k])]
        if not left:  # a closed loop has no head: start it at its earliest segment
            break
        heads = [min(left, key=along.__getitem__)]
    return shift - np.min(shift)


def generalised_coordinates(planes, lat, lon) -> dict:
    """Rx and Ry0 (km) of surface points from the generalised coordinates T and U of a rupture trace.

    The rupture's trace is the top edges of the segments. Its nominal strike b is the direction
    of the sum of the segments' top-edge vectors; a segment pointing against b (its
    along-strike vector has a negative component on b) is taken from its end. The segments are
    put in order along b; one that starts where the previous one ends (within 0.1 km) continues
    its trace, and U runs on along the trace's length; one that does not starts a trace of its
    own, whose U starts at the place of its start along b, as Spudich and Chiou place the
    separate traces of a rupture. U is 0 at the first start. For each segment i, with the point
    at t_i across it (positive to the right of b, toward the dip side of a segment striking
    along b) and u_i along it from its start, s_i the U of that start, and its weight w_i
    (:func:`_trace_weights`):

        T = sum(w_i t_i) / sum(w_i),    U = sum(w_i (u_i + s_i)) / sum(w_i)

    A point on the trace itself takes T = 0 and the U of its place there. Rx = T; Ry0 = the
    distance of U beyond the ends of the trace's U span, 0 within it. Each segment's t_i and u_i are measured in its own frame (see the module text);
    the joins between segments in the frame of the first one.
    """
    lat = np.asarray(lat, dtype=np.float64)
    ref = planes[0]
    starts, ends = [], []
    for plane in planes:
        half = plane.length_km / 2
        plat, plon, _ = plane.place([-half, half], [0.0, 0.0])
        east, north = local_offset(ref.latitude_deg, ref.longitude_deg, plat, plon)
        starts.append(np.array([east[0], north[0]]))
        ends.append(np.array([east[1], north[1]]))
    nominal = np.sum([e - s for s, e in zip(starts, ends, strict=True)], axis=0)
    if np.hypot(*nominal) < 1e-9:  # segments that cancel: the first one's strike
        nominal = ends[0] - starts[0]
    b = nominal / np.hypot(*nominal)
    forward = [float(np.dot(e - s, b)) >= 0.0 for s, e in zip(starts, ends, strict=True)]
    first = [s if f else e for s, e, f in zip(starts, ends, forward, strict=True)]
    last = [e if f else s for s, e, f in zip(starts, ends, forward, strict=True)]
    shift = _trace_shifts(first, last, [plane.length_km for plane in planes], b)

    weight_sum = np.zeros(lat.shape)
    t_sum = np.zeros(lat.shape)
    u_sum = np.zeros(lat.shape)
    on_trace = np.zeros(lat.shape, dtype=bool)
    on_u = np.zeros(lat.shape)
    for k, plane in enumerate(planes):
        x, y = plane.local(lat, lon)
        half = plane.length_km / 2
        t, u = (y, x + half) if forward[k] else (-y, half - x)
        w = _trace_weights(t, u, plane.length_km)
        here = np.isinf(w) & ~on_trace
        on_trace |= here
        on_u[here] = (u + shift[k])[here]
        w = np.where(np.isinf(w), 0.0, w)
        weight_sum += w
        t_sum += w * t
        u_sum += w * (u + shift[k])
    with np.errstate(divide="ignore", invalid="ignore"):
        big_t = np.where(on_trace, 0.0, t_sum / weight_sum)
        big_u = np.where(on_trace, on_u, u_sum / weight_sum)
    u_low = float(np.min(shift))
    u_high = float(max(shift[k] + plane.length_km for k, plane in enumerate(planes)))
    return {
        "rx_km": big_t,
        "ry0_km": np.maximum.reduce([u_low - big_u, big_u - u_high, np.zeros_like(big_u)]),
        "u_km": big_u,
    }


def station_distances(segments, lat, lon) -> dict:
    """Every distance of :data:`DISTANCE_NAMES` (km) from the rupture to each surface point."""
    planes = planes_of(segments)
    per_segment = [plane.distances(lat, lon) for plane in planes]
    across = per_segment[0] if len(planes) == 1 else generalised_coordinates(planes, lat, lon)
    hlat, hlon, hdepth = hypocentre(segments)
    repi = geodesic_distance_km(hlat, hlon, lat, lon)
    return {
        "rupture_distance_km": np.stack([d["rupture_distance_km"] for d in per_segment]).min(axis=0),
        "joyner_boore_distance_km": np.stack([d["joyner_boore_distance_km"] for d in per_segment]).min(axis=0),
        "rx_km": across["rx_km"],
        "ry0_km": across["ry0_km"],
        "epicentral_distance_km": repi,
        "hypocentral_distance_km": np.hypot(repi, hdepth),
    }


def rupture_distance(segments, lat, lon) -> np.ndarray:
    """Rrup: the shortest distance (km) from each surface station to any segment's rectangle."""
    return np.min([plane.distances(lat, lon)["rupture_distance_km"] for plane in planes_of(segments)], axis=0)


def epicentral_distance(segments, lat, lon) -> np.ndarray:
    """Geodesic distance (km) from the epicentre, the point above the hypocentre, to each station."""
    hlat, hlon, _ = hypocentre(segments)
    return geodesic_distance_km(hlat, hlon, lat, lon)


def surface_outline(segments):
    """Per segment: (lat, lon) of its top edge (2 points) and of its surface projection (5 points, closed)."""
    out = []
    for plane in planes_of(segments):
        lat, lon, _ = plane.corners()
        ring = [0, 1, 2, 3, 0]
        out.append(((lat[:2], lon[:2]), (lat[ring], lon[ring])))
    return out
