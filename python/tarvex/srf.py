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
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .errors import ScenarioError, fail, read_integer, read_number
from .stations import check_coordinates

__all__ = ["SrfPlane", "SrfSegment", "SrfModel", "read_srf", "parse_srf"]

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
    try:
        text = Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError as exc:
        raise ScenarioError(f"{name}: cannot read the SRF file: {exc.strerror or exc}") from None
    return parse_srf(text, name)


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
            raise fail(file, "there is no PLANE header; the PLANE segments are needed to lay out the subfault grids", number)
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


def _read_plane(lines, file: str, segment: int, last_line: int) -> SrfPlane:
    first, line1 = _plane_row(lines, file, _PLANE_FIELDS_1, segment, last_line)
    second, line2 = _plane_row(lines, file, _PLANE_FIELDS_2, segment, line1)
    v1 = dict(zip(_PLANE_FIELDS_1, first))
    v2 = dict(zip(_PLANE_FIELDS_2, second))
    counts = {}
    for key in ("nstk", "ndip"):
        counts[key] = read_integer(v1[key], file, line1, key.upper())
        if counts[key] < 1:
            raise fail(file, f"must be at least 1, got {counts[key]}", line1, key.upper())
    size = {}
    for key in ("len", "wid"):
        size[key] = read_number(v1[key], file, line1, key.upper())
        if size[key] <= 0:
            raise fail(file, f"must be positive, got {v1[key]}", line1, key.upper())
    longitude = read_number(v1["elon"], file, line1, "ELON")
    latitude = read_number(v1["elat"], file, line1, "ELAT")
    check_coordinates(latitude, longitude, file, line1, "ELAT", "ELON")
    dip = read_number(v2["dip"], file, line2, "DIP")
    if not 0.0 <= dip <= 90.0:
        raise fail(file, f"a dip must lie in 0 .. 90 degrees (the fault dips to the right of its strike), got {v2['dip']}", line2, "DIP")
    top = read_number(v2["dtop"], file, line2, "DTOP")
    if top < 0:
        raise fail(file, f"the top of the fault must not lie above the ground, got a depth of {v2['dtop']} km", line2, "DTOP")
    return SrfPlane(
        longitude_deg=longitude,
        latitude_deg=latitude,
        along_strike_count=counts["nstk"],
        down_dip_count=counts["ndip"],
        length_km=size["len"],
        width_km=size["wid"],
        strike_deg=read_number(v2["stk"], file, line2, "STK"),
        dip_deg=dip,
        top_depth_km=top,
        hypocentre_along_strike_km=read_number(v2["shyp"], file, line2, "SHYP"),
        hypocentre_down_dip_km=read_number(v2["dhyp"], file, line2, "DHYP"),
        line=line1,
        geometry_line=line2,
    )


