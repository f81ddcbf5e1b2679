"""Reading a finished output back: :func:`read_output`, and :func:`open_output`, the one way
into an output file for every reader of the package (the comparison, the exports, the merge).

An output may come from someone else, so before anything is read its structure is checked:
every link must be a hard link (an external link would open another file, a soft link point
elsewhere in this one), and no dataset may keep its data in other files (external raw storage)
or gather them from other files (a virtual dataset). Otherwise a crafted ``ground_motion.h5``
would make the reader return, or an export write out, bytes of files the user never named.
Damage found while reading (a missing dataset, a broken chunk) is reported naming the file.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
import os
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import h5py
import numpy as np

from ..inputs.origin_time import parse_origin_time, text_of
from ..inputs.stations import Stations
from . import layout
from .layout import STATION_COORDINATES
from .outputs import OUTPUT_FILES

__all__ = ["Output", "OutputFileError", "check_structure", "open_output", "read_output"]

_STATION_FIELDS = (
    "name",
    "latitude_deg",
    "longitude_deg",
    "station_seed",
    "kappa_s",
    "q_frequency_exponent",
    "vs30_m_s",
    "z1_0_km",
    "z2_5_km",
)


@dataclass
class Output:
    """A finished run as read from its ``ground_motion.h5``.

    ``traces`` (3, n_station, n_time) float32 acceleration in cm/s^2, components ``components``
    (090 east, 000 north, vertical), sample k at ``start_time_s + k * dt`` seconds after the
    origin time; ``stations`` the station table; ``station_values`` every other per-station
    column of the file (distances in km and whatever else it holds), by name; ``measures`` every
    dataset of its ``intensity`` group (PGA, PSA and their periods, ...), by name; ``scenario``
    the scenario's name, TOML text, parsed values, file name and input files (relative to the
    scenario file); ``event`` the attributes of the file's ``event`` group (magnitude,
    hypocentre, ...) when it has one; ``origin_time`` the origin time (UTC) the file states, else
    None.

    Attributes
    ----------
    traces : numpy.ndarray or None
        Acceleration in cm/s², (3, n_station, n_time); None when not read.
    dt, start_time_s : float
        Sample interval and time of the first sample after the origin time, s.
    stations : Stations
        The station table.
    station_values, measures, scenario, event : dict
        Per-station columns, intensity measures, the scenario and the event, by name.

    Examples
    --------
    >>> output = tarvex.read_output("out/demo")  # doctest: +SKIP
    >>> output.measures["pga"].shape  # doctest: +SKIP
    (3, 262)
    """

    path: Path
    traces: np.ndarray
    dt: float
    stations: Stations
    components: tuple = ("090", "000", "ver")
    units: str = "cm/s^2"
    start_time_s: float = 0.0
    station_values: dict = field(default_factory=dict)
    measures: dict = field(default_factory=dict)
    scenario: dict = field(default_factory=dict)
    origin_time: _dt.datetime | None = None
    event: dict = field(default_factory=dict)
    attributes: dict = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.stations)


class OutputFileError(ValueError):
    """An output file that cannot be read, is damaged or is not a tarvex output; names the file."""


def _hdf5_path(path) -> Path:
    path = Path(path)
    if path.is_dir():
        path = path / OUTPUT_FILES["hdf5"]
        if not path.is_file():
            if any(path.parent.glob("realisation_[0-9][0-9][0-9][0-9]*")):
                raise FileNotFoundError(
                    f"{path.parent}: a run over rupture realisations, with no {OUTPUT_FILES['hdf5']} of its own; "
                    "tarvex.read_output, export and compare take the folder as one set, the rest one of its "
                    "realisation_kkkk folders"
                )
            raise FileNotFoundError(
                f"{path.parent}: no {OUTPUT_FILES['hdf5']} in this folder; give a tarvex output folder or its HDF5 file"
            )
    elif not path.is_file():
        raise FileNotFoundError(f"{path}: no such output folder or file")
    return path


def check_structure(h5, path: Path) -> None:
    """Refuse links other than hard links, external raw storage and virtual datasets, anywhere."""
    seen = set()
    pending = [("", h5)]
    while pending:
        where, group = pending.pop()
        for name in group:
            inside = f"{where}/{name}"
            link = group.get(name, getlink=True)
            if not isinstance(link, h5py.HardLink):
                kind = "an external link" if isinstance(link, h5py.ExternalLink) else "a soft link"
                raise OutputFileError(
                    f"{path}: '{inside}' is {kind}, which may point into other files; "
                    "a tarvex output has hard links only, so this file is not read"
                )
            item = group[name]
            if isinstance(item, h5py.Group):
                key = hash(item.id)  # the object's file and address: a group linked twice is walked once
                if key not in seen:
                    seen.add(key)
                    pending.append((inside, item))
            elif isinstance(item, h5py.Dataset):
                plist = item.id.get_create_plist()
                if plist.get_layout() == h5py.h5d.VIRTUAL:
                    raise OutputFileError(
                        f"{path}: dataset '{inside}' is virtual (its data come from other files); a tarvex output "
                        "has none, so this file is not read"
                    )
                if plist.get_external_count() > 0:
                    raise OutputFileError(
                        f"{path}: dataset '{inside}' keeps its data in external files; a tarvex output has none, "
                        "so this file is not read"
                    )


@contextlib.contextmanager
def open_output(path, *, finished: bool = True):
    """The HDF5 file of an output (a folder, or the file itself), open for reading once its
    structure is checked (see the module's text). With ``finished``, a run marked incomplete is
    refused. A KeyError or an HDF5 error while the file is read becomes an
    :class:`OutputFileError` naming the file."""
    path = _hdf5_path(path)
    try:
        h5 = h5py.File(path, "r")
    except OSError as exc:
        raise OutputFileError(f"{path}: not a readable HDF5 file ({_reason(exc)})") from None
    with h5:
        try:
            check_structure(h5, path)
            if finished and h5.attrs.get("incomplete", False):
                raise OutputFileError(
                    f"{path}: an unfinished run (marked incomplete); continue it with 'tarvex run ... --resume'"
                )
            yield h5
        except OutputFileError:
            raise
        except (KeyError, OSError, RuntimeError) as exc:
            raise OutputFileError(f"{path}: damaged, or not a tarvex output ({_reason(exc)})") from None


def _reason(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    if isinstance(exc, KeyError):
        text = f"missing {text}"
    return text if len(text) <= 200 else text[:197] + "..."


def _origin_time(h5, values: dict) -> _dt.datetime | None:
    """The origin time the file states: an attribute of the root or of the traces, or the
    scenario's ``[scenario] origin_time``."""
    for owner in (h5, h5.get(layout.TRACES), h5.get(layout.SCENARIO)):
        if owner is None:
            continue
        for key in ("origin_time", "origin_time_utc"):
            if key in owner.attrs:
                return parse_origin_time(owner.attrs[key])
    scenario = values.get("scenario") if isinstance(values, dict) else None
    if isinstance(scenario, dict) and "origin_time" in scenario:
        return parse_origin_time(scenario["origin_time"])
    return None


def read_output(path: str | os.PathLike[str], traces: bool = True) -> Output:
    """Read the traces, station table, measures and scenario of a finished output.

    Everything is read into memory.

    Parameters
    ----------
    path : str or path-like
        An output folder (``ground_motion.h5`` is read from it) or the HDF5 file itself.
    traces : bool, optional
        With False the traces are not read (``Output.traces`` is None): the measures of a run
        that kept no traces, or of several realisations (each measure then has a leading
        realisation axis), are read that way.

    Returns
    -------
    Output
        Traces in cm/s² (3, n_station, n_time), the station table, every per-station column,
        the measures, the scenario and the event.

    Raises
    ------
    FileNotFoundError
        No such folder or file.
    OutputFileError
        A file that is damaged, unfinished, not a tarvex output, or holds links, external
        storage or virtual datasets (a crafted file), naming the file.

    Examples
    --------
    >>> import tarvex
    >>> output = tarvex.read_output("out/demo")  # doctest: +SKIP
    >>> output.traces.shape, output.dt  # doctest: +SKIP
    ((3, 262, 3000), 0.02)
    """
    with_traces = traces
    with open_output(path) as h5:
        path = Path(h5.filename)
        if layout.TRACES not in h5 and not with_traces:
            data = None
        elif layout.TRACES not in h5:
            kept = (
                " (the run kept no traces: --no-traces; its measures are in 'intensity')"
                if layout.INTENSITY in h5
                else "; is this a tarvex output file?"
            )
            raise OutputFileError(f"{path}: no 'traces' dataset{kept}")
        else:
            data = h5[layout.TRACES]
        if with_traces and data.ndim != 3:
            raise OutputFileError(
                f"{path}: traces of {data.shape[0]} realisations (shaped {data.shape}); read them with h5py (read_output(path, traces=False) reads the rest)"
            )
        traces = data[...] if with_traces else None
        trace_attrs = data.attrs if data is not None else {}
        dt = float(trace_attrs.get("dt", h5.attrs.get("dt", np.nan)))
        components = tuple(text_of(c) for c in trace_attrs.get("components", ("090", "000", "ver")))
        group = h5.get(layout.STATIONS)
        n = data.shape[-2] if data is not None else len(group["name"])
        table = {}
        values = {}
        if group is not None:
            for key in group:
                if key == "name":
                    table[key] = group[key].asstr()[...]
                elif key in _STATION_FIELDS:
                    table[key] = group[key][...]
                elif group[key].shape == (n,):
                    values[key] = group[key][...]
        if "name" not in table:
            table["name"] = np.array([f"S{i + 1}" for i in range(n)])
        for key in _STATION_FIELDS[1:]:
            table.setdefault(key, np.full(n, np.nan) if key != "station_seed" else np.zeros(n, np.uint64))
        stations = Stations(**table)
        measures = {}
        if layout.INTENSITY in h5:
            for key, dataset in h5[layout.INTENSITY].items():
                if isinstance(dataset, h5py.Dataset) and key not in STATION_COORDINATES:
                    measures[key] = dataset.asstr()[...] if dataset.dtype.kind in "OS" else dataset[...]
        scenario = {}
        if layout.SCENARIO in h5:
            attrs = h5[layout.SCENARIO].attrs
            scenario = {key: text_of(attrs[key]) for key in attrs}
            inputs = {key[len("input_") :]: scenario.pop(key) for key in list(scenario) if key.startswith("input_")}
            scenario["inputs"] = inputs
            try:
                scenario["values"] = tomllib.loads(scenario.get("toml", ""))
            except tomllib.TOMLDecodeError:
                scenario["values"] = {}
        origin = _origin_time(h5, scenario.get("values", {}))
        event = {}
        if isinstance(h5.get(layout.EVENT), h5py.Group):
            event = {
                key: text_of(value) if isinstance(value, (bytes, str)) else value
                for key, value in h5[layout.EVENT].attrs.items()
            }
        attributes = {key: h5.attrs[key] for key in h5.attrs}
        start = float(trace_attrs.get("start_time_s", 0.0))
        units = text_of(trace_attrs.get("units", "cm/s^2"))
    return Output(
        path=path,
        traces=traces,
        dt=dt,
        stations=stations,
        components=components,
        units=units,
        start_time_s=start,
        station_values=values,
        measures=measures,
        scenario=scenario,
        origin_time=origin,
        event=event,
        attributes=attributes,
    )
