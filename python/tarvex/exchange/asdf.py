"""Records as one ASDF file (``pyasdf``): waveforms, StationXML and QuakeML together.

The file holds the QuakeML event (:func:`tarvex.exchange.metadata.event_catalog`), each
station's StationXML (:func:`tarvex.exchange.metadata.station_inventory`) and its three
traces, float32 acceleration in cm/s^2, under the waveform tag ``synthetic`` (``hybrid`` for
hybrid broadband records) and tied to the event. A W3C PROV document, ``tarvex``, says how the
records were made: the software, the scenario, and for hybrid records the crossover frequency.
"""

from __future__ import annotations

import io
from pathlib import Path

from ..products.folder import write_new
from .metadata import SOURCE, event_catalog, station_inventory
from .records import hybrid_crossover

__all__ = ["write_asdf", "ASDF_FILE"]

ASDF_FILE = "records.h5"


def _pyasdf():
    try:
        import pyasdf
    except ImportError:
        raise ImportError("ASDF files need pyasdf: pip install 'tarvex[asdf]' (or pip install pyasdf)") from None
    return pyasdf


def _provenance(out, crossover):
    import prov.model

    document = prov.model.ProvDocument()
    document.add_namespace("seis_prov", "http://seisprov.org/seis_prov/0.1/#")
    document.add_namespace("tarvex", "https://tarvex.invalid/ns#")
    agent = document.agent("seis_prov:sp001_sa_tarvex", {"prov:label": SOURCE, "prov:type": "prov:SoftwareAgent"})
    attributes = {
        "prov:label": "hybrid broadband records" if crossover is not None else "simulated records",
        "tarvex:scenario": str(out.scenario.get("name", "")),
        "tarvex:units": out.units,
    }
    if crossover is not None:
        attributes["tarvex:crossover_hz"] = crossover
    entity = document.entity("seis_prov:sp001_wf_tarvex", attributes)
    document.wasAttributedTo(entity, agent)
    return document


class _InMemory(io.BytesIO):
    """An HDF5 file made in memory. h5py writes a file object's bytes through it; pyasdf, which
    keeps the absolute path of what it opened, takes the final path from ``__fspath__``."""

    def __init__(self, path: Path):
        super().__init__()
        self.path = path

    def __fspath__(self) -> str:
        return str(self.path)


def write_asdf(out, stream, path) -> Path:
    """Write the records of ``out`` (an :class:`tarvex.products.reader.Output`), already made into the
    ObsPy ``stream``, with their metadata into the ASDF file ``path`` (replaced if it exists).

    The file is made in memory and then written to disk by Python: HDF5 cannot close a file whose
    write failed (it writes the same data again while tearing the file down, and crashes the
    process), so a full disk must fail in Python's write, as an OSError."""
    pyasdf = _pyasdf()
    path = Path(path)
    crossover = hybrid_crossover(out)
    catalog = event_catalog(out.event, stream[0].stats.starttime - out.start_time_s, out.scenario.get("name", "tarvex"))
    inventory = station_inventory(stream)
    image = _InMemory(path)
    with pyasdf.ASDFDataSet(image, mode="w", compression="gzip-3") as dataset:
        event = None
        if catalog is not None:
            dataset.add_quakeml(catalog)
            event = catalog[0]
        for network in inventory:
            for station in network:
                dataset.add_stationxml(inventory.select(network=network.code, station=station.code))
        dataset.add_waveforms(stream, tag="hybrid" if crossover is not None else "synthetic", event_id=event)
        dataset.add_provenance_document(_provenance(out, crossover), name="tarvex")
    return write_new(path, image.getbuffer())
