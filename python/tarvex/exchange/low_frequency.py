"""Low-frequency records for a hybrid merge: their units, their orientation, and their stations.

Units
    A record's unit is what its file states: the ``units:`` line of a plain-text record, or SAC's
    ``kuser0`` (where tarvex writes it) together with ``idep`` (IACC, IVEL, IDISP: acceleration,
    velocity or displacement). ``idep`` alone tells the quantity but not its scale: SAC defines
    it in nanometres, which few programs that write SAC follow, so such a file needs the unit
    stated (``units=`` here, ``--units`` on the command line). A stated unit that contradicts
    ``idep``, or a file that states nothing while no unit is given, is refused with the file's
    name: a record is never taken in a unit it may not have. Velocity and displacement are turned
    into acceleration by differentiation in the frequency domain (:func:`tarvex.exchange.hybrid.differentiate`).

Orientation
    Channels ending in ``E``, ``N`` and ``Z`` are east, north and up. Other horizontal channels
    (``1``/``2``, or any azimuth) are rotated to east and north through their azimuths, SAC's
    ``cmpaz`` (degrees clockwise from north), which also overrides the letter when a file gives
    it; a vertical channel is ``Z`` or one with ``cmpinc`` 0 (up) or 180 (down, sign reversed).

Stations
    A file is matched to an output station by, in order: a mapping file's row (its ``file``
    column holds the file name, the file's stem, i.e. the name up to its first dot, or the
    station label inside the file; its ``station`` column the output's station name), the label
    inside the file (plain-text ``station:``, SAC ``kstnm``, miniSEED station code) as a station
    name, SEED code or file-name stem of the output, or the file's own stem; letter case counts
    only where two stations would otherwise match. Files that match no station are listed and
    left out.
"""

from __future__ import annotations

import csv
import math
from pathlib import Path

import numpy as np

from ..core.measures import G_CM_S2
from ..inputs.origin_time import DEFAULT_ORIGIN_TIME, parse_origin_time
from .records import MAX_RECORD_SAMPLES, _obspy, read_ascii, safe_file_names, seed_station_codes

__all__ = ["QUANTITIES", "parse_units", "record_units", "StationMatcher", "read_mapping", "read_low_frequency"]

#: Quantities of records, by the number of differentiations that make them acceleration.
QUANTITIES = {"acceleration": 0, "velocity": 1, "displacement": 2}
_LENGTH_CM = {"cm": 1.0, "m": 100.0, "mm": 0.1, "um": 1e-4, "nm": 1e-7}
_SAC_IDEP = {6: "displacement", 7: "velocity", 8: "acceleration"}
_SAC_IDEP_NAMES = {"idisp": 6, "ivel": 7, "iacc": 8}
_OBSPY_SUFFIXES = {".sac", ".mseed", ".miniseed", ".ms", ".msd", ".seed"}
#: Smallest angle between two horizontal channels that still gives east and north (degrees).
_MIN_HORIZONTAL_ANGLE_DEG = 10.0


def parse_units(text: str) -> tuple[str, float]:
    """The quantity of a unit (acceleration, velocity, displacement) and its factor to cm,
    cm/s or cm/s^2: ``"m/s"`` gives ("velocity", 100.0), ``"g"`` ("acceleration", 980.665)."""
    unit = str(text).strip().lower().replace(" ", "").replace("**", "^").replace("sec", "s")
    unit = unit.replace("/s/s", "/s^2").replace("/s2", "/s^2").replace("μ", "u")
    if unit in ("g", "gal"):
        return "acceleration", G_CM_S2 if unit == "g" else 1.0
    length, _, rest = unit.partition("/")
    quantity = {"": "displacement", "s": "velocity", "s^2": "acceleration"}.get(rest if _ else "")
    if length in _LENGTH_CM and quantity is not None:
        return quantity, _LENGTH_CM[length]
    raise ValueError(f"unit '{text}' not understood: give e.g. cm/s^2, m/s^2, g, m/s, cm/s, m or cm")


def _sac_quantity(sac) -> str | None:
    """The quantity SAC's ``idep`` states, or None (unknown, unset)."""
    if sac is None or "idep" not in sac:
        return None
    idep = sac.get("idep")
    if isinstance(idep, str):
        idep = _SAC_IDEP_NAMES.get(idep.strip().lower())
    return _SAC_IDEP.get(int(idep)) if isinstance(idep, (int, np.integer)) else None