def _check_hypocentre(plane: SrfPlane, file: str) -> None:
    """The hypocentre of a one-segment rupture lies on its segment (a rounding's slack allowed).

    Only one-segment files are held to this: in a file of several segments each PLANE entry gives
    the hypocentre relative to itself, and it lies on one of them only.
    """
    slack = 1e-3 * max(plane.length_km, plane.width_km)
    half = plane.length_km / 2
    if abs(plane.hypocentre_along_strike_km) > half + slack:
        raise fail(
            file,
            f"the hypocentre lies off the segment: SHYP counts along strike from the middle of the top edge "
            f"and must lie in -{half:g} .. {half:g} km for LEN = {plane.length_km:g}, got {plane.hypocentre_along_strike_km:g}",
            plane.geometry_line,
            "SHYP",
        )
    if not -slack <= plane.hypocentre_down_dip_km <= plane.width_km + slack:
        raise fail(
            file,
            f"the hypocentre lies off the segment: DHYP counts down dip from the top edge and must lie in "
            f"0 .. {plane.width_km:g} km for WID = {plane.width_km:g}, got {plane.hypocentre_down_dip_km:g}",
            plane.geometry_line,
            "DHYP",
        )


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

    expected = sum(p.along_strike_count * p.down_dip_count for p in planes)
    announced, points_line = _header(lines, file, "POINTS", last_line)
    tokens = _Tokens(lines)
    point_fields = _POINT_FIELDS[version] + _SLIP_FIELDS
    n_fields = len(point_fields)

    slip = np.empty(expected, dtype=np.float32)
    rake = np.empty(expected, dtype=np.float32)
    rise = np.empty(expected, dtype=np.float32)
    trup = np.empty(expected, dtype=np.float32)
    depth = np.empty(expected, dtype=np.float64)
    point_line = np.empty(expected, dtype=np.int64)
    header_fields = _POINT_FIELDS[version]
    other_version = "2.0" if version == "1.0" else "1.0"

    def describe_grids() -> str:
        sizes = " + ".join(f"{p.along_strike_count} x {p.down_dip_count}" for p in planes)
        return f"the PLANE segments hold {expected} subfaults ({sizes})"

    total_announced = announced
    if announced > expected:
        raise fail(file, f"{announced} points announced, but {describe_grids()}", points_line, "POINTS")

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
                    raise fail(file, f"the POINTS blocks announce {total_announced} points, but {describe_grids()}", line, "POINTS")
                block_end += count
                continue
            raise fail(
                file,
                f"{total_announced} points announced, but {describe_grids()}",
                points_line,
                "POINTS",
            )
        label = f"point {point + 1} of {expected}"
        if tokens.remaining() < n_fields:
            missing = point_fields[tokens.remaining()] if tokens.remaining() < n_fields else ""
            raise fail(
                file,
                f"the file ends inside {label} (at field '{missing}'); "
                f"the POINTS section announced {total_announced} points",
                tokens.line_of[-1] if tokens.line_of else points_line,
            )
        start = tokens.position
        if not tokens.starts_line[start]:
            raise fail(
                file,
                f"{label} does not start a new line: the slip-rate samples of the previous point "
                f"do not match its NT1 + NT2 + NT3",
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
        tokens.position = start + n_fields
        samples = values["nt1"] + values["nt2"] + values["nt3"]
        if tokens.remaining() < samples:
            raise fail(
                file,
                f"the file ends inside the slip-rate samples of {label} "
                f"(NT1 + NT2 + NT3 = {samples}, {tokens.remaining()} left)",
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
                    problem = "could not read slip-rate sample '{}' as a number" if good is None else "slip-rate sample '{}' is not a finite number"
                    raise fail(file, f"{label}: " + problem.format(token), tokens.line_of[tokens.position + offset])
        tokens.position += samples
        if values["dt"] <= 0 and samples:
            raise fail(file, f"{label}: the slip-rate time step must be positive, got {values['dt']:g}", tokens.line_of[start], "dt")

        if values["tinit"] < 0:
            raise fail(file, f"{label}: must not be negative (the rupture reaches a point at or after the origin time), got {values['tinit']:g}", tokens.line_of[start + header_fields.index("tinit")], "tinit")

        slip1, slip2 = values["slip1"], values["slip2"]
        slip[point] = math.hypot(slip1, slip2)
        # The in-plane slip points along RAKE turned by atan2(SLIP2, SLIP1); a negative SLIP1
        # alone is slip against the rake.
        turn = math.degrees(math.atan2(slip2, slip1)) if (slip2 != 0 or slip1 < 0) else 0.0
        rake[point] = values["rake"] + turn
        rise[point] = max(values["nt1"], values["nt2"]) * values["dt"]
        trup[point] = values["tinit"]
        depth[point] = values["dep"]
        point_line[point] = tokens.line_of[start]
        point += 1

    if point < block_end or total_announced != expected:
        raise fail(file, f"{total_announced} points announced, but {describe_grids()}", points_line, "POINTS")
    if tokens.remaining():
        raise fail(
            file,
            f"unexpected '{tokens.tokens[tokens.position][:20]}' after the last of the {expected} points",
            tokens.line(),
        )

    _check_point_depths(planes, depth, point_line, file)

    segments = []
    first = 0
    for plane in planes:
        n = plane.along_strike_count * plane.down_dip_count
        shape = (plane.down_dip_count, plane.along_strike_count)
        block = slice(first, first + n)
        segments.append(
            SrfSegment(
                plane=plane,
                slip_cm=slip[block].reshape(shape).copy(),
                rake_deg=rake[block].reshape(shape).copy(),
                rise_time_s=rise[block].reshape(shape).copy(),
                rupture_time_s=trup[block].reshape(shape).copy(),
            )
        )
        first += n
    return SrfModel(version=version, segments=segments)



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
