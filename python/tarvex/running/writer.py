"""Outputs streamed to disk while a run goes on, and put in place only when they are complete.

The process that runs the command owns the HDF5 file and writes each chunk's results into it as
the chunk finishes; nothing holds every trace in memory. The file is written as
``ground_motion.partial.h5`` in the output folder: its ``traces`` dataset (unless traces are not
kept) is created at its full size first and filled chunk by chunk (in a run that keeps no traces,
the chunk's intensity measures go into ``run/measures`` instead; kept traces are measured at the
end, many stations at a time), and ``run/chunk_done`` records, after a chunk's data is flushed, that the
chunk is in. The root attribute ``incomplete`` stays true until the last chunk is in; the
attribute ``content_hash`` names the scenario, the station table and the number of realisations
that the file belongs to, so that a resume with other inputs is refused.

When every chunk is in, the intensity group is written, the intensity table and the plots are
made from the file under temporary names (``intensity.partial.csv`` ...), and only then is every
file renamed into place: a previous run's outputs stay as they are until the new ones are
complete, and a previous output that the new run does not make (a plot skipped with --no-plots,
the residuals of an earlier comparison) is removed so that no stale file is left beside the new
ones. The table and the plots are written in a private staging folder (see
:mod:`tarvex.products.folder`), and the partial HDF5 file is created anew (any file or symbolic
link at its name removed first, then created exclusively), so no file planted in the folder is
written through.

A write that fails (a full disk, a file-size limit) ends the run with an :class:`OutputError`
naming the file. HDF5 cannot close a file whose flush failed: it tries to write the same data
again while it tears down the file's objects, and crashes the process. Such a file is abandoned
instead: its descriptor is pointed at ``/dev/null`` before the close, so the close writes nowhere
and what reached the disk stays as it was (marked incomplete; a resume checks every chunk it
records as done and simulates again those it cannot read back).
"""

from __future__ import annotations

import contextlib
import csv
import errno
import os
import re
import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np

from ..core.measures import IntensityMeasures
from ..inputs.errors import ScenarioError
from ..products.outputs import (
    OUTPUT_FILES,
    create_traces,
    write_description,
    write_intensity,
    write_intensity_csv,
    write_products,
)
from ..products.folder import RUN_FILES, put_in_place, staging
from ..products.run_info import write_run_info
from .chunks import MEASURES, STATION_AXIS, Chunk, ChunkResult, RunInterrupted, chunk_measures, plan_chunks

__all__ = ["OutputError", "ResumeError", "RunFile", "check_writable", "partial_name", "finish_outputs"]

FORMAT = 1


class OutputError(OSError):
    """A file of the outputs could not be written; the message names it."""


class ResumeError(ScenarioError):
    """An output folder holds no run that this scenario can continue."""


def partial_name(name: str) -> str:
    """``ground_motion.h5`` -> ``ground_motion.partial.h5``: the name a file has while it is written."""
    stem, dot, suffix = name.rpartition(".")
    return f"{stem}.partial.{suffix}" if dot else f"{name}.partial"


#: What h5py raises when HDF5 fails to write: OSError, or RuntimeError from a flush or a close.
WRITE_ERRORS = (OSError, RuntimeError)


def _failed(path: Path, exc: BaseException) -> OutputError:
    """One line naming the file, with the system's reason (HDF5 buries it in a long message)."""
    code = getattr(exc, "errno", None)
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    found = re.search(r"errno = (\d+)", reason)
    if found:
        code = int(found.group(1))
        reason = os.strerror(code)
    if code == errno.EFBIG:
        reason += " (a file-size limit such as ulimit -f, or the file system's largest file)"
    error = OutputError(f"{path}: could not write: {reason}")
    error.errno = code
    return error


def check_writable(directory) -> Path:
    """Make the folder if needed and check that files can be made in it, before any simulation."""
    directory = Path(directory)
    try:
        directory.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile(dir=directory, prefix=".tarvex-check-"):
            pass
    except OSError as exc:
        raise OutputError(f"{directory}: cannot write the outputs there: {exc.strerror or exc}") from None
    return directory


def _abandon(h5) -> None:
    """Close an HDF5 file whose last write failed without letting HDF5 write again: the file's
    descriptor is pointed at /dev/null first (see the module's text)."""
    with contextlib.suppress(Exception):
        null = os.open(os.devnull, os.O_RDWR)
        try:
            os.dup2(null, h5.id.get_vfd_handle())
        finally:
            os.close(null)
    with contextlib.suppress(Exception):
        h5.close()


