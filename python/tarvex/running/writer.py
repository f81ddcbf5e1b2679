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

When every chunk is in, the intensity group is written and flushed, and only then is the file
marked complete. The intensity table and the plots are made from it in a private staging folder
(see :mod:`tarvex.products.folder`), and only then is every file renamed into place: a previous
run's outputs stay as they are until the new ones are complete, and a previous output that the
new run does not make (a plot skipped with --no-plots, the residuals of an earlier comparison)
is removed so that no stale file is left beside the new ones. The partial HDF5 file is created
anew (whatever is at its name removed first, then created exclusively), so no file planted in
the folder is written through.

A write that fails (a full disk, a file-size limit) ends the run with an :class:`OutputError`
naming the file, never a crash. HDF5 cannot close a file whose write failed: it tries to write
the same data again while it tears down the file's objects, and crashes the process. So the
file's description is made in memory and written by Python in one piece; the file is then
written without HDF5's sieve buffer (raw writes fail in the call that makes them) and with the
datasets it fills kept open (their buffered chunks are written by the flush, which raises); and
a file that failed is abandoned: its descriptor pointed at ``/dev/null`` before anything else is
closed, so that HDF5 writes nowhere. What reached the disk stays, marked incomplete. A resume
reads the old file only, carries what reads back into a new partial file, and simulates the rest
again (:class:`_Survey`).
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np

from ..core.measures import STANDARD_PERIODS_S, IntensityMeasures
from ..inputs.errors import ScenarioError
from ..products.folder import (
    RUN_FILES,
    OutputError,
    file_being_written,
    folder_lock,
    put_in_place,
    staging,
    write_failure,
    write_new,
)
from ..products.outputs import (
    OUTPUT_FILES,
    create_traces,
    write_description,
    write_intensity,
    write_products,
    write_realisations_csv,
    write_site_reference,
)
from ..products.reader import OutputFileError, check_structure, open_output
from ..products.run_info import describe_run, write_run_info
from .chunks import MEASURES, STATION_AXIS, Chunk, ChunkResult, chunk_measures, content_hash, plan_chunks
from .loop import RunInterrupted

__all__ = [
    "ResumeError",
    "RunFile",
    "check_writable",
    "partial_name",
    "finish_outputs",
    "write_outputs",
]

FORMAT = 1
#: The measures of the simulated ground before the site step, kept beside the site's own.
SITE_REFERENCE = ("rock_pga_rotd50", "rock_rotd50")


class ResumeError(ScenarioError):
    """An output folder holds no run that this scenario can continue."""


def partial_name(name: str) -> str:
    """``ground_motion.h5`` -> ``ground_motion.partial.h5``: the name a file has while it is written."""
    stem, dot, suffix = name.rpartition(".")
    return f"{stem}.partial.{suffix}" if dot else f"{name}.partial"


#: What h5py raises when HDF5 fails to write: OSError, or RuntimeError from a flush or a close.
WRITE_ERRORS = (OSError, RuntimeError)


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


class _Guard:
    """Watches one HDF5 file being written. h5py reports an error of HDF5 closing a dataset it
    drops (HDF5 writes a dataset's buffered data then) through ``sys.unraisablehook`` instead of
    raising it: while the guard is active such an error is kept, raised by the next
    :meth:`flush`, and the file is silenced at once: its descriptor pointed at /dev/null, so that
    HDF5 does not write again what failed (repeated, such failures end in a crash of HDF5)."""

    def __init__(self, path: Path):
        self.path = path
        self.h5 = None
        self.errors: list[BaseException] = []
        self._previous = sys.unraisablehook
        sys.unraisablehook = self._unraisable

    def _unraisable(self, unraisable) -> None:
        if isinstance(unraisable.exc_value, WRITE_ERRORS) and "h5py" in f"{unraisable.err_msg} {unraisable.object!r}":
            self.errors.append(unraisable.exc_value)
            self.silence()
        else:
            self._previous(unraisable)

    def silence(self) -> None:
        if self.h5 is None:
            return
        with contextlib.suppress(Exception):
            null = os.open(os.devnull, os.O_RDWR)
            try:
                os.dup2(null, self.h5.id.get_vfd_handle())
            finally:
                os.close(null)

    def flush(self) -> None:
        self.h5.flush()
        if self.errors:
            raise self.errors[0]

    def abandon(self) -> None:
        """Close a file that failed to write without letting HDF5 write to it again."""
        if self.h5 is not None:
            self.silence()
            with contextlib.suppress(Exception):
                self.h5.close()
            self.h5 = None
        self.release()

    def close(self) -> None:
        """Flush and close; a failure abandons the file and is raised."""
        try:
            self.flush()
            self.h5.close()
            self.h5 = None
        except WRITE_ERRORS:
            self.abandon()
            raise
        finally:
            self.release()

    def release(self) -> None:
        if sys.unraisablehook == self._unraisable:
            sys.unraisablehook = self._previous


