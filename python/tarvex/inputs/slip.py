"""Fault segments as the simulator takes them, built from SRF files or NumPy grids.

A :class:`SegmentSpec` is one planar segment: its geometry and four (down_dip, along_strike)
float32 grids (slip in cm, rise time and rupture time in s, stress drop in bars), rows from the
shallowest, columns along strike. Its reference point (longitude, latitude) is the middle of the
segment's top edge, and the hypocentre is given along strike from that point (negative toward the
segment's start) and down dip from the top edge, as in the SRF PLANE header.
"""

from __future__ import annotations

import zipfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..core.native import simulator_module
from .bounds import MAX_RUPTURE_TIME_S, MAX_SLIP_CM, MAX_STRESS_DROP_BARS
from .errors import ScenarioError, fail
from .srf import SrfModel

__all__ = ["SegmentSpec", "GRIDS", "segments_from_srf", "read_npz_grids", "check_grid"]

#: The four subfault grids of a segment, in the order the simulator takes them.
GRIDS = ("slip", "rise_time_s", "rupture_time_s", "stress_drop_bars")


@dataclass(frozen=True, eq=False)
class SegmentSpec:
    longitude_deg: float
    latitude_deg: float
    strike_deg: float
    dip_deg: float
    rake_deg: float
    top_depth_km: float
    subfault_length_km: float
    subfault_width_km: float
    hypocentre_along_strike_km: float
    hypocentre_down_dip_km: float
    slip: np.ndarray
    rise_time_s: np.ndarray
    rupture_time_s: np.ndarray
    stress_drop_bars: np.ndarray

    GEOMETRY = (
        "longitude_deg",
        "latitude_deg",
        "strike_deg",
        "dip_deg",
        "rake_deg",
        "top_depth_km",
        "subfault_length_km",
        "subfault_width_km",
        "hypocentre_along_strike_km",
        "hypocentre_down_dip_km",
    )

    @property
    def down_dip_count(self) -> int:
        return self.slip.shape[0]

    @property
    def along_strike_count(self) -> int:
        return self.slip.shape[1]

    @property
    def length_km(self) -> float:
        return self.along_strike_count * self.subfault_length_km

    @property
    def width_km(self) -> float:
        return self.down_dip_count * self.subfault_width_km

    def geometry(self) -> dict:
        return {name: float(getattr(self, name)) for name in self.GEOMETRY}

    def fault_segment(self):
        """The :class:`_tarvex.FaultSegment` of this segment."""
        return simulator_module().FaultSegment(
            **self.geometry(),
            **{name: np.ascontiguousarray(getattr(self, name), dtype=np.float32) for name in GRIDS},
        )


