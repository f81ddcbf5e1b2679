"""Records for the field's tools: ObsPy streams, miniSEED and SAC files, and plain-text records.

Station codes
    SEED station codes have 1 to 5 characters, capital letters and digits. A station name is
    written in capitals with every other character dropped (``G01-01`` becomes ``G0101``); when
    that leaves 1 to 5 characters and no other station of the table gets the same code, it is the
    code. Otherwise the code is five characters in base 36 from a hash of the full name (it
    depends on the name alone, not on the table's order or size; a clash, rare, moves the later
    station to the next hash). The full name is kept in ``stats.tarvex.name`` and in the file
    names of exported records.

Channel codes
    Accelerometers (instrument code ``N``), the band code by sampling rate as SEED assigns it
    (``H`` from 80 to 250 Hz, ``B`` from 10 to 80 Hz, ``C`` 250 to 1000 Hz, ``F`` 1000 to 5000 Hz,
    ``M`` above 1 to 10 Hz, ``L`` at and below 1 Hz), and the orientation ``E``, ``N``, ``Z`` for
    the components 090, 000 and vertical: HNE, HNN, HNZ at 100 Hz; BNE, BNN, BNZ at 50 Hz.

Plain-text records (``<name>.acc.bbp``)
    One file per station, as broadband simulation platforms exchange them: a commented header
    (lines starting with ``#``: station, coordinates, dt, units, the origin time and distances),
    then one line per sample: time in seconds after the origin time, then the north-south,
    east-west and up-down accelerations in cm/s^2.
"""

from __future__ import annotations

import hashlib
import re
from pathlib import Path

import numpy as np

from .._version import __version__
from ..inputs.origin_time import DEFAULT_ORIGIN_TIME, parse_origin_time
from ..inputs.origin_time import origin_time_text as origin_text
from ..inputs.stations import Stations
from ..products.reader import Output, read_output

__all__ = [
    "to_obspy",
    "seed_station_codes",
    "channel_codes",
    "export",
    "write_ascii",
    "read_ascii",
    "EXPORT_FORMATS",
    "DEFAULT_NETWORK",
]

#: Network code of simulated records: XX, the code FDSN leaves for data of no registered network.
DEFAULT_NETWORK = "XX"
EXPORT_FORMATS = ("mseed", "sac", "ascii")
ORIENTATION = {"090": "E", "000": "N", "ver": "Z"}
_AZIMUTH = {"090": (90.0, 90.0), "000": (0.0, 90.0), "ver": (0.0, 0.0)}  # SAC cmpaz, cmpinc
_CODE = re.compile(r"^[A-Z0-9]{1,5}$")
_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
#: Columns of the plain-text records after the time, as broadband platforms order them.
ASCII_COLUMNS = ("000", "090", "ver")
_ASCII_LABELS = {"000": "N-S(cm/s/s)", "090": "E-W(cm/s/s)", "ver": "U-D(cm/s/s)"}


def _obspy():
    try:
        import obspy
    except ImportError:
        raise ImportError("this needs ObsPy: pip install 'tarvex[obspy]' (or pip install obspy)") from None
    return obspy


def _hashed_code(name: str, attempt: int) -> str:
    digest = hashlib.blake2b(f"{name}\x1f{attempt}".encode(), digest_size=8).digest()
    value = int.from_bytes(digest, "little") % 36**5
    code = ""
    for _ in range(5):
        value, digit = divmod(value, 36)
        code = _DIGITS[digit] + code
    return code


def seed_station_codes(names) -> list[str]:
    """SEED station codes of station ``names``, one each, all different (see the module's text)."""
    names = [str(n) for n in names]
    cleaned = [re.sub(r"[^A-Z0-9]", "", n.upper()) for n in names]
    counts: dict[str, int] = {}
    for code in cleaned:
        counts[code] = counts.get(code, 0) + 1
    codes = [c if _CODE.match(c) and counts[c] == 1 else None for c in cleaned]
    taken = {c for c in codes if c is not None}
    for i, name in enumerate(names):
        if codes[i] is None:
            attempt = 0
            while (code := _hashed_code(name, attempt)) in taken:
                attempt += 1
            codes[i] = code
            taken.add(code)
    return codes


