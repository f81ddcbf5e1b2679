"""The outputs of a run over rupture realisations, read as one set of events.

A scenario with ``[rupture] realisations = K`` writes one output folder per rupture,
``realisation_kkkk`` (see :mod:`tarvex.running.realisations`), each holding M noise realisations
(``[stations] realisations``), and ``realisations.csv`` listing the ruptures that finished. The
set is every (rupture, noise) pair of those ruptures: K * M events, numbered

    event number = (position of the rupture in realisations.csv) * M + noise realisation

from 0, rupture by rupture: the integer ``event_id`` that OpenQuake reads, unique across ruptures
and noise realisations, consecutive from 0 as the engine requires. ``events.csv`` (written by the
exports of a set) maps each number to its rupture and noise realisation, its folder and its
rupture's magnitude, stress drop and hypocentre.

:func:`read_set` reads the set: every member through :func:`tarvex.products.reader.read_output`, checked to share
the station table, the periods and the count of noise realisations, and the measures of all of
them stacked on one leading event axis, so that what takes the measures of a run of several
realisations (the OpenQuake and GeoJSON writers) takes the set alike.
"""

from __future__ import annotations

import csv
import os
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..inputs.stations import Stations
from .outputs import OUTPUT_FILES
from .reader import Output, OutputFileError
from .reader import read_output as read_one

__all__ = [
    "Event",
    "OutputSet",
    "is_realisation_set",
    "read_output",
    "read_set",
    "write_events_csv",
    "EVENTS_FILE",
    "SET_FILE",
]

#: The table of a realisation run's finished ruptures (written by :mod:`tarvex.products.scatter`).
SET_FILE = "realisations.csv"
#: The table of the set's events, written beside exported fields.
EVENTS_FILE = "events.csv"
_MEMBER = re.compile(r"realisation_(\d{4,})")


@dataclass(frozen=True)
class Event:
    """One event of a set: ``number`` (OpenQuake's ``event_id``), its rupture realisation and noise
    realisation, the rupture's folder (relative to the set's) and what ``realisations.csv`` says of
    the rupture (magnitude, stress drop, hypocentre: text as written there)."""

    number: int
    rupture: int
    noise: int
    folder: str
    rupture_values: dict = field(default_factory=dict, compare=False)


@dataclass
class OutputSet:
    """A realisation run read as one: ``members`` the :class:`~tarvex.products.reader.Output` of
    each finished rupture (in the order of ``ruptures``), ``events`` the (rupture, noise) events,
    ``measures`` every per-station measure of all members stacked on a leading event axis
    (``periods_s`` as it is)."""

    path: Path
    members: list[Output]
    ruptures: list[int]
    noise_realisations: int
    events: list[Event]
    measures: dict

    @property
    def stations(self) -> Stations:
        return self.members[0].stations

    @property
    def station_values(self) -> dict:
        """The per-station columns equal in every member (the distances to the fault plane; not the
        hypocentral distance, which moves with each rupture's hypocentre)."""
        first = self.members[0].station_values
        return {
            key: column
            for key, column in first.items()
            if all(key in m.station_values and np.array_equal(m.station_values[key], column) for m in self.members)
        }

    @property
    def scenario(self) -> dict:
        return self.members[0].scenario

    @property
    def event(self) -> dict:
        return self.members[0].event

    @property
    def attributes(self) -> dict:
        return self.members[0].attributes

    def __len__(self) -> int:
        return len(self.stations)


def _member_folders(path: Path) -> list[Path]:
    return sorted(p for p in path.iterdir() if p.is_dir() and _MEMBER.fullmatch(p.name))


def is_realisation_set(path) -> bool:
    """Whether ``path`` is the folder of a run over rupture realisations (no output of its own,
    and folders ``realisation_kkkk`` or a ``realisations.csv``)."""
    path = Path(path)
    if not path.is_dir() or (path / OUTPUT_FILES["hdf5"]).exists():
        return False
    return (path / SET_FILE).is_file() or bool(_member_folders(path))


def _listed_ruptures(path: Path) -> list[dict]:
    table = path / SET_FILE
    if not table.is_file():
        folders = ", ".join(p.name for p in _member_folders(path)[:3])
        raise OutputFileError(
            f"{path}: a run over rupture realisations ({folders}, ...) without {SET_FILE}: it has not finished; "
            "continue it with 'tarvex run ... --resume'"
        )
    with table.open(newline="", encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle))
    if not rows:
        raise OutputFileError(f"{table}: no finished rupture realisation is listed")
    seen = set()
    for row in rows:
        try:
            k = int(row["realisation"])
        except (KeyError, TypeError, ValueError):
            raise OutputFileError(f"{table}: not a table of rupture realisations (row {row})") from None
        if k in seen or k < 0:
            raise OutputFileError(f"{table}: rupture realisation {k} is listed twice or is negative")
        seen.add(k)
        row["realisation"] = k
    return rows


def _stacked(member: Output, noise: int) -> dict:
    """The member's measures with a leading noise-realisation axis (a run of one has none)."""
    return {
        key: np.asarray(values) if noise > 1 else np.asarray(values)[None]
        for key, values in member.measures.items()
        if key != "periods_s"
    }


