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
``rupture.srf``. A resumed run skips the realisations whose outputs are complete and continues
the one that was interrupted. At the end the scatter across realisations is written (see
:mod:`tarvex.products.scatter`).
"""

from __future__ import annotations

import dataclasses
import sys
import time
from pathlib import Path

from ..inputs.srf import write_srf
from ..products.folder import write_staged
from ..products.outputs import OUTPUT_FILES
from ..products.reader import OutputFileError, open_output
from ..products.scatter import write_scatter
from .chunks import realisation_seeds
from .session import Interrupted, RunOptions, dask_client, run_identity, run_scenario
from .writer import check_writable, partial_name

__all__ = ["realisation_scenario", "realisation_folder", "run_realisations", "write_rupture_file", "RUPTURE_FILE"]

RUPTURE_FILE = "rupture.srf"


def realisation_folder(out, index: int) -> Path:
    return Path(out) / f"realisation_{int(index):04d}"


def write_rupture_file(folder, segments, velocity, comments=()) -> Path:
    """The rupture of a run as ``folder/rupture.srf`` (SRF 2.0), made privately and put in place."""
    [path] = write_staged(
        folder, lambda scratch: [write_srf(scratch / RUPTURE_FILE, segments, velocity, comments=comments)]
    )
    return path


def realisation_scenario(scenario, index: int):
    """Scenario of rupture realisation ``index`` (see the module text); 0 is the scenario itself."""
    rupture = scenario.generated_rupture(index)
    stations = scenario.stations
    if index:
        seeds = realisation_seeds(stations.station_seed, index * scenario.realisations)
        stations = dataclasses.replace(stations, station_seed=seeds)
    described = f"{scenario.description} (rupture realisation {index} of {scenario.rupture_realisations})".lstrip()
    return dataclasses.replace(scenario, segments=rupture.segments, stations=stations, description=described), rupture


def _finished(folder: Path, run_hash: str) -> bool:
    """The folder holds the complete outputs of exactly this realisation."""
    if not (folder / OUTPUT_FILES["hdf5"]).is_file():
        return False
    try:
        with open_output(folder) as h5:  # refuses a file marked incomplete
            return h5.attrs.get("content_hash") == run_hash
    except OutputFileError:
        return False


def run_realisations(scenario, options: RunOptions, interrupts, indices=None) -> dict:
    """Run rupture realisations ``indices`` (default: all) into ``options.out``; returns the written paths.

    Every realisation uses ``options`` (threads or cluster, chunk size, traces kept or not);
    plots are made for the whole set, not per realisation. With ``options.resume``, finished
    realisations are skipped and an interrupted one continues where it stopped.
    """
    if scenario.rupture is None:
        raise ValueError(f"{scenario.file}: realisations over the source need a [rupture] table")
    count = scenario.rupture_realisations
    indices = list(range(count)) if indices is None else [int(k) for k in indices]
    for k in indices:
        if not 0 <= k < count:
            raise ValueError(f"rupture realisation {k} does not exist; the scenario has {count} (0 .. {count - 1})")
    out = check_writable(options.out)
    timings = {}
    made = {}  # k -> (realisation, rupture, run hash): each rupture is drawn once

    def realisation_of(k: int):
        if k not in made:
            realisation, rupture = realisation_scenario(scenario, k)
            made[k] = (realisation, rupture, run_identity(realisation)[1])
        return made[k]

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
                resume=options.resume and partial.is_file(),
                scheduler=None,
                workers=None,
            )
            check_writable(folder)
            write_rupture_file(
                folder,
                rupture.segments,
                realisation.velocity,
                comments=(
                    f"tarvex rupture realisation {k} of scenario '{scenario.name}', seed ({scenario.rupture_seed}, {k})",
                    f"Mw {rupture.magnitude_mw:.4f}, stress drop {rupture.stress_drop_bars:.6g} bars",
                ),
            )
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
    done = []
    for k in range(count):
        realisation, rupture, run_hash = realisation_of(k)
        if _finished(realisation_folder(out, k), run_hash):
            done.append((k, realisation, rupture))
    written = write_scatter(out, scenario, done, plots=options.plots)
    return {"written": written, "seconds": timings}
