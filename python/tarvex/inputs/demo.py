"""The built-in demonstration scenario and the code that made its input files.

A magnitude 6.5 right-lateral strike-slip rupture on one vertical segment, 30 km long and 15 km
wide, top at 1 km, diced into 1.5 km subfaults; a heterogeneous slip field (a smoothed random
field with a fixed seed, tapered at the edges, scaled to the moment of Mw 6.5 in the layered
crust); rupture times from a rupture speed of 2.8 km/s away from the hypocentre; rise times of
about a second, longer where slip is larger; the crust of the western North America preset
(:mod:`tarvex.inputs.region`: 760 m/s rock at the top), whose other values the scenario takes
too; a grid of stations around the fault plus a few named ones.

The files in ``tarvex/inputs/data`` are the frozen output of :func:`write_demo_inputs`; run
``python -m tarvex.inputs.demo DIR`` to write them again (into DIR).
"""

from __future__ import annotations

import math
import sys
from importlib import resources
from pathlib import Path

import numpy as np

from ..core.geometry import offset_point
from .moment import DYNE_CM_PER_N_M, magnitude_moment
from .region import WESTERN

__all__ = ["demo_scenario_path", "write_demo_inputs", "demo_slip", "DEMO_FILES"]

DEMO_FILES = ("demo.toml", "demo_rupture.srf", "demo_crust.txt", "demo_stations.csv")

# Fault: the middle of the top edge, orientation, size.
LATITUDE_DEG, LONGITUDE_DEG = 35.0, -118.0
STRIKE_DEG, DIP_DEG, RAKE_DEG = 315.0, 90.0, 180.0
TOP_DEPTH_KM = 1.0
LENGTH_KM, WIDTH_KM = 30.0, 15.0
SUBFAULT_KM = 1.5
HYPOCENTRE_ALONG_STRIKE_KM = -8.0  # from the middle of the top edge, toward the south-east end
HYPOCENTRE_DOWN_DIP_KM = 10.0
MAGNITUDE = 6.5
RUPTURE_SPEED_KM_S = 2.8
SLIP_SEED = 20240917
SRF_DT_S = 0.01

# The crust of the western preset: thickness_km vp vs density Qp Qs; the last row is the mantle half-space.
CRUST = tuple(tuple(float(v) for v in layer) for layer in WESTERN.layers)

# Named stations: name, km along strike from the middle of the fault, km off the fault to its
# north-east side (negative: south-west), and a kappa_s of their own or None for the default.
NAMED = (
    ("EPI", HYPOCENTRE_ALONG_STRIKE_KM, 0.0, None),
    ("NWEND", LENGTH_KM / 2 + 3.0, 0.0, None),
    ("NORM05", 0.0, 5.0, None),
    ("NORM20", 0.0, -20.0, 0.03),
    ("NORM45", 0.0, 45.0, None),
    ("SEBACK", -LENGTH_KM / 2 - 30.0, 0.0, 0.05),
)


def demo_scenario_path() -> Path:
    """The demo's scenario file inside the installed package."""
    return Path(str(resources.files("tarvex.inputs") / "data" / "demo.toml"))


def _smoothed_field(
    rng: np.random.Generator, shape: tuple[int, int], spacing_km: float, correlation_km: tuple[float, float]
) -> np.ndarray:
    """A Gaussian random field with Gaussian correlation lengths (down dip, along strike)."""
    pad = tuple(2 * n for n in shape)
    noise = rng.standard_normal(pad)
    kz = np.fft.fftfreq(pad[0], d=spacing_km)[:, None]
    kx = np.fft.fftfreq(pad[1], d=spacing_km)[None, :]
    az, ax = correlation_km
    filt = np.exp(-((math.pi * kz * az) ** 2) - (math.pi * kx * ax) ** 2)
    field = np.real(np.fft.ifft2(np.fft.fft2(noise) * filt))[: shape[0], : shape[1]]
    return (field - field.mean()) / field.std()