def read_set(path, traces: bool = False) -> OutputSet:
    """Read the realisation run in folder ``path`` as one set (see the module's text).

    Every rupture listed in ``realisations.csv`` is read; one that cannot be (unfinished, damaged)
    or that differs from the first in its stations, periods or count of noise realisations is an
    :class:`~tarvex.products.reader.OutputFileError` naming its folder: a set with a member missing
    would pass for a smaller, valid one. With ``traces``, each member's traces are read where it
    has them as one run's (a member that kept none, or of several noise realisations, has
    ``traces`` None)."""
    path = Path(path)
    rows = _listed_ruptures(path)
    members, events = [], []
    noise = None
    for position, row in enumerate(rows):
        k = row["realisation"]
        folder = path / f"realisation_{k:04d}"
        if not (folder / OUTPUT_FILES["hdf5"]).is_file():
            raise OutputFileError(
                f"{folder}: rupture realisation {k} is listed in {SET_FILE} but has no {OUTPUT_FILES['hdf5']}"
            )
        member = _read_member(folder, traces)
        count = int(member.attributes.get("realisations", 1))
        if noise is None:
            noise, first = count, member
        else:
            _check_alike(first, member, noise, count, folder)
        members.append(member)
        values = {key: value for key, value in row.items() if key not in ("realisation", "folder", "rupture_file")}
        events += [Event(position * count + m, k, m, folder.name, values) for m in range(count)]
    stacked = [_stacked(m, noise) for m in members]
    measures = {
        key: np.concatenate([s[key] for s in stacked], axis=0) for key in stacked[0] if all(key in s for s in stacked)
    }
    measures["periods_s"] = np.asarray(members[0].measures.get("periods_s", ()))
    return OutputSet(path, members, [row["realisation"] for row in rows], noise, events, measures)


def _read_member(folder: Path, traces: bool) -> Output:
    if traces:
        try:
            return read_one(folder, traces=True)
        except OutputFileError:
            pass  # no traces kept, or several noise realisations: the member without them (damage is raised there)
    return read_one(folder, traces=False)


def _check_alike(first: Output, member: Output, noise: int, count: int, folder: Path) -> None:
    a, b = first.stations, member.stations
    if not (
        np.array_equal(np.asarray(a.name), np.asarray(b.name))
        and np.array_equal(a.latitude_deg, b.latitude_deg)
        and np.array_equal(a.longitude_deg, b.longitude_deg)
    ):
        raise OutputFileError(f"{folder}: its stations are not those of {first.path.parent.name}; not one set")
    if not np.array_equal(first.measures.get("periods_s"), member.measures.get("periods_s")):
        raise OutputFileError(f"{folder}: its periods are not those of {first.path.parent.name}; not one set")
    if count != noise:
        raise OutputFileError(
            f"{folder}: {count} noise realisations where {first.path.parent.name} has {noise}; not one set"
        )


def read_output(path: str | os.PathLike[str], traces: bool = True) -> Output | OutputSet:
    """A finished output read back (:func:`tarvex.products.reader.read_output`), or for the folder
    of a run over rupture realisations the whole set, an :class:`OutputSet` (every rupture's
    output, and the measures of all its events stacked; see :func:`read_set`).

    Parameters
    ----------
    path : str or path-like
        An output folder, its ``ground_motion.h5``, or the folder of a set of realisations.
    traces : bool, optional
        With False the traces are not read.

    Returns
    -------
    Output or OutputSet
        One run's traces in cm/s², stations, measures, scenario and event; or the set's.

    Raises
    ------
    FileNotFoundError
        No such folder or file.
    OutputFileError
        A damaged, unfinished or crafted file, or folders that are not one set, naming them.

    Examples
    --------
    >>> output = tarvex.read_output("out/demo")  # doctest: +SKIP
    >>> output.traces.shape  # doctest: +SKIP
    (3, 262, 3000)
    """
    return read_set(path, traces=traces) if is_realisation_set(path) else read_one(path, traces=traces)


#: Columns of events.csv after the event's own, as realisations.csv names them.
_RUPTURE_COLUMNS = (
    "seed",
    "magnitude_mw",
    "stress_drop_bars",
    "hypocentre_latitude_deg",
    "hypocentre_longitude_deg",
    "hypocentre_depth_km",
)


def event_rows(events, event_ids=None):
    """The rows of ``events.csv``: header, then one per event."""
    header = ["event_id", "rupture_realisation", "noise_realisation", "folder", *_RUPTURE_COLUMNS]
    if event_ids is not None:
        header.insert(1, "event_name")
    yield header
    for i, event in enumerate(events):
        row = [event.number, event.rupture, event.noise, event.folder]
        row += [event.rupture_values.get(key, "") for key in _RUPTURE_COLUMNS]
        if event_ids is not None:
            row.insert(1, event_ids[i])
        yield row


def write_events_csv(path, events, event_ids=None) -> Path:
    """``events.csv``: each event's integer ``event_id`` (OpenQuake's), its name (``event_ids``,
    the id QuakeML and ASDF give it, when given), its rupture and noise realisation, folder, and
    its rupture's seed, magnitude, stress drop and hypocentre."""
    path = Path(path)
    with path.open("w", newline="", encoding="utf-8") as handle:
        csv.writer(handle, lineterminator="\n").writerows(event_rows(events, event_ids))
    return path
