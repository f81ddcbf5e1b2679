"""Regional presets: ``[region] preset = "..."`` fills a scenario with a region's published values.

A preset gives the crust (layers from a realistic top down to the mantle, Q of each layer),
kappa and the frequency exponent of Q, the stress drop, the rupture-velocity factors, the
path-duration model, the ray set, the band (fmax, sample interval) and the ground-motion models
that describe the region, and the options of ``[physics]`` its published model uses. The
scenario's own values win: a preset only fills what the file leaves out, table by table (the
crust only when the file gives neither a velocity file nor layers; the stress drop only into a
``[slip]`` or ``[rupture]`` table the file has; ``[physics]`` option by option).

Every value and its published source is listed in ``docs/validation.md``; :data:`SOURCES` holds
the same table for the tests. The crusts' velocities and densities follow Brocher (2005, BSSA
95(6), 2081-2092): P velocity from shear velocity (his eq. 9, "Brocher's regression fit"),
shear velocity from P velocity (eq. 6) and density from P velocity (eq. 1, the Nafe-Drake
curve), each within its stated range.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field

__all__ = [
    "Preset",
    "PRESETS",
    "SOURCES",
    "preset",
    "apply_preset",
    "brocher_vp_from_vs",
    "brocher_vs_from_vp",
    "brocher_density",
]


def brocher_vp_from_vs(vs_km_s: float) -> float:
    """P velocity (km/s) of a shear velocity, Brocher (2005) eq. 9, for Vs 0 .. 4.5 km/s."""
    v = float(vs_km_s)
    return 0.9409 + 2.0947 * v - 0.8206 * v**2 + 0.2683 * v**3 - 0.0251 * v**4


def brocher_vs_from_vp(vp_km_s: float) -> float:
    """Shear velocity (km/s) of a P velocity, Brocher (2005) eq. 6, for Vp 1.5 .. 8 km/s."""
    v = float(vp_km_s)
    return 0.7858 - 1.2344 * v + 0.7949 * v**2 - 0.1238 * v**3 + 0.0064 * v**4


def brocher_density(vp_km_s: float) -> float:
    """Density (g/cm^3) of a P velocity, the Nafe-Drake curve of Brocher (2005) eq. 1, Vp 1.5 .. 8.5 km/s."""
    v = float(vp_km_s)
    return 1.6612 * v - 0.4721 * v**2 + 0.0671 * v**3 - 0.0043 * v**4 + 0.000106 * v**5


def _layer_from_vs(thickness_km: float, vs_km_s: float, qs: float) -> tuple:
    vp = brocher_vp_from_vs(vs_km_s)
    return (thickness_km, round(vp, 3), vs_km_s, round(brocher_density(vp), 3), 2.0 * qs, qs)


def _layer_from_vp(thickness_km: float, vp_km_s: float, qs: float) -> tuple:
    vs = round(brocher_vs_from_vp(vp_km_s), 3)
    return (thickness_km, vp_km_s, vs, round(brocher_density(vp_km_s), 3), 2.0 * qs, qs)


@dataclass(frozen=True)
class Preset:
    """A region's values; ``tables()`` gives them as the scenario tables they fill."""

    name: str
    description: str
    #: [thickness_km, vp_km_s, vs_km_s, density_g_cm3, qp, qs]; the last row is the half-space.
    #: Qp is not read by the S-wave simulation (it is kept at twice Qs for completeness).
    layers: tuple
    vs_moho_km_s: float
    q_1hz: float  #: Qs at 1 Hz of every crustal layer
    q_frequency_exponent: float
    kappa_s: float
    stress_drop_bars: float
    rupture_velocity_fraction: float
    rupture_velocity_shallow: float
    rupture_velocity_deep: float
    path_duration_model: int
    rayset: tuple
    fmax_hz: float
    dt_s: float
    models: tuple  #: the ground-motion models of the region (tarvex.inputs.comparison names)
    #: the method's source constants, unchanged from the method's own defaults
    corner_frequency_constant: float = 2.1
    corner_frequency_alpha: float = 0.55
    rupture_velocity_sigma: float = 0.1
    #: options of the physics beyond the method, by name, when they exist (empty: the method as specified)
    physics: dict = field(default_factory=dict)

    @property
    def vs30_m_s(self) -> float:
        """Vs30 of the crust's top (time average over the top 30 m)."""
        depth, travel = 0.0, 0.0
        for thickness, _vp, vs, *_ in self.layers:
            take = min(thickness, 0.03 - depth) if thickness > 0 else 0.03 - depth
            travel += take / vs
            depth += take
            if depth >= 0.03 - 1e-12:
                break
        return 1000.0 * 0.03 / travel

    def tables(self) -> dict:
        """The scenario tables this preset fills (values a file gives win over them)."""
        return {
            "source": {
                "corner_frequency_constant": self.corner_frequency_constant,
                "corner_frequency_alpha": self.corner_frequency_alpha,
                "rupture_velocity_fraction": self.rupture_velocity_fraction,
                "rupture_velocity_shallow": self.rupture_velocity_shallow,
                "rupture_velocity_deep": self.rupture_velocity_deep,
                "rupture_velocity_sigma": self.rupture_velocity_sigma,
            },
            "path": {"rayset": list(self.rayset), "path_duration_model": self.path_duration_model},
            "site": {"fmax_hz": self.fmax_hz},
            "record": {"dt": self.dt_s},
            "velocity": {"layers": [list(layer) for layer in self.layers], "vs_moho_km_s": self.vs_moho_km_s},
            "stations": {"kappa_s": self.kappa_s, "q_frequency_exponent": self.q_frequency_exponent},
            "stress_drop_bars": self.stress_drop_bars,
            "comparison": {"models": list(self.models)},
            "physics": dict(self.physics),
        }


