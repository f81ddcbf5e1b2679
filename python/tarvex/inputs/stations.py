"""Station tables: read from a CSV file or laid out as a grid around a point.

The CSV file has a header row naming its columns, then one station a row:

    name,lat,lon,kappa,q_exponent,seed,vs30
    NEAR,35.02,-117.98,0.035,0.6,,400
    FAR,35.40,-117.50,,,,

``name``, ``lat`` and ``lon`` are required; ``kappa`` (s), ``q_exponent`` (the frequency exponent
of Q), ``seed``, ``vs30`` (m/s, the station's own ground: see :mod:`tarvex.field.site`), ``z1_0``
and ``z2_5`` (km, the depths to shear velocities of 1.0 and 2.5 km/s: see
:mod:`tarvex.inputs.site_data`) are optional columns, and an empty cell takes the scenario's default (for ``vs30``, none unless the
scenario gives one: the station stays on the simulated ground). Longer spellings are accepted for
the headers (``latitude_deg``, ``kappa_s``, ``q_frequency_exponent``, ``station_seed``,
``vs30_m_s``, ``z1_0_km``, ``z2_5_km`` and so on). Lines starting with ``#`` are comments.

A station without a seed gets one derived from the scenario's base seed and the station's name,
so a station keeps its traces when others are added to or removed from the table.

Latitudes lie in -90 .. 90 degrees, longitudes in -360 .. 360, kappa in 0 .. 1 s and the
frequency exponent of Q in -1 .. 2 (:mod:`tarvex.inputs.bounds`), a Vs30 is positive and finite; every
station of a grid is checked.
"""

from __future__ import annotations

import csv
import hashlib
import io
import math
import unicodedata
from dataclasses import dataclass, field, fields
from pathlib import Path

import numpy as np
import numpy.typing as npt

from ..core.geometry import offset_point
from . import rules
from .bounds import MAX_KAPPA_S, MAX_Q_EXPONENT, MIN_Q_EXPONENT, latitude_problem, longitude_problem
from .errors import fail, read_number, read_text

__all__ = [
    "Stations",
    "read_station_csv",
    "parse_station_csv",
    "station_grid",
    "derived_seed",
    "vs30_problem",
    "vs30_range_note",
    "MODEL_VS30_RANGE_M_S",
]

_DTYPES = {
    "latitude_deg": np.float32,
    "longitude_deg": np.float32,
    "station_seed": np.uint64,
    "kappa_s": np.float32,
    "q_frequency_exponent": np.float32,
}