class RunFile:
    """The HDF5 file of a run in progress."""

    def __init__(self, guard: _Guard, chunks: list[Chunk], realisations: int, keep_traces: bool):
        self.guard = guard
        self.path = guard.path
        self.h5 = h5 = guard.h5
        self.chunks = chunks
        self.realisations = realisations
        self.keep_traces = keep_traces
        self.done = np.asarray(h5["run/chunk_done"][...], dtype=bool)
        self.redone = 0  #: chunks recorded as done that a resume found unreadable
        # The datasets written chunk by chunk stay open, so that their data are written by the
        # flush, which raises what fails, rather than when they are closed (see _Guard).
        self._chunk_done = h5["run/chunk_done"]
        self._traces = h5["traces"] if keep_traces else None
        self._measures: dict = {}

    # -- opening --------------------------------------------------------------------------------

    @classmethod
    def create(
        cls, directory, scenario, info, *, run_hash: str, chunk_size: int, n_time: int, keep_traces: bool, path=None
    ) -> RunFile:
        """A new partial file (at ``path``, default ``ground_motion.partial.h5`` in ``directory``)."""
        path = Path(path) if path is not None else Path(directory) / partial_name(OUTPUT_FILES["hdf5"])
        stations = scenario.stations
        realisations = int(getattr(scenario, "realisations", 1))
        chunks = plan_chunks(len(stations), realisations, chunk_size)
        # The file's description is made in memory and written to disk in one piece by Python,
        # so that a full disk fails there, cleanly, before HDF5 writes a byte of it.
        with h5py.File(path.name, "w", driver="core", backing_store=False) as h5:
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
            image = h5.id.get_file_image()
        try:
            # Whatever is at the name (an older partial file, a planted symbolic link) is removed,
            # and the file is made exclusively (O_EXCL | O_NOFOLLOW: never through a link).
            write_new(path, image)
        except OSError as exc:
            path.unlink(missing_ok=True)
            raise write_failure(path, exc) from None
        guard = _Guard(path)
        try:
            guard.h5 = _open_for_writing(path)
            return cls(guard, chunks, realisations, keep_traces)
        except BaseException as exc:
            guard.abandon()
            if isinstance(exc, Exception):
                raise write_failure(path, exc) from None
            raise

    @classmethod
    def resume(cls, directory, scenario, info, *, run_hash: str, keep_traces: bool) -> RunFile:
        """Continue the unfinished run of ``directory``. What its file records as done is read
        back first; what can be read is carried into a new partial file, made as a new run's is,
        and the rest is simulated again. (A file whose writing failed, or was killed, may hold
        damaged bookkeeping of its own, which HDF5 would trip over when writing into it again.)
        A file marked finished, whose intensity group reads back, is only finished."""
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
            old = _open_partial(path)
        except OSError as exc:
            raise ResumeError(f"{path}: cannot resume from this file, it cannot be opened ({exc}); {rerun}") from None
        rebuilt = directory / partial_name("ground_motion.resumed.h5")
        runfile = None
        try:
            with old:
                # A partial file may have been put there by someone else: one whose data live in
                # other files would have the resume read them into the outputs.
                check_structure(old, path)
                run = old.get("run")
                if run is None or "chunk_done" not in run or run.attrs.get("format") != FORMAT:
                    raise ResumeError(
                        f"{path}: cannot resume from this file, it has no record of the chunks done; {rerun}"
                    )
                if old.attrs.get("content_hash") != run_hash:
                    raise ResumeError(
                        f"{path}: this unfinished run was started from other inputs (the scenario, its files, its "
                        "stations, the number of realisations or the CORVANE_FIXTURE_RNG setting have changed since); "
                        f"resume it with the inputs it was started with, or {rerun}"
                    )
                if bool(run.attrs["keep_traces"]) != bool(keep_traces):
                    started = "with traces" if run.attrs["keep_traces"] else "with --no-traces"
                    raise ResumeError(
                        f"{path}: this unfinished run was started {started}; resume it the same way, or {rerun}"
                    )
                realisations = int(old.attrs["realisations"])
                chunk_size, n_time = int(run.attrs["chunk_size"]), int(run.attrs["n_time"])
                chunks = plan_chunks(len(scenario.stations), realisations, chunk_size)
                if len(chunks) != run["chunk_done"].shape[0]:
                    raise ResumeError(f"{path}: its record of chunks does not match the scenario; {rerun}")
                survey = _Survey(old, chunks, realisations, keep_traces, len(scenario.stations), n_time)
                if not survey.finished:
                    runfile = cls.create(
                        directory,
                        scenario,
                        info,
                        run_hash=run_hash,
                        chunk_size=chunk_size,
                        n_time=n_time,
                        keep_traces=keep_traces,
                        path=rebuilt,
                    )
                    with runfile._writing():
                        survey.copy_into(runfile)
                        runfile.guard.flush()
                    runfile.redone = survey.redone
            if runfile is None:  # finished: only its table and plots are missing
                guard = _Guard(path)
                try:
                    guard.h5 = _open_for_writing(path)
                    return cls(guard, chunks, realisations, keep_traces)
                except BaseException:
                    guard.abandon()
                    raise
            os.replace(rebuilt, path)
            runfile.path = runfile.guard.path = path
            return runfile
        except BaseException as exc:
            if runfile is not None:
                runfile.abandon()
                rebuilt.unlink(missing_ok=True)
            if isinstance(exc, OutputFileError):
                raise ResumeError(f"{exc}; {rerun}") from None
            if isinstance(exc, _NotOurs):
                raise ResumeError(f"{path}: {exc}; {rerun}") from None
            if isinstance(exc, (KeyError, *WRITE_ERRORS)) and not isinstance(exc, OutputError):
                raise ResumeError(f"{path}: cannot resume from this file, it is damaged ({exc}); {rerun}") from None
            raise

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
            self.guard.flush()
            # Only now, with the chunk's data on disk, is it recorded as done.
            self._chunk_done[chunk.index] = 1
            self.guard.flush()
        self.done[chunk.index] = True

    @contextlib.contextmanager
    def _writing(self):
        """Writes to the file: a failure becomes an OutputError naming it, and the file is then
        abandoned (never flushed or closed through HDF5 again)."""
        try:
            yield
        except WRITE_ERRORS as exc:
            self.abandon()
            raise write_failure(self.path, exc) from None
        except BaseException:
            if self.guard.errors:  # an interrupt, after a write that failed
                self.abandon()
            raise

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
            reference = {name: measures.pop(name) for name in SITE_REFERENCE if name in measures}
            if self.realisations == 1:
                write_intensity(self.h5, _intensity(periods_s, measures))
            else:
                stacked = [_intensity(periods_s, measures, r) for r in range(self.realisations)]
                write_intensity(self.h5, stacked[0], realisations=stacked)
            if reference:
                write_site_reference(self.h5, *(reference[name] for name in SITE_REFERENCE))
            self.guard.flush()
            self.h5.attrs["incomplete"] = False
            self._measures.clear()
            del self.h5["run/measures"]
            self.guard.flush()

    def abandon(self) -> None:
        """Let go of a file that could not be written, without HDF5 writing to it again."""
        self.guard.silence()  # before the datasets are dropped: closing one writes its buffered data
        self._traces = self._chunk_done = None
        self._measures.clear()
        self.h5 = None
        self.guard.abandon()

    def close(self) -> None:
        """Flush and close; a file that cannot be flushed (an interrupt left data to write and
        the disk is full) is abandoned instead, and the failure raised naming it."""
        if self.h5 is None:
            return
        self._traces = self._chunk_done = None
        self._measures.clear()
        self.h5 = None
        try:
            self.guard.close()
        except WRITE_ERRORS as exc:
            raise write_failure(self.path, exc) from None