_WEST_Q = 180.0
_EAST_Q = 893.0

#: Western North America (California): generic rock of Vs30 760 m/s over the crust of Hadley and
#: Kanamori (1977), Q of Raoof et al. (1999), kappa 0.03 s at Vs30 760 (that of the Fourier model
#: of Bayless and Abrahamson 2019), the path durations of Boore and Thompson (2014). Calibrated on
#: the records of Northridge 1994, Loma Prieta 1989 and Landers 1992 only (docs/validation.md):
#: 50 bars, the Moho reflection, no slower shallow rupture and no raised corner of reverse faults.
WESTERN = Preset(
    name="western-north-america",
    description="California: Vs30 760 m/s rock, Q 180 f^0.45, kappa 0.03 s, 50 bars, direct and Moho rays",
    layers=(
        _layer_from_vs(0.05, 0.76, _WEST_Q),
        _layer_from_vs(0.15, 1.10, _WEST_Q),
        _layer_from_vs(0.30, 1.60, _WEST_Q),
        _layer_from_vs(0.50, 2.10, _WEST_Q),
        _layer_from_vs(1.00, 2.60, _WEST_Q),
        _layer_from_vp(3.50, 5.5, _WEST_Q),
        _layer_from_vp(10.5, 6.3, _WEST_Q),
        _layer_from_vp(16.0, 6.7, _WEST_Q),
        _layer_from_vp(0.0, 7.8, _WEST_Q),
    ),
    vs_moho_km_s=4.1,
    q_1hz=_WEST_Q,
    q_frequency_exponent=0.45,
    kappa_s=0.03,
    stress_drop_bars=50.0,
    rupture_velocity_fraction=0.8,
    rupture_velocity_shallow=1.0,
    rupture_velocity_deep=1.0,
    path_duration_model=11,
    rayset=(1, 2),
    fmax_hz=15.0,
    dt_s=0.01,
    models=("BSSA14", "CY14", "ASK14", "CB14"),
    corner_frequency_alpha=0.0,
)

#: Central and eastern North America: hard rock over a 40 km crust, the source parameters of
#: Atkinson and Boore (2006) (shear velocity 3.7 km/s, 140 bars, kappa 0.005 s, Q 893 f^0.32 of
#: Atkinson 2004) and their trilinear geometric spreading, the path durations of Boore and
#: Thompson (2015).
EASTERN = Preset(
    name="central-eastern-north-america",
    description="Central and eastern North America: hard rock (Vs30 2800 m/s), Q 893 f^0.32, kappa 0.005 s",
    layers=(
        _layer_from_vs(1.0, 2.8, _EAST_Q),
        _layer_from_vs(2.0, 3.3, _EAST_Q),
        _layer_from_vs(37.0, 3.7, _EAST_Q),
        _layer_from_vp(0.0, 8.1, _EAST_Q),
    ),
    vs_moho_km_s=4.2,
    q_1hz=_EAST_Q,
    q_frequency_exponent=0.32,
    kappa_s=0.005,
    stress_drop_bars=140.0,
    rupture_velocity_fraction=0.8,
    rupture_velocity_shallow=0.7,
    rupture_velocity_deep=1.0,
    path_duration_model=12,
    rayset=(1,),
    fmax_hz=40.0,
    dt_s=0.005,
    models=("AB06", "PZT11", "C03", "TP05"),
    # AB06's own spreading, R^-1.3 to 70 km, flat to 140 km, R^-0.5 beyond, in place of 1/R:
    # the eastern motions are held to the model built with it.
    physics={"spreading": "AB06"},
)

