"""``export``: an output's records and measures as files for other tools, in one of
:data:`EXPORT_FORMATS`.

- ``mseed``: ``<name>.mseed`` a station (three float32 traces), with ``stations.xml``
  (StationXML), ``event.xml`` (QuakeML) and ``station_codes.csv`` (each station's full name and
  SEED code) beside them;
- ``sac``: ``<name>.<channel>.sac`` a component, with the same three files;
- ``ascii``: ``<name>.acc.bbp`` a station, plain text (columns N, E, U: see
  :mod:`tarvex.exchange.records`);
- ``asdf``: one ASDF file, ``records.h5``, of waveforms, StationXML and QuakeML, an event per
  noise realisation, as gmprocess reads a workspace (:mod:`tarvex.exchange.asdf`), with
  ``station_codes.csv``;
- ``oq``: OpenQuake's ``gmf_data.csv`` and ``sites.csv`` (:mod:`tarvex.exchange.openquake`);
- ``geojson``: ``stations.geojson`` of the stations and their measures;
- ``geotiff``: GeoTIFF rasters of the station grid's PGA, PGV and PSA (median and, over several
  realisations, ln sigma), georeferenced (:mod:`tarvex.exchange.rasters`);
- ``grid``: ``grid.csv``, the geometric mean and ln standard deviation of every measure at
  every station over the events (:mod:`tarvex.exchange.grid`).

The folder of a run over rupture realisations is exported as one set of events
(:mod:`tarvex.exchange.sets`): the fields of every event in one file, with ``events.csv``.

The record formats need the traces (a run that kept them); ``oq``, ``geojson`` and ``geotiff``
need only the measures, and take every realisation.
"""

from __future__ import annotations

import contextlib
import io
import os
from pathlib import Path

import numpy as np

from ..inputs.origin_time import parse_origin_time
from ..products.folder import write_export, write_new
from ..products.reader import Output, read_output
from ..products.realisation_set import OutputSet, is_realisation_set
from .asdf import ASDF_FILE, created_time, event_records, rupture_of, write_asdf_events
from .metadata import TARVEX_NAMESPACE, event_catalog, station_inventory
from .records import (
    DEFAULT_NETWORK,
    STATION_CODES_FILE,
    as_output,
    hybrid_crossover,
    safe_file_names,
    to_obspy,
    write_ascii,
    write_station_codes,
)
from .sets import FIELD_WRITERS, export_set

__all__ = ["export", "EXPORT_FORMATS", "RECORD_FORMATS", "STATIONXML_FILE", "QUAKEML_FILE"]

RECORD_FORMATS = ("mseed", "sac", "ascii", "asdf")
EXPORT_FORMATS = (*RECORD_FORMATS, *FIELD_WRITERS)
STATIONXML_FILE = "stations.xml"
QUAKEML_FILE = "event.xml"


def export(
    output: str | os.PathLike[str] | Output,
    directory: str | os.PathLike[str],
    format: str = "mseed",
    *,
    network: str = DEFAULT_NETWORK,
    origin_time=None,
) -> list[Path]:
    """Write every station's records (or, for ``oq``, ``geojson`` and ``geotiff``, measures) of ``output``
    (as :func:`to_obspy` takes it: an output folder, its HDF5 file or an ``Output``) into
    ``directory`` in ``format`` (see the module's text). Returns the files written.

    The files are made in a private staging folder inside ``directory`` and renamed into place
    together: a write that fails raises :class:`tarvex.products.folder.OutputError` naming the
    file, and ``directory`` keeps what it held before.

    Parameters
    ----------
    output : str, path-like or Output
        An output folder, its HDF5 file or an :class:`~tarvex.products.reader.Output`.
    directory : str or path-like
        The folder to write into, made when missing.
    format : str, optional
        One of mseed, sac, ascii, asdf, oq, geojson.
    network : str, optional
        SEED network code.
    origin_time : str or datetime, optional
        The origin time (UTC); by default the file's.

    Returns
    -------
    list of Path
        The files written.

    Raises
    ------
    ValueError
        An unknown format.
    OutputError
        A write that fails, naming the file.

    Examples
    --------
    >>> files = tarvex.export("out/demo", "out/demo/sac", "sac")  # doctest: +SKIP
    """
    if format not in EXPORT_FORMATS:
        raise ValueError(f"format must be one of {', '.join(EXPORT_FORMATS)}; got '{format}'")
    directory = Path(directory)
    if directory.exists() and not directory.is_dir():
        raise NotADirectoryError(f"{directory}: exists and is not a folder")
    if isinstance(output, OutputSet) or (isinstance(output, (str, Path)) and is_realisation_set(output)):
        return export_set(output, directory, format, export, network=network, origin_time=origin_time)
    if format in FIELD_WRITERS:
        out = output if isinstance(output, Output) else read_output(output, traces=False)
        directory.mkdir(parents=True, exist_ok=True)
        return write_export(directory, lambda scratch: FIELD_WRITERS[format](out, scratch))
    if format == "asdf":
        events = event_records(output, origin_time=origin_time, network=network)
        directory.mkdir(parents=True, exist_ok=True)
        return write_export(
            directory,
            lambda scratch: [
                write_asdf_events(events, scratch / ASDF_FILE),
                write_station_codes(scratch / STATION_CODES_FILE, events[0].out.stations, network),
            ],
        )
    out = as_output(*output) if isinstance(output, tuple) else as_output(output)
    directory.mkdir(parents=True, exist_ok=True)
    if format == "ascii":
        return write_export(directory, lambda scratch: _write_ascii(out, scratch, origin_time))
    stream = to_obspy(out, origin_time=origin_time, network=network)
    return write_export(directory, lambda scratch: _write_records(out, stream, scratch, format, network))


