"""The resume survey: what an unfinished run's file holds that can be read back and carried on.

A resume reads the old file only, carries what reads back into a new partial file, and
simulates the rest again.
"""

from __future__ import annotations

import h5py
import numpy as np

from ..products import layout
from ..products.layout import RealisationAxis
from .chunks import STATION_AXIS, Chunk
from .guard import WRITE_ERRORS

__all__ = ["NotOurs", "Survey"]


class NotOurs(Exception):
    """A partial file whose traces are not laid out as this tarvex lays them out."""


class Survey:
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
        self.axis = RealisationAxis(realisations)
        self.keep_traces = keep_traces
        recorded = np.asarray(h5[layout.RUN_CHUNK_DONE][...], dtype=bool)
        self.finished = not bool(h5.attrs["incomplete"]) and _readable(
            h5, (layout.INTENSITY_PERIODS, layout.INTENSITY_PGA)
        )
        self.blocks: set = set()  # intact HDF5 chunks of traces: (realisation, first station)
        self.measures: dict = {}
        silent: set = set()  # (realisation, station) read back as all zero, or unreadable
        if keep_traces:
            traces = h5.get(layout.TRACES)
            shape = self.axis.shape((3, n_station, n_time))
            if not isinstance(traces, h5py.Dataset) or traces.shape != shape:
                raise NotOurs(f"its traces are shaped {getattr(traces, 'shape', 'none')}, not {shape}")
            if traces.chunks is None or traces.compression != "gzip" or traces.fletcher32 or traces.scaleoffset:
                raise NotOurs("its traces are not stored as this tarvex stores them")
            self.block = traces.chunks[-2]
            if not self.finished:
                silent = self._survey_traces(traces, n_station)
        elif not self.finished:
            silent = self._survey_measures(h5.get(layout.RUN_MEASURES), n_station)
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
            for first in range(0, n_station, self.block):
                stations = range(first, min(first + self.block, n_station))
                try:
                    stored = (
                        traces.id.get_chunk_info_by_coord(self.axis.at(realisation, (0, first, 0))).byte_offset
                        is not None
                    )
                    part = (
                        traces[self.axis.at(realisation, (slice(None), slice(first, first + self.block), slice(None)))]
                        if stored
                        else None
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
        lead = len(self.axis.lead)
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
        written = written if self.axis.present else written[None, :]
        return {(r, s) for r, s in zip(*np.nonzero(~written), strict=True)}

    def copy_into(self, h5: h5py.File, traces: h5py.Dataset | None, chunk_done: h5py.Dataset) -> np.ndarray:
        """The intact data and the chunks done, into ``h5``, a new partial file of the same run
        (``traces`` and ``chunk_done``: its datasets, held open by its writer). Returns the
        chunks done."""
        if self.keep_traces:
            source, target = self.h5[layout.TRACES], traces
            if source.chunks != target.chunks:
                raise NotOurs(f"its traces are stored in chunks {source.chunks}, not {target.chunks}")
            for realisation, first in sorted(self.blocks):
                corner = self.axis.at(realisation, (0, first, 0))
                mask, raw = source.id.read_direct_chunk(corner)
                target.id.write_direct_chunk(corner, raw, mask)
        group = h5[layout.RUN_MEASURES]
        for name, values in self.measures.items():
            group.create_dataset(name, data=values)
        chunk_done[...] = self.done.astype(np.uint8)
        return self.done.copy()


def _readable(h5, names) -> bool:
    try:
        return all(isinstance(h5.get(name), h5py.Dataset) and h5[name][...] is not None for name in names)
    except (KeyError, *WRITE_ERRORS):
        return False
