"""Ground-motion statistics per site, in the manner of a ShakeMap grid: for users who want the
median and spread of the shaking at each site rather than the fields of single events.

``grid.csv``: one row per station (``lon``, ``lat``, ``site_id`` as in OpenQuake's ``sites.csv``,
``station``, ``vs30``), and per measure (PGA, SA at each period of the run, PGV) the geometric
mean over the events, ``<IMT>_geometric_mean`` (exp of the mean natural logarithm: the median of
a log-normal; PGA and SA in g, PGV in cm/s), and ``<IMT>_ln_sigma``, the sample standard
deviation of the natural logarithm over the events (n - 1). The events are the run's
realisations, or every (rupture, noise) event of a run over rupture realisations: the spread
then holds the between-rupture and within-rupture parts together. A first line starting with
``#`` says which horizontal measure and how many events.
"""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np

from .._version import __version__
from ..core.measures import G_CM_S2
from .fields import field_of
from .openquake import imt_name, site_vs30

__all__ = ["write_grid", "GRID_FILE", "grid_statistics"]

GRID_FILE = "grid.csv"


def grid_statistics(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(geometric mean, ln standard deviation with n - 1) over the leading event axis of positive values."""
    ln = np.log(np.asarray(values, np.float64))
    return np.exp(ln.mean(axis=0)), ln.std(axis=0, ddof=1)


def write_grid(out, directory) -> list[Path]:
    """Write ``grid.csv`` of ``out`` (an output of several realisations, or a set) into ``directory``."""
    field = field_of(out)
    if field.realisations < 2:
        raise ValueError(
            f"{out.path or 'the output'}: one event; a spread needs at least two (realisations, or rupture realisations)"
        )
    measures = {"PGA": field.pga / G_CM_S2}
    for k, period in enumerate(field.periods_s):
        measures[imt_name(period)] = field.psa[:, :, k] / G_CM_S2
    if field.pgv is not None:
        measures["PGV"] = field.pgv
    if any(np.any(values <= 0) for values in measures.values()):
        raise ValueError(f"{out.path or 'the output'}: zero motion in some event; its logarithm has no spread")
    stats = {name: grid_statistics(values) for name, values in measures.items()}
    vs30 = site_vs30(out)
    path = Path(directory) / GRID_FILE
    with path.open("w", newline="", encoding="utf-8") as handle:
        handle.write(
            f"# tarvex {__version__}: {field.measure} of the horizontals over {field.realisations} events; "
            "geometric_mean = exp(mean ln) (PGA, SA in g; PGV in cm/s), ln_sigma = sample standard deviation of ln\n"
        )
        writer = csv.writer(handle, lineterminator="\n")
        header = ["lon", "lat", "site_id", "station", "vs30"]
        for name in stats:
            header += [f"{name}_geometric_mean", f"{name}_ln_sigma"]
        writer.writerow(header)
        stations = out.stations
        for i in range(len(stations)):
            row = [
                f"{float(stations.longitude_deg[i]):.5f}",
                f"{float(stations.latitude_deg[i]):.5f}",
                i,
                str(stations.name[i]),
                f"{vs30[i]:.6g}" if np.isfinite(vs30[i]) else "",
            ]
            for median, sigma in stats.values():
                row += [f"{median[i]:.6g}", f"{sigma[i]:.4f}"]
            writer.writerow(row)
    return [path]