def _open_for_writing(path: Path):
    """The file open for writing, with HDF5's buffers that delay raw-data writes to the close of
    a dataset turned off (the sieve buffer), so that a failing write fails in the call that makes
    it; and a chunk cache that holds many compressed chunks of traces: chunks finish in any order
    and each is written into its chunk of the file in place, compressed once when evicted."""
    fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    fapl.set_sieve_buf_size(0)
    fapl.set_cache(0, 10007, 64 << 20, 0.75)
    fapl.set_fclose_degree(h5py.h5f.CLOSE_STRONG)
    return h5py.File(h5py.h5f.open(str(path).encode(), h5py.h5f.ACC_RDWR, fapl=fapl))


def _open_partial(path: Path):
    """Open an unfinished run's file for reading. A write cut short by a file-size limit can
    leave the file shorter than the end its superblock records; HDF5 then refuses to open it.
    The missing end is added back as zeros (what is missing reads back as damage, and the chunks
    there are simulated again)."""
    try:
        return h5py.File(path, "r")
    except OSError as exc:
        short = re.search(r"truncated file: eof = (\d+), sblock->base_addr = 0, stored_eof = (\d+)", str(exc))
        if not short or not int(short.group(1)) < int(short.group(2)) < 1 << 40:
            raise
        os.truncate(path, int(short.group(2)))
    return h5py.File(path, "r")


