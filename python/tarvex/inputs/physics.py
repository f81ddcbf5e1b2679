"""Physics beyond the stochastic ray method, opt-in: the :class:`Physics` record and the scenario's
``[physics]`` table.

Every option is off by default, and a run with every option off gives the method's traces bit for
bit. The options and their sources are described in ``docs/physics.md``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

__all__ = ["Physics", "SPREADING_LAWS", "physics_from_table"]

#: Named geometric-spreading laws: (hinge distances in km, decay exponents), G(R) = R^-b0 up to the
#: first hinge, continuous with R^-b1 up to the next, and so on.
SPREADING_LAWS: dict[str, tuple[tuple[float, ...], tuple[float, ...]]] = {
    # Atkinson and Boore (2006), eastern North America: R^-1.3 to 70 km, flat to 140 km, R^-0.5 beyond.
    "AB06": ((70.0, 140.0), (1.3, 0.0, 0.5)),
    # Raoof, Herrmann and Malagnini (1999), southern California (Boore 2003, Table 4, western North
    # America): R^-1 to 40 km, R^-0.5 beyond.
    "RHM99": ((40.0,), (1.0, 0.5)),
}


@dataclass(frozen=True)
class Physics:
    """Options beyond the stochastic ray method; all off by default.

    Parameters
    ----------
    spreading : str, optional
        A named geometric-spreading law of :data:`SPREADING_LAWS` ("AB06" eastern, "RHM99"
        western), applied to each ray by its path length in place of 1/R. Give either a name or
        ``spreading_hinges_km`` with ``spreading_exponents``.
    spreading_hinges_km : tuple of float
        Hinge distances of a piecewise power law, km, positive and increasing.
    spreading_exponents : tuple of float
        Its decay exponents (1.3 for R^-1.3), one more than the hinges. Filled from the name when
        ``spreading`` is given.
    reflection : bool
        Scale each reflected ray by the magnitude of its plane-wave reflection coefficients (SH on
        the horizontals, SV on the vertical) at the Moho and the free surface, instead of adding
        it at the direct wave's strength.
    p_waves : bool
        Add a P arrival for every traced ray: P travel time, path length and Qp attenuation from the
        ray tracer with the layers' P speeds, the P radiation pattern, a corner frequency
        ``p_corner_ratio`` times the S one, a window of its own peaking at the P arrival, its
        noise from a stream of its own; shared between the vertical and the radial by the
        incidence angle at the receiver.
    p_corner_ratio : float
        P corner frequency over S corner frequency (Madariaga 1976 finds about 1.5).
    subfault_duration : bool
        Give each subfault's time window its own source duration 1/fc (s) instead of the whole
        event's (1/fc) sqrt(moment_scale), which the rupture front would otherwise count twice.
    path_duration_scale : float
        Factor on the path duration of the scenario's path-duration model (1 keeps it).

    Examples
    --------
    >>> import tarvex
    >>> tarvex.Physics().active, tarvex.Physics(reflection=True).active
    (False, True)
    """

    spreading: str | None = None
    spreading_hinges_km: tuple[float, ...] = ()
    spreading_exponents: tuple[float, ...] = ()
    reflection: bool = False
    p_waves: bool = False
    p_corner_ratio: float = 1.5
    subfault_duration: bool = False
    path_duration_scale: float = 1.0

    def __post_init__(self) -> None:
        hinges = tuple(float(h) for h in self.spreading_hinges_km)
        exponents = tuple(float(b) for b in self.spreading_exponents)
        if self.spreading is not None:
            if self.spreading not in SPREADING_LAWS:
                raise ValueError(
                    f"spreading: unknown law {self.spreading!r}; the named laws are {', '.join(SPREADING_LAWS)}"
                )
            if hinges or exponents:
                raise ValueError("spreading: give a named law or hinges with exponents, not both")
            hinges, exponents = SPREADING_LAWS[self.spreading]
        if hinges and not exponents:
            raise ValueError("spreading_hinges_km needs spreading_exponents")
        if exponents and len(exponents) != len(hinges) + 1:
            raise ValueError(
                f"spreading_exponents needs one entry more than spreading_hinges_km; got {len(exponents)} and {len(hinges)}"
            )
        if not all(math.isfinite(v) for v in (*hinges, *exponents)):
            raise ValueError("the spreading law's hinges and exponents must be finite numbers")
        if any(not b > a for a, b in zip((0.0, *hinges), hinges, strict=False)):
            raise ValueError(f"spreading_hinges_km must be positive and increasing; got {list(hinges)}")
        for name in ("reflection", "p_waves", "subfault_duration"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be true or false, not {type(getattr(self, name)).__name__}")
        ratio = float(self.p_corner_ratio)
        if not 0 < ratio <= 10:
            raise ValueError(f"p_corner_ratio: must lie in (0, 10]; got {ratio:g}")
        object.__setattr__(self, "p_corner_ratio", ratio)
        scale = float(self.path_duration_scale)
        if not 0 <= scale <= 10:
            raise ValueError(f"path_duration_scale: must lie in [0, 10]; got {scale:g}")
        object.__setattr__(self, "path_duration_scale", scale)
        object.__setattr__(self, "spreading_hinges_km", hinges)
        object.__setattr__(self, "spreading_exponents", exponents)

    @property
    def active(self) -> bool:
        """Whether any option is on (with none, runs go through the method's own entry point)."""
        return (
            bool(self.spreading_exponents)
            or self.reflection
            or self.p_waves
            or self.subfault_duration
            or self.path_duration_scale != 1.0
        )

    def table(self) -> dict:
        """The ``[physics]`` table that gives these options (for the outputs' record of the run)."""
        out: dict = {}
        if self.spreading is not None:
            out["spreading"] = self.spreading
        elif self.spreading_exponents:
            out["spreading_hinges_km"] = list(self.spreading_hinges_km)
            out["spreading_exponents"] = list(self.spreading_exponents)
        if self.reflection:
            out["reflection"] = True
        if self.p_waves:
            out["p_waves"] = True
        if self.p_corner_ratio != 1.5:
            out["p_corner_ratio"] = self.p_corner_ratio
        if self.subfault_duration:
            out["subfault_duration"] = True
        if self.path_duration_scale != 1.0:
            out["path_duration_scale"] = self.path_duration_scale
        return out

    def run_arguments(self) -> dict:
        """The options as ``tarvex._physics.run_stations`` takes them."""
        return {
            "spreading_hinges_km": list(self.spreading_hinges_km),
            "spreading_exponents": list(self.spreading_exponents),
            "reflection": self.reflection,
            "p_waves": self.p_waves,
            "p_corner_ratio": self.p_corner_ratio,
            "subfault_duration": self.subfault_duration,
            "path_duration_scale": self.path_duration_scale,
        }


_KEYS = (
    "spreading",
    "spreading_hinges_km",
    "spreading_exponents",
    "reflection",
    "p_waves",
    "p_corner_ratio",
    "subfault_duration",
    "path_duration_scale",
)


def physics_from_table(table: dict) -> tuple[Physics | None, str | None, str | None]:
    """(options, None, None) from a ``[physics]`` table, or (None, message, key) for what is wrong."""
    if not isinstance(table, dict):
        return None, "expected a table [physics]", None
    for key in table:
        if key not in _KEYS:
            return None, f"unknown key (the keys are {', '.join(_KEYS)})", key
    for key in ("spreading_hinges_km", "spreading_exponents"):
        value = table.get(key, [])
        if not isinstance(value, list) or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in value
        ):
            return None, "must be a list of numbers", key
    for key in ("reflection", "p_waves", "subfault_duration"):
        if key in table and not isinstance(table[key], bool):
            return None, "must be true or false", key
    for key in ("p_corner_ratio", "path_duration_scale"):
        value = table.get(key, 1.0)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None, "must be a number", key
    if "spreading" in table and not isinstance(table["spreading"], str):
        return None, f"must be the name of a law ({', '.join(SPREADING_LAWS)})", "spreading"
    try:
        return Physics(**table), None, None
    except ValueError as exc:
        message = str(exc)
        key = next((k for k in _KEYS if message.startswith(k)), "spreading")
        return None, message.split(": ", 1)[1] if message.startswith(f"{key}: ") else message, key