@dataclass(frozen=True, eq=False, init=False)
class Stations:
    """A station table: one entry per station in each array, with the dtypes the simulator takes.

    Values are converted on construction; every array must have one entry per station.

    Parameters
    ----------
    name : array_like of str
        Station names.
    latitude_deg, longitude_deg : array_like of float
        Coordinates in degrees (-90 .. 90 and -360 .. 360), stored as float32.
    station_seed : array_like of int
        Seeds of each station's random streams, whole numbers in 0 .. 2**64 - 1
        (:data:`~tarvex.inputs.rules.SEED`), stored as uint64 without a detour through float.
    kappa_s : array_like of float
        High-frequency decay kappa in s (0 .. 1), stored as float32.
    q_frequency_exponent : array_like of float
        Frequency exponent of Q (-1 .. 2), stored as float32.
    vs30_m_s : array_like of float, optional
        Each station's own Vs30 in m/s (float64), NaN (the default) where a station has none and
        stays on the simulated ground.
    z1_0_km, z2_5_km : array_like of float, optional
        Each station's depths in km (float64) to shear velocities of 1.0 and 2.5 km/s, NaN (the
        default) where not known: the models then take them from their Vs30 relations
        (:mod:`tarvex.inputs.site_data`).

    Raises
    ------
    ValueError
        A seed that is not a whole number in range, a Vs30, Z1.0 or Z2.5 outside its rule
        (:mod:`tarvex.inputs.rules`, naming the station), or arrays of different lengths.

    Examples
    --------
    >>> import tarvex
    >>> stations = tarvex.Stations(name=["A"], latitude_deg=[42.7], longitude_deg=[13.2],
    ...                            station_seed=[1], kappa_s=[0.04], q_frequency_exponent=[0.6])
    >>> len(stations), stations.latitude_deg.dtype, stations.station_seed.dtype
    (1, dtype('float32'), dtype('uint64'))
    """

    name: np.ndarray
    latitude_deg: np.ndarray
    longitude_deg: np.ndarray
    station_seed: np.ndarray
    kappa_s: np.ndarray
    q_frequency_exponent: np.ndarray
    # Content hashes leave out a column no station uses, so tables without Vs30 hash as before it existed.
    vs30_m_s: np.ndarray | None = field(default=None, metadata={"hash_when": "any_finite"})
    z1_0_km: np.ndarray | None = field(default=None, metadata={"hash_when": "any_finite"})
    z2_5_km: np.ndarray | None = field(default=None, metadata={"hash_when": "any_finite"})

    def __init__(
        self,
        name: npt.ArrayLike,
        latitude_deg: npt.ArrayLike,
        longitude_deg: npt.ArrayLike,
        station_seed: npt.ArrayLike,
        kappa_s: npt.ArrayLike,
        q_frequency_exponent: npt.ArrayLike,
        vs30_m_s: npt.ArrayLike | None = None,
        z1_0_km: npt.ArrayLike | None = None,
        z2_5_km: npt.ArrayLike | None = None,
    ) -> None:
        given = {
            "name": name,
            "latitude_deg": latitude_deg,
            "longitude_deg": longitude_deg,
            "station_seed": station_seed,
            "kappa_s": kappa_s,
            "q_frequency_exponent": q_frequency_exponent,
            "vs30_m_s": vs30_m_s,
            "z1_0_km": z1_0_km,
            "z2_5_km": z2_5_km,
        }
        for key, value in given.items():
            object.__setattr__(self, key, value)
        self.__post_init__()

    def __post_init__(self) -> None:
        # Checked as given, before NumPy's strings drop trailing NULs.
        for i, raw in enumerate(np.asarray(self.name, dtype=object).reshape(-1)):
            if problem := name_problem(str(raw)):
                raise ValueError(f"station {i + 1}: {problem}")
        names = np.asarray(self.name, dtype=str).reshape(-1)
        object.__setattr__(self, "name", names)
        for key, dtype in _DTYPES.items():
            raw = getattr(self, key)
            if key == "station_seed":
                array = _as_seeds(raw)
            else:
                array = np.ascontiguousarray(np.asarray(raw, dtype=np.float64).reshape(-1), dtype=dtype)
            object.__setattr__(self, key, array)
        for key, rule in rules.STATION_SITE.items():
            given = getattr(self, key)
            if given is None:
                values = np.full(len(names), np.nan)
            else:
                values = np.ascontiguousarray(np.asarray(given, dtype=np.float64).reshape(-1))
                for i, value in enumerate(values):
                    if problem := rule.problem(value):
                        station = names[i] if i < len(names) else str(i)
                        raise ValueError(f"station {station}: {_SITE_LABEL[key]} {problem}")
            object.__setattr__(self, key, values)
        lengths = {f.name: len(getattr(self, f.name)) for f in fields(self)}
        if len(set(lengths.values())) != 1:
            described = ", ".join(f"{k} {v}" for k, v in lengths.items())
            raise ValueError(f"every station array needs one entry per station; got lengths {described}")

    def __len__(self) -> int:
        return len(self.latitude_deg)

    def __getitem__(self, index) -> Stations:
        """The stations selected by a slice, an index array or a boolean mask."""
        if isinstance(index, (int, np.integer)):
            index = slice(index, index + 1 if index != -1 else None)
        return Stations(**{f.name: getattr(self, f.name)[index] for f in fields(self)})

    def run_arguments(self, start: int = 0, stop: int | None = None) -> dict:
        """The keyword arguments of ``run_stations`` for stations ``start:stop`` (views, no copies)."""
        part = slice(start, stop)
        return {key: getattr(self, key)[part] for key in _DTYPES}

    @classmethod
    def concatenate(cls, tables) -> Stations:
        tables = list(tables)
        if not tables:
            return cls.empty()
        return cls(**{f.name: np.concatenate([getattr(t, f.name) for t in tables]) for f in fields(cls)})

    @classmethod
    def empty(cls) -> Stations:
        return cls(name=[], latitude_deg=[], longitude_deg=[], station_seed=[], kappa_s=[], q_frequency_exponent=[])