class RunFile:
    """The HDF5 file of a run in progress."""

    def __init__(self, path: Path, h5, chunks: list[Chunk], realisations: int, keep_traces: bool):
        self.path = path
        self.h5 = h5
        self.chunks = chunks
        self.realisations = realisations
        self.keep_traces = keep_traces
        self.done = np.asarray(h5["run/chunk_done"][...], dtype=bool)
        self.redone = 0  #: chunks recorded as done that a resume found unreadable
        # The datasets written chunk by chunk stay open: HDF5 writes a dataset's buffered data
        # when the dataset is closed, and h5py closes a dataset it drops without raising what
        # fails there; open, they are written by the flush, which raises.
        self._chunk_done = h5["run/chunk_done"]
        self._traces = h5["traces"] if keep_traces else None
        self._measures: dict = {}
        self._swallowed: list[BaseException] = []
        self._previous_hook = sys.unraisablehook
        sys.unraisablehook = self._unraisable

    # -- opening --------------------------------------------------------------------------------

    @classmethod
    def create(
        cls, directory, scenario, info, *, run_hash: str, chunk_size: int, n_time: int, keep_traces: bool
    ) -> RunFile:
        path = Path(directory) / partial_name(OUTPUT_FILES["hdf5"])
        stations = scenario.stations
        realisations = int(getattr(scenario, "realisations", 1))
        chunks = plan_chunks(len(stations), realisations, chunk_size)
        try:
            # Whatever is at the name (an older partial file, a planted symbolic link) is removed,
            # and the file is made exclusively ("x": O_CREAT | O_EXCL, which never follows a link).
            path.unlink(missing_ok=True)
            # A chunk cache that holds many compressed chunks of traces: chunks finish in any order
            # and each is written into its chunk of the file in place, compressed once when evicted.
            h5 = h5py.File(path, "x", rdcc_nbytes=64 << 20, rdcc_nslots=10007)
        except OSError as exc:
            raise _failed(path, exc) from None
        try:
            h5.attrs["incomplete"] = True
            write_description(h5, scenario.dt, stations, n_time, scenario, info.distances)
            write_run_info(h5, info)
            h5.attrs["realisations"] = realisations
            h5.attrs["content_hash"] = run_hash
            if keep_traces:
                shape = (3, len(stations), n_time)
                create_traces(h5, shape if realisations == 1 else (realisations, *shape), scenario.dt)
            run = h5.create_group("run")
            run.attrs["format"] = FORMAT
            run.attrs["chunk_size"] = int(chunk_size)
            run.attrs["keep_traces"] = bool(keep_traces)
            run.attrs["n_time"] = int(n_time)
            run.create_dataset("chunk_done", data=np.zeros(len(chunks), np.uint8))
            run.create_group("measures")
            h5.flush()
        except BaseException as exc:
            _abandon(h5)
            if isinstance(exc, Exception):
                raise _failed(path, exc) from None
            raise
        return cls(path, h5, chunks, realisations, keep_traces)

    @classmethod
    def resume(cls, directory, scenario, *, run_hash: str, keep_traces: bool) -> RunFile:
        directory = Path(directory)
        path = directory / partial_name(OUTPUT_FILES["hdf5"])
        rerun = "run it again without --resume to start afresh"
        if path.is_symlink():
            raise ResumeError(f"{path}: is a symbolic link, not a file this tarvex made; {rerun}")
        if not path.exists():
            finished = " (its last run is complete)" if (directory / OUTPUT_FILES["hdf5"]).exists() else ""
            raise ResumeError(
                f"{directory}: nothing to resume: no unfinished run ({path.name}) in this folder{finished}"
            )
        try:
            h5 = h5py.File(path, "r+", rdcc_nbytes=64 << 20, rdcc_nslots=10007)
        except OSError as exc:
            raise ResumeError(f"{path}: cannot resume from this file, it cannot be opened ({exc}); {rerun}") from None
        runfile = None
        try:
            run = h5.get("run")
            if run is None or "chunk_done" not in run or run.attrs.get("format") != FORMAT:
                raise ResumeError(f"{path}: cannot resume from this file, it has no record of the chunks done; {rerun}")
            if h5.attrs.get("content_hash") != run_hash:
                raise ResumeError(
                    f"{path}: this unfinished run was started from other inputs (the scenario, its files, its stations, "
                    "the number of realisations or the CORVANE_FIXTURE_RNG setting have changed since); resume it "
                    f"with the inputs it was started with, or {rerun}"
                )
            if bool(run.attrs["keep_traces"]) != bool(keep_traces):
                started = "with traces" if run.attrs["keep_traces"] else "with --no-traces"
                raise ResumeError(
                    f"{path}: this unfinished run was started {started}; resume it the same way, or {rerun}"
                )
            realisations = int(h5.attrs["realisations"])
            chunks = plan_chunks(len(scenario.stations), realisations, int(run.attrs["chunk_size"]))
            if len(chunks) != run["chunk_done"].shape[0]:
                raise ResumeError(f"{path}: its record of chunks does not match the scenario; {rerun}")
            runfile = cls(path, h5, chunks, realisations, keep_traces)
            runfile._verify(len(scenario.stations), int(run.attrs["n_time"]), rerun)
            return runfile
        except BaseException as exc:
            if runfile is not None:
                runfile.abandon()
            else:
                _abandon(h5)
            if isinstance(exc, (KeyError, *WRITE_ERRORS)):
                raise ResumeError(f"{path}: cannot resume from this file, it is damaged ({exc}); {rerun}") from None
            raise

    def _verify(self, n_station: int, n_time: int, rerun: str) -> None:
        """Check what the file records as done against what can be read back: a chunk whose data
        are not stored or cannot be read is simulated again; a file marked finished whose
        intensity group cannot be read is finished again."""
        h5 = self.h5
        lead = (self.realisations,) if self.realisations > 1 else ()
        if self.keep_traces:
            traces = self._traces
            shape = (*lead, 3, n_station, n_time)
            if not isinstance(traces, h5py.Dataset) or traces.shape != shape:
                found = getattr(traces, "shape", "none")
                raise ResumeError(f"{self.path}: its traces are shaped {found}, not {shape}; {rerun}")
        if self.finished and not self._intensity_readable():
            if "intensity" in h5:
                del h5["intensity"]
            h5.attrs["incomplete"] = True
        measures = h5.require_group("run/measures")
        for chunk in self.chunks:
            if self.done[chunk.index] and not self._chunk_readable(chunk, measures, n_station):
                self.done[chunk.index] = False
                self._chunk_done[chunk.index] = 0
                self.redone += 1

    def _intensity_readable(self) -> bool:
        group = self.h5.get("intensity")
        try:
            return isinstance(group, h5py.Group) and all(group[name][...] is not None for name in ("periods_s", "pga"))
        except (KeyError, *WRITE_ERRORS):
            return False

    def _chunk_readable(self, chunk: Chunk, measures, n_station: int) -> bool:
        lead = (chunk.realisation,) if self.realisations > 1 else ()
        where = (slice(chunk.start, chunk.stop),)
        try:
            if self.finished:
                return True  # the intensity group was read back; the run only lacks its table and plots
            if self.keep_traces:
                traces = self._traces
                if not _stored(traces, lead, chunk.start, chunk.stop):
                    return False
                traces[(*lead, slice(None), *where, slice(None))]
                return True
            if len(measures) == 0:
                return False
            for name, data in measures.items():
                axis = STATION_AXIS.get(name, 1)
                if data.ndim <= axis + len(lead) or data.shape[axis + len(lead)] != n_station:
                    return False
                data[(*lead, *(slice(None),) * axis, *where)]
            return True
        except (KeyError, *WRITE_ERRORS):
            return False

    # -- filling --------------------------------------------------------------------------------

    def todo(self) -> list[Chunk]:
        return [chunk for chunk in self.chunks if not self.done[chunk.index]]

    @property
    def finished(self) -> bool:
        """Every chunk in and the intensity group written (a run stopped while its plots were made)."""
        return not bool(self.h5.attrs["incomplete"])

    def record(self, result: ChunkResult) -> None:
        """Write one chunk's traces and measures, flush, then mark the chunk done."""
        chunk = result.chunk
        with self._writing():
            if self.keep_traces:
                where = (slice(None), slice(chunk.start, chunk.stop), slice(None))
                self._traces[where if self.realisations == 1 else (chunk.realisation, *where)] = result.traces
            self._store_measures(chunk.realisation, chunk.start, chunk.stop, result.measures or {})
            self._flush()
            # Only now, with the chunk's data on disk, is it recorded as done.
            self._chunk_done[chunk.index] = 1
            self._flush()
        self.done[chunk.index] = True

    def _unraisable(self, unraisable) -> None:
        """An HDF5 write error raised where Python cannot raise it (an h5py object's __dealloc__):
        kept, and raised by the next :meth:`_flush`."""
        if isinstance(unraisable.exc_value, WRITE_ERRORS) and "h5py" in f"{unraisable.err_msg} {unraisable.object!r}":
            self._swallowed.append(unraisable.exc_value)
        else:
            self._previous_hook(unraisable)

    def _flush(self) -> None:
        self.h5.flush()
        if self._swallowed:
            raise self._swallowed[0]

    @contextlib.contextmanager
    def _writing(self):
        """Writes to the file: a failure becomes an OutputError naming it, and the file is then
        abandoned (never flushed or closed through HDF5 again)."""
        try:
            yield
        except WRITE_ERRORS as exc:
            self.abandon()
            raise _failed(self.path, exc) from None

    def _store_measures(self, realisation: int, start: int, stop: int, measures: dict) -> None:
        group = self.h5["run/measures"]
        n = len(self.h5["stations/name"])
        for name, values in measures.items():
            values = np.asarray(values)
            axis = STATION_AXIS.get(name, 1)
            if name not in self._measures:
                if name not in group:
                    shape = values.shape[:axis] + (n,) + values.shape[axis + 1 :]
                    group.create_dataset(
                        name, shape=shape if self.realisations == 1 else (self.realisations, *shape), dtype=values.dtype
                    )
                self._measures[name] = group[name]
            where = (slice(None),) * axis + (slice(start, stop),)
            self._measures[name][where if self.realisations == 1 else (realisation, *where)] = values

    def _measure_traces(self, dt: float, stop, block: int = 256) -> None:
        """The measures of kept traces, from the file, many stations at a time: the measures cost
        per call as much as per station, so they are not computed chunk by chunk."""
        n = len(self.h5["stations/name"])
        traces = self._traces
        for realisation in range(self.realisations):
            for start in range(0, n, block):
                if stop():
                    raise RunInterrupted()
                where = (slice(None), slice(start, min(start + block, n)), slice(None))
                part = traces[where if self.realisations == 1 else (realisation, *where)]
                self._store_measures(realisation, start, min(start + block, n), chunk_measures(part, dt))

    def finish(self, periods_s, dt: float, stop=lambda: False) -> None:
        """Write the intensity group from the measures, flush it, and only then mark the file complete."""
        with self._writing():
            if self.keep_traces:
                self._measure_traces(dt, stop)
            measures = {name: data[...] for name, data in self.h5["run/measures"].items()}
            if self.realisations == 1:
                write_intensity(self.h5, _intensity(periods_s, measures))
            else:
                stacked = [_intensity(periods_s, measures, r) for r in range(self.realisations)]
                write_intensity(self.h5, stacked[0], realisations=stacked)
            self._flush()
            self.h5.attrs["incomplete"] = False
            self._measures.clear()
            del self.h5["run/measures"]
            self._flush()

    def abandon(self) -> None:
        """Let go of a file that could not be written, without HDF5 writing to it again."""
        if self.h5 is not None:
            h5, self.h5 = self.h5, None
            _abandon(h5)
            self._let_go()

    def close(self) -> None:
        """Flush and close; a file that cannot be flushed (an interrupt left data to write and
        the disk is full) is abandoned instead, and the failure raised naming it."""
        if self.h5 is None:
            return
        with self._writing():
            self._flush()
        h5, self.h5 = self.h5, None
        try:
            h5.close()
        except WRITE_ERRORS as exc:
            raise _failed(self.path, exc) from None
        finally:
            self._let_go()

    def _let_go(self) -> None:
        self._traces = self._chunk_done = None
        self._measures.clear()
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook = self._previous_hook


