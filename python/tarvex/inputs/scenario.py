"""Scenario files: one TOML file naming everything a simulation needs.

    [scenario]                      # optional
    name = "my-scenario"
    description = "..."
    origin_time = 2019-07-06T03:19:53Z   # optional, ISO 8601; by default a fixed epoch

    [source]
    corner_frequency_constant = 2.1
    corner_frequency_alpha = 0.55
    rupture_velocity_fraction = 0.8
    rupture_velocity_shallow = 0.7
    rupture_velocity_deep = 1.0
    rupture_velocity_sigma = 0.1

    [path]
    rayset = [1, 2]
    path_duration_model = 11

    [site]
    fmax_hz = 15.0
    amplification = "BSSA14"        # optional: "BSSA14" (the default when a station has a Vs30) or "none"
    reference_vs30_m_s = 2100.0     # optional: Vs30 of the simulated ground; by default the crust's top 30 m

    [record]
    duration_s = 45.0
    dt = 0.02

    [slip]
    format = "srf"                  # or "npz"
    file = "rupture.srf"
    stress_drop_bars = 50.0         # or one value per segment: [50.0, 40.0]
    # with format = "npz": one [[slip.segment]] table per segment, giving its geometry
    # (longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km,
    # subfault_length_km, subfault_width_km, hypocentre_along_strike_km, hypocentre_down_dip_km)
    # and, when there is more than one, its own file; each file holds the grids slip (cm),
    # rise_time_s, rupture_time_s and optionally stress_drop_bars, shaped (down_dip, along_strike).

    [velocity]
    file = "crust.txt"              # or inline: layers = [[thickness_km, vp, vs, rho, qp, qs], ...]
    vs_moho_km_s = 4.0              # optional: by default the table's last row is the half-space

    [stations]
    file = "stations.csv"           # optional, see tarvex.stations
    seed = 1                        # base of the seeds derived for stations without one
    kappa_s = 0.04                  # defaults for stations without their own values
    q_frequency_exponent = 0.6
    vs30_m_s = 400.0                # optional: Vs30 of stations without their own (tarvex.field.site)
    realisations = 1                # optional: runs of each station, with seeds derived per run

    [stations.grid]                 # optional, added after the stations of the file
    centre_latitude_deg = 35.0
    centre_longitude_deg = -118.0
    half_width_km = 60.0
    count = 16                      # per side, or [east, north]

    [comparison]                    # optional: compare with ground-motion models (tarvex.field.gmm)
    vs30_m_s = 760.0                # by default the top 30 m of the velocity model
    models = ["BSSA14", "CY14", "ASK14", "CB14"]   # by default those of the path-duration model
    region = "california"           # the NGA-West2 models' regional terms
    z1_0_km = 0.2                   # depth to 1 km/s; by default each model's own from Vs30

Relative file names are taken from the scenario file's folder. Every problem is reported as a
:class:`~tarvex.errors.ScenarioError` naming the file, the line and the field.
"""

from __future__ import annotations

import datetime
import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from ..core.native import simulator_module
from . import bounds
from .comparison import REGIONS, model_names
from .errors import ScenarioError, fail
from .origin_time import origin_time_text
from .slip import SegmentSpec, read_npz_grids, segments_from_srf
from .srf import read_srf
from .stations import Stations, check_coordinates, check_station_values, read_station_csv, station_grid, vs30_problem
from .velocity import VelocityTable, read_velocity_table, velocity_from_rows

__all__ = ["Scenario", "load_scenario", "parse_scenario"]

_NUMBER = "number"
_INTEGER = "integer"
_STRING = "string"
_INT_LIST = "list of integers"
_NUMBER_OR_LIST = "number or list of numbers"
_COUNT = "count"
_LAYERS = "layers"
_TIME = "date and time"
_STRING_LIST = "list of strings"

