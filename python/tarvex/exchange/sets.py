"""Exports of a run over rupture realisations, taken as one set of events.

The fields (``oq``, ``geojson``, ``grid``) cover every event of the set in one file each, with
``events.csv`` beside them mapping each integer event id (OpenQuake's) and each event name
(:mod:`tarvex.exchange.event_ids`) to its rupture and noise realisation
(:mod:`tarvex.products.realisation_set`). ``asdf`` writes one ``records.h5`` of every event. The
other records (``mseed``, ``sac``, ``ascii``) go into one folder per rupture, ``realisation_kkkk``,
as that rupture's own export (its QuakeML event is the rupture's own); ``events.csv`` lies above
them.
"""

from __future__ import annotations

from pathlib import Path

from ..products.folder import write_staged
from ..products.realisation_set import EVENTS_FILE, OutputSet, read_set, write_events_csv
from .asdf import ASDF_FILE, event_records, write_asdf_events
from .event_ids import event_id
from .geojson import write_geojson
from .grid import write_grid
from .openquake import write_openquake
from .rasters import write_geotiff
from .records import STATION_CODES_FILE, write_station_codes

__all__ = ["export_set", "FIELD_WRITERS"]

#: The formats of measures (every event in one file), and their writers; the others are records.
FIELD_WRITERS = {"oq": write_openquake, "geojson": write_geojson, "geotiff": write_geotiff, "grid": write_grid}


def export_set(output, directory: Path, format: str, export_one, **options) -> list[Path]:
    """Export the set ``output`` (its folder, or an :class:`OutputSet`) into ``directory``; the
    records of each rupture through ``export_one`` (:func:`tarvex.exchange.export.export`)."""
    records = format not in FIELD_WRITERS and format != "asdf"
    out = output if isinstance(output, OutputSet) else read_set(output, traces=records)
    directory.mkdir(parents=True, exist_ok=True)
    names = [event_id(out.scenario.get("name", "tarvex"), e.rupture, e.noise) for e in out.events]
    if format in FIELD_WRITERS:
        writer = FIELD_WRITERS[format]
        return write_staged(
            directory,
            lambda scratch: [*writer(out, scratch), write_events_csv(scratch / EVENTS_FILE, out.events, names)],
        )
    if format == "asdf":
        events = [
            records
            for member in out.members
            for records in event_records(
                member.path, origin_time=options.get("origin_time"), network=options["network"]
            )
        ]
        return write_staged(
            directory,
            lambda scratch: [
                write_asdf_events(events, scratch / ASDF_FILE),
                write_station_codes(scratch / STATION_CODES_FILE, out.stations, options["network"]),
                write_events_csv(scratch / EVENTS_FILE, out.events, names),
            ],
        )
    if out.noise_realisations > 1:
        raise ValueError(
            f"{out.path}: each rupture has {out.noise_realisations} noise realisations; records are written of runs "
            "of one (asdf and the fields, oq, geojson and grid, take every event)"
        )
    lacking = [m.path.parent.name for m in out.members if m.traces is None]
    if lacking:
        raise ValueError(
            f"{out.path}: {', '.join(lacking[:5])} kept no traces (--no-traces); records cannot be written "
            "(the fields, oq, geojson, geotiff and grid, can)"
        )
    written = []
    for member, k in zip(out.members, out.ruptures, strict=True):
        written += export_one(member, directory / f"realisation_{k:04d}", format, **options)
    written += write_staged(directory, lambda scratch: [write_events_csv(scratch / EVENTS_FILE, out.events, names)])
    return written
