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
complete, and a previous output that the new run does not make (a plot skipped with --no-plots)
is removed so that no stale file is left beside the new ones.
"""

from __future__ import annotations

import os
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
    write_products,
    write_realisations_csv,
    write_site_reference,
)
from ..products.run_info import write_run_info
from .chunks import MEASURES, STATION_AXIS, Chunk, ChunkResult, chunk_measures, plan_chunks
from .loop import RunInterrupted

__all__ = ["OutputError", "ResumeError", "RunFile", "check_writable", "partial_name", "finish_outputs"]

FORMAT = 1
#: The measures of the simulated ground before the site step, kept beside the site's own.
SITE_REFERENCE = ("rock_pga_rotd50", "rock_rotd50")


class OutputError(OSError):
    """A file of the outputs could not be written; the message names it."""


class ResumeError(ScenarioError):
    """An output folder holds no run that this scenario can continue."""


def partial_name(name: str) -> str:
    """``ground_motion.h5`` -> ``ground_motion.partial.h5``: the name a file has while it is written."""
    stem, dot, suffix = name.rpartition(".")
    return f"{stem}.partial.{suffix}" if dot else f"{name}.partial"


def _failed(path: Path, exc: BaseException) -> OutputError:
    reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    error = OutputError(f"{path}: could not write: {reason}")
    error.errno = getattr(exc, "errno", None)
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


class RunFile:
    """The HDF5 file of a run in progress."""

    def __init__(self, path: Path, h5, chunks: list[Chunk], realisations: int, keep_traces: bool):
        self.path = path
        self.h5 = h5
        self.chunks = chunks
        self.realisations = realisations
        self.keep_traces = keep_traces
        self.done = np.asarray(h5["run/chunk_done"][...], dtype=bool)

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
            # A chunk cache that holds many compressed chunks of traces: chunks finish in any order
            # and each is written into its chunk of the file in place, compressed once when evicted.
            h5 = h5py.File(path, "w", rdcc_nbytes=64 << 20, rdcc_nslots=10007)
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
            h5.close()
            if isinstance(exc, Exception):
                raise _failed(path, exc) from None
            raise
        return cls(path, h5, chunks, realisations, keep_traces)

    @classmethod
    def resume(cls, directory, scenario, *, run_hash: str, keep_traces: bool) -> RunFile:
        directory = Path(directory)
        path = directory / partial_name(OUTPUT_FILES["hdf5"])
        rerun = "run it again without --resume to start afresh"
        if not path.exists():
            finished = " (its last run is complete)" if (directory / OUTPUT_FILES["hdf5"]).exists() else ""
            raise ResumeError(
                f"{directory}: nothing to resume: no unfinished run ({path.name}) in this folder{finished}"
            )
        try:
            h5 = h5py.File(path, "r+", rdcc_nbytes=64 << 20, rdcc_nslots=10007)
        except OSError as exc:
            raise ResumeError(f"{path}: cannot resume from this file, it cannot be opened ({exc}); {rerun}") from None
        try:
            run = h5.get("run")
            if run is None or "chunk_done" not in run or run.attrs.get("format") != FORMAT:
                raise ResumeError(f"{path}: cannot resume from this file, it has no record of the chunks done; {rerun}")
            if h5.attrs.get("content_hash") != run_hash:
                raise ResumeError(
                    f"{path}: this unfinished run was started from other inputs (the scenario, its files, its stations "
                    f"or the number of realisations have changed since); resume it with the inputs it was started with, or {rerun}"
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
            return cls(path, h5, chunks, realisations, keep_traces)
        except BaseException:
            h5.close()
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
        try:
            if self.keep_traces:
                where = (slice(None), slice(chunk.start, chunk.stop), slice(None))
                self.h5["traces"][where if self.realisations == 1 else (chunk.realisation, *where)] = result.traces
            self._store_measures(chunk.realisation, chunk.start, chunk.stop, result.measures or {})
            self.h5.flush()
            self.h5["run/chunk_done"][chunk.index] = 1
            self.h5.flush()
        except OSError as exc:
            raise _failed(self.path, exc) from None
        self.done[chunk.index] = True

    def _store_measures(self, realisation: int, start: int, stop: int, measures: dict) -> None:
        group = self.h5["run/measures"]
        n = len(self.h5["stations/name"])
        for name, values in measures.items():
            values = np.asarray(values)
            axis = STATION_AXIS.get(name, 1)
            if name not in group:
                shape = values.shape[:axis] + (n,) + values.shape[axis + 1 :]
                group.create_dataset(
                    name, shape=shape if self.realisations == 1 else (self.realisations, *shape), dtype=values.dtype
                )
            where = (slice(None),) * axis + (slice(start, stop),)
            group[name][where if self.realisations == 1 else (realisation, *where)] = values

    def _measure_traces(self, dt: float, stop, block: int = 256) -> None:
        """The measures of kept traces, from the file, many stations at a time: the measures cost
        per call as much as per station, so they are not computed chunk by chunk."""
        n = len(self.h5["stations/name"])
        traces = self.h5["traces"]
        for realisation in range(self.realisations):
            for start in range(0, n, block):
                if stop():
                    raise RunInterrupted()
                where = (slice(None), slice(start, min(start + block, n)), slice(None))
                part = traces[where if self.realisations == 1 else (realisation, *where)]
                self._store_measures(realisation, start, min(start + block, n), chunk_measures(part, dt))

    def finish(self, periods_s, dt: float, stop=lambda: False) -> None:
        """Write the intensity group from the measures and mark the file complete."""
        try:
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
            del self.h5["run/measures"]
            self.h5.attrs["incomplete"] = False
            self.h5.flush()
        except OSError as exc:
            raise _failed(self.path, exc) from None

    def close(self) -> None:
        if self.h5 is not None:
            try:
                self.h5.close()
            finally:
                self.h5 = None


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
    """From the finished ``ground_motion.partial.h5``: the table and the plots under temporary
    names, then all of them renamed into place. Returns the final paths by kind."""
    directory = Path(directory)
    partial = directory / partial_name(OUTPUT_FILES["hdf5"])
    names = {kind: partial_name(name) for kind, name in OUTPUT_FILES.items()}
    made: dict[str, Path] = {"hdf5": partial}
    try:
        if stop():
            raise RunInterrupted()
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
            except OSError as exc:
                raise _failed(Path(getattr(exc, "filename", None) or directory), exc) from None
        if stop():
            raise RunInterrupted()
    except BaseException:
        for kind, name in names.items():
            if kind != "hdf5":
                (directory / name).unlink(missing_ok=True)
        raise
    return _put_in_place(directory, made)


def _put_in_place(directory: Path, made: dict[str, Path]) -> dict[str, Path]:
    final = {}
    try:
        for kind, name in OUTPUT_FILES.items():
            target = directory / name
            if kind in made:
                os.replace(made[kind], target)
                final[kind] = target
            else:
                target.unlink(missing_ok=True)  # a previous run's file that this run does not make
    except OSError as exc:
        raise _failed(directory / OUTPUT_FILES.get(kind, kind), exc) from None
    return final
