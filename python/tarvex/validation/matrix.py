"""The validation matrix: the cases (magnitude, mechanism, ruptures) and their stations.

Cases: Mw 5.5, 6.5 and 7.5 on a vertical strike-slip fault (rake 180) and on a reverse fault
dipping 45 degrees (rake 90), each a ``[rupture]`` scenario with several ruptures drawn (their
own slip, hypocentre and stress drop), so no single slip pattern decides. The fault's size is
Leonard's (2010) for the magnitude (the generator's default). The top of rupture is the mean
of Chiou and Youngs (2014, Earthquake Spectra 30(3), eqs. 4 and 5) for the magnitude:

    strike-slip:   E[Ztor] = max(2.673 - 1.136 * max(M - 4.970, 0), 0) ** 2   km
    reverse:       E[Ztor] = max(2.704 - 1.226 * max(M - 5.849, 0), 0) ** 2   km

Subfaults grow with the magnitude (1, 2 and 4 km for Mw 5.5, 6.5 and 7.5), which keeps about
the same number of subfaults down dip and the full matrix within minutes.

Stations: lines at right angles to the strike through the middle of the fault and through both
ends, each on both sides (hanging wall and footwall of the dipping fault), at offsets of 1 to
200 km from the top edge's trace, and rings around the middle of the fault's surface
projection, at azimuths between the lines. The fault strikes north, its top edge's middle at
35 N, 118 W; a reverse fault dips to the east, whose side is its hanging wall.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from ..core.geometry import offset_point
from ..inputs.rupture import leonard_2010_size

__all__ = ["Case", "StationLayout", "chiou_youngs_2014_ztor_km", "cases", "station_layout", "scenario_text"]

LATITUDE_DEG, LONGITUDE_DEG = 35.0, -118.0
STRIKE_DEG = 0.0
#: Offsets (km) from the fault trace along the lines, on each side.
LINE_OFFSETS_KM = (1.0, 3.0, 6.0, 10.0, 15.0, 20.0, 30.0, 45.0, 60.0, 80.0, 100.0, 130.0, 165.0, 195.0)
#: Radii (km) of the rings around the middle of the fault's surface projection, and their stations.
RING_RADII_KM = (25.0, 50.0, 90.0, 150.0)
RING_AZIMUTHS_DEG = (22.5, 67.5, 112.5, 157.5, 202.5, 247.5, 292.5, 337.5)
#: The quick matrix: the strike-slip cases of Mw 5.5 and 6.5 on the middle line.
QUICK_OFFSETS_KM = (2.0, 6.0, 15.0, 25.0, 45.0, 75.0, 120.0, 180.0)

MECHANISMS = {"strike-slip": (90.0, 180.0), "reverse": (45.0, 90.0)}
SUBFAULT_KM = {5.5: 1.0, 6.5: 2.0, 7.5: 4.0}


def chiou_youngs_2014_ztor_km(magnitude_mw: float, mechanism: str) -> float:
    """Mean depth (km) of the top of rupture of Chiou and Youngs (2014), eqs. 4 (reverse) and 5 (other)."""
    m = float(magnitude_mw)
    if mechanism == "reverse":
        return max(2.704 - 1.226 * max(m - 5.849, 0.0), 0.0) ** 2
    return max(2.673 - 1.136 * max(m - 4.970, 0.0), 0.0) ** 2


@dataclass(frozen=True)
class Case:
    """One scenario of the matrix."""

    magnitude_mw: float
    mechanism: str  #: "strike-slip" or "reverse"
    ruptures: int = 3
    subfault_km: float | None = None  #: by default :data:`SUBFAULT_KM` of the magnitude
    offsets_km: tuple = LINE_OFFSETS_KM
    lines: tuple = ("middle", "north", "south")
    ring_radii_km: tuple = RING_RADII_KM
    seed: int = 31

    @property
    def name(self) -> str:
        return f"{'ss' if self.mechanism == 'strike-slip' else 'rev'}-m{self.magnitude_mw:g}"

    @property
    def dip_deg(self) -> float:
        return MECHANISMS[self.mechanism][0]

    @property
    def rake_deg(self) -> float:
        return MECHANISMS[self.mechanism][1]

    @property
    def top_depth_km(self) -> float:
        return round(chiou_youngs_2014_ztor_km(self.magnitude_mw, self.mechanism), 3)

    @property
    def subfault(self) -> float:
        if self.subfault_km is not None:
            return self.subfault_km
        return SUBFAULT_KM.get(self.magnitude_mw, max(1.0, 10.0 ** (0.3 * (self.magnitude_mw - 5.5))))

    def size_km(self) -> tuple[float, float]:
        return leonard_2010_size(self.magnitude_mw, self.rake_deg, self.dip_deg, self.top_depth_km)


def cases(quick: bool = False) -> list[Case]:
    """The matrix: every magnitude and mechanism, or the quick one (strike slip, Mw 5.5 and 6.5, one line)."""
    if quick:
        return [
            Case(m, "strike-slip", ruptures=3, offsets_km=QUICK_OFFSETS_KM, lines=("middle",), ring_radii_km=())
            for m in (5.5, 6.5)
        ]
    return [Case(m, mech) for mech in MECHANISMS for m in (5.5, 6.5, 7.5)]


@dataclass(frozen=True)
class StationLayout:
    name: np.ndarray
    latitude_deg: np.ndarray
    longitude_deg: np.ndarray
    kind: np.ndarray  #: "middle", "north", "south" or "ring"
    offset_km: np.ndarray  #: signed offset from the trace along a line (east positive); ring radius
    extra: dict = field(default_factory=dict)

    def csv_text(self) -> str:
        rows = ["name,lat,lon"]
        rows += [
            f"{n},{la:.6f},{lo:.6f}" for n, la, lo in zip(self.name, self.latitude_deg, self.longitude_deg, strict=True)
        ]
        return "\n".join(rows) + "\n"


def station_layout(case: Case) -> StationLayout:
    """The stations of a case (see the module text); names say the line and the signed offset."""
    length, width = case.size_km()
    along_of = {"middle": 0.0, "north": length / 2, "south": -length / 2}
    names, east, north, kinds, offsets = [], [], [], [], []
    for line in case.lines:
        for side in (-1.0, 1.0):
            for offset in case.offsets_km:
                x = side * offset
                names.append(f"{line[0].upper()}{'E' if side > 0 else 'W'}{offset:05.1f}")
                east.append(x)
                north.append(along_of[line])
                kinds.append(line)
                offsets.append(x)
    centre_east = width * math.cos(math.radians(case.dip_deg)) / 2
    for radius in case.ring_radii_km:
        for azimuth in RING_AZIMUTHS_DEG:
            a = math.radians(azimuth)
            names.append(f"R{radius:03.0f}A{azimuth:05.1f}")
            east.append(centre_east + radius * math.sin(a))
            north.append(radius * math.cos(a))
            kinds.append("ring")
            offsets.append(radius)
    # The fault strikes north: east and north offsets are across and along strike.
    lat, lon = offset_point(LATITUDE_DEG, LONGITUDE_DEG, np.array(east), np.array(north))
    return StationLayout(
        np.array(names), np.asarray(lat), np.asarray(lon), np.array(kinds), np.array(offsets, dtype=np.float64)
    )


def record_duration_s(case: Case, max_distance_km: float) -> float:
    """A record long enough for the farthest station: the S wave, the path duration and the rupture."""
    length, _ = case.size_km()
    travel = math.hypot(max_distance_km + length / 2, 15.0) / 3.5
    path = 0.18 * max_distance_km
    rupture = length / 2.0
    return float(math.ceil((travel + path + rupture + 10.0) / 10.0) * 10.0)


def scenario_text(case: Case, preset: str, duration_s: float, stations_file: str, physics=None) -> str:
    """The case's scenario: the region's preset, the [rupture] table, the stations file."""
    lines = [
        "[scenario]",
        f'name = "validation-{case.name}"',
        f'description = "tarvex validation: Mw {case.magnitude_mw:g} {case.mechanism}, preset {preset}"',
        "",
        "[region]",
        f'preset = "{preset}"',
        "",
        "[record]",
        f"duration_s = {duration_s:g}",
        "",
        "[rupture]",
        f"magnitude_mw = {case.magnitude_mw:g}",
        f"longitude_deg = {LONGITUDE_DEG:g}",
        f"latitude_deg = {LATITUDE_DEG:g}",
        f"strike_deg = {STRIKE_DEG:g}",
        f"dip_deg = {case.dip_deg:g}",
        f"rake_deg = {case.rake_deg:g}",
        f"top_depth_km = {case.top_depth_km:g}",
        f"subfault_km = {case.subfault:g}",
        f"seed = {case.seed}",
        f"realisations = {case.ruptures}",
        "",
        "[stations]",
        f'file = "{stations_file}"',
        "seed = 1",
    ]
    if physics:
        lines += ["", "[physics]"] + [f"{key} = {_toml_value(value)}" for key, value in physics.items()]
    return "\n".join(lines) + "\n"


def _toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return f'"{value}"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    return repr(value)