def record_units(file: str, stated: str | None, sac_quantity: str | None, given: str | None) -> tuple[str, float]:
    """The (quantity, factor) of a record of ``file``: from the unit it ``stated``, checked against
    the quantity of SAC's ``idep``; else from the unit ``given`` by the user, checked the same way.
    Refused, naming the file, when nothing tells the unit or two statements disagree."""
    if stated and given:
        try:
            disagree = parse_units(stated) != parse_units(given)
        except ValueError:
            disagree = False  # the unreadable one is named below
        if disagree:
            raise ValueError(
                f"{file}: states its unit as '{stated}' but --units gives '{given}'; --units is for files that "
                "state none: correct the file, or leave --units out"
            )
    for source, text in (("states", stated), ("--units gives", given)):
        if not text:
            continue
        try:
            quantity, factor = parse_units(text)
        except ValueError as exc:
            raise ValueError(f"{file}: {exc}") from None
        if sac_quantity is not None and quantity != sac_quantity:
            raise ValueError(
                f"{file}: its SAC header (idep) says {sac_quantity} but {source} '{text}' ({quantity}); "
                "correct the file or the unit given"
            )
        return quantity, factor
    if sac_quantity is not None:
        example = {"acceleration": "m/s^2", "velocity": "m/s", "displacement": "m"}[sac_quantity]
        raise ValueError(
            f"{file}: its SAC header (idep) says {sac_quantity} but no unit (kuser0 is empty); SAC's own "
            f"definition, nanometres, is rarely what such files hold: state the unit, e.g. --units {example}"
        )
    raise ValueError(f"{file}: states no unit; give the records' unit, e.g. --units cm/s^2 (or m/s, g, ...)")


def read_mapping(path) -> dict[str, str]:
    """A mapping file: CSV with columns ``file`` (file name, stem or the station label inside the
    file) and ``station`` (the output's station name). Returns file -> station."""
    path = Path(path)
    with path.open(newline="", encoding="utf-8-sig") as handle:
        rows = list(csv.reader(line for line in handle if not line.lstrip().startswith("#")))
    if not rows or not {"file", "station"} <= {c.strip().lower() for c in rows[0]}:
        raise ValueError(f"{path}: a mapping file needs a header line with the columns 'file' and 'station'")
    header = [c.strip().lower() for c in rows[0]]
    column_file, column_station = header.index("file"), header.index("station")
    mapping: dict[str, str] = {}
    for line, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(header):
            raise ValueError(f"{path}, line {line}: expected {len(header)} fields, got {len(row)}")
        key, station = row[column_file].strip(), row[column_station].strip()
        if key in mapping and mapping[key] != station:
            raise ValueError(f"{path}, line {line}: '{key}' is mapped twice ({mapping[key]} and {station})")
        mapping[key] = station
    return mapping


def _stem(path: Path) -> str:
    return path.name.split(".")[0]


class StationMatcher:
    """Which output station a low-frequency file's records belong to (see the module's text)."""

    def __init__(self, names, mapping: dict[str, str] | None = None, mapping_file: str = "the mapping"):
        names = [str(n) for n in names]
        index = {name: i for i, name in enumerate(names)}
        self.mapping = {}
        for key, station in (mapping or {}).items():
            if station not in index:
                raise ValueError(f"{mapping_file}: station '{station}' (for '{key}') is not a station of the output")
            self.mapping[key] = index[station]
        self.exact: dict[str, int] = {}
        for labels in (safe_file_names(names), seed_station_codes(names), names):
            for i, label in enumerate(labels):
                self.exact[label] = i
        folded: dict[str, set] = {}
        for label, i in self.exact.items():
            folded.setdefault(label.lower(), set()).add(i)
        self.folded = {label: next(iter(found)) for label, found in folded.items() if len(found) == 1}

    def __call__(self, path: Path, label: str | None) -> int | None:
        candidates = [path.name, _stem(path), label]
        for key in candidates:
            if key and key in self.mapping:
                return self.mapping[key]
        for table, fold in ((self.exact, str), (self.folded, str.lower)):
            for key in (label, _stem(path)):
                if key and fold(key) in table:
                    return table[fold(key)]
        return None


def read_low_frequency(paths, match, origin_time=None, units: str | None = None) -> tuple[dict, list[str]]:
    """Read low-frequency records: plain-text records (``.bbp``, ``.txt`` and other names) or
    files ObsPy reads (SAC, miniSEED; by their suffix). ``match(path, label)`` gives a file's
    station index (or None). Returns the records by station index, each a dict of ``dt``,
    ``start_time_s`` after ``origin_time``, ``record`` (3, n_time) as 090, 000, ver in cm, cm/s
    or cm/s^2, ``quantity`` and ``file``; and the files that matched no station."""
    origin = parse_origin_time(origin_time) if origin_time is not None else DEFAULT_ORIGIN_TIME
    entries: dict[int, dict] = {}
    unmatched: list[str] = []
    seismic = []
    for path in (Path(p) for p in paths):
        if path.suffix.lower() in _OBSPY_SUFFIXES:
            seismic.append(path)  # a station's components may lie in several files (SAC)
            continue
        record = read_ascii(path)
        index = match(path, record["station"])
        if index is None:
            unmatched.append(f"{path} (station {record['station'] or _stem(path)})")
            continue
        start = record["start_time_s"]
        if record["origin_time"] is not None:
            start += (record["origin_time"] - origin).total_seconds()
        quantity, factor = record_units(str(path), record["units"], None, units)
        _add(entries, index, str(path), record["dt"], start, record["record"] * factor, quantity)
    if seismic:
        unmatched += _read_obspy(seismic, origin, match, units, entries)
    return entries, list(dict.fromkeys(unmatched))


