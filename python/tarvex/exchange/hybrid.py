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

import h5py
import numpy as np

from ..core.measures import intensity_measures
from ..inputs.origin_time import origin_time_text
from ..products import layout
from ..products.folder import write_new, write_staged
from ..products.outputs import OUTPUT_FILES, create_traces, write_description, write_intensity
from ..products.reader import Output, OutputFileError, open_output, read_output
from .export import RECORD_FORMATS, export
from .low_frequency import QUANTITIES, StationMatcher, read_low_frequency, read_mapping
from .records import MAX_RECORD_SAMPLES

__all__ = [
    "merge_broadband",
    "resample",
    "differentiate",
    "crossover_gains",
    "merge_files",
    "hybrid_attributes",
    "ORDER",
    "MERGE_FORMATS",
]

#: Butterworth order of the crossover pair (each filter is this order applied forward and backward).
ORDER = 4
#: Largest denominator accepted in the ratio of the two sample intervals.
_MAX_DENOMINATOR = 1000
#: Complex samples handled at once (memory of one block of spectra).
_BLOCK_VALUES = 1 << 22
#: Formats of merged records: those of exported records, and an HDF5 file laid out as a run's.
MERGE_FORMATS = (*RECORD_FORMATS, "hdf5")


def hybrid_attributes(crossover_hz: float) -> dict:
    """What merged records say of themselves (HDF5 attributes, ``Output.attributes``)."""
    return {
        "hybrid": True,
        "crossover_hz": float(crossover_hz),
        "hybrid_method": f"low-frequency records below {float(crossover_hz):g} Hz, tarvex records above, "
        f"through a zero-phase Butterworth pair of order {ORDER} whose sum is flat",
    }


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

    Parameters
    ----------
    low, high : array_like
        Low- and high-frequency records, time on the last axis, the same leading shape.
    low_dt, high_dt : float
        Their sample intervals in s.
    crossover_hz : float, optional
        The crossover frequency in Hz, below both Nyquist frequencies.
    low_start_s, high_start_s : float, optional
        Times of their first samples after the origin time, in s.

    Returns
    -------
    numpy.ndarray
        The hybrid records on ``high``'s samples.

    Raises
    ------
    ValueError
        Shapes that differ, a crossover at or above a Nyquist frequency, samples that are not finite.

    Examples
    --------
    >>> import numpy as np, tarvex
    >>> t = np.arange(1000) * 0.01
    >>> hybrid = tarvex.merge_broadband(np.sin(t), 0.01, np.zeros(1000), 0.01, crossover_hz=1.0)
    >>> hybrid.shape
    (1000,)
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


def differentiate(x, dt: float, times: int = 1) -> np.ndarray:
    """The time derivative (``times`` times) of records ``x`` (last axis time, every ``dt`` s),
    band-limited: the spectrum of each record extended by its mirror image (so that its ends join
    without a jump) times (i 2 pi f)^times, with nothing at the Nyquist frequency, whose sampled
    cosine has no sampled derivative. Exact for records band-limited below the Nyquist frequency
    that are at rest at both ends; a record that stops in motion rings near its last samples.
    Returns float64."""
    x = np.asarray(x, dtype=np.float64)
    if times == 0:
        return x.copy()
    n = x.shape[-1]
    if n < 2:
        return np.zeros_like(x)
    gain = (2j * np.pi * np.fft.rfftfreq(2 * n, dt)) ** times
    gain[-1] = 0.0
    flat = x.reshape(-1, n)
    out = np.empty_like(flat)
    for rows in _rows(flat, 2 * n):
        extended = np.concatenate([flat[rows], flat[rows][:, ::-1]], axis=1)
        out[rows] = np.fft.irfft(np.fft.rfft(extended, axis=1) * gain, n=2 * n, axis=1)[:, :n]
    return out.reshape(x.shape)


def union_window(low_n: int, low_dt: float, low_start_s: float, high_n: int, high_dt: float, high_start_s: float):
    """Samples (before, after) to add to the high-frequency records, on their own sample times,
    so that they span the low-frequency records' window too."""
    tolerance = 1e-6
    before = max(0, math.ceil((high_start_s - low_start_s) / high_dt - tolerance))
    low_end = low_start_s + (low_n - 1) * low_dt
    high_end = high_start_s + (high_n - 1) * high_dt
    after = max(0, math.ceil((low_end - high_end) / high_dt - tolerance))
    return before, after