def demo_slip() -> dict[str, np.ndarray]:
    """The demo rupture's grids (down dip, along strike): slip (cm), rise and rupture time (s)."""
    nz, nx = int(round(WIDTH_KM / SUBFAULT_KM)), int(round(LENGTH_KM / SUBFAULT_KM))
    rng = np.random.default_rng(SLIP_SEED)
    field = _smoothed_field(rng, (nz, nx), SUBFAULT_KM, (5.0, 10.0))
    x = (np.arange(nx) + 0.5) * SUBFAULT_KM - LENGTH_KM / 2  # along strike from the middle
    z = (np.arange(nz) + 0.5) * SUBFAULT_KM  # down dip from the top edge
    # Slip dies out toward the ends and the bottom, less so toward the top (1 km below ground).
    taper_x = np.clip((LENGTH_KM / 2 - np.abs(x)) / 5.0, 0.0, 1.0) ** 0.5
    taper_z = np.clip((WIDTH_KM - z) / 4.0, 0.0, 1.0) ** 0.5 * np.clip(z / 1.5 + 0.3, 0.0, 1.0)
    shape = np.exp(0.6 * field) * taper_z[:, None] * taper_x[None, :]

    # Scale to the moment of the magnitude, with the rigidity of each row's layer.
    depth = TOP_DEPTH_KM + z * math.sin(math.radians(DIP_DEG))
    bases = np.cumsum([row[0] for row in CRUST[:-1]])
    layer = np.searchsorted(bases, depth, side="left")
    vs = np.array([CRUST[i][2] for i in layer])
    rho = np.array([CRUST[i][3] for i in layer])
    rigidity = rho * 1e3 * (vs * 1e3) ** 2  # Pa
    area = (SUBFAULT_KM * 1e3) ** 2  # m^2
    moment = magnitude_moment(MAGNITUDE) / DYNE_CM_PER_N_M  # N m
    slip_m = shape * moment / np.sum(shape * rigidity[:, None] * area)
    slip_cm = slip_m * 100.0

    distance = np.hypot(x[None, :] - HYPOCENTRE_ALONG_STRIKE_KM, z[:, None] - HYPOCENTRE_DOWN_DIP_KM)
    rupture_time = distance / RUPTURE_SPEED_KM_S
    mean_slip = slip_cm[slip_cm > 0].mean()
    rise_time = np.clip(1.0 * np.sqrt(slip_cm / mean_slip), 0.5, 2.0)
    rise_time = np.round(rise_time / SRF_DT_S) * SRF_DT_S
    return {
        "slip": slip_cm,
        "rise_time_s": rise_time,
        "rupture_time_s": rupture_time,
        "along_strike_km": x,
        "down_dip_km": z,
    }


def _srf_text(grids: dict[str, np.ndarray]) -> str:
    slip, rise, trup = grids["slip"], grids["rise_time_s"], grids["rupture_time_s"]
    nz, nx = slip.shape
    strike = math.radians(STRIKE_DEG)
    dip = math.radians(DIP_DEG)
    lines = [
        "2.0",
        "# Demonstration rupture of tarvex: Mw 6.5 right-lateral strike slip on a vertical fault.",
        "# Made by tarvex.inputs.demo.write_demo_inputs; slip-rate functions are cosine bells of the rise time.",
        "PLANE 1",
        f"{LONGITUDE_DEG:10.5f} {LATITUDE_DEG:9.5f} {nx:5d} {nz:5d} {LENGTH_KM:10.4f} {WIDTH_KM:10.4f}",
        f"{STRIKE_DEG:6.1f} {DIP_DEG:6.1f} {TOP_DEPTH_KM:10.4f} {HYPOCENTRE_ALONG_STRIKE_KM:10.4f} {HYPOCENTRE_DOWN_DIP_KM:10.4f}",
        f"POINTS {nx * nz}",
    ]
    area_cm2 = (SUBFAULT_KM * 1e5) ** 2
    bases = np.cumsum([row[0] for row in CRUST[:-1]])
    for j in range(nz):
        down = (j + 0.5) * SUBFAULT_KM
        depth = TOP_DEPTH_KM + down * math.sin(dip)
        layer = int(np.searchsorted(bases, depth, side="left"))
        vs_cm_s, rho = CRUST[layer][2] * 1e5, CRUST[layer][3]
        for i in range(nx):
            along = (i + 0.5) * SUBFAULT_KM - LENGTH_KM / 2
            east = along * math.sin(strike) + down * math.cos(dip) * math.cos(strike)
            north = along * math.cos(strike) - down * math.cos(dip) * math.sin(strike)
            lat, lon = offset_point(LATITUDE_DEG, LONGITUDE_DEG, east, north)
            nt = int(round(rise[j, i] / SRF_DT_S))
            t = (np.arange(nt) + 0.5) * SRF_DT_S
            rate = slip[j, i] / rise[j, i] * (1.0 - np.cos(2.0 * math.pi * t / rise[j, i]))
            lines.append(
                f"{float(lon):11.5f} {float(lat):10.5f} {depth:10.4f} {STRIKE_DEG:6.1f} {DIP_DEG:6.1f} "
                f"{area_cm2:.4e} {trup[j, i]:9.4f} {SRF_DT_S:.4e} {vs_cm_s:.4e} {rho:.4e}"
            )
            lines.append(f"{RAKE_DEG:6.1f} {slip[j, i]:10.4f} {nt:5d} {0.0:10.4f} {0:5d} {0.0:10.4f} {0:5d}")
            for k in range(0, nt, 6):
                lines.append("  ".join(f"{v:.5e}" for v in rate[k : k + 6]))
    return "\n".join(lines) + "\n"