def check_grid(
    values: np.ndarray, file: str, name: str, shape: tuple[int, int] | None = None, where_: str | None = None
) -> np.ndarray:
    """A finite 2-D float32 grid; slip, rise and rupture time must not be negative, stress drop must be positive.

    Slip is at most 1e5 cm, rupture times at most 1e4 s and stress drops at most 1e4 bars
    (see tarvex.inputs.bounds).
    """
    label = where_ or f"array '{name}'"
    array = np.asarray(values)
    if array.ndim != 2:
        raise fail(file, f"{label}: expected a 2-D grid (down_dip, along_strike), got shape {array.shape}")
    if shape is not None and array.shape != shape:
        raise fail(
            file,
            f"{label}: shape {array.shape} differs from the slip grid's {shape}; all four grids describe the same subfaults",
        )
    if array.size == 0:
        raise fail(file, f"{label}: the grid is empty; a segment needs at least one subfault")
    if not np.issubdtype(array.dtype, np.number) or np.issubdtype(array.dtype, np.complexfloating):
        raise fail(file, f"{label}: expected real numbers, got dtype {array.dtype}")
    with np.errstate(over="ignore", invalid="ignore"):  # values beyond float32 become inf, reported below
        array = array.astype(np.float32)
    bad = ~np.isfinite(array)
    if np.any(bad):
        r, c = np.argwhere(bad)[0]
        raise fail(
            file,
            f"{label}: element [{r}, {c}] (row down dip, column along strike) is {array[r, c]}, not a finite number",
        )
    if name == "stress_drop_bars":
        bad = array <= 0
        rule = "must be positive"
    elif name in ("slip", "rise_time_s", "rupture_time_s"):
        bad = array < 0
        rule = "must not be negative"
    else:
        bad = np.zeros(array.shape, dtype=bool)
        rule = ""
    if np.any(bad):
        r, c = np.argwhere(bad)[0]
        raise fail(file, f"{label}: element [{r}, {c}] (row down dip, column along strike) {rule}, got {array[r, c]:g}")
    limit = {
        "slip": (MAX_SLIP_CM, "cm (1 km, far beyond any earthquake's slip)"),
        "rupture_time_s": (MAX_RUPTURE_TIME_S, "s (a rupture lasts minutes)"),
        "stress_drop_bars": (MAX_STRESS_DROP_BARS, "bars (1 GPa, beyond the strength of rock)"),
    }.get(name)
    if limit is not None and np.any(array > limit[0]):
        r, c = np.argwhere(array > limit[0])[0]
        raise fail(
            file,
            f"{label}: element [{r}, {c}] (row down dip, column along strike) must be at most {limit[0]:g} {limit[1]}, got {array[r, c]:g}",
        )
    return array


def segments_from_srf(model: SrfModel, file: str, stress_drop_bars: list[float]) -> list[SegmentSpec]:
    """One segment per PLANE entry; ``stress_drop_bars`` holds one uniform value per segment."""
    segments = []
    for index, (seg, drop) in enumerate(zip(model.segments, stress_drop_bars, strict=False), start=1):
        plane = seg.plane
        grids = {
            "slip": check_grid(seg.slip_cm, file, "slip", where_=f"segment {index}, slip"),
            "rise_time_s": check_grid(
                seg.rise_time_s, file, "rise_time_s", where_=f"segment {index}, rise time (max(NT1, NT2) * DT)"
            ),
            "rupture_time_s": check_grid(
                seg.rupture_time_s, file, "rupture_time_s", where_=f"segment {index}, rupture time (TINIT)"
            ),
        }
        grids["stress_drop_bars"] = np.full(grids["slip"].shape, drop, dtype=np.float32)
        segments.append(
            SegmentSpec(
                longitude_deg=plane.longitude_deg,
                latitude_deg=plane.latitude_deg,
                strike_deg=plane.strike_deg,
                dip_deg=plane.dip_deg,
                rake_deg=seg.mean_rake_deg(),
                top_depth_km=plane.top_depth_km,
                subfault_length_km=plane.subfault_length_km,
                subfault_width_km=plane.subfault_width_km,
                hypocentre_along_strike_km=plane.hypocentre_along_strike_km,
                hypocentre_down_dip_km=plane.hypocentre_down_dip_km,
                **grids,
            )
        )
    return segments


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split()) or type(exc).__name__
    return text if len(text) <= 200 else text[:197] + "..."


#: Subfaults of one segment at most: 2**24 (a 1500 km rupture 50 km wide in 70 m cells). Each of
#: the four grids then takes 64 MB in single precision; a larger grid is refused from the shape in
#: its .npy header, before a byte of it is decompressed.
MAX_GRID_CELLS = 2**24


