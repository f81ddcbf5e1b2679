"""How ``ground_motion.h5`` lays out its arrays, in small pieces that any writer of it can call.

- Dimension scales: the root datasets ``component`` (the component names), ``station`` (the station
  names) and ``time`` (seconds after the origin time) are HDF5 dimension scales, attached to the
  axes of ``traces`` and of every per-station or per-component array, so that netCDF readers
  (xarray through h5netcdf) open the file with named dimensions and labelled coordinates instead
  of ``phony_dim_*``.
- Chunking and compression: the traces are stored in chunks of whole records of a block of
  stations (all three components, every sample), compressed with gzip after the byte shuffle
  filter; a writer that fills the file block by block writes whole chunks.
- Input files: the scenario's input files are stored relative to the scenario file's folder, so
  a file carries no trace of the machine that wrote it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import h5py
import numpy as np

__all__ = [
    "TRACES",
    "STATIONS",
    "STATION_NAMES",
    "INTENSITY",
    "INTENSITY_PERIODS",
    "INTENSITY_PGA",
    "EVENT",
    "SITE",
    "SITE_PGA_REFERENCE",
    "SITE_PSA_REFERENCE",
    "SCENARIO",
    "SCENARIO_VELOCITY",
    "SCENARIO_PATH",
    "COMPARISON",
    "TIME",
    "COMPONENTS",
    "REALISATION",
    "RUN",
    "RUN_CHUNK_DONE",
    "RUN_MEASURES",
    "RealisationAxis",
    "DIMENSIONS",
    "TRACE_DIMENSIONS",
    "GZIP_LEVEL",
    "station_block",
    "trace_storage",
    "write_dimension_scales",
    "attach_dimensions",
    "STATION_COORDINATES",
    "relative_input",
]

# The names of the file's groups and datasets, for every module that writes or reads them.
#: (3, n_station, n_time) acceleration, with a leading realisation axis in a run of several.
TRACES = "traces"
#: The station table, one dataset per column.
STATIONS = "stations"
STATION_NAMES = "stations/name"
#: The intensity measures and their periods.
INTENSITY = "intensity"
INTENSITY_PERIODS = "intensity/periods_s"
INTENSITY_PGA = "intensity/pga"
#: The event's description (magnitude, hypocentre, ...), as attributes.
EVENT = "event"
#: The measures of the simulated ground before the site step, beside the site's own.
SITE = "site"
SITE_PGA_REFERENCE = "site/pga_rotd50_reference"
SITE_PSA_REFERENCE = "site/rotd50_reference"
#: The scenario's text, values and input files.
SCENARIO = "scenario"
SCENARIO_VELOCITY = "scenario/velocity"
SCENARIO_PATH = "scenario/values/path"
#: The settings of the comparison with ground-motion models, as attributes.
COMPARISON = "comparison"
#: The root dimension scale of the samples' times (s after the origin time).
TIME = "time"
#: The component names, as a dataset beside the ``component`` scale.
COMPONENTS = "components"
#: The root dimension scale of the realisations, in a run of several.
REALISATION = "realisation"
#: The bookkeeping of a run in progress: the chunks done and, without traces, their measures.
RUN = "run"
RUN_CHUNK_DONE = "run/chunk_done"
RUN_MEASURES = "run/measures"


@dataclass(frozen=True)
class RealisationAxis:
    """Whether the file's per-run arrays lead with a realisation axis, decided once: they do in a
    run of several realisations, and not in a run of one (whose file stays as it always was).

    Parameters
    ----------
    count : int
        The run's realisations (at least 1).

    Examples
    --------
    >>> axis = RealisationAxis(3)
    >>> axis.shape((3, 10, 500)), axis.at(2, (slice(None),))
    ((3, 3, 10, 500), (2, slice(None, None, None)))
    >>> RealisationAxis(1).shape((3, 10, 500))
    (3, 10, 500)
    """

    count: int

    @property
    def present(self) -> bool:
        """Whether the axis is there: several realisations."""
        return self.count > 1

    @property
    def lead(self) -> tuple[int, ...]:
        """The axis's contribution to a shape: ``(count,)`` or ``()``."""
        return (self.count,) if self.present else ()

    def shape(self, shape: tuple[int, ...]) -> tuple[int, ...]:
        """The stored shape of an array shaped ``shape`` per realisation."""
        return (*self.lead, *shape)

    def at(self, realisation: int, where: tuple = ()) -> tuple:
        """The index of realisation ``realisation``'s part ``where`` of a stored array."""
        return (realisation, *where) if self.present else tuple(where)

    def of(self, values, realisation: int):
        """Realisation ``realisation``'s part of a stored array (the whole array when the axis is absent)."""
        return values[realisation] if self.present else values


