"""Ground-motion fields of an output: the horizontal measures at every station, per realisation.

The horizontal measure is RotD50 where the file has it for PGA and PSA, else the geometric mean
of the two horizontals (:func:`tarvex.core.measures.horizontal_measures`); PGV is the geometric mean
of the two horizontals. Every array gets a leading realisation axis (of length 1 for a run of
one realisation), so that the writers treat both kinds of run alike.
"""

from __future__ import annotations

from dataclasses import dataclass
from types import SimpleNamespace

import numpy as np

from ..core.measures import horizontal_measures
from ..products.reader import Output

__all__ = ["Field", "field_of"]


@dataclass
class Field:
    """Horizontal measures of an output: ``pga`` (n_realisation, n_station) and ``psa``
    (n_realisation, n_station, n_period) in cm/s^2 at ``periods_s`` (5% damping), ``pgv``
    (n_realisation, n_station) in cm/s or None, ``measure`` naming the horizontal measure."""

    pga: np.ndarray
    psa: np.ndarray
    periods_s: np.ndarray
    pgv: np.ndarray | None
    measure: str

    @property
    def realisations(self) -> int:
        return self.pga.shape[0]


def field_of(out: Output) -> Field:
    """The horizontal measures of an output read with :func:`tarvex.read_output` (traces or not)."""
    measures = out.measures
    if "periods_s" not in measures or "pga_geometric_mean" not in measures:
        where = out.path or "the output"
        raise ValueError(f"{where}: no intensity measures (no 'intensity' group); run it again with measures")
    pga, psa, measure = horizontal_measures(SimpleNamespace(**{"rotd50": None, "pga_rotd50": None, **measures}))
    pga, psa = np.asarray(pga, np.float64), np.asarray(psa, np.float64)
    several = pga.ndim == 2
    pgv = measures.get("pgv")
    if pgv is not None:
        pgv = np.asarray(pgv, np.float64)
        pgv = np.sqrt(pgv[..., 0, :] * pgv[..., 1, :])
    if not several:
        pga, psa = pga[None], psa[None]
        pgv = pgv[None] if pgv is not None else None
    # A value that is not a number would be written as 'nan' into a table other tools read as motion.
    bad = ~np.isfinite(pga).all(axis=0) | ~np.isfinite(psa).all(axis=(0, 2))
    if pgv is not None:
        bad |= ~np.isfinite(pgv).all(axis=0)
    if bad.any():
        names = ", ".join(str(n) for n in np.asarray(out.stations.name)[bad][:5]) + (", ..." if bad.sum() > 5 else "")
        count = int(bad.sum())
        raise ValueError(
            f"{out.path or 'the output'}: measures that are not finite at {count} station{'s' if count > 1 else ''} "
            f"({names})"
        )
    return Field(pga, psa, np.asarray(measures["periods_s"], np.float64), pgv, measure)
