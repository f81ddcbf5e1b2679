"""The earthquake of a scenario in the field's terms: seismic moment, magnitude, hypocentre, mechanism.

Seismic moment and moment magnitude: :mod:`tarvex.inputs.moment` (one formula for the event
metadata and the rupture generator).

Mechanism: the rake of the segment with the largest share of the moment, folded into
(-180, 180], classed as strike-slip within 30 degrees of 0 or 180, reverse between 30 and 150,
normal between -150 and -30.

Origin time: ``[scenario] origin_time`` (ISO 8601, or a TOML date-time); without it the fixed
epoch :data:`DEFAULT_ORIGIN_TIME` (1970-01-01T00:00:00Z, the time the exported records of such a
run refer to), recorded as a default. Sample k of every trace lies at k * dt after it.
"""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass

import numpy as np

from ..core.geometry import hypocentre
from ..inputs.moment import DYNE_CM_PER_N_M, MAGNITUDE_FORMULA, moment_magnitude, segment_moments, seismic_moment
from ..inputs.origin_time import DEFAULT_ORIGIN_TIME as _EPOCH
from ..inputs.origin_time import iso_text

__all__ = [
    "Event",
    "event_of",
    "seismic_moment",
    "moment_magnitude",
    "rake_class",
    "DEFAULT_ORIGIN_TIME",
    "MAGNITUDE_FORMULA",
]


#: The origin time of a scenario that names none: the epoch the records of such a run refer to.
DEFAULT_ORIGIN_TIME = iso_text(_EPOCH)


@dataclass(frozen=True)
class Event:
    """The earthquake of a scenario: moment, magnitude, hypocentre, geometry and mechanism."""

    moment_dyne_cm: float
    moment_n_m: float
    magnitude_mw: float
    magnitude_formula: str
    hypocentre_latitude_deg: float
    hypocentre_longitude_deg: float
    hypocentre_depth_km: float
    top_of_rupture_km: float  #: depth of the shallowest segment's top edge
    bottom_of_rupture_km: float  #: depth of the deepest segment's bottom edge
    strike_deg: float  #: of the segment with the largest share of the moment
    dip_deg: float  #: of that segment
    rake_deg: float  #: of that segment
    width_km: float  #: down-dip width of that segment
    rake_class: str  #: "strike-slip", "normal" or "reverse"
    origin_time: str  #: ISO 8601, UTC
    origin_time_source: str  #: "scenario" or "default (no [scenario] origin_time given)"

    def as_dict(self) -> dict:
        return asdict(self)

    def summary(self) -> list[str]:
        """A few lines for people: what the command line prints and the CSV header carries."""
        return [
            f"Mw {self.magnitude_mw:.2f} (M0 {self.moment_n_m:.4g} N m = {self.moment_dyne_cm:.4g} dyne-cm; {self.magnitude_formula})",
            f"{self.rake_class}, strike {self.strike_deg:g}, dip {self.dip_deg:g}, rake {self.rake_deg:g} degrees; "
            f"top of rupture {self.top_of_rupture_km:.2f} km, width {self.width_km:.2f} km",
            f"hypocentre {self.hypocentre_latitude_deg:.5f} N, {self.hypocentre_longitude_deg:.5f} E, {self.hypocentre_depth_km:.2f} km deep",
            f"origin time {self.origin_time} ({self.origin_time_source})",
        ]


def rake_class(rake_deg: float) -> str:
    """'strike-slip', 'reverse' or 'normal' for a rake in degrees."""
    rake = math.fmod(float(rake_deg), 360.0)
    if rake <= -180.0:
        rake += 360.0
    elif rake > 180.0:
        rake -= 360.0
    if 30.0 < rake < 150.0:
        return "reverse"
    if -150.0 < rake < -30.0:
        return "normal"
    return "strike-slip"


def event_of(scenario) -> Event:
    """The :class:`Event` of a loaded scenario.

    Parameters
    ----------
    scenario : Scenario
        A loaded scenario.

    Returns
    -------
    Event
        Moment (dyne-cm and N m), Mw, mechanism, hypocentre, top of rupture and origin time.

    Examples
    --------
    >>> import tarvex
    >>> from tarvex.inputs.demo import demo_scenario_path
    >>> round(tarvex.event_of(tarvex.load_scenario(demo_scenario_path())).magnitude_mw, 2)
    6.5
    """
    segments = scenario.segments
    moments = segment_moments(segments, scenario.velocity)
    total = float(np.sum(moments))
    main = segments[int(np.argmax(moments))]
    lat, lon, depth = hypocentre(segments)
    given = getattr(scenario, "origin_time", None)
    bottom = max(s.top_depth_km + s.width_km * math.sin(math.radians(s.dip_deg)) for s in segments)
    return Event(
        moment_dyne_cm=total,
        moment_n_m=total / DYNE_CM_PER_N_M,
        magnitude_mw=moment_magnitude(total),
        magnitude_formula=MAGNITUDE_FORMULA,
        hypocentre_latitude_deg=lat,
        hypocentre_longitude_deg=lon,
        hypocentre_depth_km=depth,
        top_of_rupture_km=float(min(s.top_depth_km for s in segments)),
        bottom_of_rupture_km=float(bottom),
        strike_deg=float(main.strike_deg),
        dip_deg=float(main.dip_deg),
        rake_deg=float(main.rake_deg),
        width_km=float(main.width_km),
        rake_class=rake_class(main.rake_deg),
        origin_time=given if given is not None else DEFAULT_ORIGIN_TIME,
        origin_time_source="scenario" if given is not None else "default (no [scenario] origin_time given)",
    )