# Per table: field -> (kind, required).
_SCHEMA = {
    "scenario": {"name": (_STRING, False), "description": (_STRING, False), "origin_time": (_TIME, False)},
    "source": {
        "corner_frequency_constant": (_NUMBER, True),
        "corner_frequency_alpha": (_NUMBER, True),
        "rupture_velocity_fraction": (_NUMBER, True),
        "rupture_velocity_shallow": (_NUMBER, True),
        "rupture_velocity_deep": (_NUMBER, True),
        "rupture_velocity_sigma": (_NUMBER, True),
    },
    "path": {"rayset": (_INT_LIST, True), "path_duration_model": (_INTEGER, True)},
    "site": {"fmax_hz": (_NUMBER, True), "amplification": (_STRING, False), "reference_vs30_m_s": (_NUMBER, False)},
    "record": {"duration_s": (_NUMBER, True), "dt": (_NUMBER, True)},
    "slip": {
        "format": (_STRING, True),
        "file": (_STRING, False),
        "stress_drop_bars": (_NUMBER_OR_LIST, False),
        "segment": ("segments", False),
    },
    "slip.segment": {
        "file": (_STRING, False),
        "longitude_deg": (_NUMBER, True),
        "latitude_deg": (_NUMBER, True),
        "strike_deg": (_NUMBER, True),
        "dip_deg": (_NUMBER, True),
        "rake_deg": (_NUMBER, True),
        "top_depth_km": (_NUMBER, True),
        "subfault_length_km": (_NUMBER, True),
        "subfault_width_km": (_NUMBER, True),
        "hypocentre_along_strike_km": (_NUMBER, True),
        "hypocentre_down_dip_km": (_NUMBER, True),
    },
    "velocity": {"file": (_STRING, False), "layers": (_LAYERS, False), "vs_moho_km_s": (_NUMBER, False)},
    "stations": {
        "file": (_STRING, False),
        "seed": (_INTEGER, False),
        "kappa_s": (_NUMBER, True),
        "q_frequency_exponent": (_NUMBER, True),
        "vs30_m_s": (_NUMBER, False),
        "realisations": (_INTEGER, False),
        "grid": ("table", False),
    },
    "stations.grid": {
        "centre_latitude_deg": (_NUMBER, True),
        "centre_longitude_deg": (_NUMBER, True),
        "half_width_km": (_NUMBER, True),
        "count": (_COUNT, True),
        "name_prefix": (_STRING, False),
    },
    "comparison": {
        "vs30_m_s": (_NUMBER, False),
        "models": (_STRING_LIST, False),
        "region": (_STRING, False),
        "z1_0_km": (_NUMBER, False),
    },
}
#: Runs of each station a scenario may ask for.
MAX_REALISATIONS = 100_000

_TOP_LEVEL = ("scenario", "source", "path", "site", "record", "slip", "velocity", "stations", "comparison")
_REQUIRED_TABLES = ("source", "path", "site", "record", "slip", "velocity", "stations")


@dataclass(eq=False)
class Scenario:
    """A loaded scenario: every input of a simulation, checked, plus where it came from."""

    file: str  #: the scenario file's name as given
    text: str  #: the TOML text
    values: dict  #: the parsed TOML
    name: str
    description: str
    source_parameters: dict
    path_parameters: dict
    site_parameters: dict
    record_parameters: dict
    segments: list[SegmentSpec]
    velocity: VelocityTable
    stations: Stations
    inputs: dict = field(default_factory=dict)  #: the files it read, by role
    named_stations: tuple = ()  #: stations from the station file (the grid's are not listed)
    origin_time: str | None = None  #: [scenario] origin_time as ISO 8601 UTC, None when not given
    comparison: dict | None = None  #: the [comparison] table, None when absent
    realisations: int = 1  #: runs of each station (see tarvex.distributed for their seeds)
    #: [site] amplification: "BSSA14", "none" (stations with a Vs30 keep the simulated ground), or
    #: None when not given: BSSA14 for every station that has a Vs30
    site_amplification: str | None = None
    #: [site] reference_vs30_m_s: Vs30 of the simulated ground, None for the velocity model's top 30 m
    reference_vs30_m_s: float | None = None

    def hf_config(self):
        native = simulator_module()
        return native.HfConfig(
            source=native.SourceParameters(**self.source_parameters),
            path=native.PathParameters(**self.path_parameters),
            site=native.SiteParameters(**self.site_parameters),
            record=native.RecordParameters(**self.record_parameters),
        )

    def slip_model(self):
        return simulator_module().SlipModel([segment.fault_segment() for segment in self.segments])

    def velocity_model(self):
        return self.velocity.velocity_model()

    def simulator(self):
        """Build the :class:`_tarvex.Simulator`; a rejected input becomes a ScenarioError."""
        try:
            return simulator_module().Simulator(self.hf_config(), self.slip_model(), self.velocity_model())
        except ValueError as exc:
            raise ScenarioError(f"{self.file}: {exc}") from None

    @property
    def dt(self) -> float:
        return float(self.record_parameters["dt"])