class _NotOurs(Exception):
    """A partial file whose traces are not laid out as this tarvex lays them out."""


class _Survey:
    """What an unfinished run's file holds that can be read back: the chunks recorded as done
    whose data are all there (``done``), the HDF5 chunks of traces that are intact, the measures
    of a run without traces, and whether the file is finished (its intensity group reads back).

    A chunk recorded as done is simulated again when a chunk of the file holding it was never
    written or cannot be read, or when one of its stations' records (or peaks) reads back as all
    zero, as unwritten data do: a simulated record is never exactly zero, and one that were would
    only be simulated again."""

    def __init__(self, h5, chunks: list[Chunk], realisations: int, keep_traces: bool, n_station: int, n_time: int):
        self.h5 = h5
        self.realisations = realisations
        self.keep_traces = keep_traces
        recorded = np.asarray(h5["run/chunk_done"][...], dtype=bool)
        self.finished = not bool(h5.attrs["incomplete"]) and _readable(h5, ("intensity/periods_s", "intensity/pga"))
        self.blocks: set = set()  # intact HDF5 chunks of traces: (realisation, first station)
        self.measures: dict = {}
        silent: set = set()  # (realisation, station) read back as all zero, or unreadable
        lead = (realisations,) if realisations > 1 else ()
        if keep_traces:
            traces = h5.get("traces")
            shape = (*lead, 3, n_station, n_time)
            if not isinstance(traces, h5py.Dataset) or traces.shape != shape:
                raise _NotOurs(f"its traces are shaped {getattr(traces, 'shape', 'none')}, not {shape}")
            if traces.chunks is None or traces.compression != "gzip" or traces.fletcher32 or traces.scaleoffset:
                raise _NotOurs("its traces are not stored as this tarvex stores them")
            self.block = traces.chunks[-2]
            if not self.finished:
                silent = self._survey_traces(traces, n_station)
        elif not self.finished:
            silent = self._survey_measures(h5.get("run/measures"), n_station)
        self.done = np.array(
            [
                recorded[c.index] and not any((c.realisation, s) in silent for s in range(c.start, c.stop))
                for c in chunks
            ],
            dtype=bool,
        )
        self.redone = int(recorded.sum() - self.done.sum()) if not self.finished else 0

    def _survey_traces(self, traces, n_station: int) -> set:
        silent = set()
        for realisation in range(self.realisations):
            lead = (realisation,) if self.realisations > 1 else ()
            for first in range(0, n_station, self.block):
                stations = range(first, min(first + self.block, n_station))
                try:
                    stored = traces.id.get_chunk_info_by_coord((*lead, 0, first, 0)).byte_offset is not None
                    part = (
                        traces[(*lead, slice(None), slice(first, first + self.block), slice(None))] if stored else None
                    )
                except WRITE_ERRORS:
                    part = None
                if part is None:
                    silent.update((realisation, s) for s in stations)
                    continue
                self.blocks.add((realisation, first))
                silent.update((realisation, first + i) for i in np.flatnonzero(~np.any(part, axis=(0, 2))))
        return silent

    def _survey_measures(self, group, n_station: int) -> set:
        everything = {(r, s) for r in range(self.realisations) for s in range(n_station)}
        if not isinstance(group, h5py.Group) or len(group) == 0:
            return everything
        lead = 1 if self.realisations > 1 else 0
        for name, data in group.items():
            axis = STATION_AXIS.get(name, 1) + lead
            try:
                values = data[...]
            except (KeyError, *WRITE_ERRORS):
                return everything
            if values.ndim <= axis or values.shape[axis] != n_station:
                return everything
            self.measures[name] = values
        pga = self.measures.get("pga")
        if pga is None:
            return everything
        # (realisation,) component, station: a station whose peaks are all zero was never written.
        written = np.any(pga, axis=lead)
        written = written if self.realisations > 1 else written[None, :]
        return {(r, s) for r, s in zip(*np.nonzero(~written), strict=True)}

    def copy_into(self, runfile: RunFile) -> None:
        """The intact data and the chunks done, into a new partial file of the same run."""
        if self.keep_traces:
            source, target = self.h5["traces"], runfile._traces
            if source.chunks != target.chunks:
                raise _NotOurs(f"its traces are stored in chunks {source.chunks}, not {target.chunks}")
            for realisation, first in sorted(self.blocks):
                corner = ((realisation,) if self.realisations > 1 else ()) + (0, first, 0)
                mask, raw = source.id.read_direct_chunk(corner)
                target.id.write_direct_chunk(corner, raw, mask)
        group = runfile.h5["run/measures"]
        for name, values in self.measures.items():
            group.create_dataset(name, data=values)
        runfile._chunk_done[...] = self.done.astype(np.uint8)
        runfile.done = self.done.copy()


