"""Ground-motion fields for OpenQuake's scenario damage and risk calculators.

Two CSV files, the forms the engine reads through ``gmfs_file`` and ``sites_csv`` in a job file:

- ``sites.csv``: ``site_id,lon,lat,vs30,z1pt0,z2pt5``, one row per station, site_id 0, 1, ... in
  row order (the engine numbers the sites by their row and ignores the column; it rounds
  coordinates to five decimals and refuses two sites that then coincide, so do we, naming them);
  ``vs30`` (m/s) the station's own, else the simulated ground's; ``z1pt0`` (m, the engine's unit)
  and ``z2pt5`` (km) the station's own, else from the Vs30 relations of
  :mod:`tarvex.inputs.site_data` (a file that gives no Vs30 at all has the first three columns);
- ``gmf_data.csv``: ``event_id,site_id,gmv_PGA,gmv_SA(0.1),...,gmv_PGV``, one row per
  realisation (the event, from 0) and site. PGA and SA (5% damping) are in g, PGV in cm/s,
  the engine's units; the IMT names are written as the engine writes them (``SA(0.3)``, the
  period as a Python float). Each value is the horizontal measure of the run: RotD50 where the
  file has it, else the geometric mean of the two horizontals (the first line, a comment the
  engine reads as attributes, says which).

A job file that uses them (with an exposure and fragility or vulnerability model of one's own)::

    [general]
    calculation_mode = scenario_damage
    sites_csv = sites.csv
    gmfs_file = gmf_data.csv
    exposure_file = exposure_model.xml
    structural_fragility_file = fragility_model.xml
"""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

from .._version import __version__
from ..core.measures import G_CM_S2
from ..inputs.site_data import site_values_of
from ..products.reader import Output
from .fields import field_of

__all__ = ["write_openquake", "imt_name", "site_vs30", "GMF_FILE", "SITES_FILE"]

GMF_FILE = "gmf_data.csv"
SITES_FILE = "sites.csv"
#: Decimals the engine keeps of site coordinates.
_DECIMALS = 5


def imt_name(period_s: float) -> str:
    """The engine's name of spectral acceleration at ``period_s`` (``SA(0.3)``, ``SA(1.0)``): the
    period to six significant digits, written as Python writes a float."""
    return f"SA({float(f'{float(period_s):.6g}')!r})"


def _ground_vs30(out: Output) -> float:
    """Vs30 of the simulated ground of ``out``: the file's ``reference_vs30_m_s``, else the event's
    ``site_vs30_m_s`` (its crust's top 30 m); NaN when it gives neither."""
    for value in (out.attributes.get("reference_vs30_m_s"), out.event.get("site_vs30_m_s")):
        if value is not None and np.isfinite(float(value)):
            return float(value)
    return float("nan")


def site_vs30(out) -> np.ndarray:
    """Vs30 (m/s) of each station's ground as ``sites.csv`` gives it (NaN where the file gives none)."""
    return np.asarray(site_values_of(out.stations, _ground_vs30(out))["vs30_m_s"], np.float64)


def write_openquake(out: Output, directory) -> list[Path]:
    """Write ``sites.csv`` and ``gmf_data.csv`` of the output ``out`` into ``directory``."""
    directory = Path(directory)
    field = field_of(out)
    lon = np.round(np.asarray(out.stations.longitude_deg, np.float64), _DECIMALS)
    lat = np.round(np.asarray(out.stations.latitude_deg, np.float64), _DECIMALS)
    seen: dict[tuple, int] = {}
    for i, point in enumerate(zip(lon.tolist(), lat.tolist(), strict=True)):
        if point in seen:
            names = out.stations.name
            raise ValueError(
                f"stations {names[seen[point]]} and {names[i]} lie at the same site to {_DECIMALS} decimals "
                f"of a degree ({point[0]}, {point[1]}); OpenQuake takes one site a place: drop one of them"
            )
        seen[point] = i
    imts = ["PGA", *(imt_name(p) for p in field.periods_s)] + (["PGV"] if field.pgv is not None else [])
    if len(set(imts)) != len(imts):
        raise ValueError(f"two periods of the output have the same OpenQuake name: {', '.join(imts)}")
    sites = directory / SITES_FILE
    site = site_values_of(out.stations, _ground_vs30(out))
    with sites.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        known = bool(np.all(np.isfinite(site["vs30_m_s"])))
        writer.writerow(["site_id", "lon", "lat", *(["vs30", "z1pt0", "z2pt5"] if known else [])])
        for i in range(len(lon)):
            row = [i, f"{lon[i]:.{_DECIMALS}f}", f"{lat[i]:.{_DECIMALS}f}"]
            if known:  # the engine's units: Z1.0 in metres, Z2.5 in kilometres
                row += [f"{site['vs30_m_s'][i]:.6g}", f"{site['z1_0_km'][i] * 1000.0:.6g}", f"{site['z2_5_km'][i]:.6g}"]
            writer.writerow(row)
    gmf = directory / GMF_FILE
    with gmf.open("w", newline="", encoding="utf-8") as handle:
        # The engine reads a first line starting with '#' as attributes (a TOML inline table).
        handle.write(
            f"#,,\"generated_by='tarvex {__version__}', horizontal='{field.measure}', "
            f"horizontal_pgv='geometric mean', units='g (PGA, SA), cm/s (PGV)', realisations={field.realisations}\"\n"
        )
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(["event_id", "site_id", *(f"gmv_{imt}" for imt in imts)])
        for event in range(field.realisations):
            values = [field.pga[event][:, None] / G_CM_S2, field.psa[event] / G_CM_S2]
            if field.pgv is not None:
                values.append(field.pgv[event][:, None])
            table = np.concatenate(values, axis=1)
            for site, row in enumerate(table):
                writer.writerow([event, site, *(f"{v:.6g}" for v in row)])
    return [gmf, sites]
