"""Realisations over the source: each one a rupture of its own, run as an ordinary scenario.

A scenario with ``[rupture] realisations = K`` is run K times, realisation k with the rupture
drawn from the seed (``[rupture] seed``, k): its own slip, hypocentre (unless given) and stress
drop. Realisation k is the scenario with that rupture in place of realisation 0's and with the
station seeds of noise realisation k * M of the plain scenario (M = ``[stations] realisations``,
see :func:`tarvex.running.chunks.realisation_seeds`); its M noise realisations then derive from
those as in any run. So realisation 0 is the scenario's plain run, no two (rupture, noise)
runs share a random stream with the first rupture's, and any realisation run alone (``indices``)
gives, bit for bit, what it gives in the full run.

Each realisation runs through the ordinary run path (:func:`tarvex.running.session.run_scenario`:
chunks of stations on the threads or on the dask cluster's workers, streamed to disk, resumable)
into its own folder ``realisation_kkkk`` of the output folder, with its rupture as
``rupture.srf``. At the end the scatter across realisations is written (see
:mod:`tarvex.products.scatter`).

A set holds the lock of its output folder from before its first file until its scatter is in
place, so no other run (of a set or a plain one) writes into it meanwhile; each realisation's run
holds its own folder's lock as well. The set's identity (every input of every realisation: the
scenario, its ``[rupture]`` table, seed and count) is recorded first, in ``.tarvex-set``. A
resumed run compares it, and, in a folder without that record, every realisation's recorded
hash, before it writes anything: a set started from other inputs is refused and the folder left
as it was. Otherwise it skips the realisations whose outputs are complete and continues the one
that was interrupted.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

import h5py
import numpy as np

from ..products.folder import folder_lock, write_new
from ..products.outputs import OUTPUT_FILES
from ..products.reader import OutputFileError, open_output
from ..products.scatter import write_scatter
from .chunks import _feed, realisation_seeds
from .run_files import RUPTURE_FILE
from .session import Interrupted, RunOptions, dask_client, run_identity, run_scenario
from .writer import ResumeError, check_writable, partial_name

__all__ = [
    "realisation_scenario",
    "realisation_folder",
    "run_realisations",
    "set_identity",
    "RUPTURE_FILE",
    "SET_RECORD",
]

#: The identity of the set of realisations an output folder holds (see the module text).
SET_RECORD = ".tarvex-set"
_FOLDER = re.compile(r"realisation_(\d{4,})")


def realisation_folder(out, index: int) -> Path:
    return Path(out) / f"realisation_{int(index):04d}"


def realisation_scenario(scenario, index: int):
    """Scenario of rupture realisation ``index`` (see the module text); 0 is the scenario itself."""
    rupture = scenario.generated_rupture(index)
    stations = scenario.stations
    if index:
        seeds = realisation_seeds(stations.station_seed, index * scenario.realisations)
        stations = dataclasses.replace(stations, station_seed=seeds)
    described = f"{scenario.description} (rupture realisation {index} of {scenario.rupture_realisations})".lstrip()
    changes = {"segments": rupture.segments, "stations": stations, "description": described}
    if getattr(scenario, "variability", None) is not None:  # every rupture's events draw fields of their own
        changes["variability"] = dataclasses.replace(scenario.variability, rupture=index)
    return dataclasses.replace(scenario, **changes), rupture


def set_identity(scenario) -> str:
    """Hash of everything that fixes a set's results: realisation 0's run (the scenario, its
    stations, noise realisations and site step) and the [rupture] table, seed and count that
    draw the others."""
    digest = hashlib.sha256(b"tarvex-realisation-set-1")
    digest.update(run_identity(scenario)[1].encode())
    _feed(digest, {"rupture": scenario.rupture, "seed": scenario.rupture_seed, "count": scenario.rupture_realisations})
    return digest.hexdigest()


def _read_record(out: Path) -> tuple[str | None, dict[int, dict]]:
    """The set's identity and its finished realisations (index -> what the scatter table needs)."""
    path = out / SET_RECORD
    if path.is_symlink() or not path.is_file():
        return None, {}
    try:
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError:
        return None, {}
    finished: dict[int, dict] = {}
    for line in lines[1:]:
        try:
            entry = json.loads(line)
            finished[int(entry["k"])] = entry
        except (ValueError, KeyError, TypeError):
            continue  # a line cut short by a kill: that realisation is found again from its folder
    return (lines[0].strip() or None) if lines else None, finished


def _recorded_identity(out: Path) -> str | None:
    return _read_record(out)[0]