def _crust_text() -> str:
    lines = [
        "# The crust of tarvex's western North America preset (tarvex.inputs.region): 760 m/s rock at",
        "# the top, the southern California crust of Hadley and Kanamori (1977) below, Q 180 at 1 Hz.",
        "# thickness_km  vp_km_s  vs_km_s  density_g_cm3      qp      qs",
    ]
    for row in CRUST:
        note = "   # half-space" if row is CRUST[-1] else ""
        lines.append(f"{row[0]:14.2f} {row[1]:8.3f} {row[2]:8.3f} {row[3]:14.3f} {row[4]:7.0f} {row[5]:7.0f}{note}")
    return "\n".join(lines) + "\n"


def _stations_text() -> str:
    strike = math.radians(STRIKE_DEG)
    lines = [
        "# Named stations of the tarvex demonstration; empty cells take the scenario's defaults.",
        "name,lat,lon,kappa,q_exponent,seed",
    ]
    for name, along, across, kappa in NAMED:
        east = along * math.sin(strike) + across * math.cos(strike)
        north = along * math.cos(strike) - across * math.sin(strike)
        lat, lon = offset_point(LATITUDE_DEG, LONGITUDE_DEG, east, north)
        lines.append(f"{name},{float(lat):.5f},{float(lon):.5f},{'' if kappa is None else kappa},,")
    return "\n".join(lines) + "\n"


_TOML = """\
# The tarvex demonstration scenario: a magnitude 6.5 strike-slip earthquake recorded on a grid of
# stations 120 km across and at a few named stations. Copy this file and the three it names to
# start a scenario of your own: `tarvex demo --copy-scenario DIR`, then `tarvex run DIR/demo.toml`.

[scenario]
name = "demo-strike-slip-m6.5"
description = "Mw 6.5 right-lateral strike slip, 30 km x 15 km vertical fault, western North America preset"
origin_time = 2024-09-17T12:00:00Z   # ISO 8601; sample k of every trace is k * dt after it

[region]
# California's published values (docs/validation.md): the crust of demo_crust.txt, Q 180 f^0.45,
# kappa, stress drop, rupture velocity, the direct and Moho rays, the path durations of Boore and
# Thompson (2014). A value given below wins over the preset's.
preset = "western-north-america"

[record]
duration_s = {duration}
dt = {dt}

[slip]
format = "srf"
file = "demo_rupture.srf"

[velocity]
file = "demo_crust.txt"
vs_moho_km_s = 4.1

[stations]
file = "demo_stations.csv"
seed = 1

[stations.grid]
centre_latitude_deg = {grid_lat:.5f}
centre_longitude_deg = {grid_lon:.5f}
half_width_km = 60.0
count = {count}

[comparison]
# At the end of the run: the NGA-West2 models' median and +-1 sigma on the PSA plot, and
# ln(simulated / model median) per station, period and model in residuals.csv, at the Vs30 of
# the crust's top 30 m (760 m/s, the models' reference rock: no extrapolation).
models = ["BSSA14", "CY14", "ASK14", "CB14"]
"""

#: Record length (s), sample interval (s) and grid stations per side of the shipped demo.
DEMO_DURATION_S, DEMO_DT_S, DEMO_GRID_COUNT = 60.0, 0.02, 16


def write_demo_inputs(directory: str | Path) -> list[Path]:
    """Write the demo's four input files into ``directory``; returns their paths."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    texts = {
        "demo.toml": _TOML.format(
            duration=DEMO_DURATION_S, dt=DEMO_DT_S, grid_lat=LATITUDE_DEG, grid_lon=LONGITUDE_DEG, count=DEMO_GRID_COUNT
        ),
        "demo_rupture.srf": _srf_text(demo_slip()),
        "demo_crust.txt": _crust_text(),
        "demo_stations.csv": _stations_text(),
    }
    paths = []
    for name in DEMO_FILES:
        path = directory / name
        path.write_text(texts[name], encoding="utf-8")
        paths.append(path)
    return paths


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python -m tarvex.inputs.demo DIR   (writes the demo's input files into DIR)")
    for written in write_demo_inputs(sys.argv[1]):
        print(written)