def _band_code(sampling_rate_hz: float) -> str:
    for lower, code in ((1000.0, "F"), (250.0, "C"), (80.0, "H"), (10.0, "B")):
        if sampling_rate_hz >= lower:
            if code == "F" and sampling_rate_hz >= 5000.0:
                raise ValueError(
                    f"no SEED band code for a sampling rate of {sampling_rate_hz:g} Hz (5000 Hz and above)"
                )
            return code
    return "M" if sampling_rate_hz > 1.0 else "L"


def channel_codes(dt: float, components=("090", "000", "ver")) -> list[str]:
    """SEED channel codes of accelerometer records sampled every ``dt`` seconds."""
    if not dt > 0:
        raise ValueError(f"dt must be positive, got {dt}")
    band = _band_code(1.0 / dt)
    return [f"{band}N{ORIENTATION[c]}" for c in components]


def _as_output(output, dt, stations) -> Output:
    if isinstance(output, Output):
        return output
    if isinstance(output, (str, Path)):
        return read_output(output)
    traces = np.asarray(output)
    if dt is None or stations is None:
        raise TypeError("with an array of traces give dt= and stations= (a tarvex.Stations table) too")
    if traces.ndim != 3 or traces.shape[0] != 3 or traces.shape[1] != len(stations):
        raise ValueError(
            f"traces must be shaped (3, n_station, n_time) with one station each of the {len(stations)} of the table; got {traces.shape}"
        )
    if not float(dt) > 0:
        raise ValueError(f"dt must be positive, got {dt}")
    return Output(path=None, traces=traces, dt=float(dt), stations=stations)


def to_obspy(
    output,
    dt: float | None = None,
    stations: Stations | None = None,
    *,
    origin_time=None,
    network: str = DEFAULT_NETWORK,
    location: str = "",
):
    """The records of an output as an ObsPy ``Stream``, three traces a station (E, N, Z).

    ``output`` is an output folder, its ``ground_motion.h5``, a :class:`tarvex.results.Output`,
    or an array of traces (3, n_station, n_time) with ``dt`` and its ``stations`` table.

    Data are float32 acceleration in **cm/s^2** (stated in ``stats.tarvex.units``); station codes
    and channel codes follow the module's rules (``stats.tarvex.name`` keeps the full name). The
    first sample is at the origin time plus the file's start offset: the origin time is the
    ``origin_time`` argument, else the one the file gives, else 1970-01-01T00:00:00Z. In ``stats``:
    ``coordinates`` (latitude, longitude, elevation 0) as ObsPy's plotting expects, ``distance``
    (epicentral distance in m, when known), ``tarvex`` with the full name, component, units and
    every per-station value of the file (distances in km), and ``sac`` with the SAC header fields
    of the same (station coordinates, epicentral distance, component azimuth and incidence, units
    in ``kuser0``, and the hypocentre and magnitude when the file's ``event`` group gives them).
    """
    obspy = _obspy()
    from obspy.core.util import AttribDict

    out = _as_output(output, dt, stations)
    if not re.match(r"^[A-Z0-9]{0,2}$", network):
        raise ValueError(f"network code '{network}': give 1 or 2 capital letters or digits")
    origin = parse_origin_time(origin_time) if origin_time is not None else (out.origin_time or DEFAULT_ORIGIN_TIME)
    start = obspy.UTCDateTime(origin) + out.start_time_s
    channels = channel_codes(out.dt, out.components)
    codes = seed_station_codes(out.stations.name)
    traces = np.asarray(out.traces)
    # The event's hypocentre and magnitude, where the file gives them, in the SAC header.
    event_header = {}
    for key, name in (
        ("evla", "hypocentre_latitude_deg"),
        ("evlo", "hypocentre_longitude_deg"),
        ("evdp", "hypocentre_depth_km"),
        ("mag", "magnitude_mw"),
    ):
        value = out.event.get(name)
        if isinstance(value, (int, float, np.integer, np.floating)) and np.isfinite(value):
            event_header[key] = float(value)
    stream = obspy.Stream()
    for i, name in enumerate(out.stations.name):
        lat = float(out.stations.latitude_deg[i])
        lon = float(out.stations.longitude_deg[i])
        values = {key: float(column[i]) for key, column in out.station_values.items() if np.ndim(column) == 1}
        for c, component in enumerate(out.components):
            trace = obspy.Trace(data=np.ascontiguousarray(traces[c, i], dtype=np.float32))
            stats = trace.stats
            stats.network, stats.station, stats.location, stats.channel = network, codes[i], location, channels[c]
            stats.starttime = start
            stats.delta = out.dt
            stats.coordinates = AttribDict(latitude=lat, longitude=lon, elevation=0.0)
            if "epicentral_distance_km" in values:
                stats.distance = values["epicentral_distance_km"] * 1000.0
            stats.tarvex = AttribDict(
                name=str(name), component=component, units=out.units, quantity="acceleration", **values
            )
            azimuth, incidence = _AZIMUTH.get(component, (0.0, 0.0))
            sac = AttribDict(
                stla=lat,
                stlo=lon,
                cmpaz=azimuth,
                cmpinc=incidence,
                kuser0=out.units,
                o=-out.start_time_s,
                kstnm=codes[i],
                kcmpnm=channels[c],
            )
            distance = values.get("epicentral_distance_km", values.get("rupture_distance_km"))
            if distance is not None:
                sac.dist = distance
            sac.update(event_header)
            stats.sac = sac
            stream.append(trace)
    return stream


