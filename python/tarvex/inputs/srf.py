"""Reading kinematic ruptures from Standard Rupture Format (SRF) files, versions 1.0 and 2.0.

An SRF file starts with a ``VERSION`` line, an optional ``PLANE`` header describing each planar
segment, and a ``POINTS`` section holding every point source of the rupture:

    VERSION
    PLANE nseg
      ELON ELAT NSTK NDIP LEN WID            (per segment: top-centre, grid size, length, width)
      STK DIP DTOP SHYP DHYP                 (strike, dip, top depth, hypocentre from the top centre)
    POINTS np
      LON LAT DEP STK DIP AREA TINIT DT [VS DEN]     (VS and DEN in version 2.0 only)
      RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3
      SR1[1..NT1]  SR2[1..NT2]  SR3[1..NT3]          (slip-rate samples, usually six per line)

Version 2.0 files may carry ``#`` comment lines. The points are listed segment by segment, each
segment's points along strike fastest and the shallowest row first, which is exactly the grid
order of :class:`_tarvex.FaultSegment` (rows down dip, columns along strike).

What the simulation takes from each point: the in-plane slip in cm, ``hypot(SLIP1, SLIP2)``; the
rake of that slip, ``RAKE`` turned by ``atan2(SLIP2, SLIP1)``; the rise time, the length of the
longer in-plane slip-rate function, ``max(NT1, NT2) * DT``; and the rupture time ``TINIT``. The
tensile slip (SLIP3), the point's own area and the medium values VS and DEN are not used: the
subfault size comes from the PLANE header and the medium from the scenario's velocity model.

A negative SLIP1 is slip against the rake, so it turns the rake by 180 degrees like any other
in-plane direction. The point depths (DEP) are checked against the rows of the PLANE header:
points listed down dip fastest, or from the bottom row, would otherwise land on the wrong
subfaults without a word.

The geometry of every PLANE entry is held to the bounds that the npz segments of a scenario
meet too (:func:`tarvex.inputs.bounds.check_segment_geometry`); slip is at most 1e5 cm and TINIT at
most 1e4 s.

Writing (:func:`write_srf`, :func:`srf_text`): version 2.0, one PLANE entry and one point per
subfault, the slip-rate function of each point a cosine bell, (1 - cos(2 pi t / T)), over its rise
time T, sampled at its own DT and scaled so that the samples sum to the slip. Every number is
written with the digits that give back the same value, and NT and DT are chosen so that NT * DT
is the rise time again: the file reads back to the same segments, bit for bit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..core.geometry import planes_of
from .bounds import MAX_RUPTURE_TIME_S, MAX_SLIP_CM, check_hypocentre, check_segment_geometry
from .errors import fail, read_integer, read_number, read_text
from .moment import row_rigidity

__all__ = ["SrfPlane", "SrfSegment", "SrfModel", "read_srf", "parse_srf", "srf_text", "write_srf"]

_PLANE_FIELDS_1 = ("elon", "elat", "nstk", "ndip", "len", "wid")
_PLANE_FIELDS_2 = ("stk", "dip", "dtop", "shyp", "dhyp")
_POINT_FIELDS = {
    "1.0": ("lon", "lat", "dep", "stk", "dip", "area", "tinit", "dt"),
    "2.0": ("lon", "lat", "dep", "stk", "dip", "area", "tinit", "dt", "vs", "den"),
}
_SLIP_FIELDS = ("rake", "slip1", "nt1", "slip2", "nt2", "slip3", "nt3")


@dataclass(frozen=True)
class SrfPlane:
    """One PLANE entry: a rectangular segment diced into ``along_strike_count`` x ``down_dip_count``."""

    longitude_deg: float  #: top-centre of the segment (ELON)
    latitude_deg: float  #: top-centre of the segment (ELAT)
    along_strike_count: int  #: NSTK
    down_dip_count: int  #: NDIP
    length_km: float  #: LEN
    width_km: float  #: WID
    strike_deg: float
    dip_deg: float
    top_depth_km: float
    hypocentre_along_strike_km: float  #: SHYP, along strike from the top centre
    hypocentre_down_dip_km: float  #: DHYP, down dip from the top edge
    line: int  #: line of the entry's first row in the file
    geometry_line: int = 0  #: line of the entry's second row (STK DIP DTOP SHYP DHYP)

    @property
    def subfault_length_km(self) -> float:
        return self.length_km / self.along_strike_count

    @property
    def subfault_width_km(self) -> float:
        return self.width_km / self.down_dip_count


@dataclass(frozen=True)
class SrfSegment:
    """A PLANE segment with its points as (down_dip, along_strike) float32 grids."""

    plane: SrfPlane
    slip_cm: np.ndarray
    rake_deg: np.ndarray
    rise_time_s: np.ndarray
    rupture_time_s: np.ndarray

    def mean_rake_deg(self) -> float:
        """The slip-weighted circular mean rake, in (-180, 180].

        The simulation takes one rake per segment; weighting by slip keeps the direction of the
        points that carry the moment.
        """
        rake = np.radians(self.rake_deg.astype(np.float64))
        weight = self.slip_cm.astype(np.float64)
        if not np.any(weight > 0):
            weight = np.ones_like(weight)
        mean = math.degrees(math.atan2(float(np.sum(weight * np.sin(rake))), float(np.sum(weight * np.cos(rake)))))
        return 180.0 if mean == -180.0 else mean


@dataclass(frozen=True)
class SrfModel:
    version: str
    segments: list[SrfSegment]


def read_srf(path: str | Path, display: str | None = None) -> SrfModel:
    """Read an SRF file; errors name ``display`` (default: the path) and the line."""
    name = display if display is not None else str(path)
    return parse_srf(read_text(path, name, "SRF file"), name)


def _content_lines(text: str):
    """(line number, stripped text) of every line that is neither blank nor a comment."""
    for number, raw in enumerate(text.splitlines(), start=1):
        stripped = raw.strip()
        if stripped and not stripped.startswith("#"):
            yield number, stripped


def _header(lines, file: str, keyword: str, last_line: int) -> tuple[int, int]:
    """Read a ``KEYWORD count`` line; returns (count, line number)."""
    try:
        number, content = next(lines)
    except StopIteration:
        raise fail(file, f"the file ends after line {last_line}, where a '{keyword} n' line was expected") from None
    fields = content.split()
    if fields[0].upper() != keyword:
        if keyword == "PLANE" and fields[0].upper() == "POINTS":
            raise fail(
                file, "there is no PLANE header; the PLANE segments are needed to lay out the subfault grids", number
            )
        raise fail(file, f"expected a '{keyword} n' line, found '{content[:40]}'", number)
    if len(fields) != 2:
        raise fail(file, f"expected '{keyword} n' with one count, found {len(fields) - 1} values", number, keyword)
    count = read_integer(fields[1], file, number, keyword)
    if count < 1:
        raise fail(file, f"the count must be at least 1, got {count}", number, keyword)
    return count, number


def _plane_row(lines, file: str, names: tuple[str, ...], segment: int, last_line: int) -> tuple[list[str], int]:
    try:
        number, content = next(lines)
    except StopIteration:
        raise fail(file, f"the file ends after line {last_line}, inside the PLANE entry of segment {segment}") from None
    fields = content.split()
    if len(fields) != len(names):
        raise fail(
            file,
            f"segment {segment} of the PLANE header: expected {len(names)} values "
            f"({' '.join(n.upper() for n in names)}), found {len(fields)}",
            number,
        )
    return fields, number


# The SRF name of each geometry value, for messages: (row of the entry, field).
_PLANE_NAMES = {
    "longitude_deg": (1, "ELON"),
    "latitude_deg": (1, "ELAT"),
    "subfault_length_km": (1, "LEN"),
    "subfault_width_km": (1, "WID"),
    "strike_deg": (2, "STK"),
    "dip_deg": (2, "DIP"),
    "top_depth_km": (2, "DTOP"),
    "hypocentre_along_strike_km": (2, "SHYP"),
    "hypocentre_down_dip_km": (2, "DHYP"),
}


def _plane_report(file: str, line1: int, line2: int):
    """The ``report`` of the shared geometry checks: a message at the SRF field of the value."""

    def report(key: str, message: str):
        row, field = _PLANE_NAMES[key]
        return fail(file, message, line1 if row == 1 else line2, field)

    return report


def _read_plane(lines, file: str, segment: int, last_line: int) -> SrfPlane:
    first, line1 = _plane_row(lines, file, _PLANE_FIELDS_1, segment, last_line)
    second, line2 = _plane_row(lines, file, _PLANE_FIELDS_2, segment, line1)
    v1 = dict(zip(_PLANE_FIELDS_1, first, strict=False))
    v2 = dict(zip(_PLANE_FIELDS_2, second, strict=False))
    counts = {}
    for key in ("nstk", "ndip"):
        counts[key] = read_integer(v1[key], file, line1, key.upper())
        if counts[key] < 1:
            raise fail(file, f"must be at least 1, got {counts[key]}", line1, key.upper())
    plane = SrfPlane(
        longitude_deg=read_number(v1["elon"], file, line1, "ELON"),
        latitude_deg=read_number(v1["elat"], file, line1, "ELAT"),
        along_strike_count=counts["nstk"],
        down_dip_count=counts["ndip"],
        length_km=read_number(v1["len"], file, line1, "LEN"),
        width_km=read_number(v1["wid"], file, line1, "WID"),
        strike_deg=read_number(v2["stk"], file, line2, "STK"),
        dip_deg=read_number(v2["dip"], file, line2, "DIP"),
        top_depth_km=read_number(v2["dtop"], file, line2, "DTOP"),
        hypocentre_along_strike_km=read_number(v2["shyp"], file, line2, "SHYP"),
        hypocentre_down_dip_km=read_number(v2["dhyp"], file, line2, "DHYP"),
        line=line1,
        geometry_line=line2,
    )
    if plane.length_km <= 0 or plane.width_km <= 0:
        key = "LEN" if plane.length_km <= 0 else "WID"
        raise fail(file, f"must be positive, got {v1[key.lower()]}", line1, key)
    check_segment_geometry(_geometry_of(plane), _plane_report(file, line1, line2))
    return plane


def _geometry_of(plane: SrfPlane) -> dict:
    """The plane's values under the names of the shared segment checks."""
    return {
        "longitude_deg": plane.longitude_deg,
        "latitude_deg": plane.latitude_deg,
        "strike_deg": plane.strike_deg,
        "dip_deg": plane.dip_deg,
        "top_depth_km": plane.top_depth_km,
        "subfault_length_km": plane.subfault_length_km,
        "subfault_width_km": plane.subfault_width_km,
        "along_strike_count": plane.along_strike_count,
        "down_dip_count": plane.down_dip_count,
        "hypocentre_along_strike_km": plane.hypocentre_along_strike_km,
        "hypocentre_down_dip_km": plane.hypocentre_down_dip_km,
    }