PRESETS = {p.name: p for p in (WESTERN, EASTERN)}

#: (preset, value, number, source): the published values each preset takes; docs/validation.md
#: lists the same, and the tests hold the presets to it.
SOURCES = (
    ("western-north-america", "q_1hz", 180.0, "Raoof, Herrmann and Malagnini (1999), BSSA 89(4), 888-902"),
    ("western-north-america", "q_frequency_exponent", 0.45, "Raoof, Herrmann and Malagnini (1999)"),
    ("western-north-america", "vs30_m_s", 760.0, "NGA-West2 reference rock (Boore et al. 2014, Vref 760 m/s)"),
    ("western-north-america", "kappa_s", 0.03, "Bayless and Abrahamson (2019): exp(-3.5) s at Vs30 760 m/s"),
    ("western-north-america", "path_duration_model", 11, "Boore and Thompson (2014), BSSA 104(5), 2541-2552"),
    ("western-north-america", "rupture_velocity_fraction", 0.8, "Graves and Pitarka (2010), BSSA 100(5A)"),
    ("western-north-america", "stress_drop_bars", 50.0, "calibrated on Northridge, Loma Prieta and Landers"),
    ("western-north-america", "rupture_velocity_shallow", 1.0, "calibrated on Northridge, Loma Prieta and Landers"),
    ("western-north-america", "corner_frequency_alpha", 0.0, "calibrated on Northridge, Loma Prieta and Landers"),
    ("central-eastern-north-america", "q_1hz", 893.0, "Atkinson (2004), BSSA 94(3); used by Atkinson and Boore (2006)"),
    ("central-eastern-north-america", "q_frequency_exponent", 0.32, "Atkinson (2004)"),
    ("central-eastern-north-america", "kappa_s", 0.005, "Atkinson and Boore (2006), BSSA 96(6), 2181-2205"),
    ("central-eastern-north-america", "stress_drop_bars", 140.0, "Atkinson and Boore (2006)"),
    ("central-eastern-north-america", "source_vs_km_s", 3.7, "Atkinson and Boore (2006)"),
    ("central-eastern-north-america", "path_duration_model", 12, "Boore and Thompson (2015), BSSA 105(2A)"),
    ("central-eastern-north-america", "rupture_velocity_fraction", 0.8, "Graves and Pitarka (2010)"),
    ("central-eastern-north-america", "spreading", "AB06", "Atkinson and Boore (2006), trilinear spreading"),
)


def preset(name: str) -> Preset:
    """The preset of that name; ValueError naming the known ones."""
    try:
        return PRESETS[name]
    except KeyError:
        raise ValueError(f"unknown region preset '{name}'; known: {', '.join(PRESETS)}") from None


_SPREADING_KEYS = {"spreading", "spreading_hinges_km", "spreading_exponents"}


def apply_preset(values: dict) -> dict:
    """The parsed TOML with its ``[region] preset`` filled in (see the module text), ``[region]`` removed.

    Raises ValueError for a [region] table that is not ``{preset = "<known name>"}``.
    """
    region = values.get("region")
    if region is None:
        return values
    if not isinstance(region, dict) or set(region) != {"preset"} or not isinstance(region["preset"], str):
        raise ValueError(f'[region] takes one field, preset = "<name>" (known: {", ".join(PRESETS)})')
    tables = preset(region["preset"]).tables()
    out = copy.deepcopy({k: v for k, v in values.items() if k != "region"})
    for name in ("source", "path", "site", "record", "stations", "comparison", "physics"):
        given = out.get(name, {})
        if not isinstance(given, dict):
            continue
        if name == "comparison" and name not in out:
            continue  # a comparison is asked for, never added
        if name == "physics":
            if not tables[name] and name not in out:
                continue  # no options: the scenario stays as the file gives it
            if _SPREADING_KEYS & set(given):
                # A spreading law of the file's own, named or by hinges, replaces the preset's whole.
                tables[name] = {k: v for k, v in tables[name].items() if k not in _SPREADING_KEYS}
        out[name] = {**tables[name], **given}
    velocity = out.get("velocity", {})
    if isinstance(velocity, dict) and "file" not in velocity and "layers" not in velocity:
        out["velocity"] = {**tables["velocity"], **velocity}
    for name in ("slip", "rupture"):
        if isinstance(out.get(name), dict):
            out[name].setdefault("stress_drop_bars", tables["stress_drop_bars"])
    return out