def _check_npz_headers(path: Path, file: str) -> None:
    """The shape and type of each grid as the archive's .npy headers state them, checked before
    any array is loaded: a small compressed archive may declare grids of many gigabytes."""
    try:
        with zipfile.ZipFile(path) as archive:
            members = {info.filename: info for info in archive.infolist()}
            shapes = {}
            for name in GRIDS:
                info = members.get(f"{name}.npy")
                if info is None:
                    continue  # reported by the reader, with what the archive holds
                label = f"array '{name}'"
                try:
                    with archive.open(info) as member:
                        version = np.lib.format.read_magic(member)
                        read_header = (
                            np.lib.format.read_array_header_1_0
                            if version == (1, 0)
                            else np.lib.format.read_array_header_2_0
                        )
                        shape, _, dtype = read_header(member)
                except Exception as exc:  # BadZipFile, zlib.error, EOFError, a header NumPy cannot parse ...
                    raise fail(file, f"{label} cannot be read (the archive is damaged): {_one_line(exc)}") from None
                if len(shape) != 2:
                    raise fail(file, f"{label}: expected a 2-D grid (down_dip, along_strike), got shape {shape}")
                if dtype.kind not in "biuf":
                    raise fail(file, f"{label}: expected real numbers, got dtype {dtype}")
                cells = shape[0] * shape[1]
                if cells > MAX_GRID_CELLS:
                    raise fail(
                        file,
                        f"{label}: shape {shape} is {cells} subfaults; a segment has at most {MAX_GRID_CELLS} "
                        "(a 1500 x 50 km rupture in 70 m cells)",
                    )
                if info.file_size < cells * dtype.itemsize:
                    raise fail(file, f"{label}: the archive holds fewer bytes than its header's shape {shape} needs")
                if "slip" in shapes and shape != shapes["slip"]:
                    raise fail(
                        file,
                        f"{label}: shape {shape} differs from the slip grid's {shapes['slip']}; "
                        "all four grids describe the same subfaults",
                    )
                shapes[name] = shape
    except ScenarioError:
        raise
    except Exception as exc:  # a damaged archive or header fails in zipfile, zlib or NumPy, each in its own way
        raise ScenarioError(f"{file}: cannot read the NumPy archive: {_one_line(exc)}") from None


def read_npz_grids(path: Path, file: str, default_stress_drop_bars: float | None) -> dict[str, np.ndarray]:
    """The four grids of one segment from an .npz file (``stress_drop_bars`` may be absent)."""
    try:
        with open(path, "rb") as handle:
            magic = handle.read(4)
    except FileNotFoundError:
        raise ScenarioError(f"{file}: no such file") from None
    except OSError as exc:
        raise ScenarioError(f"{file}: cannot read the NumPy archive: {exc.strerror or exc}") from None
    if not magic.startswith(b"PK"):  # a zip archive, as numpy.savez writes
        raise ScenarioError(
            f"{file}: not a NumPy .npz archive (numpy.savez writes one, with the arrays {', '.join(GRIDS)})"
        )
    _check_npz_headers(path, file)
    try:
        archive = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise ScenarioError(f"{file}: no such file") from None
    except Exception as exc:  # a damaged archive fails in zipfile, zlib or NumPy, each in its own way
        raise ScenarioError(f"{file}: cannot read the NumPy archive: {_one_line(exc)}") from None
    with archive:
        held = sorted(archive.files)
        grids = {}
        for name in GRIDS:
            if name not in archive.files:
                if name == "stress_drop_bars" and default_stress_drop_bars is not None:
                    continue
                hint = (
                    " (or give stress_drop_bars in the scenario's [slip] table)" if name == "stress_drop_bars" else ""
                )
                raise fail(file, f"missing array '{name}'{hint}; the file holds: {', '.join(held) or 'nothing'}")
            try:
                raw = archive[name]
            except Exception as exc:  # a damaged member: BadZipFile, zlib.error, EOFError, NotImplementedError ...
                raise fail(file, f"array '{name}' cannot be read (the archive is damaged): {_one_line(exc)}") from None
            grids[name] = check_grid(raw, file, name, grids["slip"].shape if "slip" in grids else None)
    if "stress_drop_bars" not in grids:
        grids["stress_drop_bars"] = np.full(grids["slip"].shape, default_stress_drop_bars, dtype=np.float32)
    return grids
