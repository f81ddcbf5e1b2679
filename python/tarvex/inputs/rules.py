"""One rule per input value: its bounds and its message, written once.

A value can reach tarvex three ways: a field of a scenario's TOML table, a cell of a station
table, or an argument of a library function such as :func:`~tarvex.inputs.rupture.generate_rupture`.
Each way holds the value to the same :class:`Rule`, and the message names the value the way it
arrived: a reader puts its file, line and field in front of ``rule.problem(value)``
(``stations.csv, line 4, field 'seed': must lie in 0 .. 18446744073709551615, got -1``), a
function its argument (``seed must lie in 0 .. 18446744073709551615, got -1``).

The simulator's own bounds (:mod:`tarvex.inputs.bounds`) are read from the compiled core; the
rules here are those of values the core never sees (a magnitude, a seed, a Vs30) or sees only
after the Python side has used them (a generated rupture's size and stress drop).
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass
from typing import Any

from .bounds import (
    EARTH_RADIUS_KM,
    MAX_CORNER_FREQUENCY_ALPHA,
    MAX_CORNER_FREQUENCY_CONSTANT,
    MAX_RUPTURE_VELOCITY_FACTOR,
    MAX_STRESS_DROP_BARS,
    PATH_DURATION_MODEL_CODES,
)

__all__ = [
    "Rule",
    "MAGNITUDE_MW",
    "RUPTURE",
    "SCENARIO",
    "SEED",
    "REALISATIONS",
    "VS30",
    "STATION_VS30",
    "STATION_Z1_0",
    "STATION_Z2_5",
    "STATION_SITE",
    "AMPLIFICATION",
    "MAX_REALISATIONS",
    "MAX_SEED",
    "PHYSICAL_VS30_M_S",
    "MAX_FAULT_LENGTH_KM",
    "MAX_FAULT_WIDTH_KM",
    "MAX_GENERATED_SUBFAULTS",
    "RUPTURE_VELOCITY_FACTOR",
]

#: Runs of each station, or ruptures drawn, a scenario may ask for.
MAX_REALISATIONS = 100_000
#: Seeds are unsigned 64-bit words.
MAX_SEED = 2**64 - 1


@dataclass(frozen=True)
class Rule:
    """The bounds of one input value and the words that say what is wrong with it.

    Parameters
    ----------
    low, high : float or None
        The bounds; None leaves that side open to any value.
    low_open, high_open : bool
        True when the bound itself is refused (``0 < value`` rather than ``0 <= value``).
    integer : bool
        The value must be a whole number (``True`` and ``False`` are not numbers here).
    choices : tuple of str
        The names the value may take, for a value that is a name.
    none_when_nan : bool
        NaN means "not given" and passes (a station without its own Vs30).
    says : str
        What the value must be, the message's middle: ``must be positive``.
    says_above : str, optional
        The words for a value above ``high``, when they differ (``must be at most 100``).

    Examples
    --------
    >>> from tarvex.inputs.rules import SEED
    >>> SEED.problem(-1)
    'must lie in 0 .. 18446744073709551615, got -1'
    >>> SEED.problem(7) is None
    True
    """

    says: str
    low: float | None = None
    high: float | None = None
    low_open: bool = False
    high_open: bool = False
    integer: bool = False
    choices: tuple[Any, ...] = ()
    none_when_nan: bool = False
    says_above: str | None = None

    def holds(self, value: Any) -> bool:
        """Whether ``value`` keeps the rule (NaN and infinities fail unless NaN means none)."""
        if self.choices:
            return value in self.choices
        if self.integer:
            if isinstance(value, bool):
                return False
            try:
                value = operator.index(value)
            except TypeError:
                try:
                    whole = float(value)
                except (TypeError, ValueError, OverflowError):
                    return False
                if not whole.is_integer():
                    return False
                value = int(whole)
        else:
            try:
                value = float(value)
            except OverflowError:
                return False
            if math.isnan(value):
                return self.none_when_nan
        if self.low is not None and not (value > self.low if self.low_open else value >= self.low):
            return False
        if self.high is not None and not (value < self.high if self.high_open else value <= self.high):
            return False
        return not isinstance(value, float) or math.isfinite(value)

    def problem(self, value: Any) -> str | None:
        """What is wrong with ``value``, without naming it (``must be positive, got -1``), or None."""
        if self.holds(value):
            return None
        if self.choices:
            return f"{self.says}, got " + (f'"{value}"' if isinstance(value, str) else f"{value}")
        shown = value if self.integer or isinstance(value, int) else f"{float(value):g}"
        says = self.says_above if self.says_above is not None and self._above(value) else self.says
        return f"{says}, got {shown}"

    def _above(self, value: Any) -> bool:
        try:
            number = float(value)
        except (TypeError, ValueError, OverflowError):
            return False
        return self.high is not None and (number > self.high or (self.high_open and number == self.high))

    def check(self, value: Any, name: str) -> Any:
        """``value`` unchanged when it keeps the rule, else a ValueError naming it ``name``."""
        problem = self.problem(value)
        if problem is not None:
            raise ValueError(f"{name} {problem}")
        return value


def _positive() -> Rule:
    return Rule("must be positive", low=0.0, low_open=True)


#: Moment magnitude of a generated rupture.
MAGNITUDE_MW = Rule("must lie between 0 and 10", low=0.0, high=10.0, low_open=True, high_open=True)
#: Seeds: of a station, a scenario's station table, a generated rupture.
SEED = Rule(f"must lie in 0 .. {MAX_SEED}", low=0, high=MAX_SEED, integer=True)
#: Runs of each station; ruptures drawn.
REALISATIONS = Rule(f"must be at least 1 and at most {MAX_REALISATIONS}", low=1, high=MAX_REALISATIONS, integer=True)
#: Vs30 (m/s) of any ground there is: from the softest soils measured (peats and lake-bed clays,
#: about 50 m/s) to fresh hard rock at the surface (about 3500 m/s), with room on either side.
#: Outside it the site term extrapolates to nonsense (0.001 m/s: a PGA of 68,000 g; 1e-300: zero
#: motion); the model's own, narrower range only warns (:data:`~tarvex.inputs.stations.MODEL_VS30_RANGE_M_S`).
PHYSICAL_VS30_M_S = (50.0, 5000.0)
_VS30_SAYS = f"must be a finite number of m/s from {PHYSICAL_VS30_M_S[0]:g} to {PHYSICAL_VS30_M_S[1]:g}"
#: A Vs30 that must be given: the simulated ground's, a comparison's.
VS30 = Rule(_VS30_SAYS + " (no ground is softer or stiffer)", low=PHYSICAL_VS30_M_S[0], high=PHYSICAL_VS30_M_S[1])
#: A station's own Vs30, NaN where the station has none and stays on the simulated ground.
STATION_VS30 = Rule(
    _VS30_SAYS + " (or empty for none)", low=PHYSICAL_VS30_M_S[0], high=PHYSICAL_VS30_M_S[1], none_when_nan=True
)
#: A station's depth (km) to shear velocity 1.0 km/s, NaN where not known: 0 on rock at the
#: surface; the deepest sedimentary basins mapped (Los Angeles, about 1.5 km) are well inside 5.
STATION_Z1_0 = Rule(
    "must be a finite number of km from 0 to 5 (or empty for none)", low=0.0, high=5.0, none_when_nan=True
)
#: A station's depth (km) to shear velocity 2.5 km/s, NaN where not known: basins reach about 8 km.
STATION_Z2_5 = Rule(
    "must be a finite number of km from 0 to 15 (or empty for none)", low=0.0, high=15.0, none_when_nan=True
)
#: The rule of each of a station's site values, by its column in the station table.
STATION_SITE = {"vs30_m_s": STATION_VS30, "z1_0_km": STATION_Z1_0, "z2_5_km": STATION_Z2_5}
#: ``[site] amplification``: the site model moving each station to its own Vs30, or none.
AMPLIFICATION = Rule('must be "BSSA14" or "none"', choices=("BSSA14", "none"))

#: A generated fault's size: the longest ruptures observed run some 1500 km (Sumatra-Andaman 2004)
#: and the widest subduction interfaces some 250 km down dip.
MAX_FAULT_LENGTH_KM = 2000.0
MAX_FAULT_WIDTH_KM = 500.0
#: Subfaults of a generated rupture at most: a 2000 x 500 km fault in 1 km cells. The rupture's
#: random field and rupture-time search take some hundred bytes a subfault.
MAX_GENERATED_SUBFAULTS = 2**20
#: ``[source]`` rupture_velocity_fraction, _shallow and _deep, as the simulator holds them.
RUPTURE_VELOCITY_FACTOR = Rule(
    "must be positive",
    low=0.0,
    high=MAX_RUPTURE_VELOCITY_FACTOR,
    low_open=True,
    says_above=f"must be at most {MAX_RUPTURE_VELOCITY_FACTOR:g}",
)


def _angle() -> Rule:
    return Rule("must lie in -360 .. 360 degrees", low=-360.0, high=360.0)


#: The arguments of :func:`~tarvex.inputs.rupture.generate_rupture` that a ``[rupture]`` table gives,
#: each checked when given.
RUPTURE: dict[str, Rule] = {
    "magnitude_mw": MAGNITUDE_MW,
    "longitude_deg": _angle(),
    "latitude_deg": Rule("must lie in -90 .. 90 degrees", low=-90.0, high=90.0),
    "strike_deg": _angle(),
    "rake_deg": _angle(),
    "dip_deg": Rule("must lie in (0, 90] degrees", low=0.0, high=90.0, low_open=True),
    "top_depth_km": Rule(f"must lie in 0 .. {EARTH_RADIUS_KM:g} km", low=0.0, high=EARTH_RADIUS_KM),
    "bottom_depth_km": Rule(f"must lie in 0 .. {EARTH_RADIUS_KM:g} km", low=0.0, high=EARTH_RADIUS_KM, low_open=True),
    "length_km": Rule(
        f"must be positive and at most {MAX_FAULT_LENGTH_KM:g} km (longer than any rupture observed)",
        low=0.0,
        high=MAX_FAULT_LENGTH_KM,
        low_open=True,
    ),
    "width_km": Rule(
        f"must be positive and at most {MAX_FAULT_WIDTH_KM:g} km (wider than any fault observed)",
        low=0.0,
        high=MAX_FAULT_WIDTH_KM,
        low_open=True,
    ),
    "subfault_km": _positive(),
    "hypocentre_along_strike_km": Rule("must be a finite number of km"),
    "hypocentre_down_dip_km": Rule("must be a finite number of km"),
    "stress_drop_bars": Rule(
        f"must be positive and at most {MAX_STRESS_DROP_BARS:g} bars (1 GPa, beyond the strength of rock)",
        low=0.0,
        high=MAX_STRESS_DROP_BARS,
        low_open=True,
    ),
    # A spread of a factor of 20 per standard deviation; measured ones are about 1 (a factor of 3).
    "stress_drop_ln_sigma": Rule("must lie in 0 .. 3", low=0.0, high=3.0),
    "seed": SEED,
    "realisations": REALISATIONS,
}

#: A standard deviation of a natural logarithm: within-event terms, the spread of kappa.
LN_SIGMA = Rule("must lie between 0 and 3 (a standard deviation of ln)", low=0.0, high=3.0)

#: The values of a scenario's tables held to a rule, by table and field; the reader checks each
#: field it reads against its rule here (the simulator holds the source constants too). Rules
#: that tie fields together (dt shorter than the record, a hypocentre on the fault) stay with
#: the code that reads them.
SCENARIO: dict[str, dict[str, Rule]] = {
    "source": {
        # The corner-frequency constant and the rupture-velocity factors scale a frequency and a
        # speed: zero or below leaves the subfault spectra and rupture timing without meaning;
        # the upper bounds keep every sample finite.
        "corner_frequency_constant": Rule(
            "must be positive",
            low=0.0,
            high=MAX_CORNER_FREQUENCY_CONSTANT,
            low_open=True,
            says_above=f"must be at most {MAX_CORNER_FREQUENCY_CONSTANT:g}",
        ),
        "corner_frequency_alpha": Rule(
            "must not be negative",
            low=0.0,
            high=MAX_CORNER_FREQUENCY_ALPHA,
            says_above=f"must be at most {MAX_CORNER_FREQUENCY_ALPHA:g}",
        ),
        "rupture_velocity_fraction": RUPTURE_VELOCITY_FACTOR,
        "rupture_velocity_shallow": RUPTURE_VELOCITY_FACTOR,
        "rupture_velocity_deep": RUPTURE_VELOCITY_FACTOR,
    },
    "path": {
        "path_duration_model": Rule(
            f"must be one of {', '.join(map(str, PATH_DURATION_MODEL_CODES))}",
            choices=tuple(PATH_DURATION_MODEL_CODES),
        ),
    },
    "site": {"fmax_hz": _positive(), "amplification": AMPLIFICATION, "reference_vs30_m_s": VS30},
    "record": {"duration_s": _positive(), "dt": _positive()},
    "rupture": RUPTURE,
    "velocity": {"vs_moho_km_s": _positive()},
    "stations": {"seed": SEED, "realisations": REALISATIONS},
    "stations.grid": {"half_width_km": Rule("must not be negative", low=0.0)},
    "comparison": {"vs30_m_s": VS30, "z1_0_km": Rule("must not be negative", low=0.0)},
    "variability": {
        **dict.fromkeys(("kappa_ln_sigma", "phi_s2s", "phi_p2p", "phi_within"), LN_SIGMA),
        "seed": SEED,
        "features": Rule("must lie between 16 and 100000", low=16, high=100_000, integer=True),
    },
}