def _check_hypocentre(plane: SrfPlane, file: str) -> None:
    """The hypocentre of a one-segment rupture lies on its segment (see bounds.check_hypocentre)."""
    names = {
        "along": "SHYP",
        "down": "DHYP",
        "length": f"LEN = {plane.length_km:g}",
        "width": f"WID = {plane.width_km:g}",
    }
    check_hypocentre(_geometry_of(plane), _plane_report(file, plane.line, plane.geometry_line), names)


class _Tokens:
    """The whitespace-separated values of the POINTS section, each with its line number."""

    def __init__(self, lines):
        self.tokens: list[str] = []
        self.line_of: list[int] = []
        self.starts_line: list[bool] = []
        self.on_line: list[int] = []  # how many values the token's line holds
        for number, content in lines:
            fields = content.split()
            self.tokens.extend(fields)
            self.line_of.extend([number] * len(fields))
            self.starts_line.extend([True] + [False] * (len(fields) - 1))
            self.on_line.extend([len(fields)] * len(fields))
        self.position = 0

    def remaining(self) -> int:
        return len(self.tokens) - self.position

    def line(self, offset: int = 0) -> int:
        index = min(self.position + offset, len(self.tokens) - 1)
        return self.line_of[index] if index >= 0 else 0


def parse_srf(text: str, file: str = "<srf>") -> SrfModel:
    """Parse the text of an SRF file (see the module docstring for what is read)."""
    lines = _content_lines(text)
    version, planes, last_line = _read_header(lines, file)
    announced, points_line = _header(lines, file, "POINTS", last_line)
    points = _read_points(_Tokens(lines), file, version, planes, announced, points_line)
    _check_point_depths(planes, points.depth, points.line, file)
    return SrfModel(version=version, segments=_segments(planes, points))


