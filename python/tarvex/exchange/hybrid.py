"""Hybrid broadband records: low-frequency synthetics below a crossover, these records above it.

The low-frequency records (from a deterministic wave-propagation code, typically sampled more
coarsely) are resampled onto the high-frequency records' sample interval, aligned on the origin
time, low-passed; the high-frequency records are high-passed with the matched filter; the two
are added.

The filter pair is zero-phase: a 4th-order Butterworth applied forward and backward, i.e. in the
frequency domain the real, non-negative gains

    low-pass   L(f) = 1 / (1 + (f / fc)**8)
    high-pass  H(f) = (f / fc)**8 / (1 + (f / fc)**8) = 1 - L(f)

(the squared magnitudes of the 4th-order Butterworth low- and high-pass at the crossover fc).
Both are 1/2 at fc and L + H = 1 at every frequency: the pair's sum is flat, with no phase shift,
so merging a record with itself gives the record back up to floating-point rounding. Below
fc / 2, L is within 0.4% of 1 (and H below 0.4%); above 2 fc, H is within 0.4% of 1. The filters
are applied by FFT over the record padded with zeros, long enough that the filters' ringing does
not wrap around.

Resampling is band-limited: the spectrum of the low-frequency record (extended by its mirror
image, so that its ends join without a jump) is cut at, or padded with zeros beyond, the lower of
the two Nyquist frequencies, and a delay between the two records' first samples is applied as a
phase ramp. The ratio of the two sample intervals must be a fraction of small whole numbers
(0.1 / 0.01, 0.05 / 0.02, ...). Outside its own time span the low-frequency record is taken as
zero: the ground at rest before it starts, and nothing added after it ends.
"""

from __future__ import annotations

import math
from fractions import Fraction
from pathlib import Path

import numpy as np

from ..inputs.origin_time import DEFAULT_ORIGIN_TIME, parse_origin_time
from ..products.reader import Output, read_output
from .records import _obspy, export, read_ascii, safe_file_names, seed_station_codes

__all__ = ["merge_broadband", "resample", "crossover_gains", "ORDER"]

#: Butterworth order of the crossover pair (each filter is this order applied forward and backward).
ORDER = 4
#: Largest denominator accepted in the ratio of the two sample intervals.
_MAX_DENOMINATOR = 1000
#: Complex samples handled at once (memory of one block of spectra).
_BLOCK_VALUES = 1 << 22


def crossover_gains(frequency_hz, crossover_hz: float, order: int = ORDER) -> tuple[np.ndarray, np.ndarray]:
    """The low-pass and high-pass gains of the crossover pair at ``frequency_hz``; they add to 1."""
    ratio = (np.abs(np.asarray(frequency_hz, dtype=np.float64)) / float(crossover_hz)) ** (2 * order)
    low = 1.0 / (1.0 + ratio)
    return low, ratio * low


def _ratio(dt_in: float, dt_out: float) -> Fraction:
    ratio = Fraction(dt_in / dt_out).limit_denominator(_MAX_DENOMINATOR)
    if abs(float(ratio) - dt_in / dt_out) > 1e-9 * (dt_in / dt_out):
        raise ValueError(
            f"the sample intervals {dt_in:g} s and {dt_out:g} s are not in a ratio of small whole numbers; "
            "resample one of the records first"
        )
    return ratio