def _add(entries: dict, index: int, file: str, dt: float, start: float, record, quantity: str) -> None:
    if index in entries:
        raise ValueError(f"{file}: this station already has low-frequency records from {entries[index]['file']}")
    entries[index] = {"dt": dt, "start_time_s": start, "record": record, "quantity": quantity, "file": file}


def _read_obspy(paths, origin, match, units, entries) -> list[str]:
    """Records of the files ObsPy reads, gathered by station over all the files."""
    obspy = _obspy()
    by_station: dict[int, list] = {}
    unmatched = []
    for path in paths:
        if Path(path).is_symlink():
            raise ValueError(f"{path}: is a symbolic link; links among the records are not followed")
        try:
            stream = obspy.read(str(path))
        except Exception as exc:  # ObsPy raises many kinds for unreadable files
            raise ValueError(f"{path}: ObsPy could not read it: {exc}") from None
        for trace in stream:
            if trace.stats.npts > MAX_RECORD_SAMPLES:
                raise ValueError(f"{path}: {trace.stats.npts} samples, more than a record's {MAX_RECORD_SAMPLES}")
            if not np.isfinite(trace.data).all():
                raise ValueError(f"{path}: channel {trace.stats.channel} holds samples that are not finite numbers")
            index = match(path, trace.stats.station)
            if index is None:
                unmatched.append(f"{path} (station {trace.stats.station})")
                continue
            by_station.setdefault(index, []).append((trace, path))
    for index, traces in by_station.items():
        files = ", ".join(sorted({str(p) for _, p in traces}))
        first = traces[0][0].stats
        for trace, _ in traces:
            if (
                trace.stats.npts != first.npts
                or abs(trace.stats.delta - first.delta) > 1e-9 * first.delta
                or abs(trace.stats.starttime - first.starttime) > 1e-6
            ):
                raise ValueError(f"{files}: the components of one station differ in start, length or sampling")
        found = {record_units(str(p), _sac(t).get("kuser0"), _sac_quantity(_sac(t)), units) for t, p in traces}
        if len(found) > 1:
            raise ValueError(f"{files}: the components of one station are in different units")
        quantity, factor = found.pop()
        sac = _sac(traces[0][0])
        if sac.get("o") not in (None, -12345.0) and "b" in sac:
            start = float(sac["b"]) - float(sac["o"])  # SAC states the origin time as o, the first sample as b
        else:
            start = first.starttime - obspy.UTCDateTime(origin)
        record = _east_north_up(traces, files) * factor
        _add(entries, index, files, float(first.delta), float(start), record, quantity)
    return unmatched


def _sac(trace) -> dict:
    return dict(getattr(trace.stats, "sac", None) or {})


def _east_north_up(traces, files: str) -> np.ndarray:
    """The (3, n) east, north, up record of a station's three traces, rotated through their azimuths."""
    horizontal, vertical = [], []
    for trace, path in traces:
        sac = _sac(trace)
        letter = trace.stats.channel[-1:].upper()
        incidence = sac.get("cmpinc")
        data = trace.data.astype(np.float64)
        if letter == "Z" or incidence in (0.0, 180.0):
            vertical.append(-data if incidence == 180.0 else data)
            continue
        azimuth = sac.get("cmpaz", {"E": 90.0, "N": 0.0}.get(letter))
        if azimuth is not None and not math.isfinite(float(azimuth)):
            raise ValueError(
                f"{path}: channel '{trace.stats.channel}' has an azimuth (SAC cmpaz) that is not a finite number: "
                f"{float(azimuth):g}"
            )
        if azimuth is None:
            raise ValueError(
                f"{path}: channel '{trace.stats.channel}' has no azimuth; give it in SAC's cmpaz "
                "(or name the channels E, N and Z)"
            )
        horizontal.append((math.radians(float(azimuth)), data, trace.stats.channel))
    if len(horizontal) != 2 or len(vertical) != 1:
        channels = ", ".join(t.stats.channel for t, _ in traces)
        raise ValueError(f"{files}: expected two horizontal channels and one vertical; got {channels}")
    (a1, h1, c1), (a2, h2, c2) = horizontal
    # Each horizontal is h = E sin(az) + N cos(az); two of different azimuths give E and N.
    det = math.sin(a1 - a2)
    if abs(det) < math.sin(math.radians(_MIN_HORIZONTAL_ANGLE_DEG)):
        raise ValueError(
            f"{files}: channels {c1} and {c2} point {math.degrees(a1):g} and {math.degrees(a2):g} degrees "
            "from north, too close together to give east and north"
        )
    east = (h1 * math.cos(a2) - h2 * math.cos(a1)) / det
    north = (h2 * math.sin(a1) - h1 * math.sin(a2)) / det
    return np.stack([east, north, vertical[0]])