def _write_records(out: Output, stream, directory: Path, format: str, network: str) -> list[Path]:
    """miniSEED files a station, or SAC files a component, with the metadata and the table of
    station codes beside them."""
    stems = safe_file_names(out.stations.name)
    n = len(out.components)
    written: list[Path] = []
    for i in range(len(out.stations)):
        traces = stream[i * n : (i + 1) * n]
        if format == "mseed":
            written.append(_write_obspy(directory / f"{stems[i]}.mseed", traces, "MSEED", encoding="FLOAT32"))
        else:
            for trace in traces:
                written.append(_write_obspy(directory / f"{stems[i]}.{trace.stats.channel}.sac", trace, "SAC"))
    written.append(write_station_codes(directory / STATION_CODES_FILE, out.stations, network))
    return written + _write_metadata(out, stream, directory)


@contextlib.contextmanager
def _naming(path: Path):
    """An OSError raised inside names ``path`` (the error of a failed write names no file)."""
    try:
        yield
    except OSError as exc:
        exc.filename = exc.filename or str(path)
        raise


def _write_obspy(path: Path, document, format: str, **options) -> Path:
    """An ObsPy stream, trace, inventory or catalog written in memory, then to ``path`` by Python.
    Written straight to disk, a full disk fails inside the writers, where the error names no file
    (lxml's serialisation error) or is lost in a C callback (miniSEED's)."""
    buffer = io.BytesIO()
    document.write(buffer, format=format, **options)
    return write_new(path, buffer.getbuffer())


def _write_metadata(out: Output, stream, directory: Path) -> list[Path]:
    """StationXML of the stations and, when the output gives the event, QuakeML of it."""
    written = [
        _write_obspy(
            directory / STATIONXML_FILE,
            station_inventory(stream),
            "STATIONXML",
            validate=True,
            nsmap={"tarvex": TARVEX_NAMESPACE},
        )
    ]
    catalog = event_catalog(
        out.event,
        stream[0].stats.starttime - out.start_time_s,
        out.scenario.get("name", "tarvex"),
        rupture=rupture_of(out),
        created=created_time(out),
    )
    if catalog is not None:
        written.append(_write_obspy(directory / QUAKEML_FILE, catalog, "QUAKEML", validate=True))
    return written


def _write_ascii(out: Output, directory: Path, origin_time) -> list[Path]:
    origin = parse_origin_time(origin_time) if origin_time is not None else out.origin_time
    stems = safe_file_names(out.stations.name)
    written = []
    for i, name in enumerate(out.stations.name):
        values = {key: column[i] for key, column in out.station_values.items() if np.ndim(column) == 1}
        path = directory / f"{stems[i]}.acc.bbp"
        with _naming(path):
            write_ascii(
                path,
                str(name),
                out.traces[:, i],
                out.dt,
                latitude_deg=out.stations.latitude_deg[i],
                longitude_deg=out.stations.longitude_deg[i],
                origin_time=origin,
                start_time_s=out.start_time_s,
                components=out.components,
                values=values,
                units=out.units,
                crossover_hz=hybrid_crossover(out),
            )
        written.append(path)
    return written
