"""The 1-D layered velocity model: a plain whitespace table, one layer a row.

    # thickness_km  vp_km_s  vs_km_s  density_g_cm3  qp    qs
      1.0           4.00     2.10     2.30           200   100
      ...
      0.0           7.80     4.50     3.30           1500  750     # half-space

Layers go from the surface down. ``#`` starts a comment, on its own line or after the values.
The last row is the half-space below the model; its thickness is not used and may be 0. The
simulation cuts the model at the first layer whose shear velocity reaches the Moho velocity
(``vs_moho_km_s``) and takes that layer as the half-space.

Each value is held to the physical range of :mod:`tarvex.inputs.bounds`: P velocity 0.1 .. 20 km/s,
shear velocity 0.05 .. 20 km/s, density 0.5 .. 20 g/cm^3, Qp and Qs at least 1, and the layers
above the half-space within the Earth's radius.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..core.native import simulator_module
from .bounds import (
    EARTH_RADIUS_KM,
    MAX_DENSITY_G_CM3,
    MAX_VELOCITY_KM_S,
    MIN_DENSITY_G_CM3,
    MIN_QUALITY_FACTOR,
    MIN_VP_KM_S,
    MIN_VS_KM_S,
)
from .errors import fail, read_number, read_text

__all__ = ["VelocityTable", "COLUMNS", "read_velocity_table", "parse_velocity_table", "velocity_from_rows"]

COLUMNS = ("thickness_km", "vp_km_s", "vs_km_s", "density_g_cm3", "qp", "qs")


@dataclass(frozen=True)
class VelocityTable:
    """The layers with the dtypes the simulator takes (thickness and Q float32, the rest float64)."""

    thickness_km: np.ndarray
    vp_km_s: np.ndarray
    vs_km_s: np.ndarray
    density_g_cm3: np.ndarray
    qp: np.ndarray
    qs: np.ndarray
    vs_moho_km_s: float

    def __len__(self) -> int:
        return len(self.thickness_km)

    def velocity_model(self):
        """The :class:`_tarvex.VelocityModel1D` of this table."""
        return simulator_module().VelocityModel1D(
            thickness_km=self.thickness_km,
            vp_km_s=self.vp_km_s,
            vsh_km_s=self.vs_km_s,
            density_g_cm3=self.density_g_cm3,
            quality_factor_p=self.qp,
            quality_factor_s=self.qs,
            vs_moho_km_s=float(self.vs_moho_km_s),
        )

    def layer_at(self, depth_km: np.ndarray) -> np.ndarray:
        """Index of the layer holding each depth (the half-space for depths below the table)."""
        bases = np.cumsum(self.thickness_km[:-1].astype(np.float64))
        return np.searchsorted(bases, np.asarray(depth_km, dtype=np.float64), side="left")


#: The physical range of each column but the thickness, with what it is called in messages.
_RANGES = {
    "vp_km_s": (
        MIN_VP_KM_S,
        MAX_VELOCITY_KM_S,
        "a P velocity of rock or soil lies in {:g} .. {:g} km/s (at 0.01 km/s and below a layer counts as air)",
    ),
    "vs_km_s": (MIN_VS_KM_S, MAX_VELOCITY_KM_S, "a shear velocity of rock or soil lies in {:g} .. {:g} km/s"),
    "density_g_cm3": (MIN_DENSITY_G_CM3, MAX_DENSITY_G_CM3, "a density lies in {:g} .. {:g} g/cm^3"),
    "qp": (
        MIN_QUALITY_FACTOR,
        float("inf"),
        "a quality factor must be at least {:g} (below 1 a wave loses its energy within one cycle)",
    ),
    "qs": (
        MIN_QUALITY_FACTOR,
        float("inf"),
        "a quality factor must be at least {:g} (below 1 a wave loses its energy within one cycle)",
    ),
}


def _check_row(values: dict, file: str, line: int | None, is_last: bool) -> None:
    for name in COLUMNS[1:]:
        if values[name] <= 0:
            raise fail(file, f"must be positive, got {values[name]:g}", line, name)
        low, high, rule = _RANGES[name]
        if not low <= values[name] <= high:
            raise fail(file, f"{rule.format(low, high)}, got {values[name]:g}", line, name)
    if values["thickness_km"] < 0 or (values["thickness_km"] == 0 and not is_last):
        raise fail(
            file,
            f"must be positive (only the last row, the half-space, may be 0), got {values['thickness_km']:g}",
            line,
            "thickness_km",
        )
    if values["vs_km_s"] >= values["vp_km_s"]:
        raise fail(
            file,
            f"the shear velocity {values['vs_km_s']:g} must be below the P velocity {values['vp_km_s']:g}",
            line,
            "vs_km_s",
        )


def velocity_from_rows(rows, file: str, vs_moho_km_s: float | None, lines: list[int] | None = None) -> VelocityTable:
    """Build a checked table from rows of six numbers (``lines`` gives their line numbers)."""
    if not rows:
        raise fail(file, "the velocity model has no layers")
    for index, row in enumerate(rows):
        _check_row(dict(zip(COLUMNS, row, strict=False)), file, lines[index] if lines else None, index == len(rows) - 1)
    if len(rows) < 2:
        # The rays are traced through layers over a half-space: one row alone leaves none to cross.
        raise fail(
            file,
            "the velocity model needs at least one layer over the half-space; it has one row",
            lines[0] if lines else None,
        )
    bottom = sum(row[0] for row in rows[:-1])
    if bottom >= EARTH_RADIUS_KM:
        index = next(i for i in range(len(rows)) if sum(r[0] for r in rows[: i + 1]) >= EARTH_RADIUS_KM)
        raise fail(
            file,
            f"the layers reach {bottom:g} km below ground, deeper than the Earth's radius ({EARTH_RADIUS_KM:g} km)",
            lines[index] if lines else None,
            "thickness_km",
        )
    data = np.asarray(rows, dtype=np.float64)
    if vs_moho_km_s is None:
        # Without an explicit Moho velocity the table is used as given: its last row is the half-space.
        vs_moho_km_s = float(data[-1, 2])
    if data[0, 2] >= vs_moho_km_s:
        raise fail(
            file,
            f"the first layer's shear velocity {data[0, 2]:g} km/s already reaches vs_moho_km_s = {vs_moho_km_s:g}, "
            "so there is no crust above the Moho",
            lines[0] if lines else None,
            "vs_km_s",
        )
    return VelocityTable(
        thickness_km=data[:, 0].astype(np.float32),
        vp_km_s=data[:, 1].copy(),
        vs_km_s=data[:, 2].copy(),
        density_g_cm3=data[:, 3].copy(),
        qp=data[:, 4].astype(np.float32),
        qs=data[:, 5].astype(np.float32),
        vs_moho_km_s=float(vs_moho_km_s),
    )


def parse_velocity_table(text: str, file: str = "<velocity>", vs_moho_km_s: float | None = None) -> VelocityTable:
    rows, lines = [], []
    for number, raw in enumerate(text.splitlines(), start=1):
        content = raw.split("#", 1)[0].strip()
        if not content:
            continue
        fields = content.replace(",", " ").split()
        if len(fields) != len(COLUMNS):
            raise fail(
                file,
                f"expected {len(COLUMNS)} columns ({' '.join(COLUMNS)}), found {len(fields)}",
                number,
            )
        rows.append([read_number(value, file, number, name) for value, name in zip(fields, COLUMNS, strict=False)])
        lines.append(number)
    return velocity_from_rows(rows, file, vs_moho_km_s, lines)


def read_velocity_table(
    path: str | Path, display: str | None = None, vs_moho_km_s: float | None = None
) -> VelocityTable:
    name = display if display is not None else str(path)
    return parse_velocity_table(read_text(path, name, "velocity table"), name, vs_moho_km_s)