# ----------------------------------------------------------------------------------------------
# Locating a field in the TOML text (tomllib keeps no positions), for messages.


def _locate(text: str, table: str | None, key: str | None = None, index: int = 0) -> int | None:
    """Line of ``key`` in table ``table`` (the ``index``-th one for arrays of tables), best effort."""
    current = None
    seen: dict[str, int] = {}
    table_line = None
    key_pattern = re.compile(r"^\s*(?:\"|')?" + re.escape(key) + r"(?:\"|')?\s*=") if key else None
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        header = re.match(r"^\[\[\s*([^\]]+?)\s*\]\]|^\[\s*([^\]]+?)\s*\]", line)
        if header:
            name = (header.group(1) or header.group(2)).replace(" ", "")
            seen[name] = seen.get(name, -1) + 1
            current = (name, seen[name])
            if table is not None and current == (table, index):
                table_line = number
                if key is None:
                    return number
            continue
        if key_pattern is None:
            continue
        if table is None and current is None and key_pattern.match(line):
            return number
        if table is not None and current == (table, index) and key_pattern.match(line):
            return number
        # Dotted keys and inline tables: `grid.count = ...` or `[stations] grid = {count = 4}`.
        if table is not None and "." in table and current is not None:
            parent, child = table.rsplit(".", 1)
            if (
                current[0] == parent
                and re.match(r"^\s*" + re.escape(child) + r"\s*[.=]", line)
                and re.search(r"\b" + re.escape(key) + r"\b", line)
            ):
                return number
    return table_line


class _Reader:
    """Typed access to the parsed TOML with located error messages."""

    def __init__(self, file: str, text: str, values: dict):
        self.file = file
        self.text = text
        self.values = values

    def error(self, message: str, table: str | None, key: str | None = None, index: int = 0) -> ScenarioError:
        line = _locate(self.text, table, key, index)
        name = f"{table}.{key}" if table and key else (key or table)
        return fail(self.file, message, line, name)

    def table(self, name: str) -> dict:
        """A top-level table, checked against its schema (absent optional tables are empty)."""
        value = self.values.get(name, {})
        if not isinstance(value, dict):
            raise self.error(f"expected a table [{name}], got {_show(value)}", None, name)
        return self.check(name, value)

    def check(self, name: str, value, index: int = 0) -> dict:
        """``value`` as table ``name`` (the ``index``-th for arrays of tables): no unknown, no missing field."""
        if not isinstance(value, dict):
            parent, key = name.rsplit(".", 1)
            raise self.error(f"expected a table, got {_show(value)}", parent, key)
        schema = _SCHEMA[name]
        for field_name in value:
            if field_name not in schema:
                known = ", ".join(sorted(schema))
                raise self.error(
                    f"unknown field '{field_name}' in [{name}] (known fields: {known})", name, field_name, index
                )
        for field_name, (kind, required) in schema.items():
            if required and field_name not in value:
                raise fail(
                    self.file,
                    f"[{name}] is missing the required field '{field_name}' ({kind})",
                    _locate(self.text, name, None, index),
                )
        return value

    def get(self, table: dict, name: str, key: str, index: int = 0, default=None):
        kind, _ = _SCHEMA[name][key]
        if key not in table:
            return default
        value = table[key]
        ok = {
            _NUMBER: _is_number,
            _INTEGER: lambda v: isinstance(v, int) and not isinstance(v, bool),
            _STRING: lambda v: isinstance(v, str),
            _INT_LIST: lambda v: isinstance(v, list) and all(isinstance(x, int) and not isinstance(x, bool) for x in v),
            _NUMBER_OR_LIST: lambda v: (
                _is_number(v) or (isinstance(v, list) and len(v) > 0 and all(_is_number(x) for x in v))
            ),
            _TIME: lambda v: isinstance(v, (str, datetime.date, datetime.datetime)),
            _STRING_LIST: lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
            _COUNT: lambda v: (
                (isinstance(v, int) and not isinstance(v, bool))
                or (
                    isinstance(v, list)
                    and len(v) == 2
                    and all(isinstance(x, int) and not isinstance(x, bool) for x in v)
                )
            ),
        }[kind](value)
        if not ok:
            expected = {_COUNT: "an integer or a list of two integers", _INTEGER: "an integer"}.get(kind, f"a {kind}")
            raise self.error(f"expected {expected}, got {_show(value)}", name, key, index)
        if kind == _NUMBER and bounds.as_finite_float(value) is None:
            raise self.error(
                f"expected a number finite in single precision (at most {bounds.FLOAT32_MAX:.8g} in size), got {value}",
                name,
                key,
                index,
            )
        if kind == _NUMBER_OR_LIST:
            for item in value if isinstance(value, list) else [value]:
                if bounds.as_finite_float(item) is None:
                    raise self.error(
                        f"expected numbers finite in single precision (at most {bounds.FLOAT32_MAX:.8g} in size), got {item}",
                        name,
                        key,
                        index,
                    )
        return value


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _kind_of(value) -> str:
    return {dict: "table", list: "list", str: "string", bool: "boolean", int: "integer", float: "number"}.get(
        type(value), type(value).__name__
    )