def _record_finished(out: Path, k: int, run_hash: str, rupture) -> None:
    """Add a finished realisation to the set's record: what its row of the scatter table holds,
    so that a later run of some realisations need not draw every other rupture again."""
    segment = rupture.segment
    entry = {
        "k": int(k),
        "hash": run_hash,
        "magnitude_mw": float(rupture.magnitude_mw),
        "stress_drop_bars": float(rupture.stress_drop_bars),
        "hypocentre_along_strike_km": float(segment.hypocentre_along_strike_km),
        "hypocentre_down_dip_km": float(segment.hypocentre_down_dip_km),
        "max_slip_cm": float(np.max(segment.slip)),
    }
    fd = os.open(out / SET_RECORD, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "a", encoding="utf-8") as handle:
        handle.write(json.dumps(entry) + "\n")


@dataclasses.dataclass(frozen=True)
class _RecordedRupture:
    """A finished realisation's rupture as the set's record holds it: realisation 0's plane with
    this rupture's hypocentre, magnitude, stress drop and peak slip (what the scatter table needs)."""

    segment: object
    magnitude_mw: float
    stress_drop_bars: float

    @classmethod
    def of(cls, base, entry: dict) -> _RecordedRupture:
        segment = dataclasses.replace(
            base,
            hypocentre_along_strike_km=entry["hypocentre_along_strike_km"],
            hypocentre_down_dip_km=entry["hypocentre_down_dip_km"],
            slip=np.full(base.slip.shape, entry["max_slip_cm"], dtype=base.slip.dtype),
        )
        return cls(segment, entry["magnitude_mw"], entry["stress_drop_bars"])


def _recorded_hash(path: Path) -> str | None:
    """The content hash an output file of a realisation records (None when it cannot be read)."""
    if path.is_symlink() or not path.is_file():
        return None
    try:
        with h5py.File(path, "r") as h5:
            value = h5.attrs.get("content_hash")
    except (OSError, RuntimeError):
        return None
    return value if isinstance(value, str) else None


def _finished(folder: Path, run_hash: str) -> bool:
    """The folder holds the complete outputs of exactly this realisation."""
    if not (folder / OUTPUT_FILES["hdf5"]).is_file():
        return False
    try:
        with open_output(folder) as h5:  # refuses a file marked incomplete
            return h5.attrs.get("content_hash") == run_hash
    except OutputFileError:
        return False


def _realisation_indices(out: Path) -> list[int]:
    found = []
    for entry in out.iterdir():
        matched = _FOLDER.fullmatch(entry.name)
        if matched and entry.is_dir() and not entry.is_symlink():
            found.append(int(matched.group(1)))
    return sorted(found)


def _check_resume(out: Path, scenario, identity: str, hash_of) -> None:
    """Refuse, before anything is written, to resume a set started from other inputs."""
    rerun = "resume it with the inputs it was started with, or run it again without --resume to start afresh"
    recorded = _recorded_identity(out)
    if recorded is not None:
        if recorded != identity:
            raise ResumeError(
                f"{out}: this set of rupture realisations was started from other inputs (the scenario, its "
                f"[rupture] table, seed or realisations, its files or its stations have changed since); {rerun}"
            )
        return
    # A folder without the record: every realisation it holds must be one of this set.
    count = scenario.rupture_realisations
    for k in _realisation_indices(out):
        if k >= count:
            raise ResumeError(f"{realisation_folder(out, k)}: not a realisation of this set (it has {count}); {rerun}")
        folder = realisation_folder(out, k)
        for path in (folder / OUTPUT_FILES["hdf5"], folder / partial_name(OUTPUT_FILES["hdf5"])):
            recorded_hash = _recorded_hash(path)
            if recorded_hash is not None and recorded_hash != hash_of(k):
                raise ResumeError(
                    f"{path}: rupture realisation {k} was made from other inputs than this scenario's; {rerun}"
                )


def _remove_others(out: Path, count: int) -> None:
    """Remove the realisation folders of an earlier, larger set, which this complete set replaces."""
    for k in _realisation_indices(out):
        if k >= count:
            shutil.rmtree(realisation_folder(out, k), ignore_errors=True)


def _finished_set(out: Path, scenario, options: RunOptions, made: dict, realisation_of) -> list:
    """(index, scenario, rupture) of every finished realisation of the set in ``out``: those of
    this run as drawn, the others from the set's record (no rupture drawn again), and those of a
    folder an older tarvex wrote, which has no such record, drawn again and checked by their hash.
    The first few, which the slip figure shows, are drawn whenever plots are made."""
    count = scenario.rupture_realisations
    _, recorded = _read_record(out)
    shown = set(sorted(k for k in _realisation_indices(out) if k < count)[:6]) if options.plots else set()
    done = []
    for k in _realisation_indices(out):
        if k >= count:
            continue
        folder = realisation_folder(out, k)
        entry = recorded.get(k)
        if k in made or k in shown or entry is None:
            realisation, rupture, run_hash = realisation_of(k)
            if _finished(folder, run_hash):
                if entry is None or entry.get("hash") != run_hash:
                    _record_finished(out, k, run_hash, rupture)
                done.append((k, realisation, rupture))
        elif (folder / OUTPUT_FILES["hdf5"]).is_file():
            done.append((k, scenario, _RecordedRupture.of(scenario.segments[0], entry)))
    return done


