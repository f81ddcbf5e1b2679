"""Seismic moment and moment magnitude of a slip model: the one formula tarvex uses everywhere.

Seismic moment: M0 = sum over subfaults of mu * A * D, with D the subfault's slip, A its area and
mu = rho * vs^2 the rigidity of the velocity-model layer at the depth of the subfault's row
centre, in the layered model the simulator uses (cut at the Moho, whose layer becomes the
half-space). In CGS units: slip in cm, area in cm^2, rigidity in dyne/cm^2, M0 in dyne-cm;
1 N m = 1e7 dyne-cm.

Moment magnitude, the IASPEI standard form of Hanks and Kanamori's relation:

    Mw = (2/3) * (log10(M0 [N m]) - 9.1) = (2/3) * log10(M0 [dyne-cm]) - 10.7333

(Hanks and Kanamori's rounded constant 10.7 gives 0.033 more.) The event metadata
(:mod:`tarvex.field.event`) and the rupture generator (:mod:`tarvex.inputs.rupture`) both use
these functions, so a generated rupture has, in the event metadata, the magnitude it was made for.
"""

from __future__ import annotations

import math

import numpy as np

from ..core.physics import physics_module

__all__ = [
    "MAGNITUDE_FORMULA",
    "DYNE_CM_PER_N_M",
    "moment_magnitude",
    "magnitude_moment",
    "row_rigidity",
    "segment_moments",
    "seismic_moment",
    "core_moment",
]

MAGNITUDE_FORMULA = "Mw = (2/3) * (log10(M0 [N m]) - 9.1), i.e. (2/3) * log10(M0 [dyne-cm]) - 10.7333 (IASPEI standard form of Hanks and Kanamori 1979)"
DYNE_CM_PER_N_M = 1e7


def moment_magnitude(moment_dyne_cm: float) -> float:
    """Mw of a seismic moment in dyne-cm (see :data:`MAGNITUDE_FORMULA`)."""
    if not moment_dyne_cm > 0:
        return float("nan")
    return (2.0 / 3.0) * (math.log10(moment_dyne_cm / DYNE_CM_PER_N_M) - 9.1)


def magnitude_moment(magnitude_mw: float) -> float:
    """The seismic moment in dyne-cm of a moment magnitude: the inverse of :func:`moment_magnitude`."""
    return 10.0 ** (1.5 * float(magnitude_mw) + 9.1) * DYNE_CM_PER_N_M


def _layer_index(velocity, depth_km: np.ndarray) -> np.ndarray:
    """Layer of the simulator's model holding each depth: the first layer whose base is not above it.

    The model is cut at the first layer whose shear velocity reaches the Moho velocity; that layer
    is the half-space and takes every depth below the layers above it.
    """
    vs = np.asarray(velocity.vs_km_s, dtype=np.float64)
    reaching = np.nonzero(vs >= velocity.vs_moho_km_s)[0]
    last = int(reaching[0]) if reaching.size and reaching[0] > 0 else len(vs) - 1
    bases = np.cumsum(np.asarray(velocity.thickness_km[:last], dtype=np.float64))
    return np.minimum(np.searchsorted(bases, np.asarray(depth_km, dtype=np.float64), side="left"), last)


def row_rigidity(velocity, top_depth_km: float, subfault_width_km: float, dip_deg: float, rows: int):
    """(rigidity in dyne/cm^2, shear velocity in km/s, depth in km) of each row's centre, from the top row."""
    depth = top_depth_km + (np.arange(rows) + 0.5) * subfault_width_km * math.sin(math.radians(dip_deg))
    layer = _layer_index(velocity, depth)
    vs = np.asarray(velocity.vs_km_s, dtype=np.float64)[layer]
    # rho [g/cm^3] * (vs [km/s] * 1e5)^2 = rigidity in dyne/cm^2.
    rigidity = np.asarray(velocity.density_g_cm3, dtype=np.float64)[layer] * (vs * 1e5) ** 2
    return rigidity, vs, depth


def segment_moments(segments, velocity) -> np.ndarray:
    """Seismic moment of each segment, dyne-cm."""
    out = []
    for seg in segments:
        rigidity, _, _ = row_rigidity(
            velocity, seg.top_depth_km, seg.subfault_width_km, seg.dip_deg, seg.down_dip_count
        )
        area_cm2 = seg.subfault_length_km * seg.subfault_width_km * 1e10  # km^2 -> cm^2
        slip = np.asarray(seg.slip, dtype=np.float64)
        out.append(float(np.sum(slip * rigidity[:, None]) * area_cm2))
    return np.array(out)


def seismic_moment(segments, velocity) -> float:
    """Total seismic moment of the slip model, dyne-cm."""
    return float(np.sum(segment_moments(segments, velocity)))


def core_moment(simulator) -> float:
    """The seismic moment (dyne-cm) of a ``_tarvex.Simulator``'s slip model as the simulation core
    computes it, in single precision. The event's magnitude comes from :func:`seismic_moment`, the
    same rule in double precision; the tests hold the two together."""
    return float(physics_module().source_moment(getattr(simulator, "simulator", simulator)))