def _stored(traces, lead: tuple, start: int, stop: int) -> bool:
    """Whether every HDF5 chunk of ``traces`` holding stations ``start:stop`` was ever written
    (a chunk never written reads back as zeros, without an error)."""
    if traces.chunks is None:
        return True
    block = traces.chunks[-2]
    for first in range(start - start % block, stop, block):
        corner = (*lead, 0, first, 0)
        if traces.id.get_chunk_info_by_coord(corner).byte_offset is None:
            return False
    return True


def _intensity(periods_s, measures: dict, realisation: int | None = None) -> IntensityMeasures:
    pick = (lambda a: a) if realisation is None else (lambda a: a[realisation])
    return IntensityMeasures(
        periods_s=np.asarray(periods_s, dtype=np.float64), **{name: pick(values) for name, values in measures.items()}
    )


# ----------------------------------------------------------------------------------------------
# The intensity table and the plots, from the finished file; then everything into place.


class _Realisation:
    """One realisation of a (realisation, component, station, time) dataset, read on demand."""

    def __init__(self, data, realisation: int):
        self.data = data
        self.realisation = realisation
        self.shape = data.shape[1:]

    def __getitem__(self, key):
        return self.data[(self.realisation, *(key if isinstance(key, tuple) else (key,)))]


def finish_outputs(directory, scenario, info, plots: bool = True, stop=lambda: False) -> dict[str, Path]:
    """From the finished ``ground_motion.partial.h5``: the table and the plots in a staging
    folder, then all of them renamed into place. Returns the final paths by kind."""
    directory = Path(directory)
    partial = directory / partial_name(OUTPUT_FILES["hdf5"])
    made: dict[str, Path] = {"hdf5": partial}
    if stop():
        raise RunInterrupted()
    with staging(directory) as scratch:
        names = {kind: f"{scratch.name}/{name}" for kind, name in OUTPUT_FILES.items()}
        with h5py.File(partial, "r") as h5:
            realisations = int(h5.attrs.get("realisations", 1))
            group = h5["intensity"]
            periods = group["periods_s"][...]
            measures = {name: group[name][...] for name in MEASURES if name in group}
            table = None
            if realisations == 1:
                intensity = _intensity(periods, measures)
            else:
                each = [_intensity(periods, measures, r) for r in range(realisations)]
                table = lambda path, stations, _, distances, comments: _summary_csv(
                    path, stations, distances, each, comments
                )  # noqa: E731
                # The map and the PSA plot show the median over the realisations.
                intensity = _intensity(periods, {name: np.median(values, axis=0) for name, values in measures.items()})
            traces = None
            if "traces" in h5:
                traces = h5["traces"] if realisations == 1 else _Realisation(h5["traces"], 0)
            try:
                made.update(
                    write_products(directory, scenario, intensity, traces, info, plots=plots, names=names, table=table)
                )
            except OSError as exc:
                name = Path(getattr(exc, "filename", None) or scratch).name
                raise _failed(directory / name, exc) from None
        if stop():
            raise RunInterrupted()
        try:
            return put_in_place(directory, made, RUN_FILES)
        except OSError as exc:
            raise OutputError(str(exc)) from None