def _as_seeds(raw) -> np.ndarray:
    """uint64 seeds, converted without a detour through floating point."""
    if isinstance(raw, np.ndarray):
        if raw.dtype == np.uint64:
            return np.ascontiguousarray(raw.reshape(-1))
        if np.issubdtype(raw.dtype, np.integer):
            if raw.size and raw.min() < 0:
                rules.SEED.check(int(raw.min()), "station seeds")
            return np.ascontiguousarray(raw.reshape(-1), dtype=np.uint64)
        values = raw.reshape(-1).tolist()
    else:
        values = list(np.ravel(np.asarray(raw, dtype=object)))
    seeds = []
    for value in values:
        if isinstance(value, (float, np.floating)) and not float(value).is_integer():
            raise ValueError(f"station seeds must be whole numbers; got {value}")
        try:
            whole = int(value)
        except (TypeError, ValueError):
            raise ValueError(f"station seeds must be whole numbers; got {value!r}") from None
        seeds.append(rules.SEED.check(whole, "station seeds"))
    return np.array(seeds, dtype=np.uint64)


_SITE_LABEL = {"vs30_m_s": "Vs30", "z1_0_km": "Z1.0", "z2_5_km": "Z2.5"}

_ALIASES = {
    "name": ("name", "station", "code"),
    "lat": ("lat", "latitude", "latitude_deg"),
    "lon": ("lon", "long", "longitude", "longitude_deg"),
    "kappa": ("kappa", "kappa_s"),
    "q_exponent": ("q_exponent", "q", "q_frequency_exponent", "eta"),
    "seed": ("seed", "station_seed"),
    "vs30": ("vs30", "vs30_m_s"),
    # Kilometres; OpenQuake's z1pt0 is in metres, so that name is not taken.
    "z1_0": ("z1_0", "z1", "z1_0_km"),
    "z2_5": ("z2_5", "z2p5", "z2_5_km"),
}


