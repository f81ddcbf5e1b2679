"""Records for the field's tools: ObsPy streams and plain-text records.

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

SAC header of the traces (``stats.sac``)
    ``idep`` IACC (acceleration) with the unit in ``kuser0`` (cm/s^2: SAC's nominal nm/s^2 is not
    what these records hold, and ``kuser0`` says so); ``iztype`` IO with the reference time
    (``nzyear`` ... ``nzmsec``) at the origin time, so ``o`` is 0 and ``b`` the first sample's
    time after it; station coordinates, component azimuth and incidence (``cmpaz``, ``cmpinc``),
    epicentral distance, and the hypocentre and magnitude (``evla``, ``evlo``, ``evdp``, ``mag``)
    where the file gives them. Hybrid broadband records carry ``kuser1`` = ``hybrid`` and the
    crossover frequency in Hz in ``user0``.

Plain-text records (``<name>.acc.bbp``)
    One file per station, as broadband simulation platforms exchange them: a commented header
    (lines starting with ``#``: station, coordinates, dt, units, the origin time and distances),
    then one line per sample: time in seconds after the origin time, then the north-south,
    east-west and up-down accelerations in cm/s^2. That is the order N, E, U of those platforms,
    not the E, N, Z order of the HDF5 file and of ObsPy streams; the header's last line names the
    columns, and :func:`read_ascii` follows it.
"""

from __future__ import annotations

import csv
import errno
import hashlib
import io
import os
import re
import stat
from pathlib import Path

import numpy as np

from .._version import __version__
from ..inputs.origin_time import DEFAULT_ORIGIN_TIME, parse_origin_time
from ..inputs.origin_time import origin_time_text as origin_text
from ..inputs.stations import Stations
from ..products.folder import printable, write_new
from ..products.reader import Output, read_output

__all__ = [
    "to_obspy",
    "seed_station_codes",
    "channel_codes",
    "write_ascii",
    "read_ascii",
    "safe_file_names",
    "hybrid_crossover",
    "as_output",
    "DEFAULT_NETWORK",
    "write_station_codes",
    "STATION_CODES_FILE",
]

#: Network code of simulated records: XX, the code FDSN leaves for data of no registered network.
DEFAULT_NETWORK = "XX"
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


def hybrid_crossover(out: Output) -> float | None:
    """The crossover frequency (Hz) of hybrid broadband records, None for records of tarvex alone."""
    if bool(out.attributes.get("hybrid", False)):
        return float(out.attributes["crossover_hz"])
    return None