#: The root arrays along ``station`` that are the stations' coordinates (CF auxiliary coordinates).
STATION_COORDINATES = ("latitude", "longitude")
_COORDINATES = {f"/{key}" for key in STATION_COORDINATES}  # and their copies, by base name below
#: Dimension names of the (3, n_station, n_time) traces.
TRACE_DIMENSIONS = ("component", "station", "time")
DIMENSIONS = TRACE_DIMENSIONS
#: gzip level of the traces: level 4 keeps most of the gain of 9 at a fraction of its time.
GZIP_LEVEL = 4
#: Target size of one chunk of traces (bytes); HDF5's default chunk cache is 1 MiB.
_CHUNK_BYTES = 1 << 20


def station_block(n_station: int, n_time: int, itemsize: int = 4) -> int:
    """Stations per chunk: about 1 MiB of three-component records, at least one station."""
    per_station = 3 * max(int(n_time), 1) * itemsize
    return int(max(1, min(max(int(n_station), 1), _CHUNK_BYTES // per_station)))


def trace_storage(shape, dtype=np.float32) -> dict:
    """Keyword arguments of ``h5py.Group.create_dataset`` for the traces: chunked by station
    block (whole records, all components), gzip-compressed after the shuffle filter."""
    shape = tuple(int(n) for n in shape)
    if len(shape) != 3 or shape[0] != 3:
        raise ValueError(f"traces must be shaped (3, n_station, n_time); got {shape}")
    options = {"shape": shape, "dtype": np.dtype(dtype)}
    if shape[1] == 0 or shape[2] == 0:
        return options  # HDF5 cannot chunk an empty axis
    block = station_block(shape[1], shape[2], np.dtype(dtype).itemsize)
    options.update(chunks=(3, block, shape[2]), compression="gzip", compression_opts=GZIP_LEVEL, shuffle=True)
    return options


def write_dimension_scales(h5, components, station_names, n_time: int, dt: float, start_time_s: float = 0.0) -> dict:
    """Create the root datasets ``component``, ``station`` and ``time`` as dimension scales.

    ``time`` holds ``start_time_s + k * dt`` in seconds after the origin time. Returns the three
    scales by dimension name.
    """
    text = h5py.string_dtype("utf-8")
    scales = {
        "component": h5.create_dataset("component", data=np.array([str(c) for c in components], dtype=text)),
        "station": h5.create_dataset("station", data=np.array([str(s) for s in station_names], dtype=text)),
        "time": h5.create_dataset(
            "time", data=float(start_time_s) + float(dt) * np.arange(int(n_time), dtype=np.float64)
        ),
    }
    scales["time"].attrs["units"] = "s"
    scales["time"].attrs["long_name"] = "time after the origin time"
    scales["station"].attrs["long_name"] = "station name"
    scales["component"].attrs["long_name"] = "component: 090 east, 000 north, ver vertical (up)"
    for name, scale in scales.items():
        scale.make_scale(name)
    return scales


def attach_dimensions(dataset, *names: str | None) -> None:
    """Attach the root dimension scales named ``names`` to the axes of ``dataset`` in order
    (``None`` leaves an axis unlabelled; a name may also be a dataset to use as the scale)."""
    if len(names) != dataset.ndim:
        raise ValueError(f"{dataset.name} has {dataset.ndim} axes; got {len(names)} dimension names")
    root = dataset.file
    for axis, name in enumerate(names):
        if name is None:
            continue
        scale = root[name] if isinstance(name, str) else name
        dataset.dims[axis].attach_scale(scale)
        dataset.dims[axis].label = scale.name.rsplit("/", 1)[-1]
    if "station" in names:
        _name_station_coordinates(dataset)


def _name_station_coordinates(dataset) -> None:
    """An array along the stations names the stations' coordinates (CF's auxiliary coordinates),
    so that xarray labels it with each station's latitude and longitude. netCDF readers look for
    them in the array's own group: the station table names its own columns, and any other group
    gets a copy of the root's (a few bytes a station)."""
    root, group = dataset.file, dataset.parent
    if not all(key in root for key in STATION_COORDINATES) or dataset.name in _COORDINATES:
        return
    if group.name == "/stations":
        keys = tuple(f"{key}_deg" for key in STATION_COORDINATES)
        if all(key in group for key in keys) and dataset.name.rsplit("/", 1)[-1] not in keys:
            dataset.attrs["coordinates"] = " ".join(keys)
        return
    if group.name != "/":
        for key in STATION_COORDINATES:
            if key not in group:
                copy = group.create_dataset(key, data=root[key][...])
                copy.attrs.update(dict(root[key].attrs))
                copy.dims[0].attach_scale(root["station"])
                copy.dims[0].label = "station"
    dataset.attrs["coordinates"] = " ".join(STATION_COORDINATES)


def relative_input(path, scenario_file) -> str:
    """``path`` relative to the folder of ``scenario_file`` (POSIX separators), as stored."""
    base = Path(scenario_file).parent
    try:
        relative = os.path.relpath(Path(path), base)
    except ValueError:  # another drive: only the name is left that says nothing of the machine
        relative = Path(path).name
    return Path(relative).as_posix()
