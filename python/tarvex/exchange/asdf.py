"""Records as one ASDF file (``pyasdf``) that gmprocess opens as its own workspace.

What the file holds, by the parts of an ASDF file:

- ``QuakeML``: one event per (rupture realisation, noise realisation) written
  (:func:`tarvex.exchange.metadata.event_catalog`), named ``smi:local/<event id>``
  (:mod:`tarvex.exchange.event_ids`). gmprocess takes an event's id from that resource id less
  ``smi:local/``; a realisation set is several events in one file.
- ``Waveforms``: each station's StationXML (its site values included) and, for every event, its
  three traces, float32 acceleration in cm/s^2, tagged ``<event id>_unprocessed`` and tied to
  the event. ``unprocessed`` is gmprocess's label of the records it starts from (the raw records
  of its demo workspace carry it; ``default`` is its label of what its processing made of them):
  synthetic records have no instrument, no noise window and no trend of their own, but they are
  the input of a processing chain, not its output, so gmprocess's ``assemble`` step is skipped
  and its ``process`` step runs on them as on any download. Hybrid broadband records are tagged
  the same way; their provenance says they are hybrid.
- ``Provenance``: one W3C PROV document an event, named by its event id, saying how the records
  were made (the software, the scenario, the rupture and noise realisation, the units, for hybrid
  records the crossover frequency); every trace's ``provenance_id`` points at the record of it.
- ``AuxiliaryData``: none. gmprocess's ``StationMetrics``, ``WaveFormMetrics`` and the
  ``Cache`` are products of its own processing of the ``default`` records, which it computes
  and writes itself; intensity measures of the unprocessed records live in tarvex's own output.
"""

from __future__ import annotations

import dataclasses
import hashlib
import io
import re
from dataclasses import dataclass
from pathlib import Path

from ..products import layout
from ..products.folder import write_new
from ..products.reader import OutputFileError, open_output, read_output
from .event_ids import event_id, waveform_tag
from .metadata import SOURCE, event_catalog, station_inventory
from .records import DEFAULT_NETWORK, as_output, hybrid_crossover, to_obspy

__all__ = ["write_asdf", "write_asdf_events", "event_records", "EventRecords", "rupture_of", "ASDF_FILE", "LABEL"]

ASDF_FILE = "records.h5"
#: gmprocess's label of the records its processing starts from.
LABEL = "unprocessed"
_SEIS_PROV = "http://seisprov.org/seis_prov/0.1/#"
_MEMBER = re.compile(r"realisation_(\d+)")


def _pyasdf():
    try:
        import pyasdf
    except ImportError:
        raise ImportError("ASDF files need pyasdf: pip install 'tarvex[asdf]' (or pip install pyasdf)") from None
    return pyasdf


@dataclass
class EventRecords:
    """The records of one event: the output ``out`` (a :class:`tarvex.products.reader.Output`)
    made into the ObsPy ``stream`` by :func:`tarvex.to_obspy`, its rupture realisation and its
    noise realisation."""

    out: object
    stream: object
    rupture: int = 0
    noise: int = 0


def rupture_of(out) -> int:
    """The rupture realisation of an output: the file's ``rupture_realisation`` attribute, else the
    number of its folder ``realisation_kkkk``, else 0 (a plain run)."""
    value = out.attributes.get("rupture_realisation") if out.attributes else None
    if value is not None:
        return int(value)
    if out.path is not None:
        match = _MEMBER.fullmatch(Path(out.path).parent.name)
        if match:
            return int(match[1])
    return 0


def event_records(output, *, origin_time=None, network: str = DEFAULT_NETWORK) -> list[EventRecords]:
    """The records of every event of an output (a folder, its HDF5 file, or an ``Output``): one
    :class:`EventRecords` a noise realisation, so a run of M noise realisations gives M events."""
    if isinstance(output, (str, Path)):
        out = read_output(output, traces=False)
        with open_output(output) as h5:
            traces = h5[layout.TRACES] if layout.TRACES in h5 else None
            if traces is None:
                raise OutputFileError(
                    f"{out.path}: the run kept no traces (--no-traces): there are no records to write"
                )
            stacks = [traces[...]] if traces.ndim == 3 else [traces[m] for m in range(traces.shape[0])]
        outputs = [dataclasses.replace(out, traces=stack) for stack in stacks]
    else:
        outputs = [as_output(*output) if isinstance(output, tuple) else as_output(output)]
    rupture = rupture_of(outputs[0])
    return [
        EventRecords(out, to_obspy(out, origin_time=origin_time, network=network), rupture, noise)
        for noise, out in enumerate(outputs)
    ]


