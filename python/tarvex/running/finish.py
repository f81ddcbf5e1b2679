"""Finishing a run's products: the intensity table and the plots from the finished file, made in
a private staging folder, then everything renamed into place together (see
:mod:`tarvex.products.folder`); and :func:`write_outputs`, the same products from traces given.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ..core.measures import STANDARD_PERIODS_S
from ..inputs.srf import write_srf
from ..products import layout
from ..products.folder import (
    OutputError,
    file_being_written,
    folder_lock,
    put_in_place,
    staging,
    write_failure,
)
from ..products.layout import RealisationAxis
from ..products.outputs import OUTPUT_FILES, write_products, write_realisations_csv
from ..products.reader import open_output
from ..products.run_info import describe_run
from .chunks import MEASURES, ChunkResult, content_hash
from .loop import RunInterrupted
from .run_files import RUN_FILES, RUPTURE_FILE
from .writer import RunFile, check_writable, intensity_of, partial_name

if TYPE_CHECKING:
    from ..inputs.scenario import Scenario
    from ..products.run_info import RunInfo

__all__ = ["finish_outputs", "write_outputs"]


class _Realisation:
    """One realisation of a (realisation, component, station, time) dataset, read on demand."""

    def __init__(self, data, realisation: int):
        self.data = data
        self.realisation = realisation
        self.shape = data.shape[1:]

    def __getitem__(self, key):
        return self.data[(self.realisation, *(key if isinstance(key, tuple) else (key,)))]


def finish_outputs(
    directory, scenario, info, plots: bool = True, stop=lambda: False, rupture_comments=(), psa_plot: bool = True
) -> dict[str, Path]:
    """From the finished ``ground_motion.partial.h5``: the table and the plots in a staging
    folder, with the generated rupture of a ``[rupture]`` scenario as ``rupture.srf``, then all
    of them renamed into place (and the files of :data:`RUN_FILES` this run does not make
    removed). ``psa_plot`` false leaves the PSA plot to a comparison that follows. Returns the
    final paths by kind."""
    directory = Path(directory)
    partial = directory / partial_name(OUTPUT_FILES["hdf5"])
    made: dict[str, Path] = {"hdf5": partial}
    if stop():
        raise RunInterrupted()
    with staging(directory) as scratch:
        names = {kind: f"{scratch.name}/{name}" for kind, name in OUTPUT_FILES.items()}
        with open_output(partial) as h5:
            axis = RealisationAxis(int(h5.attrs.get("realisations", 1)))
            group = h5[layout.INTENSITY]
            periods = h5[layout.INTENSITY_PERIODS][...]
            measures = {name: group[name][...] for name in MEASURES if name in group}
            table = None
            if not axis.present:
                intensity = intensity_of(periods, measures)
            else:
                each = [intensity_of(periods, measures, axis, r) for r in range(axis.count)]
                table = lambda path, stations, _, distances, comments: write_realisations_csv(
                    path, stations, each, distances, comments
                )
                # The map and the PSA plot show the median over the realisations.
                intensity = intensity_of(
                    periods, {name: np.median(values, axis=0) for name, values in measures.items()}
                )
            reference = None
            if not axis.present and layout.SITE in h5:
                reference = (h5[layout.SITE_PGA_REFERENCE][...], h5[layout.SITE_PSA_REFERENCE][...])
            traces = None
            if layout.TRACES in h5:
                traces = _Realisation(h5[layout.TRACES], 0) if axis.present else h5[layout.TRACES]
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
                        psa_plot=psa_plot,
                    )
                )
                if getattr(scenario, "rupture", None) is not None:
                    made["rupture"] = write_srf(
                        scratch / RUPTURE_FILE, scenario.segments, scenario.velocity, comments=rupture_comments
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


def write_outputs(
    directory: str | os.PathLike[str],
    scenario: Scenario,
    traces: npt.ArrayLike,
    plots: bool = True,
    info: RunInfo | None = None,
) -> dict[str, Path]:
    """Write the HDF5 file, the intensity table and (unless ``plots`` is false) the plots.

    The files are written as ``tarvex run`` writes them: under the folder's lock, made privately
    and renamed into place together, never through a file planted in the folder.

    Parameters
    ----------
    directory : str or path-like
        The output folder, made when missing.
    scenario : Scenario
        The scenario the traces were simulated from.
    traces : array_like
        The (3, n_station, n_time) acceleration in cm/s² of a run over ``scenario.stations``.
    plots : bool, optional
        Whether to draw the plots.
    info : RunInfo, optional
        The run's description; by default made from the scenario.

    Returns
    -------
    dict of str to Path
        The paths written, by kind ("hdf5", "csv", "map", "traces", "psa").

    Raises
    ------
    ValueError
        Traces not shaped for the scenario's stations.
    OutputError
        A write that fails (a full disk, a file-size limit), naming the file; the folder's
        previous outputs stay as they were.

    Examples
    --------
    >>> paths = tarvex.write_outputs("out/mine", scenario, acc)  # doctest: +SKIP
    >>> paths["hdf5"].name  # doctest: +SKIP
    'ground_motion.h5'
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