def _show(value) -> str:
    if isinstance(value, str):
        return f"the string '{value}'"
    if isinstance(value, bool):
        return f"the boolean {str(value).lower()}"
    if isinstance(value, (list, dict)):
        text = repr(value)
        return f"the {_kind_of(value)} {text if len(text) < 60 else text[:57] + '...'}"
    return f"{_kind_of(value)} {value!r}"


# ----------------------------------------------------------------------------------------------


def load_scenario(path: str | Path) -> Scenario:
    """Read and check a scenario file and every file it names."""
    path = Path(path)
    if path.is_dir():
        raise ScenarioError(f"{path}: is a folder; give the scenario's TOML file")
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ScenarioError(f"{path}: no such scenario file") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ScenarioError(f"{path}: cannot read the scenario file: {exc}") from None
    return parse_scenario(text, str(path), path.resolve().parent)


def parse_scenario(text: str, file: str = "<scenario>", directory: str | Path = ".") -> Scenario:
    """Check a scenario's TOML text; relative file names are taken from ``directory``."""
    directory = Path(directory)
    try:
        values = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        message = str(exc)
        match = re.search(r"\(at line (\d+), column (\d+)\)", message)
        if match:
            detail = message[: match.start()].strip()
            raise fail(file, f"not valid TOML: {detail} (column {match.group(2)})", int(match.group(1))) from None
        raise fail(file, f"not valid TOML: {message}") from None
    reader = _Reader(file, text, values)

    for key in values:
        if key not in _TOP_LEVEL:
            line = _locate(text, key) or _locate(text, None, key)
            raise fail(file, f"unknown table [{key}] (the tables are {', '.join(_TOP_LEVEL)})", line)
    for name in _REQUIRED_TABLES:
        if name not in values:
            raise fail(file, f"the table [{name}] is missing")

    meta = reader.table("scenario")
    source = reader.table("source")
    path_table = reader.table("path")
    site = reader.table("site")
    record = reader.table("record")

    source_parameters = {key: float(reader.get(source, "source", key)) for key in _SCHEMA["source"]}
    # The corner-frequency constant and the rupture-velocity factors scale a frequency and a
    # speed: zero or below leaves the subfault spectra and rupture timing without meaning.
    for key in (
        "corner_frequency_constant",
        "rupture_velocity_fraction",
        "rupture_velocity_shallow",
        "rupture_velocity_deep",
    ):
        if source_parameters[key] <= 0:
            raise reader.error(f"must be positive, got {source_parameters[key]:g}", "source", key)
    if source_parameters["corner_frequency_alpha"] < 0:
        raise reader.error(
            f"must not be negative, got {source_parameters['corner_frequency_alpha']:g}",
            "source",
            "corner_frequency_alpha",
        )
    # Upper bounds that keep every sample finite (the simulator holds them too).
    ceilings = {
        "corner_frequency_constant": bounds.MAX_CORNER_FREQUENCY_CONSTANT,
        "corner_frequency_alpha": bounds.MAX_CORNER_FREQUENCY_ALPHA,
        "rupture_velocity_fraction": bounds.MAX_RUPTURE_VELOCITY_FACTOR,
        "rupture_velocity_shallow": bounds.MAX_RUPTURE_VELOCITY_FACTOR,
        "rupture_velocity_deep": bounds.MAX_RUPTURE_VELOCITY_FACTOR,
    }
    for key, ceiling in ceilings.items():
        if source_parameters[key] > ceiling:
            raise reader.error(f"must be at most {ceiling:g}, got {source_parameters[key]:g}", "source", key)

    rayset = reader.get(path_table, "path", "rayset")
    if not rayset:
        raise reader.error(
            "the ray set is empty, so no wave would reach any station; give at least one ray code, e.g. [1, 2]",
            "path",
            "rayset",
        )
    for ray in rayset:
        if ray > bounds.MAX_RAY_CODE:
            raise reader.error(f"ray codes are at most {bounds.MAX_RAY_CODE}, got {ray}", "path", "rayset")
        if ray < 0:
            raise reader.error(
                f"ray codes are 0 (straight), odd (up-going) or even (down-going), never negative; got {ray}",
                "path",
                "rayset",
            )
    path_parameters = {
        "rayset": list(rayset),
        "path_duration_model": reader.get(path_table, "path", "path_duration_model"),
    }
    codes = tuple(bounds.PATH_DURATION_MODEL_CODES)
    if path_parameters["path_duration_model"] not in codes:
        raise reader.error(
            f"must be one of {', '.join(map(str, codes))}; got {path_parameters['path_duration_model']}",
            "path",
            "path_duration_model",
        )
    site_parameters = {"fmax_hz": float(reader.get(site, "site", "fmax_hz"))}
    if site_parameters["fmax_hz"] <= 0:
        raise reader.error(f"must be positive, got {site_parameters['fmax_hz']:g}", "site", "fmax_hz")
    amplification = reader.get(site, "site", "amplification")
    if amplification is not None and amplification not in ("BSSA14", "none"):
        raise reader.error(f'must be "BSSA14" or "none", got "{amplification}"', "site", "amplification")
    reference_vs30 = reader.get(site, "site", "reference_vs30_m_s")
    if reference_vs30 is not None:
        reference_vs30 = float(reference_vs30)
        if not reference_vs30 > 0:
            raise reader.error(f"must be positive, got {reference_vs30:g}", "site", "reference_vs30_m_s")
    record_parameters = {key: float(reader.get(record, "record", key)) for key in ("duration_s", "dt")}
    for key in ("duration_s", "dt"):
        if record_parameters[key] <= 0:
            raise reader.error(f"must be positive, got {record_parameters[key]:g}", "record", key)
    if record_parameters["dt"] >= record_parameters["duration_s"]:
        raise reader.error("the sample interval must be shorter than the record", "record", "dt")
    samples = record_parameters["duration_s"] / record_parameters["dt"]
    if samples > bounds.MAX_RECORD_SAMPLES:
        raise reader.error(
            f"a record of {record_parameters['duration_s']:g} s at dt {record_parameters['dt']:g} s would hold {samples:.3g} samples "
            f"per trace, more than the {bounds.MAX_RECORD_SAMPLES} a trace can hold",
            "record",
            "duration_s",
        )

    inputs: dict[str, str] = {}
    segments = _read_slip(reader, directory, inputs)
    velocity = _read_velocity(reader, directory, inputs)
    stations, named = _read_stations(reader, directory, inputs)
    realisations = reader.get(reader.table("stations"), "stations", "realisations", default=1)
    if not 1 <= realisations <= MAX_REALISATIONS:
        raise reader.error(
            f"must be at least 1 and at most {MAX_REALISATIONS}, got {realisations}", "stations", "realisations"
        )

    name = reader.get(meta, "scenario", "name", default=None) or Path(file).stem
    origin_time = reader.get(meta, "scenario", "origin_time")
    if origin_time is not None:
        try:
            origin_time = origin_time_text(origin_time)
        except ValueError as exc:
            raise reader.error(str(exc), "scenario", "origin_time") from None
    comparison = _read_comparison(reader) if "comparison" in values else None
    return Scenario(
        file=file,
        text=text,
        values=values,
        name=name,
        description=reader.get(meta, "scenario", "description", default=""),
        source_parameters=source_parameters,
        path_parameters=path_parameters,
        site_parameters=site_parameters,
        record_parameters=record_parameters,
        segments=segments,
        velocity=velocity,
        stations=stations,
        inputs=inputs,
        named_stations=named,
        origin_time=origin_time,
        comparison=comparison,
        realisations=realisations,
        site_amplification=amplification,
        reference_vs30_m_s=reference_vs30,
    )