def _read_header(lines, file: str) -> tuple[str, list[SrfPlane], int]:
    """The VERSION line and the PLANE entries: (version, planes, last line read)."""
    try:
        version_line, content = next(lines)
    except StopIteration:
        raise fail(file, "the file is empty; an SRF file starts with its VERSION line") from None
    version_text = content.split()[0]
    try:
        version_value = float(version_text)
    except ValueError:
        version_value = None
    if version_value not in (1.0, 2.0) or len(content.split()) != 1:
        raise fail(file, f"expected the SRF version 1.0 or 2.0, found '{content[:40]}'", version_line, "VERSION")
    version = "1.0" if version_value == 1.0 else "2.0"

    segment_count, plane_line = _header(lines, file, "PLANE", version_line)
    planes = []
    last_line = plane_line
    for segment in range(1, segment_count + 1):
        plane = _read_plane(lines, file, segment, last_line)
        planes.append(plane)
        last_line = plane.geometry_line
    if len(planes) == 1:
        _check_hypocentre(planes[0], file)
    return version, planes, last_line


@dataclass
class _Points:
    """What the simulation takes from every point, in file order (which is grid order)."""

    slip: np.ndarray
    rake: np.ndarray
    rise: np.ndarray
    trup: np.ndarray
    depth: np.ndarray
    line: np.ndarray  #: the line each point starts on

    @classmethod
    def empty(cls, count: int) -> _Points:
        return cls(
            *(np.empty(count, dtype=d) for d in (np.float32, np.float32, np.float32, np.float32, np.float64, np.int64))
        )