def _summary_csv(path: Path, stations, distances: dict, intensities: list[IntensityMeasures], comments=()) -> Path:
    """The intensity table of several realisations: the columns that describe a station as they
    are, and for every measure its median over the realisations (``median_<column>``) and the
    standard deviation of its natural logarithm (``ln_std_<column>``, sample deviation, n - 1).
    Each realisation's table is written by the one-realisation writer and read back, so the
    summary has the columns that writer gives."""
    tables = []
    scratch = path.with_name(path.name + ".realisation")
    try:
        for intensity in intensities:
            write_intensity_csv(scratch, stations, intensity, distances)
            with scratch.open(newline="", encoding="utf-8") as handle:
                tables.append([row for row in csv.reader(handle) if row and not row[0].startswith("#")])
    finally:
        scratch.unlink(missing_ok=True)
    header = tables[0][0]
    rows = [table[1:] for table in tables]
    descriptive = [name in ("name", "latitude_deg", "longitude_deg") or name.endswith("_km") for name in header]
    out_header = []
    for column, name in enumerate(header):
        out_header += [name] if descriptive[column] else [f"median_{name}", f"ln_std_{name}"]
    with path.open("w", newline="", encoding="utf-8") as handle:
        for line in comments:
            handle.write(line + "\n")
        handle.write(
            f"# {len(intensities)} realisations: median and standard deviation of the natural logarithm of each measure\n"
        )
        writer = csv.writer(handle)
        writer.writerow(out_header)
        for i in range(len(rows[0])):
            row = []
            for column in range(len(header)):
                if descriptive[column]:
                    row.append(rows[0][i][column])
                    continue
                values = np.array([float(r[i][column]) for r in rows])
                row.append(f"{float(np.median(values)):.6g}")
                row.append(_ln_std(values))
            writer.writerow(row)
    return path


def _ln_std(values: np.ndarray) -> str:
    # Undefined (nan) where a realisation has no motion at all: the logarithm of zero.
    if len(values) < 2 or not np.all(values > 0):
        return "nan"
    return f"{float(np.std(np.log(values), ddof=1)):.4f}"