def _read_comparison(reader: _Reader) -> dict:
    """The [comparison] table: a Vs30, ground-motion model names, a region and Z1.0 known to
    tarvex.inputs.comparison."""
    table = reader.table("comparison")
    vs30 = reader.get(table, "comparison", "vs30_m_s")
    if vs30 is not None and not vs30 > 0:
        raise reader.error(f"must be positive, got {vs30:g}", "comparison", "vs30_m_s")
    z1 = reader.get(table, "comparison", "z1_0_km")
    if z1 is not None and not z1 >= 0:
        raise reader.error(f"must not be negative, got {z1:g}", "comparison", "z1_0_km")
    models = reader.get(table, "comparison", "models")
    if models is not None:
        try:
            models = list(model_names(models))
        except ValueError as exc:
            raise reader.error(str(exc), "comparison", "models") from None
    region = reader.get(table, "comparison", "region")
    if region is not None and region not in REGIONS:
        raise reader.error(f"unknown region '{region}'; known: {', '.join(REGIONS)}", "comparison", "region")
    return {
        "vs30_m_s": None if vs30 is None else float(vs30),
        "models": models,
        "region": region,
        "z1_0_km": None if z1 is None else float(z1),
    }


def _input_file(reader: _Reader, directory: Path, table: str, key: str, value: str, index: int = 0) -> tuple[Path, str]:
    path = Path(value)
    resolved = path if path.is_absolute() else directory / path
    if resolved.is_dir():
        raise reader.error(f"{resolved} is a folder, not a file", table, key, index)
    if not resolved.is_file():
        raise reader.error(f"no such file: {resolved}", table, key, index)
    return resolved, value


