"""The ``[variability]`` table of a scenario and the per-station draws that change its inputs:
each station's kappa about Van Houtte, Drouet and Cotton (2011). The filters the table adds to the
records are :mod:`tarvex.field.variability`, which says what each term is and where it comes from.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, replace

import numpy as np

__all__ = ["Variability", "van_houtte_2011_kappa_s", "station_normals", "vary_kappa", "seed_words"]


@dataclass(frozen=True)
class Variability:
    """The ``[variability]`` table. ``rupture`` is the rupture realisation a run is of (0 for a plain
    run), set for each realisation of a set so that every event draws its own field."""

    site_to_site: bool = True
    path_to_path: bool = True
    correlation: bool = True
    seed: int = 0
    kappa_ln_sigma: float = 0.3
    phi_s2s: float = 0.3
    phi_p2p: float = 0.2
    phi_within: float = 0.35
    features: int = 500
    rupture: int = 0


def van_houtte_2011_kappa_s(vs30_m_s):
    """Median kappa0 (s) of Van Houtte, Drouet and Cotton (2011): ln kappa0 = 3.490 - 1.062 ln Vs30."""
    return np.exp(3.490 - 1.062 * np.log(np.asarray(vs30_m_s, np.float64)))


def seed_words(*parts) -> list[int]:
    """32-bit words of a hash of ``parts``: entropy for a SeedSequence that depends on them alone."""
    digest = hashlib.sha256(repr(parts).encode()).digest()
    return [int.from_bytes(digest[i : i + 4], "little") for i in range(0, 32, 4)]


def station_normals(seed: int, purpose: str, names, latitude_deg, longitude_deg) -> np.ndarray:
    """One standard normal number per station, from the seed, the purpose and the station's name and
    coordinates only."""
    out = np.empty(len(names))
    for i, (name, lat, lon) in enumerate(zip(names, latitude_deg, longitude_deg, strict=True)):
        stream = np.random.Generator(
            np.random.PCG64(np.random.SeedSequence(seed_words(seed, purpose, str(name), float(lat), float(lon))))
        )
        out[i] = stream.standard_normal()
    return out


def vary_kappa(stations, variability: Variability, reference_vs30_m_s: float | None = None):
    """The station table with each station's kappa drawn about its median (see the module text)."""
    vs30 = np.asarray(stations.vs30_m_s, np.float64)
    given = np.asarray(stations.kappa_s, np.float64)
    median = np.where(np.isfinite(vs30), van_houtte_2011_kappa_s(np.where(np.isfinite(vs30), vs30, 1.0)), given)
    z = station_normals(variability.seed, "kappa", stations.name, stations.latitude_deg, stations.longitude_deg)
    drawn = median * np.exp(variability.kappa_ln_sigma * z)
    return replace(stations, kappa_s=drawn.astype(np.asarray(stations.kappa_s).dtype))