def derived_seed(base_seed: int, name: str) -> int:
    """A 64-bit station seed from the scenario's base seed and the station's name."""
    digest = hashlib.blake2b(f"{int(base_seed)}\x1f{name}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def _read_seed(text: str, file: str, line: int, field: str) -> int:
    try:
        value = int(text, 0) if text.lower().startswith("0x") else int(text)
    except ValueError:
        raise fail(file, f"could not read '{text}' as a whole number", line, field) from None
    if problem := rules.SEED.problem(value):
        raise fail(file, problem, line, field)
    return value


def name_problem(name: str) -> str | None:
    """What is wrong with a station name, or None: control characters (NUL, escapes, tabs, line
    breaks) break the HDF5, SEED and ASDF records and act on terminals when printed."""
    for position, char in enumerate(name):
        if unicodedata.category(char) in ("Cc", "Zl", "Zp"):
            return f"a station name must not hold control characters; character {position + 1} is U+{ord(char):04X}"
    return None


def vs30_problem(value: float) -> str | None:
    """What is wrong with a station's Vs30 (m/s), or None; NaN means "none" and is fine."""
    problem = rules.STATION_VS30.problem(value)
    return None if problem is None else f"Vs30 {problem}"


#: Vs30 (m/s) within which the BSSA14 site model was fitted (tarvex.field.site); outside it, it extrapolates.
MODEL_VS30_RANGE_M_S = (150.0, 1500.0)


def vs30_range_note(vs30_m_s, names) -> str | None:
    """A line naming the stations whose Vs30 lies outside the site model's range, or None."""
    vs30 = np.asarray(vs30_m_s, dtype=np.float64)
    low, high = MODEL_VS30_RANGE_M_S
    outside = np.flatnonzero(np.isfinite(vs30) & ((vs30 < low) | (vs30 > high)))
    if not outside.size:
        return None
    shown = ", ".join(f"{names[i]} ({vs30[i]:g} m/s)" for i in outside[:5])
    more = f" and {outside.size - 5} more" if outside.size > 5 else ""
    return f"Vs30 outside the {low:g}-{high:g} m/s of the BSSA14 site model at {shown}{more}: the model extrapolates"


def check_station_values(latitude_deg=None, longitude_deg=None, kappa_s=None, q_frequency_exponent=None) -> str | None:
    """What is wrong with the given values of a station, or None; the simulator holds stations to the same bounds."""
    if latitude_deg is not None and (problem := latitude_problem(latitude_deg)):
        return problem
    if longitude_deg is not None and (problem := longitude_problem(longitude_deg)):
        return problem
    if kappa_s is not None:
        if kappa_s < 0:
            return f"must not be negative, got {kappa_s:g}"
        if not kappa_s <= MAX_KAPPA_S:
            return f"kappa must be at most {MAX_KAPPA_S:g} s (soft soils have about 0.1 s), got {kappa_s:g}"
    if q_frequency_exponent is not None and not MIN_Q_EXPONENT <= q_frequency_exponent <= MAX_Q_EXPONENT:
        return (
            f"the frequency exponent of Q must lie in {MIN_Q_EXPONENT:g} .. {MAX_Q_EXPONENT:g} (observed values lie between 0 and 1), "
            f"got {q_frequency_exponent:g}"
        )
    return None


def check_coordinates(lat: float, lon: float, file: str, line: int | None, lat_field="lat", lon_field="lon") -> None:
    problem = check_station_values(latitude_deg=lat)
    if problem:
        raise fail(file, problem, line, lat_field)
    problem = check_station_values(longitude_deg=lon)
    if problem:
        raise fail(file, problem, line, lon_field)


def parse_station_csv(
    text: str, file: str, kappa_s: float, q_frequency_exponent: float, base_seed: int, vs30_m_s: float = math.nan
) -> Stations:
    """Parse a station CSV; empty optional cells take the given defaults."""
    rows = []
    header = None
    columns: dict[str, int] = {}
    for number, record in enumerate(csv.reader(io.StringIO(text)), start=1):
        cells = [cell.strip() for cell in record]
        if not any(cells) or cells[0].startswith("#"):
            continue
        if header is None:
            header = [cell.lower() for cell in cells]
            for key, names in _ALIASES.items():
                found = [i for i, cell in enumerate(header) if cell in names]
                if len(found) > 1:
                    raise fail(file, f"the header names the {key} column twice", number)
                if found:
                    columns[key] = found[0]
            unknown = [cells[i] for i, cell in enumerate(header) if i not in columns.values()]
            if unknown:
                raise fail(
                    file,
                    f"unknown column '{unknown[0]}' in the header; the columns are name, lat, lon and optionally kappa, q_exponent, seed, vs30, z1_0, z2_5",
                    number,
                )
            for key in ("name", "lat", "lon"):
                if key not in columns:
                    raise fail(
                        file,
                        f"the header has no '{key}' column (the first row names the columns: name,lat,lon[,kappa,q_exponent,seed,vs30,z1_0,z2_5])",
                        number,
                    )
            continue
        if len(cells) != len(header):
            raise fail(file, f"expected {len(header)} fields ({', '.join(header)}), found {len(cells)}", number)
        value = {key: cells[index] for key, index in columns.items()}
        if not value["name"]:
            raise fail(file, "a station needs a name", number, header[columns["name"]])
        if problem := name_problem(value["name"]):
            raise fail(file, problem, number, header[columns["name"]])
        lat = read_number(value["lat"], file, number, header[columns["lat"]])
        lon = read_number(value["lon"], file, number, header[columns["lon"]])
        check_coordinates(lat, lon, file, number, header[columns["lat"]], header[columns["lon"]])
        kappa = kappa_s
        if value.get("kappa"):
            kappa = read_number(value["kappa"], file, number, header[columns["kappa"]])
            problem = check_station_values(kappa_s=kappa)
            if problem:
                raise fail(file, problem.replace("must not", "kappa must not"), number, header[columns["kappa"]])
        q_exp = q_frequency_exponent
        if value.get("q_exponent"):
            q_exp = read_number(value["q_exponent"], file, number, header[columns["q_exponent"]])
            problem = check_station_values(q_frequency_exponent=q_exp)
            if problem:
                raise fail(file, problem, number, header[columns["q_exponent"]])
        seed = None
        if value.get("seed"):
            seed = _read_seed(value["seed"], file, number, header[columns["seed"]])
        vs30 = vs30_m_s
        if value.get("vs30"):
            vs30 = read_number(value["vs30"], file, number, header[columns["vs30"]])
            problem = vs30_problem(vs30)
            if problem:
                raise fail(file, problem, number, header[columns["vs30"]])
        depths = []
        for key, column in (("z1_0", "z1_0_km"), ("z2_5", "z2_5_km")):
            depth = math.nan
            if value.get(key):
                depth = read_number(value[key], file, number, header[columns[key]])
                if problem := rules.STATION_SITE[column].problem(depth):
                    raise fail(file, f"{_SITE_LABEL[column]} {problem}", number, header[columns[key]])
            depths.append(depth)
        rows.append((value["name"], lat, lon, seed, kappa, q_exp, vs30, *depths, number))
    if header is None or not rows:
        raise fail(file, "the station table has no stations")
    seen: dict[str, int] = {}
    for name, *_, number in rows:
        if name in seen:
            raise fail(file, f"station '{name}' appears twice (first on line {seen[name]})", number, "name")
        seen[name] = number
    return Stations(
        name=[r[0] for r in rows],
        latitude_deg=[r[1] for r in rows],
        longitude_deg=[r[2] for r in rows],
        station_seed=[r[3] if r[3] is not None else derived_seed(base_seed, r[0]) for r in rows],
        kappa_s=[r[4] for r in rows],
        q_frequency_exponent=[r[5] for r in rows],
        vs30_m_s=[r[6] for r in rows],
        z1_0_km=[r[7] for r in rows],
        z2_5_km=[r[8] for r in rows],
    )


def read_station_csv(
    path: str | Path,
    display: str | None = None,
    *,
    kappa_s: float,
    q_frequency_exponent: float,
    base_seed: int,
    vs30_m_s: float = math.nan,
) -> Stations:
    name = display if display is not None else str(path)
    return parse_station_csv(
        read_text(path, name, "station table", "utf-8-sig"), name, kappa_s, q_frequency_exponent, base_seed, vs30_m_s
    )


def station_grid(
    centre_latitude_deg: float,
    centre_longitude_deg: float,
    half_width_km: float,
    count: tuple[int, int],
    kappa_s: float,
    q_frequency_exponent: float,
    base_seed: int,
    name_prefix: str = "G",
    vs30_m_s: float = math.nan,
) -> Stations:
    """A regular grid of ``count[0]`` (east) x ``count[1]`` (north) stations over +-half_width_km.

    Stations are named ``<prefix><row>-<column>``, rows from the south, columns from the west,
    both counted from 1 with leading zeros.
    """
    nx, ny = count
    east = np.linspace(-half_width_km, half_width_km, nx) if nx > 1 else np.zeros(1)
    north = np.linspace(-half_width_km, half_width_km, ny) if ny > 1 else np.zeros(1)
    ee, nn = np.meshgrid(east, north)
    lat, lon = offset_point(centre_latitude_deg, centre_longitude_deg, ee.ravel(), nn.ravel())
    width = len(str(max(nx, ny)))
    names = [f"{name_prefix}{r + 1:0{width}d}-{c + 1:0{width}d}" for r in range(ny) for c in range(nx)]
    return Stations(
        name=names,
        latitude_deg=lat,
        longitude_deg=lon,
        station_seed=[derived_seed(base_seed, n) for n in names],
        kappa_s=np.full(len(names), kappa_s),
        q_frequency_exponent=np.full(len(names), q_frequency_exponent),
        vs30_m_s=np.full(len(names), vs30_m_s),
    )