def _read_slip(reader: _Reader, directory: Path, inputs: dict) -> list[SegmentSpec]:
    slip = reader.table("slip")
    fmt = reader.get(slip, "slip", "format").lower()
    if fmt not in ("srf", "npz"):
        raise reader.error(f'expected "srf" or "npz", got \'{fmt}\'', "slip", "format")
    drop = reader.get(slip, "slip", "stress_drop_bars")
    tables = slip.get("segment", [])
    if not isinstance(tables, list) or not all(isinstance(t, dict) for t in tables):
        raise reader.error("expected [[slip.segment]] tables", "slip", "segment")

    def drops_for(count: int) -> list[float | None]:
        if drop is None:
            return [None] * count
        values = drop if isinstance(drop, list) else [drop] * count
        if len(values) != count:
            raise reader.error(
                f"gives {len(values)} stress drops for {count} segments; give one value, or one per segment",
                "slip",
                "stress_drop_bars",
            )
        for value in values:
            if not 0 < value <= bounds.MAX_STRESS_DROP_BARS:
                raise reader.error(
                    f"stress drops must be positive and at most {bounds.MAX_STRESS_DROP_BARS:g} bars (1 GPa, beyond the strength of rock), got {value}",
                    "slip",
                    "stress_drop_bars",
                )
        return [float(v) for v in values]

    if fmt == "srf":
        if tables:
            raise reader.error(
                '[[slip.segment]] tables are for format = "npz"; an SRF file describes its own segments',
                "slip.segment",
                None,
            )
        if "file" not in slip:
            raise reader.error('format "srf" needs the SRF file: file = "..."', "slip", None)
        if drop is None:
            raise reader.error(
                "an SRF file carries no stress drop: give stress_drop_bars (one value, or one per segment)",
                "slip",
                None,
            )
        resolved, display = _input_file(reader, directory, "slip", "file", reader.get(slip, "slip", "file"))
        inputs["slip"] = str(resolved)
        model = read_srf(resolved, display)
        segments = segments_from_srf(model, display, drops_for(len(model.segments)))
    else:
        if not tables:
            raise reader.error(
                'format "npz" needs one [[slip.segment]] table per segment, with its geometry', "slip", None
            )
        drops = drops_for(len(tables))
        segments = []
        for index, table in enumerate(tables):
            reader.check("slip.segment", table, index)
            geometry = {key: float(reader.get(table, "slip.segment", key, index)) for key in SegmentSpec.GEOMETRY}
            name = table.get("file", slip.get("file"))
            if name is None:
                raise reader.error(
                    'this segment names no grid file: give file = "..." here or in [slip]', "slip.segment", None, index
                )
            if "file" not in table and len(tables) > 1:
                raise reader.error(
                    "with several segments each [[slip.segment]] names its own grid file", "slip.segment", None, index
                )
            key_table = "slip.segment" if "file" in table else "slip"
            resolved, display = _input_file(
                reader,
                directory,
                key_table,
                "file",
                reader.get(table if "file" in table else slip, key_table, "file", index),
                index,
            )
            inputs[f"slip.segment.{index}"] = str(resolved)
            grids = read_npz_grids(resolved, display, drops[index])
            segment = SegmentSpec(**geometry, **grids)
            bounds.check_segment_geometry(_geometry_of(segment), _segment_report(reader, index))
            segments.append(segment)

    _match_subfault_sizes(reader, segments)
    if fmt == "npz" and len(segments) == 1:
        bounds.check_hypocentre(_geometry_of(segments[0]), _segment_report(reader, 0))
    if not any(float(np.sum(s.slip)) > 0 for s in segments):
        raise reader.error("the rupture has no slip anywhere", "slip", None)
    return segments