def _read_points(
    tokens: _Tokens, file: str, version: str, planes: list[SrfPlane], announced: int, points_line: int
) -> _Points:
    """Every point of the POINTS section (or sections), checked against the PLANE grids."""
    expected = sum(p.along_strike_count * p.down_dip_count for p in planes)
    point_fields = _POINT_FIELDS[version] + _SLIP_FIELDS
    n_fields = len(point_fields)
    header_fields = _POINT_FIELDS[version]
    other_version = "2.0" if version == "1.0" else "1.0"

    def describe_grids() -> str:
        sizes = " + ".join(f"{p.along_strike_count} x {p.down_dip_count}" for p in planes)
        return f"the PLANE segments hold {expected} subfaults ({sizes})"

    total_announced = announced
    if announced > expected:
        raise fail(file, f"{announced} points announced, but {describe_grids()}", points_line, "POINTS")
    # Each point takes at least its two lines of values, so the file holds at most this many: a
    # PLANE grid larger than that (100000 x 100000, say) fails below when the values run out,
    # without first allocating room for every subfault it names.
    points = _Points.empty(min(expected, tokens.remaining() // n_fields))
    block_end = announced
    point = 0
    while point < expected:
        if point == block_end:
            # Some writers give each segment its own POINTS block.
            if tokens.remaining() and tokens.tokens[tokens.position].upper() == "POINTS":
                line = tokens.line()
                if tokens.remaining() < 2:
                    raise fail(file, "expected 'POINTS n' with one count", line, "POINTS")
                count = read_integer(tokens.tokens[tokens.position + 1], file, line, "POINTS")
                tokens.position += 2
                total_announced += count
                if count < 1 or total_announced > expected:
                    raise fail(
                        file,
                        f"the POINTS blocks announce {total_announced} points, but {describe_grids()}",
                        line,
                        "POINTS",
                    )
                block_end += count
                continue
            raise fail(file, f"{total_announced} points announced, but {describe_grids()}", points_line, "POINTS")
        label = f"point {point + 1} of {expected}"
        if tokens.remaining() < n_fields:
            missing = point_fields[tokens.remaining()]
            raise fail(
                file,
                f"the file ends inside {label} (at field '{missing}'); the POINTS section announced {total_announced} points",
                tokens.line_of[-1] if tokens.line_of else points_line,
            )
        start = tokens.position
        if not tokens.starts_line[start]:
            raise fail(
                file,
                f"{label} does not start a new line: the slip-rate samples of the previous point do not match its NT1 + NT2 + NT3",
                tokens.line_of[start],
            )
        # Each point is two lines of values, then its samples: a count that does not match is a
        # wrong VERSION line or a damaged point, and reading on would only shift every value.
        for first, names in ((start, header_fields), (start + len(header_fields), _SLIP_FIELDS)):
            found = tokens.on_line[first] if tokens.starts_line[first] else 0
            if found != len(names):
                hint = ""
                if names is header_fields and found == len(_POINT_FIELDS[other_version]):
                    hint = f"; that is the layout of SRF version {other_version}, but the file says version {version}"
                raise fail(
                    file,
                    f"{label}: expected a line of {len(names)} values ({' '.join(n.upper() for n in names)}), "
                    f"found {'a line of ' + str(found) if found else 'values continuing the previous line'}{hint}",
                    tokens.line_of[first],
                )
        values = _point_values(tokens, file, point_fields, label)
        _skip_samples(tokens, file, values["nt1"] + values["nt2"] + values["nt3"], label)
        _check_point(values, tokens, start, header_fields, file, label)

        slip1, slip2 = values["slip1"], values["slip2"]
        points.slip[point] = math.hypot(slip1, slip2)
        # The in-plane slip points along RAKE turned by atan2(SLIP2, SLIP1); a negative SLIP1
        # alone is slip against the rake.
        turn = math.degrees(math.atan2(slip2, slip1)) if (slip2 != 0 or slip1 < 0) else 0.0
        points.rake[point] = values["rake"] + turn
        points.rise[point] = max(values["nt1"], values["nt2"]) * values["dt"]
        points.trup[point] = values["tinit"]
        points.depth[point] = values["dep"]
        points.line[point] = tokens.line_of[start]
        point += 1

    if point < block_end or total_announced != expected:
        raise fail(file, f"{total_announced} points announced, but {describe_grids()}", points_line, "POINTS")
    if tokens.remaining():
        raise fail(
            file,
            f"unexpected '{tokens.tokens[tokens.position][:20]}' after the last of the {expected} points",
            tokens.line(),
        )
    return points


def _point_values(tokens: _Tokens, file: str, point_fields: tuple[str, ...], label: str) -> dict:
    """The values of one point's two lines; the tokens move past them."""
    start = tokens.position
    values = {}
    for offset, name in enumerate(point_fields):
        token = tokens.tokens[start + offset]
        line = tokens.line_of[start + offset]
        if name.startswith("nt"):
            count = read_integer(token, file, line, name)
            if count < 0:
                raise fail(file, f"{label}: must not be negative, got {count}", line, name)
            values[name] = count
        else:
            values[name] = read_number(token, file, line, name)
    tokens.position = start + len(point_fields)
    return values


def _skip_samples(tokens: _Tokens, file: str, samples: int, label: str) -> None:
    """Checks a point's slip-rate samples (finite numbers, as many as announced) and moves past them."""
    if tokens.remaining() < samples:
        raise fail(
            file,
            f"the file ends inside the slip-rate samples of {label} (NT1 + NT2 + NT3 = {samples}, {tokens.remaining()} left)",
            tokens.line_of[-1],
        )
    chunk = tokens.tokens[tokens.position : tokens.position + samples]
    try:
        finite = np.isfinite(np.asarray(chunk, dtype=np.float64))
    except ValueError:
        finite = None
    if finite is None or not finite.all():
        for offset, token in enumerate(chunk):
            try:
                good = math.isfinite(float(token))
            except ValueError:
                good = None
            if not good:
                problem = (
                    "could not read slip-rate sample '{}' as a number"
                    if good is None
                    else "slip-rate sample '{}' is not a finite number"
                )
                raise fail(file, f"{label}: " + problem.format(token), tokens.line_of[tokens.position + offset])
    tokens.position += samples


def _check_point(
    values: dict, tokens: _Tokens, start: int, header_fields: tuple[str, ...], file: str, label: str
) -> None:
    """The values of one point the simulation takes: time step, rupture time and slip."""
    samples = values["nt1"] + values["nt2"] + values["nt3"]
    if values["dt"] <= 0 and samples:
        raise fail(
            file,
            f"{label}: the slip-rate time step must be positive, got {values['dt']:g}",
            tokens.line_of[start],
            "dt",
        )
    tinit_line = tokens.line_of[start + header_fields.index("tinit")]
    if values["tinit"] < 0:
        raise fail(
            file,
            f"{label}: must not be negative (the rupture reaches a point at or after the origin time), got {values['tinit']:g}",
            tinit_line,
            "tinit",
        )
    if values["tinit"] > MAX_RUPTURE_TIME_S:
        raise fail(
            file,
            f"{label}: a rupture reaches its points within minutes, at most {MAX_RUPTURE_TIME_S:g} s; got {values['tinit']:g}",
            tinit_line,
            "tinit",
        )
    slip = math.hypot(values["slip1"], values["slip2"])
    if slip > MAX_SLIP_CM:
        raise fail(
            file,
            f"{label}: the in-plane slip {slip:g} cm exceeds {MAX_SLIP_CM:g} cm (1 km), far beyond any earthquake's",
            tokens.line_of[start + len(header_fields)],
            "slip1",
        )


def _segments(planes: list[SrfPlane], points: _Points) -> list[SrfSegment]:
    """The points cut into one (down_dip, along_strike) grid per segment."""
    segments = []
    first = 0
    for plane in planes:
        n = plane.along_strike_count * plane.down_dip_count
        shape = (plane.down_dip_count, plane.along_strike_count)
        block = slice(first, first + n)
        segments.append(
            SrfSegment(
                plane=plane,
                slip_cm=points.slip[block].reshape(shape).copy(),
                rake_deg=points.rake[block].reshape(shape).copy(),
                rise_time_s=points.rise[block].reshape(shape).copy(),
                rupture_time_s=points.trup[block].reshape(shape).copy(),
            )
        )
        first += n
    return segments


def _check_point_depths(planes: list[SrfPlane], depth: np.ndarray, point_line: np.ndarray, file: str) -> None:
    """Every point's DEP lies in the row of the grid it is read into (within half a row).

    The grid is read row by row from the top edge, along strike fastest; a file that lists its
    points in another order puts deep points into shallow rows, and this is where it shows.
    """
    first = 0
    for index, plane in enumerate(planes, start=1):
        n = plane.along_strike_count * plane.down_dip_count
        row_height = plane.subfault_width_km * math.sin(math.radians(plane.dip_deg))
        rows = np.repeat(np.arange(plane.down_dip_count), plane.along_strike_count)
        expected = plane.top_depth_km + (rows + 0.5) * row_height
        off = np.abs(depth[first : first + n] - expected) > 0.5 * row_height + 0.05
        if np.any(off):
            k = int(np.argmax(off))
            raise fail(
                file,
                f"point {first + k + 1}: its depth {depth[first + k]:g} km is not that of row {rows[k] + 1} of "
                f"segment {index} (about {expected[k]:.3g} km from DTOP, DIP and WID); the points of a "
                "segment must come row by row from the top edge, along strike fastest",
                int(point_line[first + k]),
                "dep",
            )
        first += n


# ----------------------------------------------------------------------------------------------
# Writing


def _exact_size(subfault_km: float, count: int) -> float:
    """A length that, divided by ``count`` as the reader does, gives ``subfault_km`` back."""
    total = subfault_km * count
    for candidate in (total, *np.nextafter(total, [np.inf, -np.inf])):
        if float(candidate) / count == subfault_km:
            return float(candidate)
    return total


def _samples(rise_s: float, step_s: float) -> tuple[int, float]:
    """(NT, DT) whose product, read back in single precision, is ``rise_s`` exactly."""
    target = np.float32(rise_s)
    if target <= 0:
        return 0, step_s
    count = max(1, round(float(target) / step_s))
    for dt in (step_s, float(target) / count):
        for candidate in (dt, *np.nextafter(dt, [np.inf, -np.inf])):
            if np.float32(count * float(candidate)) == target:
                return count, float(candidate)
    raise ValueError(f"a rise time of {float(target)!r} s cannot be written as NT * DT")


def srf_text(segments, velocity, slip_rate_dt_s: float = 0.01, comments: tuple[str, ...] = ()) -> str:
    """The SRF 2.0 text of ``segments`` (see the module text); VS and DEN come from ``velocity``."""
    lines = ["2.0", *(f"# {line}" for line in comments), f"PLANE {len(segments)}"]
    for seg in segments:
        nz, nx = seg.slip.shape
        lines.append(
            f"{float(seg.longitude_deg)!r} {float(seg.latitude_deg)!r} {nx} {nz} "
            f"{_exact_size(seg.subfault_length_km, nx)!r} {_exact_size(seg.subfault_width_km, nz)!r}"
        )
        lines.append(
            f"{float(seg.strike_deg)!r} {float(seg.dip_deg)!r} {float(seg.top_depth_km)!r} "
            f"{float(seg.hypocentre_along_strike_km)!r} {float(seg.hypocentre_down_dip_km)!r}"
        )
    for seg in segments:
        nz, nx = seg.slip.shape
        plane = planes_of([seg])[0]
        along = (np.arange(nx) + 0.5) * seg.subfault_length_km - seg.length_km / 2
        down = (np.arange(nz) + 0.5) * seg.subfault_width_km
        lat, lon, depth = plane.place(along[None, :], down[:, None])
        depth = np.broadcast_to(depth, lat.shape)
        rigidity, vs, _ = row_rigidity(velocity, seg.top_depth_km, seg.subfault_width_km, seg.dip_deg, nz)
        density = rigidity / (vs * 1e5) ** 2
        area_cm2 = seg.subfault_length_km * seg.subfault_width_km * 1e10
        lines.append(f"POINTS {nx * nz}")
        for j in range(nz):
            for i in range(nx):
                slip = float(seg.slip[j, i])
                count, dt = _samples(float(seg.rise_time_s[j, i]), slip_rate_dt_s)
                lines.append(
                    f"{float(lon[j, i]):.6f} {float(lat[j, i]):.6f} {float(depth[j, i]):.6f} "
                    f"{float(seg.strike_deg)!r} {float(seg.dip_deg)!r} {area_cm2:.6e} {float(seg.rupture_time_s[j, i])!r} "
                    f"{dt!r} {vs[j] * 1e5:.6e} {density[j]:.6e}"
                )
                lines.append(f"{float(seg.rake_deg)!r} {slip!r} {count} 0.0 0 0.0 0")
                if count:
                    bell = 1.0 - np.cos(2.0 * math.pi * (np.arange(count) + 0.5) / count)
                    rate = bell * (slip / (float(np.sum(bell)) * dt))  # cm/s; sums to the slip
                    for k in range(0, count, 6):
                        lines.append(" ".join(f"{v:.6e}" for v in rate[k : k + 6]))
    return "\n".join(lines) + "\n"


def write_srf(path: str | Path, segments, velocity, slip_rate_dt_s: float = 0.01, comments: tuple[str, ...] = ()):
    """Write ``segments`` as an SRF 2.0 file (see :func:`srf_text`); returns the path.

    Parameters
    ----------
    path : str or Path
        The file to write.
    segments : sequence of SegmentSpec
        The slip model, such as ``rupture.segments``.
    velocity : VelocityTable
        The crust, for the rigidity written with each point.
    slip_rate_dt_s : float, optional
        Sampling interval of the slip-rate functions in s.
    comments : tuple of str, optional
        Lines written as comments at the top.

    Returns
    -------
    Path
        The path written.

    Examples
    --------
    >>> tarvex.write_srf("rupture.srf", rupture.segments, scenario.velocity)  # doctest: +SKIP
    """
    path = Path(path)
    path.write_text(srf_text(segments, velocity, slip_rate_dt_s, comments), encoding="utf-8")
    return path