def created_time(out) -> float | None:
    """When the records of ``out`` were made: its file's time of last change (POSIX seconds)."""
    if out.path is not None and Path(out.path).is_file():
        return Path(out.path).stat().st_mtime
    return None


def _provenance(records: EventRecords, identifier: str, crossover) -> tuple[object, str]:
    """The PROV document of an event's records and the qualified name of their entity."""
    import prov.model

    out = records.out
    document = prov.model.ProvDocument()
    document.add_namespace("seis_prov", _SEIS_PROV)
    document.add_namespace("tarvex", "https://tarvex.invalid/ns#")
    # SEIS-PROV ids are sp<number>_<two letters>_<7 to 12 characters>.
    short = hashlib.blake2b(identifier.encode(), digest_size=5).hexdigest()
    agent = document.agent(f"seis_prov:sp001_sa_{short}", {"prov:label": SOURCE, "prov:type": "prov:SoftwareAgent"})
    attributes = {
        "prov:label": "hybrid broadband records" if crossover is not None else "simulated records",
        "tarvex:event_id": identifier,
        "tarvex:scenario": str(out.scenario.get("name", "")),
        "tarvex:rupture_realisation": int(records.rupture),
        "tarvex:noise_realisation": int(records.noise),
        "tarvex:units": out.units,
    }
    if crossover is not None:
        attributes["tarvex:crossover_hz"] = crossover
    name = f"sp001_wf_{short}"
    entity = document.entity(f"seis_prov:{name}", attributes)
    document.wasAttributedTo(entity, agent)
    return document, "{" + _SEIS_PROV + "}" + name


class _InMemory(io.BytesIO):
    """An HDF5 file made in memory. h5py writes a file object's bytes through it; pyasdf, which
    keeps the absolute path of what it opened, takes the final path from ``__fspath__``."""

    def __init__(self, path: Path):
        super().__init__()
        self.path = path

    def __fspath__(self) -> str:
        return str(self.path)


def write_asdf(out, stream, path, *, rupture: int | None = None, noise: int = 0) -> Path:
    """Write the records of ``out`` (an :class:`tarvex.products.reader.Output`), already made into the
    ObsPy ``stream``, with their metadata into the ASDF file ``path`` (replaced if it exists): one
    event, rupture realisation ``rupture`` (default: :func:`rupture_of`) and noise realisation
    ``noise``."""
    rupture = rupture_of(out) if rupture is None else rupture
    return write_asdf_events([EventRecords(out, stream, rupture, noise)], path)


def write_asdf_events(events, path) -> Path:
    """Write the records of several events (:class:`EventRecords`, e.g. every rupture and noise
    realisation of a set) into one ASDF file ``path`` (replaced if it exists).

    The file is made in memory and then written to disk by Python: HDF5 cannot close a file whose
    write failed (it writes the same data again while tearing the file down, and crashes the
    process), so a full disk must fail in Python's write, as an OSError."""
    pyasdf = _pyasdf()
    path = Path(path)
    events = list(events)
    if not events:
        raise ValueError("no records to write")
    names = [event_id(e.out.scenario.get("name", "tarvex"), e.rupture, e.noise) for e in events]
    if len(set(names)) != len(names):
        twice = sorted({n for n in names if names.count(n) > 1})
        raise ValueError(f"two sets of records of the same event: {', '.join(twice)}")
    image = _InMemory(path)
    with pyasdf.ASDFDataSet(image, mode="w", compression="gzip-3") as dataset:
        stations: set = set()
        for records, identifier in zip(events, names, strict=True):
            out, stream = records.out, records.stream
            crossover = hybrid_crossover(out)
            catalog = event_catalog(
                out.event,
                stream[0].stats.starttime - out.start_time_s,
                out.scenario.get("name", "tarvex"),
                rupture=records.rupture,
                noise=records.noise,
                created=created_time(out),
            )
            event = None
            if catalog is not None:
                dataset.add_quakeml(catalog)
                event = catalog[0]
            inventory = station_inventory(stream)
            for network in inventory:
                for station in network:
                    if (network.code, station.code) not in stations:
                        stations.add((network.code, station.code))
                        dataset.add_stationxml(inventory.select(network=network.code, station=station.code))
            document, entity = _provenance(records, identifier, crossover)
            dataset.add_provenance_document(document, name=identifier)
            dataset.add_waveforms(stream, tag=waveform_tag(identifier, LABEL), event_id=event, provenance_id=entity)
    return write_new(path, image.getbuffer())