def _readable(h5, names) -> bool:
    try:
        return all(isinstance(h5.get(name), h5py.Dataset) and h5[name][...] is not None for name in names)
    except (KeyError, *WRITE_ERRORS):
        return False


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
        with open_output(partial) as h5:
            realisations = int(h5.attrs.get("realisations", 1))
            group = h5["intensity"]
            periods = group["periods_s"][...]
            measures = {name: group[name][...] for name in MEASURES if name in group}
            table = None
            if realisations == 1:
                intensity = _intensity(periods, measures)
            else:
                each = [_intensity(periods, measures, r) for r in range(realisations)]
                table = lambda path, stations, _, distances, comments: write_realisations_csv(
                    path, stations, each, distances, comments
                )
                # The map and the PSA plot show the median over the realisations.
                intensity = _intensity(periods, {name: np.median(values, axis=0) for name, values in measures.items()})
            reference = None
            if realisations == 1 and "site" in h5:
                reference = (h5["site/pga_rotd50_reference"][...], h5["site/rotd50_reference"][...])
            traces = None
            if "traces" in h5:
                traces = h5["traces"] if realisations == 1 else _Realisation(h5["traces"], 0)
            failed = None
            try:
                made.update(
                    write_products(
                        directory,
                        scenario,
                        intensity,
                        traces,
                        info,
                        plots=plots,
                        names=names,
                        table=table,
                        reference=reference,
                    )
                )
            except OSError as exc:  # raised outside the reader, which would call it damage of the file read
                failed = write_failure(directory / file_being_written(exc, scratch), exc)
        if failed is not None:
            raise failed
        if stop():
            raise RunInterrupted()
        try:
            return put_in_place(directory, made, RUN_FILES)
        except OSError as exc:
            raise OutputError(str(exc)) from None


def write_outputs(directory, scenario, traces, plots: bool = True, info=None) -> dict[str, Path]:
    """Write the HDF5 file, the intensity table and (unless ``plots`` is false) the plots.

    ``traces`` is the (3, n_station, n_time) result of a run over ``scenario.stations``.
    Returns the paths written, by kind ("hdf5", "csv", "map", "traces", "psa").

    The files are written as ``tarvex run`` writes them: under the folder's lock, made privately
    and renamed into place together, never through a file planted in the folder. A write that
    fails (a full disk, a file-size limit) raises :class:`OutputError` naming the file and leaves
    the folder's previous outputs as they were.
    """
    traces = np.asarray(traces)
    stations = scenario.stations
    if traces.ndim != 3 or traces.shape[:2] != (3, len(stations)):
        raise ValueError(f"traces shaped {traces.shape} do not match the scenario's {len(stations)} stations")
    if int(getattr(scenario, "realisations", 1)) != 1:
        scenario = dataclasses.replace(scenario, realisations=1)  # the traces are one realisation's
    info = describe_run(scenario) if info is None else info
    directory = check_writable(directory)
    with folder_lock(directory):
        runfile = RunFile.create(
            directory,
            scenario,
            info,
            run_hash=content_hash(scenario),
            chunk_size=max(1, len(stations)),
            n_time=traces.shape[2],
            keep_traces=True,
        )
        try:
            try:
                for chunk in runfile.todo():
                    runfile.record(ChunkResult(chunk, traces[:, chunk.start : chunk.stop], None))
                runfile.finish(STANDARD_PERIODS_S, scenario.dt)
            finally:
                runfile.close()
            return finish_outputs(directory, scenario, info, plots=plots)
        except BaseException:
            # Nothing resumes a file written from given traces: an unfinished one is only litter.
            with contextlib.suppress(OSError):
                runfile.path.unlink()
            raise
