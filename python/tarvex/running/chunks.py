"""A run's work cut into chunks: which stations of which realisation, with what seeds, and the
content hashes that tell whether two runs are the same.

Every station draws from its own seeded random streams, so a chunk's traces do not depend on which
thread or which process simulated it: whatever the number of workers, the chunk size or the order
in which chunks finish, the assembled array is bit for bit the one ``run_stations`` gives over the
whole table. The chunks are run by :mod:`tarvex.running.loop`.

Realisations: realisation ``r`` of a station runs it with the seed

    seed_0 = station_seed                                   (realisation 0 is the plain run)
    seed_r = mix64(station_seed + r * 0x9E3779B97F4A7C15)  (r >= 1, arithmetic modulo 2**64)

where ``mix64`` is the SplitMix64 output function (z ^= z >> 30; z *= 0xBF58476D1CE4E5B9;
z ^= z >> 27; z *= 0x94D049BB133111EB; z ^= z >> 31): ``seed_r`` is the r-th output of a SplitMix64
sequence started at the station seed. A run of one realisation is therefore today's run, and
realisation 0 of a run of K realisations equals it too.
"""

from __future__ import annotations

import hashlib
import math
import operator
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, fields, is_dataclass

import numpy as np

from ..core.measures import intensity_measures
from ..core.native import fixture_rng_note

__all__ = [
    "Chunk",
    "ChunkResult",
    "realisation_seeds",
    "content_hash",
    "simulation_hash",
    "plan_chunks",
    "default_chunk_size",
    "chunk_measures",
]

_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)


def realisation_seeds(station_seed, realisation: int) -> np.ndarray:
    """The seeds of realisation ``realisation`` of stations with seeds ``station_seed`` (see above)."""
    seeds = np.ascontiguousarray(station_seed, dtype=np.uint64)
    realisation = int(realisation)
    if realisation < 0:
        raise ValueError(f"realisation index must not be negative; got {realisation}")
    if realisation == 0:
        return seeds.copy()
    with np.errstate(over="ignore"):
        z = seeds + np.uint64(realisation) * _GAMMA
        z = (z ^ (z >> np.uint64(30))) * _MIX1
        z = (z ^ (z >> np.uint64(27))) * _MIX2
        return z ^ (z >> np.uint64(31))


# ----------------------------------------------------------------------------------------------
# Content hashes: the same inputs give the same hash in every process and on every machine.


def _feed(digest, value) -> None:
    if isinstance(value, np.ndarray):
        array = np.ascontiguousarray(value)
        if array.dtype.kind in "OUS":
            _feed(digest, [str(v) for v in array.reshape(-1).tolist()])
            _feed(digest, list(array.shape))
            return
        digest.update(b"A" + array.dtype.str.encode() + repr(array.shape).encode())
        digest.update(array.tobytes())
    elif is_dataclass(value) and not isinstance(value, type):
        digest.update(b"D" + type(value).__name__.encode())
        for item in fields(value):
            if item.metadata.get("hash_when") == "any_finite" and not np.isfinite(getattr(value, item.name)).any():
                continue
            digest.update(item.name.encode() + b"=")
            _feed(digest, getattr(value, item.name))
    elif isinstance(value, dict):
        digest.update(b"{")
        for key in sorted(value, key=str):
            digest.update(str(key).encode() + b":")
            _feed(digest, value[key])
        digest.update(b"}")
    elif isinstance(value, (list, tuple)):
        digest.update(b"[")
        for item in value:
            _feed(digest, item)
            digest.update(b",")
        digest.update(b"]")
    elif isinstance(value, (bool, int, float, str, np.generic)) or value is None:
        digest.update(
            type(value).__name__.encode()
            + b":"
            + repr(value.item() if isinstance(value, np.generic) else value).encode()
            + b";"
        )
    else:
        raise TypeError(f"cannot hash a {type(value).__name__} into a scenario's content hash")


def simulation_hash(scenario) -> str:
    """Hash of what a Simulator is built from: the parameters, the slip model and the crust."""
    digest = hashlib.sha256(b"tarvex-simulation-1")
    for name in (
        "source_parameters",
        "path_parameters",
        "site_parameters",
        "record_parameters",
        "segments",
        "velocity",
    ):
        _feed(digest, getattr(scenario, name))
    # Physics options change the traces; with none on, the hash is the one runs had before they existed.
    physics = getattr(scenario, "physics", None)
    if physics is not None and physics.active:
        _feed(digest, physics)
    return digest.hexdigest()


def content_hash(scenario, stations=None, realisations: int | None = None, site=None) -> str:
    """Hash of everything that fixes a run's results: the simulation inputs, the station table,
    the number of realisations, the site step (when there is one), and whether
    CORVANE_FIXTURE_RNG replaces the random streams (a resume under the other setting would mix
    real and test draws in one file)."""
    digest = hashlib.sha256(b"tarvex-run-1")
    digest.update(simulation_hash(scenario).encode())
    _feed(digest, scenario.stations if stations is None else stations)
    _feed(digest, int(getattr(scenario, "realisations", 1) if realisations is None else realisations))
    if site is not None:
        _feed(digest, site)
    if fixture_rng_note() is not None:
        digest.update(b"fixture-rng")
    return digest.hexdigest()