#: The longest file-name stem of an exported record: with its suffix (``.HNE.sac``) well within
#: the 255 bytes a file name may have on common file systems.
MAX_STEM = 100


def safe_file_names(names) -> list[str]:
    """File-name stems for station ``names``: characters other than letters, digits, ``.``, ``_``
    and ``-`` become ``_``; names that would then clash get their SEED code appended; a stem
    longer than :data:`MAX_STEM` is cut and ends with the SEED code of the full name, which the
    records keep inside (the plain-text header, ``stats.tarvex.name``)."""
    names = [str(n) for n in names]
    stems = [re.sub(r"[^A-Za-z0-9._-]", "_", n).lstrip(".") or "_" for n in names]
    codes = seed_station_codes(names)
    stems = [s if len(s) <= MAX_STEM else f"{s[: MAX_STEM - 7]}__{codes[i]}" for i, s in enumerate(stems)]
    counts: dict[str, int] = {}
    for stem in stems:
        counts[stem.lower()] = counts.get(stem.lower(), 0) + 1
    return [s if counts[s.lower()] == 1 else f"{s[: MAX_STEM - 7]}__{codes[i]}" for i, s in enumerate(stems)]


def write_ascii(
    path,
    name: str,
    record: np.ndarray,
    dt: float,
    *,
    latitude_deg=None,
    longitude_deg=None,
    origin_time=None,
    start_time_s: float = 0.0,
    components=("090", "000", "ver"),
    values: dict | None = None,
    units: str = "cm/s^2",
) -> Path:
    """Write one station's (3, n_time) record as a plain-text file (see the module's text)."""
    record = np.asarray(record)
    if record.ndim != 2 or record.shape[0] != len(components):
        raise ValueError(f"a station's record must be shaped ({len(components)}, n_time); got {record.shape}")
    order = [list(components).index(c) for c in ASCII_COLUMNS]
    origin = origin_text(origin_time if origin_time is not None else DEFAULT_ORIGIN_TIME)
    lines = [
        f"tarvex {__version__} acceleration record",
        f"station: {name}",
    ]
    if latitude_deg is not None:
        lines.append(f"latitude_deg: {float(latitude_deg):.6f}")
    if longitude_deg is not None:
        lines.append(f"longitude_deg: {float(longitude_deg):.6f}")
    lines += [
        f"dt_s: {float(dt)!r}",
        f"samples: {record.shape[1]}",
        f"units: {units}",
        f"origin_time: {origin} (time 0 s)",
    ]
    for key, value in (values or {}).items():
        lines.append(f"{key}: {float(value):.6g}")
    lines.append("time(sec) " + " ".join(_ASCII_LABELS[c] for c in ASCII_COLUMNS))
    table = np.column_stack(
        [float(start_time_s) + float(dt) * np.arange(record.shape[1]), *(record[i].astype(np.float64) for i in order)]
    )
    path = Path(path)
    np.savetxt(path, table, fmt="%.9g", header="\n".join(lines), comments="# ")
    return path