def merge_files(
    output,
    low_paths,
    directory,
    crossover_hz: float = 1.0,
    format: str = "ascii",
    units: str | None = None,
    mapping=None,
):
    """Merge the records of a tarvex ``output`` (folder or HDF5 file) with low-frequency records
    from files and export the merged records of the matched stations into ``directory`` in
    ``format`` (one of :data:`MERGE_FORMATS`).

    Files are matched to stations, their units told and their channels turned east, north and
    up as :mod:`tarvex.exchange.low_frequency` describes (``units`` for files that state none,
    ``mapping`` a mapping file's path). Velocity and displacement are differentiated into
    acceleration. The merged records span both windows, the low-frequency records' and the
    output's, on the output's sample times; they keep the output's event and say they are
    hybrid, with the crossover, in every format.

    Returns the files written, the names of the output's stations that no file matched (not
    written), and the files (with the station they name) that matched no station (skipped).
    """
    if format == "hdf5":
        _refuse_a_run_folder(Path(directory))
    out = read_output(output) if not isinstance(output, Output) else output
    mapping_table = read_mapping(mapping) if mapping is not None else None
    match = StationMatcher(out.stations.name, mapping_table, str(mapping))
    entries, unmatched = read_low_frequency(low_paths, match, out.origin_time, units)
    if not entries:
        # Nothing to write: an empty folder reported as written would look like a merge.
        named = ", ".join(unmatched[:3]) + (", ..." if len(unmatched) > 3 else "")
        raise ValueError(
            f"no low-frequency record matched a station of the output{f' ({named})' if named else ''}; "
            "check the station names, or give a mapping file (--map)"
        )
    indices = sorted(entries)
    for entry in entries.values():
        entry["record"] = differentiate(entry["record"], entry["dt"], QUANTITIES[entry["quantity"]])
    n_high = out.traces.shape[2]
    before = after = 0
    high_end = out.start_time_s + (n_high - 1) * out.dt
    for entry in entries.values():
        low_end = entry["start_time_s"] + (entry["record"].shape[1] - 1) * entry["dt"]
        if low_end < out.start_time_s or entry["start_time_s"] > high_end:
            # Windows apart (an origin time stated wrongly, or not at all) would be bridged by a
            # record of zeros as long as the gap between them.
            raise ValueError(
                f"{entry['file']}: its record ({entry['start_time_s']:.6g} to {low_end:.6g} s after the output's "
                f"origin time) does not overlap the output's ({out.start_time_s:.6g} to {high_end:.6g} s); "
                "check the origin time it states"
            )
        pad = union_window(
            entry["record"].shape[1], entry["dt"], entry["start_time_s"], n_high, out.dt, out.start_time_s
        )
        before, after = max(before, pad[0]), max(after, pad[1])
        if before + n_high + after > MAX_RECORD_SAMPLES:
            # Checked before the merged records are made: their text alone would take gigabytes.
            raise ValueError(
                f"{entry['file']}: its window ({entry['start_time_s']:.6g} to {low_end:.6g} s) makes merged records "
                f"of {before + n_high + after} samples at the output's {out.dt:g} s, more than {MAX_RECORD_SAMPLES}"
            )
    start = out.start_time_s - before * out.dt
    merged = np.empty((3, len(indices), before + n_high + after), np.float32)
    for row, index in enumerate(indices):
        entry = entries[index]
        high = np.pad(out.traces[:, index].astype(np.float64), ((0, 0), (before, after)))
        merged[:, row] = merge_broadband(
            entry["record"],
            entry["dt"],
            high,
            out.dt,
            crossover_hz,
            low_start_s=entry["start_time_s"],
            high_start_s=start,
        )
    chosen = np.array(indices, dtype=int)
    result = Output(
        path=None,
        traces=merged,
        dt=out.dt,
        stations=out.stations[chosen],
        components=out.components,
        units=out.units,
        start_time_s=start,
        origin_time=out.origin_time,
        station_values={key: np.asarray(value)[chosen] for key, value in out.station_values.items()},
        scenario=out.scenario,
        event=out.event,
        attributes={
            **hybrid_attributes(crossover_hz),
            "low_frequency_files": [entries[i]["file"] for i in indices],
        },
    )
    if format == "hdf5":
        written = [write_merged_hdf5(result, Path(directory))]
    else:
        written = export(result, directory, format)
    missing = [str(n) for i, n in enumerate(out.stations.name) if i not in entries]
    return written, missing, unmatched


def _refuse_a_run_folder(directory: Path) -> None:
    """A merged ``ground_motion.h5`` may replace only an earlier merge's, never a run's own."""
    path = directory / OUTPUT_FILES["hdf5"]
    if not path.exists():
        return
    try:
        with open_output(path, finished=False) as h5:
            merged = bool(h5.attrs.get("hybrid", False))
    except OutputFileError:
        merged = False
    if not merged:
        raise ValueError(
            f"{directory}: holds {OUTPUT_FILES['hdf5']} of a run, which the merged file would replace; "
            "give the merge another folder (--out)"
        )


def write_merged_hdf5(result: Output, directory: Path) -> Path:
    """Merged records as ``directory/ground_motion.h5``, laid out as a run's file (so that
    :func:`tarvex.read_output` and ``tarvex export`` take it) with their measures, the event, and
    the root attributes ``hybrid``, ``crossover_hz``, ``hybrid_method`` and ``low_frequency_files``.
    The file is made in memory and written by Python into place (see :func:`write_staged`), so
    that a full disk raises an error naming it: HDF5 crashes closing a file whose write failed."""
    directory.mkdir(parents=True, exist_ok=True)
    name = OUTPUT_FILES["hdf5"]
    distances = {key: value for key, value in result.station_values.items() if key.endswith("_km")}
    with h5py.File(name, "w", driver="core", backing_store=False) as h5:
        write_description(h5, result.dt, result.stations, result.traces.shape[2], None, distances)
        create_traces(h5, result.traces.shape, result.dt)[...] = result.traces
        write_intensity(h5, intensity_measures(result.traces, result.dt))
        h5[layout.TRACES].attrs["start_time_s"] = result.start_time_s
        h5[layout.TIME][...] = result.start_time_s + result.dt * np.arange(result.traces.shape[2])
        for key, value in result.attributes.items():
            h5.attrs[key] = np.array(value, dtype=h5py.string_dtype()) if isinstance(value, list) else value
        if result.origin_time is not None:
            h5.attrs["origin_time"] = origin_time_text(result.origin_time)
        if result.event:
            h5.create_group(layout.EVENT).attrs.update(result.event)
        scenario = {k: v for k, v in result.scenario.items() if isinstance(v, str)}
        if scenario:
            h5.attrs["scenario"] = scenario.get("name", "")
            h5.create_group(layout.SCENARIO).attrs.update(scenario)
        h5.flush()
        image = h5.id.get_file_image()
    [path] = write_staged(directory, lambda scratch: [write_new(scratch / name, image)])
    return path