def run_realisations(scenario, options: RunOptions, interrupts, indices=None) -> dict:
    """Run rupture realisations ``indices`` (default: all) into ``options.out``; returns the written paths.

    Every realisation uses ``options`` (threads or cluster, chunk size, traces kept or not);
    plots are made for the whole set, not per realisation. With ``options.resume``, finished
    realisations are skipped and an interrupted one continues where it stopped; a set started
    from other inputs is refused (:class:`ResumeError`) with the folder left as it was.

    Parameters
    ----------
    scenario : Scenario
        A scenario with a ``[rupture]`` table.
    options : RunOptions
        Where and how to run (``options.out`` is the folder).
    interrupts : Interrupts
        The run's interrupt handling.
    indices : sequence of int, optional
        The realisations to run; by default all.

    Returns
    -------
    dict
        The paths written.

    Raises
    ------
    ValueError
        A scenario without a ``[rupture]`` table, or an index that does not exist.
    ResumeError
        A resume of a set started from other inputs.

    Examples
    --------
    >>> paths = run_realisations(scenario, RunOptions(out="out/set"), Interrupts())  # doctest: +SKIP
    """
    if scenario.rupture is None:
        raise ValueError(f"{scenario.file}: realisations over the source need a [rupture] table")
    count = scenario.rupture_realisations
    indices = list(range(count)) if indices is None else [int(k) for k in indices]
    for k in indices:
        if not 0 <= k < count:
            raise ValueError(f"rupture realisation {k} does not exist; the scenario has {count} (0 .. {count - 1})")
    out = check_writable(options.out)
    with folder_lock(out) as stale:
        if stale:
            print(f"tarvex: note: {out}: taking over the folder from {stale}, which was killed", file=sys.stderr)
        return _run_set_locked(scenario, options, interrupts, indices, out)


def _run_set_locked(scenario, options: RunOptions, interrupts, indices: list[int], out: Path) -> dict:
    count = scenario.rupture_realisations
    timings = {}
    made = {}  # k -> (realisation, rupture, run hash): each rupture is drawn once

    def realisation_of(k: int):
        if k not in made:
            realisation, rupture = realisation_scenario(scenario, k)
            made[k] = (realisation, rupture, run_identity(realisation)[1])
        return made[k]

    identity = set_identity(scenario)
    if options.resume:
        _check_resume(out, scenario, identity, lambda k: realisation_of(k)[2])
    # The record goes first: a run stopped at any point after it is resumed against it. The
    # record of this same set is kept with its finished realisations.
    if _recorded_identity(out) != identity:
        try:
            write_new(out / SET_RECORD, f"{identity}\n".encode())
        except OSError as exc:
            raise ResumeError(f"{out / SET_RECORD}: could not write: {exc.strerror or exc}") from None

    with dask_client(options.scheduler, options.workers, options.threads if options.workers else None) as client:
        for position, k in enumerate(indices):
            folder = realisation_folder(out, k)
            realisation, rupture, run_hash = realisation_of(k)
            if options.resume and _finished(folder, run_hash):
                continue
            partial = folder / partial_name(OUTPUT_FILES["hdf5"])
            each = dataclasses.replace(
                options,
                out=folder,
                plots=False,
                # A partial file of another set (one this run was replacing when it stopped) is
                # started afresh; one that cannot be read is left to the resume to survey.
                resume=options.resume and partial.is_file() and _recorded_hash(partial) in (None, run_hash),
                scheduler=None,
                workers=None,
                rupture_comments=(
                    f"tarvex rupture realisation {k} of scenario '{scenario.name}', seed ({scenario.rupture_seed}, {k})",
                    f"Mw {rupture.magnitude_mw:.4f}, stress drop {rupture.stress_drop_bars:.6g} bars",
                ),
            )
            check_writable(folder)
            print(
                f"tarvex: rupture realisation {k} ({position + 1} of {len(indices)}): Mw {rupture.magnitude_mw:.3f}, "
                f"stress drop {rupture.stress_drop_bars:.3g} bars",
                file=sys.stderr,
            )
            start = time.perf_counter()
            try:
                run_scenario(realisation, each, interrupts, client=client)
            except Interrupted as stop:
                raise Interrupted(f"rupture realisation {k}: {stop}") from None
            timings[k] = time.perf_counter() - start
            _record_finished(out, k, run_hash, rupture)
    if len(indices) == count:
        _remove_others(out, count)
    written = write_scatter(
        out, scenario, _finished_set(out, scenario, options, made, realisation_of), plots=options.plots
    )
    return {"written": written, "seconds": timings}