def _rows(array: np.ndarray, n_out: int):
    """Blocks of rows of a (rows, n) array, each small enough for its spectra."""
    rows = array.shape[0]
    step = max(1, _BLOCK_VALUES // max(n_out, 1))
    for start in range(0, rows, step):
        yield slice(start, min(rows, start + step))


def resample(x, dt_in: float, dt_out: float, n_out: int, delay_s: float = 0.0) -> np.ndarray:
    """Band-limited resampling of records ``x`` (last axis time, first sample at time 0, every
    ``dt_in`` s) at the times ``delay_s + k * dt_out`` for k < ``n_out``; zero outside the
    records' span. Returns float64."""
    x = np.asarray(x, dtype=np.float64)
    if not (dt_in > 0 and dt_out > 0):
        raise ValueError(f"sample intervals must be positive; got {dt_in} and {dt_out}")
    n_in = x.shape[-1]
    shape = x.shape[:-1]
    out = np.zeros((*shape, n_out))
    if n_in == 0 or n_out == 0:
        return out
    ratio = _ratio(dt_in, dt_out)
    p, q = ratio.numerator, ratio.denominator
    # Extend to a whole number of q samples (by the last value), then by the mirror image: a
    # period of 2L samples at dt_in is then exactly 2Lp/q samples at dt_out.
    length = -(-n_in // q) * q
    m = 2 * length * p // q
    shift = delay_s / dt_out
    whole = math.floor(shift + 1e-9)
    fraction = shift - whole
    span = (n_in - 1) * dt_in  # the records' last sample time
    times = delay_s + dt_out * np.arange(n_out)
    inside = (times >= -1e-9 * dt_out) & (times <= span + 1e-9 * dt_out)
    k = np.arange(n_out)[inside] + whole  # indices into the resampled period
    if k.size == 0:
        return out
    k = np.mod(k, m)
    frequency_bins = np.arange(m // 2 + 1)
    phase = np.exp(2j * np.pi * frequency_bins * fraction / m) if fraction else None
    flat = x.reshape(-1, n_in)
    result = out.reshape(-1, n_out)
    for rows in _rows(flat, m):
        block = flat[rows]
        padded = np.concatenate([block, np.repeat(block[:, -1:], length - n_in, axis=1)], axis=1)
        extended = np.concatenate([padded, padded[:, ::-1]], axis=1)
        spectrum = np.fft.rfft(extended, axis=1)
        keep = min(spectrum.shape[1], m // 2 + 1)
        target = np.zeros((block.shape[0], m // 2 + 1), dtype=complex)
        target[:, :keep] = spectrum[:, :keep]
        if m > 2 * length:
            target[:, length] *= 0.5  # the input's Nyquist cosine, now split between +f and -f
        if phase is not None:
            target *= phase
        values = np.fft.irfft(target, n=m, axis=1) * (m / (2 * length))
        result[rows][:, inside] = values[:, k]
    return out


def merge_broadband(
    low,
    low_dt: float,
    high,
    high_dt: float,
    crossover_hz: float = 1.0,
    *,
    low_start_s: float = 0.0,
    high_start_s: float = 0.0,
) -> np.ndarray:
    """Hybrid broadband records: ``low`` below ``crossover_hz``, ``high`` above it.

    ``low`` and ``high`` are arrays whose last axis is time, with the same leading shape (for
    example (3, n_station) of tarvex traces); ``low_dt``/``high_dt`` their sample intervals (s);
    ``low_start_s``/``high_start_s`` the times of their first samples after the origin time. The
    result has ``high``'s shape and sample times and is float64 (float32 if both inputs are).

    Both records are filtered with the zero-phase pair described in the module's text, the
    low-pass L(f) = 1 / (1 + (f/fc)^8) on the low-frequency records and the high-pass
    1 - L(f) on the high-frequency records; the sum of the pair is exactly 1 at every frequency.
    The crossover must lie below both records' Nyquist frequencies.
    """
    low_array = np.asarray(low)
    high_array = np.asarray(high)
    for name, array in (("low", low_array), ("high", high_array)):
        if array.ndim < 1 or not (np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)):
            raise TypeError(f"{name} must be an array of numbers with time on its last axis")
        if not np.all(np.isfinite(array)):
            raise ValueError(f"{name} holds values that are not finite (NaN or infinity)")
    if low_array.shape[:-1] != high_array.shape[:-1]:
        raise ValueError(
            f"low and high records must have the same leading shape; got {low_array.shape} and {high_array.shape}"
        )
    for name, value in (("low_dt", low_dt), ("high_dt", high_dt), ("crossover_hz", crossover_hz)):
        if not (isinstance(value, (int, float, np.integer, np.floating)) and math.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive number, got {value!r}")
    low_dt, high_dt, crossover_hz = float(low_dt), float(high_dt), float(crossover_hz)
    for name, dt in (("high", high_dt), ("low", low_dt)):
        if crossover_hz >= 0.5 / dt:
            raise ValueError(
                f"the crossover {crossover_hz:g} Hz must lie below the {name}-frequency records' Nyquist frequency {0.5 / dt:g} Hz"
            )
    n = high_array.shape[-1]
    aligned = resample(low_array, low_dt, high_dt, n, delay_s=float(high_start_s) - float(low_start_s))
    # Zero padding long enough for the pair's impulse response (a few periods of the crossover)
    # to die out before it would wrap around from the end to the start.
    pad = int(math.ceil(8.0 / (crossover_hz * high_dt)))
    nfft = _fast_length(n + pad)
    gain_low, gain_high = crossover_gains(np.fft.rfftfreq(nfft, high_dt), crossover_hz)
    flat_low = aligned.reshape(-1, n)
    flat_high = high_array.reshape(-1, n).astype(np.float64)
    merged = np.empty_like(flat_high)
    for rows in _rows(flat_high, nfft):
        spectrum = np.fft.rfft(flat_low[rows], n=nfft, axis=1) * gain_low
        spectrum += np.fft.rfft(flat_high[rows], n=nfft, axis=1) * gain_high
        merged[rows] = np.fft.irfft(spectrum, n=nfft, axis=1)[:, :n]
    dtype = np.float32 if low_array.dtype == np.float32 and high_array.dtype == np.float32 else np.float64
    return merged.reshape(high_array.shape).astype(dtype, copy=False)


def _fast_length(n: int) -> int:
    """The smallest 2^a 3^b 5^c at least ``n`` (lengths numpy's FFT handles fast)."""
    best = 1 << max(0, (n - 1).bit_length())
    power5 = 1
    while power5 < best:
        power35 = power5
        while power35 < best:
            value = power35
            while value < n:
                value *= 2
            best = min(best, value)
            power35 *= 3
        power5 *= 5
    return best


# Units of low-frequency records and their factor to cm/s^2.
_UNIT_FACTORS = {
    "cm/s^2": 1.0,
    "cm/s/s": 1.0,
    "cm/s**2": 1.0,
    "cm/s2": 1.0,
    "gal": 1.0,
    "m/s^2": 100.0,
    "m/s/s": 100.0,
    "m/s**2": 100.0,
    "m/s2": 100.0,
    "g": 980.665,
}
_OBSPY_SUFFIXES = {".sac", ".mseed", ".miniseed", ".ms", ".msd", ".seed"}


def _station_lookup(names) -> dict:
    """Labels a low-frequency file may use for a station: its name, SEED code or file stem."""

    lookup: dict[str, int] = {}
    for labels in (safe_file_names(names), seed_station_codes(names), [str(n) for n in names]):
        for i, label in enumerate(labels):
            lookup[label] = i
    return lookup


def read_low_frequency(paths, origin_time=None) -> list[dict]:
    """Read low-frequency records: plain-text records (``.bbp``, ``.txt`` and other names) or
    files ObsPy reads (SAC, miniSEED; by their suffix). Returns one entry a station: ``label``
    (the station name of the header, the ObsPy station code, or the file name's stem), ``dt``,
    ``start_time_s`` after ``origin_time`` (the high-frequency records' origin time), ``record``
    (3, n_time) as 090, 000, ver in the file's units, ``units`` (None when not stated), ``file``.
    """

    origin = parse_origin_time(origin_time) if origin_time is not None else DEFAULT_ORIGIN_TIME
    entries = []
    seismic = []
    for path in (Path(p) for p in paths):
        if path.suffix.lower() in _OBSPY_SUFFIXES:
            seismic.append(path)  # a station's components may lie in several files (SAC)
            continue
        record = read_ascii(path)
        start = record["start_time_s"]
        if record["origin_time"] is not None:
            start += (record["origin_time"] - origin).total_seconds()
        label = record["station"] or path.name.split(".")[0]
        entries.append(
            {
                "label": label,
                "dt": record["dt"],
                "start_time_s": start,
                "record": record["record"],
                "units": record["units"],
                "file": str(path),
            }
        )
    if seismic:
        entries += _read_obspy(seismic, origin)
    return entries


def _read_obspy(paths, origin) -> list[dict]:
    """Records of the files ObsPy reads, gathered by station code over all the files."""

    obspy = _obspy()
    traces_read = []
    for path in paths:
        try:
            stream = obspy.read(str(path))
        except Exception as exc:  # ObsPy raises many kinds for unreadable files
            raise ValueError(f"{path}: ObsPy could not read it: {exc}") from None
        traces_read += [(trace, path) for trace in stream]
    by_station: dict[str, dict] = {}
    files: dict[str, set] = {}
    for trace, path in traces_read:
        orientation = trace.stats.channel[-1:].upper()
        component = {"E": "090", "N": "000", "Z": "ver"}.get(orientation)
        if component is None:
            raise ValueError(f"{path}: channel '{trace.stats.channel}' is not oriented E, N or Z")
        slot = by_station.setdefault(trace.stats.station, {})
        if component in slot:
            raise ValueError(
                f"{path}: station {trace.stats.station} has two {trace.stats.channel} traces (gaps, or two files?); give one"
            )
        slot[component] = trace
        files.setdefault(trace.stats.station, set()).add(str(path))
    entries = []
    for station, traces in by_station.items():
        path = ", ".join(sorted(files[station]))
        missing = [c for c in ("090", "000", "ver") if c not in traces]
        if missing:
            raise ValueError(f"{path}: station {station} lacks the component(s) {', '.join(missing)}; give E, N and Z")
        first = traces["090"].stats
        for trace in traces.values():
            if (
                trace.stats.npts != first.npts
                or abs(trace.stats.delta - first.delta) > 1e-9 * first.delta
                or abs(trace.stats.starttime - first.starttime) > 1e-6
            ):
                raise ValueError(f"{path}: the components of station {station} differ in start, length or sampling")
        sac = getattr(first, "sac", None)
        if sac is not None and "o" in sac and sac.o not in (None, -12345.0) and "b" in sac:
            start = float(sac.b) - float(sac.o)  # SAC states the origin time as o, the first sample as b
        else:
            start = first.starttime - obspy.UTCDateTime(origin)
        record = np.stack([traces[c].data.astype(np.float64) for c in ("090", "000", "ver")])
        units = sac.get("kuser0") if sac is not None else None
        entries.append(
            {
                "label": station,
                "dt": float(first.delta),
                "start_time_s": float(start),
                "record": record,
                "units": units,
                "file": str(path),
            }
        )
    return entries


def merge_files(
    output, low_paths, directory, crossover_hz: float = 1.0, format: str = "ascii", low_scale: float | None = None
):
    """Merge the records of a tarvex ``output`` (folder or HDF5 file) with low-frequency records
    from files, one or more per station matched by name (or SEED code, or file-name stem), and
    export the merged records of those stations into ``directory`` in ``format``.

    Low-frequency records must be acceleration: a stated unit (plain-text header, SAC ``kuser0``)
    of cm/s^2, m/s^2 or g is converted to cm/s^2; ``low_scale`` multiplies records of no stated unit
    (default 1: taken as cm/s^2). Returns the files written and the names of the output's stations
    that no file matched (not written).
    """

    out = read_output(output) if not isinstance(output, Output) else output
    lookup = _station_lookup(out.stations.name)
    entries = read_low_frequency(low_paths, out.origin_time)
    matched: dict[int, dict] = {}
    for entry in entries:
        index = lookup.get(entry["label"])
        if index is None:
            raise ValueError(f"{entry['file']}: station '{entry['label']}' is not a station of {out.path}")
        if index in matched:
            raise ValueError(
                f"{entry['file']}: station '{out.stations.name[index]}' already has low-frequency records from {matched[index]['file']}"
            )
        units = entry["units"]
        if units:
            factor = _UNIT_FACTORS.get(units.strip().lower().replace(" ", ""))
            if factor is None:
                raise ValueError(f"{entry['file']}: records in '{units}'; give acceleration in cm/s^2, m/s^2 or g")
        else:
            factor = 1.0 if low_scale is None else float(low_scale)
        entry["record"] = entry["record"] * factor
        matched[index] = entry
    indices = sorted(matched)
    merged = np.empty((3, len(indices), out.traces.shape[2]), np.float32)
    for row, index in enumerate(indices):
        entry = matched[index]
        merged[:, row] = merge_broadband(
            entry["record"],
            entry["dt"],
            out.traces[:, index],
            out.dt,
            crossover_hz,
            low_start_s=entry["start_time_s"],
            high_start_s=out.start_time_s,
        )
    result = Output(
        path=None,
        traces=merged,
        dt=out.dt,
        stations=out.stations[np.array(indices, dtype=int)],
        components=out.components,
        units=out.units,
        start_time_s=out.start_time_s,
        origin_time=out.origin_time,
        station_values={key: np.asarray(value)[indices] for key, value in out.station_values.items()},
    )
    written = export(result, directory, format) if indices else []
    missing = [str(n) for i, n in enumerate(out.stations.name) if i not in matched]
    return written, missing