def _geometry_of(segment: SegmentSpec) -> dict:
    """A segment's values under the names of the shared segment checks."""
    return {
        **segment.geometry(),
        "along_strike_count": segment.along_strike_count,
        "down_dip_count": segment.down_dip_count,
    }


def _segment_report(reader: _Reader, index: int):
    """The ``report`` of the shared segment checks: a message at the field of the index-th [[slip.segment]]."""
    return lambda key, message: reader.error(message, "slip.segment", key, index)


def _match_subfault_sizes(reader: _Reader, segments: list[SegmentSpec]) -> None:
    """Every segment must be diced like the first; sizes within 0.1% are taken as equal."""
    first = segments[0]
    for index, seg in enumerate(segments[1:], start=2):
        update = {}
        for key in ("subfault_length_km", "subfault_width_km"):
            expected, found = getattr(first, key), getattr(seg, key)
            if abs(found - expected) > 1e-3 * abs(expected):
                raise reader.error(
                    f"segment {index} has {key} = {found:g} km but segment 1 has {expected:g} km; "
                    "every segment must be diced into subfaults of one size",
                    "slip",
                    None,
                )
            if found != expected:
                update[key] = expected
        if update:
            object.__setattr__(seg, "subfault_length_km", update.get("subfault_length_km", seg.subfault_length_km))
            object.__setattr__(seg, "subfault_width_km", update.get("subfault_width_km", seg.subfault_width_km))


def _read_velocity(reader: _Reader, directory: Path, inputs: dict) -> VelocityTable:
    table = reader.table("velocity")
    moho = reader.get(table, "velocity", "vs_moho_km_s")
    if moho is not None and moho <= 0:
        raise reader.error(f"must be positive, got {moho:g}", "velocity", "vs_moho_km_s")
    has_file, has_layers = "file" in table, "layers" in table
    if has_file == has_layers:
        raise reader.error(
            'give the layers either as a table file (file = "...") or inline (layers = [[...], ...]), not both or neither',
            "velocity",
            None,
        )
    if has_file:
        resolved, display = _input_file(reader, directory, "velocity", "file", reader.get(table, "velocity", "file"))
        inputs["velocity"] = str(resolved)
        return read_velocity_table(resolved, display, moho)
    layers = table["layers"]
    line = _locate(reader.text, "velocity", "layers")
    if not isinstance(layers, list) or not layers:
        raise reader.error(
            "expected a list of layers, each [thickness_km, vp_km_s, vs_km_s, density_g_cm3, qp, qs]",
            "velocity",
            "layers",
        )
    for number, layer in enumerate(layers, start=1):
        if (
            not isinstance(layer, list)
            or len(layer) != 6
            or not all(_is_number(x) and bounds.as_finite_float(x) is not None for x in layer)
        ):
            raise reader.error(
                f"layer {number} must be six numbers [thickness_km, vp_km_s, vs_km_s, density_g_cm3, qp, qs], got {_show(layer)}",
                "velocity",
                "layers",
            )
    try:
        return velocity_from_rows([[float(x) for x in layer] for layer in layers], reader.file, moho, None)
    except ScenarioError as exc:
        # The rows have no lines of their own: point at the layers field.
        message = str(exc).split(": ", 1)[1] if ": " in str(exc) else str(exc)
        raise fail(reader.file, message, line, "velocity.layers") from None