def as_output(output, dt=None, stations=None) -> Output:
    """An :class:`Output` of an output folder, its HDF5 file, an ``Output``, or an array of
    traces (3, n_station, n_time) with ``dt`` and its ``stations`` table."""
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

    ``output`` is an output folder, its ``ground_motion.h5``, a :class:`tarvex.products.reader.Output`,
    or an array of traces (3, n_station, n_time) with ``dt`` and its ``stations`` table.

    Data are float32 acceleration in **cm/s^2** (stated in ``stats.tarvex.units``); station codes
    and channel codes follow the module's rules (``stats.tarvex.name`` keeps the full name). The
    first sample is at the origin time plus the file's start offset: the origin time is the
    ``origin_time`` argument, else the one the file gives, else 1970-01-01T00:00:00Z. In ``stats``:
    ``coordinates`` (latitude, longitude, elevation 0) as ObsPy's plotting expects, ``distance``
    (epicentral distance in m, when known), ``tarvex`` with the full name, component, units and
    every per-station value of the file (distances in km), and ``sac`` with the SAC header fields
    of the same (see the module's text). Hybrid broadband records say so: ``stats.tarvex.hybrid``
    and ``stats.tarvex.crossover_hz``, and the SAC header's ``kuser1`` and ``user0``.

    Parameters
    ----------
    output : str, path-like, Output or numpy.ndarray
        An output folder, its HDF5 file, an :class:`~tarvex.products.reader.Output`, or traces.
    dt : float, optional
        Sample interval in s, with traces given as an array.
    stations : Stations, optional
        Their station table, with traces given as an array.
    origin_time : str or datetime, optional
        The origin time (UTC); by default the file's, else 1970-01-01.
    network, location : str, optional
        SEED network and location codes.

    Returns
    -------
    obspy.Stream
        Three traces a station, acceleration in cm/s².

    Raises
    ------
    ImportError
        ObsPy is not installed (``pip install 'tarvex[obspy]'``).

    Examples
    --------
    >>> stream = tarvex.to_obspy("out/demo")  # doctest: +SKIP
    >>> len(stream)  # doctest: +SKIP
    786
    """
    obspy = _obspy()
    from obspy.core.util import AttribDict

    out = as_output(output, dt, stations)
    if not re.match(r"^[A-Z0-9]{0,2}$", network):
        raise ValueError(f"network code '{network}': give 1 or 2 capital letters or digits")
    origin = obspy.UTCDateTime(
        parse_origin_time(origin_time) if origin_time is not None else (out.origin_time or DEFAULT_ORIGIN_TIME)
    )
    start = origin + out.start_time_s
    channels = channel_codes(out.dt, out.components)
    codes = seed_station_codes(out.stations.name)
    traces = np.asarray(out.traces)
    crossover = hybrid_crossover(out)
    event_header = _sac_event_header(out.event, origin)
    if crossover is not None:
        event_header.update(kuser1="hybrid", user0=crossover)
    stream = obspy.Stream()
    for i, name in enumerate(out.stations.name):
        lat = float(out.stations.latitude_deg[i])
        lon = float(out.stations.longitude_deg[i])
        values = {key: float(column[i]) for key, column in out.station_values.items() if np.ndim(column) == 1}
        for key in SITE_COLUMNS:
            column = getattr(out.stations, key, None)
            if column is not None and np.isfinite(column[i]):
                values[key] = float(column[i])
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
            if crossover is not None:
                stats.tarvex.update({"hybrid": True, "crossover_hz": crossover})
            azimuth, incidence = _AZIMUTH.get(component, (0.0, 0.0))
            sac = AttribDict(
                stla=lat,
                stlo=lon,
                cmpaz=azimuth,
                cmpinc=incidence,
                kuser0=out.units,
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


def decimal_coordinate(value) -> float:
    """A coordinate stored in single precision as the decimal number it was written as: the
    shortest decimal that rounds to the same float32 (``42.71126``, not ``42.71126174926758``).
    A value that is no float32 (computed in double precision) is returned as it is."""
    value = float(value)
    single = np.float32(value)
    return float(str(single)) if float(single) == value else value


#: The station table's site values that travel with the records (``stats.tarvex``, StationXML).
SITE_COLUMNS = ("vs30_m_s", "z1_0_km", "z2_5_km")
#: The table of station codes written beside every export of SEED-coded records.
STATION_CODES_FILE = "station_codes.csv"


def write_station_codes(path, stations, network: str = DEFAULT_NETWORK) -> Path:
    """Write ``path``, the table from each station's full name to its SEED code:
    ``name,network,station,latitude_deg,longitude_deg``, a row per station in table order (the
    codes of :func:`seed_station_codes`; a name too long for SEED's five characters is hashed, and
    this table is where the hash is read back)."""
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(["name", "network", "station", "latitude_deg", "longitude_deg"])
    codes = seed_station_codes(stations.name)
    for i, name in enumerate(stations.name):
        writer.writerow(
            [
                str(name),
                network,
                codes[i],
                repr(decimal_coordinate(stations.latitude_deg[i])),
                repr(decimal_coordinate(stations.longitude_deg[i])),
            ]
        )
    return write_new(Path(path), buffer.getvalue().encode("utf-8"))


#: SAC's enumerated header values: acceleration (idep), and the origin time as reference (iztype).
SAC_IACC = 8
SAC_IO = 11


def _sac_event_header(event: dict, origin) -> dict:
    """SAC header fields of the event: the origin time as reference time (``iztype`` IO, ``o``),
    and the hypocentre and magnitude where ``event`` gives them."""
    reference = origin - (origin.microsecond % 1000) * 1e-6  # SAC keeps milliseconds
    header = {
        "idep": SAC_IACC,
        "iztype": SAC_IO,
        "nzyear": reference.year,
        "nzjday": reference.julday,
        "nzhour": reference.hour,
        "nzmin": reference.minute,
        "nzsec": reference.second,
        "nzmsec": reference.microsecond // 1000,
        "o": float(origin - reference),
    }
    for key, name in (
        ("evla", "hypocentre_latitude_deg"),
        ("evlo", "hypocentre_longitude_deg"),
        ("evdp", "hypocentre_depth_km"),
        ("mag", "magnitude_mw"),
    ):
        value = event.get(name)
        if isinstance(value, (int, float, np.integer, np.floating)) and np.isfinite(value):
            header[key] = float(value)
    if "mag" in header:
        header["imagtyp"] = 55  # IMW: moment magnitude
    return header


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
    crossover_hz: float | None = None,
) -> Path:
    """Write one station's (3, n_time) record as a plain-text file (see the module's text);
    ``crossover_hz`` marks a hybrid broadband record with its crossover."""
    record = np.asarray(record)
    if record.ndim != 2 or record.shape[0] != len(components):
        raise ValueError(f"a station's record must be shaped ({len(components)}, n_time); got {record.shape}")
    order = [list(components).index(c) for c in ASCII_COLUMNS]
    origin = origin_text(origin_time if origin_time is not None else DEFAULT_ORIGIN_TIME)
    kind = "hybrid broadband acceleration record" if crossover_hz is not None else "acceleration record"
    lines = [f"tarvex {__version__} {kind}", f"station: {name}"]
    if crossover_hz is not None:
        lines.append(f"hybrid_crossover_hz: {float(crossover_hz):g}")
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
    lines.append("columns: time, then north-south, east-west, up-down (HDF5 files and ObsPy order east, north, up)")
    lines.append("time(sec) " + " ".join(_ASCII_LABELS[c] for c in ASCII_COLUMNS))
    table = np.column_stack(
        [float(start_time_s) + float(dt) * np.arange(record.shape[1]), *(record[i].astype(np.float64) for i in order)]
    )
    path = Path(path)
    np.savetxt(path, table, fmt="%.9g", header="\n".join(lines), comments="# ")
    return path


#: Samples of a record read or merged at most: 2**24, 46 hours at 100 Hz.
MAX_RECORD_SAMPLES = 2**24
#: A plain-text record holds a line of some 50 bytes a sample.
_MAX_TEXT_BYTES = MAX_RECORD_SAMPLES * 128


def _record_text(path: Path) -> str:
    """The text of a record file, opened without following a symbolic link and bounded in size."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise ValueError(f"{path}: is a symbolic link; links among the records are not followed") from None
        raise
    with os.fdopen(fd, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise ValueError(f"{path}: not a regular file")
        data = handle.read(_MAX_TEXT_BYTES + 1)
    if len(data) > _MAX_TEXT_BYTES:
        raise ValueError(
            f"{path}: larger than {_MAX_TEXT_BYTES >> 20} MB, more than a record of {MAX_RECORD_SAMPLES} samples"
        )
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not a plain-text record (byte {exc.start} is not UTF-8 text)") from None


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
    content = _record_text(path)
    for line in io.StringIO(content):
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
        elif ":" in line:
            key, value = (part.strip() for part in line[1:].split(":", 1))
            if header.get(key, value) != value:
                # Two units (or two of anything) in one header: which one holds cannot be told.
                raise ValueError(
                    f"{path}: its header states '{printable(key)}' twice, as '{printable(header[key][:40])}' and "
                    f"'{printable(value[:40])}'; keep the right one"
                )
            header[key] = value
    try:
        table = np.loadtxt(io.StringIO(content), comments="#", ndmin=2, dtype=np.float64)
    except ValueError as exc:
        said = printable(str(exc)[:120])
        raise ValueError(
            f"{path}: not a plain-text record of four columns (time and three components): {said}"
        ) from None
    if table.shape[1] != 4 or table.shape[0] < 2:
        raise ValueError(
            f"{path}: expected four columns (time and three components) and at least two samples; got {table.shape}"
        )
    if not np.isfinite(table).all():
        row = int(np.flatnonzero(~np.isfinite(table).all(axis=1))[0])
        raise ValueError(f"{path}: sample {row + 1} of the record is not a finite number")
    steps = np.diff(table[:, 0])
    dt = float(steps.mean())
    if not dt > 0 or np.max(np.abs(steps - dt)) > 1e-3 * dt:
        raise ValueError(f"{path}: the times are not evenly spaced; the record needs one sampling interval")
    if "dt_s" in header:
        # The header states the interval exactly where the printed times are rounded; one that
        # disagrees with the times would put the record at the wrong rate.
        try:
            stated = float(header["dt_s"])
        except ValueError:
            stated = None
        if stated is not None:
            if not abs(stated - dt) <= 1e-3 * dt:
                raise ValueError(f"{path}: the header's dt_s ({stated:g} s) is not the times' step ({dt:g} s)")
            dt = stated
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
