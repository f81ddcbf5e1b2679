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
naming the file, never a crash (:mod:`tarvex.running.guard`); the file's description is made in
memory and written by Python in one piece. A resume reads the old file only, carries what reads
back into a new partial file, and simulates the rest again (:mod:`tarvex.running.survey`). The
products are finished from the complete file by :mod:`tarvex.running.finish`.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path

import h5py
import numpy as np

from ..core.measures import IntensityMeasures
from ..inputs.errors import ScenarioError
from ..products import layout
from ..products.folder import OutputError, write_failure, write_new
from ..products.layout import RealisationAxis
from ..products.outputs import OUTPUT_FILES, create_traces, write_description, write_intensity, write_site_reference
from ..products.reader import OutputFileError, check_structure
from ..products.run_info import write_run_info
from .chunks import STATION_AXIS, Chunk, ChunkResult, chunk_measures, plan_chunks
from .guard import WRITE_ERRORS, WriteGuard, open_for_writing, open_partial
from .loop import RunInterrupted
from .survey import NotOurs, Survey

__all__ = [
    "ResumeError",
    "RunFile",
    "check_writable",
    "partial_name",
    "intensity_of",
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


class RunFile:
    """The HDF5 file of a run in progress."""

    def __init__(self, guard: WriteGuard, chunks: list[Chunk], realisations: int, keep_traces: bool):
        self.guard = guard
        self.path = guard.path
        self.h5 = h5 = guard.h5
        self.chunks = chunks
        self.realisations = realisations
        self.axis = RealisationAxis(realisations)
        self.keep_traces = keep_traces
        self.done = np.asarray(h5[layout.RUN_CHUNK_DONE][...], dtype=bool)
        self.redone = 0  #: chunks recorded as done that a resume found unreadable
        # The datasets written chunk by chunk stay open, so that their data are written by the
        # flush, which raises what fails, rather than when they are closed (see WriteGuard).
        self._chunk_done = h5[layout.RUN_CHUNK_DONE]
        self._traces = h5[layout.TRACES] if keep_traces else None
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
                create_traces(h5, RealisationAxis(realisations).shape((3, len(stations), n_time)), scenario.dt)
            run = h5.create_group(layout.RUN)
            run.attrs["format"] = FORMAT
            run.attrs["chunk_size"] = int(chunk_size)
            run.attrs["keep_traces"] = bool(keep_traces)
            run.attrs["n_time"] = int(n_time)
            h5.create_dataset(layout.RUN_CHUNK_DONE, data=np.zeros(len(chunks), np.uint8))
            h5.create_group(layout.RUN_MEASURES)
            h5.flush()
            image = h5.id.get_file_image()
        try:
            # Whatever is at the name (an older partial file, a planted symbolic link) is removed,
            # and the file is made exclusively (O_EXCL | O_NOFOLLOW: never through a link).
            write_new(path, image)
        except OSError as exc:
            path.unlink(missing_ok=True)
            raise write_failure(path, exc) from None
        guard = WriteGuard(path)
        try:
            guard.h5 = open_for_writing(path)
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
            old = open_partial(path)
        except OSError as exc:
            raise ResumeError(f"{path}: cannot resume from this file, it cannot be opened ({exc}); {rerun}") from None
        rebuilt = directory / partial_name("ground_motion.resumed.h5")
        runfile = None
        try:
            with old:
                # A partial file may have been put there by someone else: one whose data live in
                # other files would have the resume read them into the outputs.
                check_structure(old, path)
                run = old.get(layout.RUN)
                if run is None or layout.RUN_CHUNK_DONE not in old or run.attrs.get("format") != FORMAT:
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
                if len(chunks) != old[layout.RUN_CHUNK_DONE].shape[0]:
                    raise ResumeError(f"{path}: its record of chunks does not match the scenario; {rerun}")
                survey = Survey(old, chunks, realisations, keep_traces, len(scenario.stations), n_time)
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
                        runfile.done = survey.copy_into(runfile.h5, runfile._traces, runfile._chunk_done)
                        runfile.guard.flush()
                    runfile.redone = survey.redone
            if runfile is None:  # finished: only its table and plots are missing
                guard = WriteGuard(path)
                try:
                    guard.h5 = open_for_writing(path)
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
            if isinstance(exc, NotOurs):
                raise ResumeError(f"{path}: {exc}; {rerun}") from None
            if isinstance(exc, (KeyError, *WRITE_ERRORS)) and not isinstance(exc, OutputError):
                raise ResumeError(f"{path}: cannot resume from this file, it is damaged ({exc}); {rerun}") from None
            raise

    # -- filling --------------------------------------------------------------------------------

    def todo(self):
        """The chunks not yet done, made as they are asked for."""
        return self.chunks.todo(self.done)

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
                self._traces[self.axis.at(chunk.realisation, where)] = result.traces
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
        group = self.h5[layout.RUN_MEASURES]
        n = len(self.h5[layout.STATION_NAMES])
        for name, values in measures.items():
            values = np.asarray(values)
            axis = STATION_AXIS.get(name, 1)
            if name not in self._measures:
                if name not in group:
                    shape = values.shape[:axis] + (n,) + values.shape[axis + 1 :]
                    group.create_dataset(name, shape=self.axis.shape(shape), dtype=values.dtype)
                self._measures[name] = group[name]
            where = (slice(None),) * axis + (slice(start, stop),)
            self._measures[name][self.axis.at(realisation, where)] = values

    def _measure_traces(self, dt: float, stop, block: int = 256) -> None:
        """The measures of kept traces, from the file, many stations at a time: the measures cost
        per call as much as per station, so they are not computed chunk by chunk."""
        n = len(self.h5[layout.STATION_NAMES])
        traces = self._traces
        for realisation in range(self.realisations):
            for start in range(0, n, block):
                if stop():
                    raise RunInterrupted()
                where = (slice(None), slice(start, min(start + block, n)), slice(None))
                part = traces[self.axis.at(realisation, where)]
                self._store_measures(realisation, start, min(start + block, n), chunk_measures(part, dt))

    def finish(self, periods_s, dt: float, stop=lambda: False) -> None:
        """Write the intensity group from the measures, flush it, and only then mark the file complete."""
        with self._writing():
            if self.keep_traces:
                self._measure_traces(dt, stop)
            measures = {name: data[...] for name, data in self.h5[layout.RUN_MEASURES].items()}
            reference = {name: measures.pop(name) for name in SITE_REFERENCE if name in measures}
            if self.axis.present:
                stacked = [intensity_of(periods_s, measures, self.axis, r) for r in range(self.realisations)]
                write_intensity(self.h5, stacked[0], realisations=stacked)
            else:
                write_intensity(self.h5, intensity_of(periods_s, measures))
            if reference:
                write_site_reference(self.h5, *(reference[name] for name in SITE_REFERENCE))
            self.guard.flush()
            self.h5.attrs["incomplete"] = False
            self._measures.clear()
            del self.h5[layout.RUN_MEASURES]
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


_ONE = RealisationAxis(1)


def intensity_of(periods_s, measures: dict, axis: RealisationAxis = _ONE, realisation: int = 0) -> IntensityMeasures:
    """Realisation ``realisation``'s intensity measures, from arrays stored along ``axis``."""
    return IntensityMeasures(
        periods_s=np.asarray(periods_s, dtype=np.float64),
        **{name: axis.of(values, realisation) for name, values in measures.items()},
    )