# ----------------------------------------------------------------------------------------------
# Chunks


@dataclass(frozen=True)
class Chunk:
    """Stations ``start:stop`` of realisation ``realisation``; ``index`` numbers the run's chunks."""

    index: int
    realisation: int
    start: int
    stop: int

    def describe(self, realisations: int = 1) -> str:
        where = f"stations {self.start}..{self.stop - 1}" if self.stop - self.start > 1 else f"station {self.start}"
        return where + (f" of realisation {self.realisation}" if realisations > 1 else "")


@dataclass
class ChunkResult:
    chunk: Chunk
    traces: np.ndarray | None  #: (3, n, n_time) float32, or None when traces are not kept
    measures: dict | None  #: name -> array with the stations on axis 1, or None when not asked for


class ChunkPlan(Sequence):
    """Chunks of ``chunk_size`` stations, realisation by realisation; the order fixes the indices.

    Each chunk is made when it is asked for: a run of 10,000 stations x 100,000 realisations has
    some 60 million chunks, which as a list would take gigabytes before the first is simulated.
    ``done`` (a boolean array by chunk index), when given, leaves out the chunks done."""

    def __init__(self, n_station: int, realisations: int, chunk_size: int, done=None):
        self.n_station, self.realisations, self.chunk_size = int(n_station), int(realisations), int(chunk_size)
        self.per_realisation = -(-self.n_station // self.chunk_size)
        self._done = None if done is None else np.asarray(done, dtype=bool)

    def chunk(self, index: int) -> Chunk:
        realisation, part = divmod(int(index), self.per_realisation)
        start = part * self.chunk_size
        return Chunk(int(index), realisation, start, min(start + self.chunk_size, self.n_station))

    def _indices(self) -> Iterator[int]:
        total = self.per_realisation * self.realisations
        if self._done is None:
            yield from range(total)
            return
        block = 1 << 16  # the indices to do, a block at a time
        for first in range(0, total, block):
            yield from (first + int(i) for i in np.flatnonzero(~self._done[first : first + block]))

    def __len__(self) -> int:
        total = self.per_realisation * self.realisations
        return total if self._done is None else total - int(np.count_nonzero(self._done[:total]))

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if self._done is not None:
            return list(self)[index]
        index = operator.index(index)
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError("chunk index out of range")
        return self.chunk(index)

    def __iter__(self) -> Iterator[Chunk]:
        return (self.chunk(i) for i in self._indices())

    def todo(self, done) -> ChunkPlan:
        """The chunks of this plan not marked in ``done``, made as they are asked for."""
        return ChunkPlan(self.n_station, self.realisations, self.chunk_size, done)

    @property
    def station_runs(self) -> int:
        """Stations over every chunk of the plan (a station counted once a realisation)."""
        if self._done is None:
            return self.n_station * self.realisations
        last = self.n_station - (self.per_realisation - 1) * self.chunk_size  # the last chunk's size
        total, block, runs = self.per_realisation * self.realisations, 1 << 16, 0
        for first in range(0, total, block):
            indices = first + np.flatnonzero(~self._done[first : min(first + block, total)])
            short = int(np.count_nonzero(indices % self.per_realisation == self.per_realisation - 1))
            runs += (indices.size - short) * self.chunk_size + short * last
        return int(runs)


def plan_chunks(n_station: int, realisations: int, chunk_size: int) -> ChunkPlan:
    """Chunks of ``chunk_size`` stations, realisation by realisation; the order fixes the indices."""
    return ChunkPlan(n_station, realisations, chunk_size)


def default_chunk_size(n_station: int, realisations: int = 1, workers: int = 1) -> int:
    """Several chunks per worker (load balance, a lively progress bar, a quick stop on Ctrl-C),
    and no more than 16 stations in one, so that an interrupted run loses little."""
    total = max(1, n_station * realisations)
    return max(1, min(16, n_station, math.ceil(total / (max(1, workers) * 8))))


#: The measures a run keeps, and the axis of their stations where it is not the second (the
#: per-component arrays are (component, station, ...); the rotated horizontals have no component).
MEASURES = ("pga", "psa", "pgv", "arias", "d5_95", "rotd50", "rotd100", "pga_rotd50", "pga_rotd100")
STATION_AXIS = {"rotd50": 0, "rotd100": 0, "pga_rotd50": 0, "pga_rotd100": 0, "rock_pga_rotd50": 0, "rock_rotd50": 0}


def chunk_measures(traces: np.ndarray, dt: float) -> dict:
    """Intensity measures of a chunk's traces: name -> array (stations on ``STATION_AXIS``, else axis 1)."""
    measures = intensity_measures(traces, dt)
    return {name: getattr(measures, name) for name in MEASURES if getattr(measures, name) is not None}