def _read_stations(reader: _Reader, directory: Path, inputs: dict) -> tuple[Stations, tuple]:
    table = reader.table("stations")
    kappa = float(reader.get(table, "stations", "kappa_s"))
    q_exp = float(reader.get(table, "stations", "q_frequency_exponent"))
    for key, value in (("kappa_s", kappa), ("q_frequency_exponent", q_exp)):
        problem = check_station_values(**{key: value})
        if problem:
            raise reader.error(problem, "stations", key)
    seed = reader.get(table, "stations", "seed", default=0)
    if not 0 <= seed < 2**64:
        raise reader.error(f"must lie in 0 .. 2**64 - 1, got {seed}", "stations", "seed")
    vs30 = reader.get(table, "stations", "vs30_m_s")
    vs30 = np.nan if vs30 is None else float(vs30)
    problem = vs30_problem(vs30)
    if problem:
        raise reader.error(problem, "stations", "vs30_m_s")
    parts = []
    named: tuple = ()
    if "file" in table:
        resolved, display = _input_file(reader, directory, "stations", "file", reader.get(table, "stations", "file"))
        inputs["stations"] = str(resolved)
        parts.append(
            read_station_csv(
                resolved, display, kappa_s=kappa, q_frequency_exponent=q_exp, base_seed=seed, vs30_m_s=vs30
            )
        )
        named = tuple(parts[0].name.tolist())
    if "grid" in table:
        grid = reader.check("stations.grid", table["grid"])
        values = {key: reader.get(grid, "stations.grid", key) for key in _SCHEMA["stations.grid"]}
        count = values["count"]
        count = (count, count) if isinstance(count, int) else tuple(count)
        if min(count) < 1 or count[0] * count[1] > 1_000_000:
            raise reader.error(
                f"must be at least 1 and at most 1000 x 1000, got {values['count']}", "stations.grid", "count"
            )
        if values["half_width_km"] < 0:
            raise reader.error(
                f"must not be negative, got {values['half_width_km']:g}", "stations.grid", "half_width_km"
            )
        check_coordinates(
            values["centre_latitude_deg"],
            values["centre_longitude_deg"],
            reader.file,
            _locate(reader.text, "stations.grid", "centre_latitude_deg"),
            "stations.grid.centre_latitude_deg",
            "stations.grid.centre_longitude_deg",
        )
        grid_stations = station_grid(
            values["centre_latitude_deg"],
            values["centre_longitude_deg"],
            values["half_width_km"],
            count,
            kappa,
            q_exp,
            seed,
            values["name_prefix"] or "G",
            vs30,
        )
        # Every generated station, not only the centre: a grid near a pole reaches beyond it.
        for name, lat, lon in zip(
            grid_stations.name, grid_stations.latitude_deg, grid_stations.longitude_deg, strict=False
        ):
            problem = check_station_values(latitude_deg=float(lat), longitude_deg=float(lon))
            if problem:
                raise reader.error(
                    f"station {name} of the grid: {problem}; make half_width_km smaller or move the centre",
                    "stations.grid",
                    "half_width_km",
                )
        parts.append(grid_stations)
    if not parts:
        raise reader.error(
            'no stations: give a station file (file = "..."), a [stations.grid], or both', "stations", None
        )
    stations = Stations.concatenate(parts)
    names, counts = np.unique(stations.name, return_counts=True)
    if np.any(counts > 1):
        raise reader.error(
            f"station name '{names[counts > 1][0]}' is used twice (between the station file and the grid)",
            "stations",
            None,
        )
    return stations, named
