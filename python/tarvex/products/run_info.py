"""What is said about a run besides its traces: the event, the station distances, the band, the warnings.

Computed once per run by :func:`describe_run` and written by the outputs: into the HDF5 file
(group ``event`` and the root attributes ``warnings`` and ``method_band_hz``), as ``#`` comment
lines above the header of ``intensity.csv``, and printed by the command line.

The method's band: 1 Hz (periods up to 1 s; below it a deterministic long-period simulation
usually takes over in a broadband one) up to fmax or the Nyquist frequency, whichever is lower.
Spectral accelerations at periods shorter than 1/fmax follow PGA rather than the simulated
spectrum, and periods above 1 s lie below the frequencies the method is made for.
"""

from __future__ import annotations

from dataclasses import dataclass

import h5py
import numpy as np

from ..core.geometry import station_distances
from ..field.event import Event, event_of
from ..field.site import vs30_of
from ..inputs.plausibility import plausibility_warnings
from . import layout

__all__ = ["RunInfo", "describe_run", "method_band_hz", "write_run_info", "csv_comments", "LOW_FREQUENCY_LIMIT_HZ"]

LOW_FREQUENCY_LIMIT_HZ = 1.0


def method_band_hz(scenario) -> tuple[float, float]:
    """(lowest, highest) frequency (Hz) the simulation is meant to get right."""
    nyquist = 0.5 / float(scenario.record_parameters["dt"])
    return LOW_FREQUENCY_LIMIT_HZ, min(float(scenario.site_parameters["fmax_hz"]), nyquist)


@dataclass(frozen=True)
class RunInfo:
    event: Event
    distances: dict  #: arrays of tarvex.core.geometry.DISTANCE_NAMES, km, per station
    warnings: list
    band_hz: tuple
    site_vs30_m_s: float  #: time-averaged shear velocity of the velocity model's top 30 m
    comparison: dict | None = None  #: the scenario's [comparison] settings, None without one


def describe_run(scenario) -> RunInfo:
    stations = scenario.stations
    distances = (
        station_distances(scenario.segments, stations.latitude_deg, stations.longitude_deg) if len(stations) else {}
    )
    return RunInfo(
        event=event_of(scenario),
        distances=distances,
        warnings=plausibility_warnings(scenario, distances),
        band_hz=method_band_hz(scenario),
        site_vs30_m_s=vs30_of(scenario.velocity),
        comparison=getattr(scenario, "comparison", None),
    )


def write_run_info(h5, info: RunInfo) -> None:
    """The event group and the root attributes of a run's HDF5 file."""
    group = h5.require_group(layout.EVENT)
    for key, value in info.event.as_dict().items():
        group.attrs[key] = value
    group.attrs["site_vs30_m_s"] = info.site_vs30_m_s
    group.attrs["band_hz"] = np.asarray(info.band_hz, dtype=np.float64)
    h5.attrs["method_band_hz"] = np.asarray(info.band_hz, dtype=np.float64)
    h5.attrs["warnings"] = np.array(info.warnings, dtype=h5py.string_dtype("utf-8"))
    if info.event.origin_time_source == "scenario":
        # Only a stated time at the root, where readers of the records look for one.
        h5.attrs["origin_time"] = info.event.origin_time
    if info.comparison is not None:
        # What `tarvex compare` takes by default: the scenario's Vs30 (NaN: the model's top 30 m), models,
        # region and Z1.0 (NaN: each model's own).
        settings = h5.require_group(layout.COMPARISON)
        vs30 = info.comparison.get("vs30_m_s")
        settings.attrs["vs30_m_s"] = np.nan if vs30 is None else float(vs30)
        models = info.comparison.get("models")
        if models:
            settings.attrs["models"] = np.array(models, dtype=h5py.string_dtype("utf-8"))
        if info.comparison.get("region"):
            settings.attrs["region"] = info.comparison["region"]
        z1 = info.comparison.get("z1_0_km")
        settings.attrs["z1_0_km"] = np.nan if z1 is None else float(z1)


def csv_comments(info: RunInfo) -> list[str]:
    """``#`` lines for the top of a table: the event, the band and the warnings."""
    lines = [f"# {line}" for line in info.event.summary()]
    lines.append(f"# method band {info.band_hz[0]:g}-{info.band_hz[1]:g} Hz; distances on the WGS84 ellipsoid, km")
    lines += [f"# warning: {w}" for w in info.warnings]
    return lines