def read_ascii(path) -> dict:
    """Read a plain-text record: returns ``station`` (None when the header names none), ``dt``,
    ``start_time_s`` (the first time), ``record`` (3, n_time) in the order 090, 000, ver,
    ``units`` and ``origin_time`` (None when not stated), and every other ``key: value`` of the
    header in ``header``.

    Files without a header naming the columns are read as time, N-S, E-W, U-D.
    """
    path = Path(path)
    header: dict[str, str] = {}
    columns = list(ASCII_COLUMNS)
    with path.open(encoding="utf-8") as handle:
        for line in handle:
            if not line.startswith("#"):
                if line.strip():
                    break
                continue
            text = line[1:].strip()
            labels = text.split()
            if labels and labels[0].lower().startswith("time") and len(labels) == 4:
                found = []
                for label in labels[1:]:
                    key = label.split("(")[0].upper()
                    found.append(
                        {
                            "N-S": "000",
                            "NS": "000",
                            "N": "000",
                            "E-W": "090",
                            "EW": "090",
                            "E": "090",
                            "U-D": "ver",
                            "UD": "ver",
                            "Z": "ver",
                        }.get(key)
                    )
                if None not in found and len(set(found)) == 3:
                    columns = found
            elif ":" in text:
                key, value = text.split(":", 1)
                header[key.strip()] = value.strip()
    try:
        table = np.loadtxt(path, comments="#", ndmin=2, dtype=np.float64)
    except ValueError as exc:
        raise ValueError(
            f"{path}: not a plain-text record of four columns (time and three components): {exc}"
        ) from None
    if table.shape[1] != 4 or table.shape[0] < 2:
        raise ValueError(
            f"{path}: expected four columns (time and three components) and at least two samples; got {table.shape}"
        )
    steps = np.diff(table[:, 0])
    dt = float(steps.mean())
    if not dt > 0 or np.max(np.abs(steps - dt)) > 1e-3 * dt:
        raise ValueError(f"{path}: the times are not evenly spaced; the record needs one sampling interval")
    if "dt_s" in header:
        try:
            dt = float(header["dt_s"])
        except ValueError:
            pass
    record = np.empty((3, table.shape[0]))
    for column, component in enumerate(columns):
        record[("090", "000", "ver").index(component)] = table[:, column + 1]
    origin = header.get("origin_time")
    return {
        "station": header.get("station"),
        "dt": dt,
        "start_time_s": float(table[0, 0]),
        "record": record,
        "units": header.get("units"),
        "origin_time": parse_origin_time(origin.split(" ")[0]) if origin else None,
        "header": header,
    }


def export(output, directory, format: str = "mseed", *, network: str = DEFAULT_NETWORK, origin_time=None) -> list[Path]:
    """Write every station's records of ``output`` (as :func:`to_obspy` takes it) into
    ``directory``: ``<name>.mseed`` (three traces, float32), ``<name>.<channel>.sac`` (one file a
    component) or ``<name>.acc.bbp`` (plain text). Returns the files written."""
    if format not in EXPORT_FORMATS:
        raise ValueError(f"format must be one of {', '.join(EXPORT_FORMATS)}; got '{format}'")
    out = _as_output(output, None, None) if not isinstance(output, tuple) else _as_output(*output)
    directory = Path(directory)
    if directory.exists() and not directory.is_dir():
        raise NotADirectoryError(f"{directory}: exists and is not a folder")
    directory.mkdir(parents=True, exist_ok=True)
    stems = safe_file_names(out.stations.name)
    written: list[Path] = []
    if format == "ascii":
        origin = parse_origin_time(origin_time) if origin_time is not None else out.origin_time
        for i, name in enumerate(out.stations.name):
            values = {key: column[i] for key, column in out.station_values.items() if np.ndim(column) == 1}
            written.append(
                write_ascii(
                    directory / f"{stems[i]}.acc.bbp",
                    str(name),
                    out.traces[:, i],
                    out.dt,
                    latitude_deg=out.stations.latitude_deg[i],
                    longitude_deg=out.stations.longitude_deg[i],
                    origin_time=origin,
                    start_time_s=out.start_time_s,
                    components=out.components,
                    values=values,
                    units=out.units,
                )
            )
        return written
    stream = to_obspy(out, origin_time=origin_time, network=network)
    n = len(out.components)
    for i in range(len(out.stations)):
        traces = stream[i * n : (i + 1) * n]
        if format == "mseed":
            path = directory / f"{stems[i]}.mseed"
            traces.write(str(path), format="MSEED", encoding="FLOAT32")
            written.append(path)
        else:
            for trace in traces:
                path = directory / f"{stems[i]}.{trace.stats.channel}.sac"
                trace.write(str(path), format="SAC")
                written.append(path)
    return written
