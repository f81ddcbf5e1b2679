"""What a run leaves behind: an HDF5 file, a CSV table of peak motions, and plots.

``ground_motion.h5`` (self-describing; every dataset carries its units):

- ``traces``: float32 (3, n_station, n_time), acceleration in cm/s^2 (with a leading realisation
  axis in a run of several realisations, as every per-station array); attributes ``dt`` (s),
  ``units``, ``components`` = ["090", "000", "ver"] (east, north, vertical: ObsPy's E, N, Z order;
  the plain-text export writes north, east, up, as broadband platforms do), ``dimensions``,
  ``start_time_s`` (0: sample k is at k * dt after the origin time); stored in chunks of whole
  records of a block of stations, gzip-compressed after the shuffle filter;
- ``component``, ``station``, ``time``: dimension scales (names, names, seconds after the origin
  time) attached to the axes of the traces and of the per-station and per-component arrays, so
  that netCDF readers (xarray with h5netcdf) see named dimensions; see :mod:`tarvex.products.layout`;
- ``latitude``, ``longitude``: the stations' coordinates (float64, CF names and units), named by
  every per-station array as its auxiliary coordinates (copied into the groups that hold such
  arrays, as netCDF looks in an array's own group); the root attribute ``Conventions`` says CF;
- ``components``: the component names; root attributes repeat ``dt``, ``units``, the scenario's
  name and the software version, and ``fixture_rng`` says whether CORVANE_FIXTURE_RNG was set
  (the traces are then test draws; ``fixture_rng_note`` says so in words);
- ``stations/``: ``name``, ``latitude_deg``, ``longitude_deg``, ``station_seed``, ``kappa_s``,
  ``q_frequency_exponent``, ``vs30_m_s`` (the station's own ground, NaN where it has none and its
  traces are on the simulated ground), ``z1_0_km`` and ``z2_5_km`` (its depths to 1.0 and 2.5 km/s,
  NaN where not given), and the distances of :mod:`tarvex.core.geometry` (``rupture_distance_km``,
  ``joyner_boore_distance_km``, ``rx_km``, ``ry0_km``, ``epicentral_distance_km``,
  ``hypocentral_distance_km``);
- ``event``: attributes of :class:`tarvex.field.event.Event` (moment, Mw and its formula, hypocentre,
  top of rupture, mechanism, origin time) with the Vs30 of the model's top 30 m and the method's
  band; root attributes ``warnings`` (the plausibility warnings), ``method_band_hz``,
  ``origin_time``;
- ``intensity/``: ``periods_s``, ``pga`` (3, n_station), ``psa`` (3, n_station, n_period), and
  their geometric means over the two horizontals, ``pga_geometric_mean``, ``psa_geometric_mean``;
  RotD50 and RotD100 of the horizontals, ``pga_rotd50``, ``pga_rotd100`` (n_station) and
  ``rotd50``, ``rotd100`` (n_station, n_period); ``pgv`` (3, n_station, cm/s), ``arias``
  (3, n_station, Arias intensity in m/s) and ``d5_95`` (3, n_station, significant duration in s);
  definitions in :mod:`tarvex.core.measures`;
- root attributes ``reference_vs30_m_s`` (Vs30 of the simulated ground) and ``site_amplification``
  (``BSSA14`` when stations with a Vs30 were moved to their own ground, else ``none``); then
  ``site/``: ``pga_rotd50_reference`` (n_station) and ``rotd50_reference`` (n_station, n_period,
  over its own copy of ``periods_s``),
  the RotD50 PGA and PSA of the simulated ground's record before the site step (NaN at stations
  without a Vs30), beside the site's own in ``intensity/``; see :mod:`tarvex.field.site`;
- ``scenario/``: attributes ``toml`` (the scenario file's text), ``file`` (its name), ``name``, and
  the files it read, relative to the scenario file's folder; ``values/`` the parsed TOML (tables
  as groups, values as attributes); ``slip/segment_<k>`` each segment's geometry as attributes
  and its four (down_dip, along_strike) grids as read; ``velocity/`` the layers as read.

``intensity.csv``: ``#`` lines with the event, the band and the warnings, then one row per
station: name, coordinates, rupture and epicentral distance, Rjb, Rx, Ry0, hypocentral distance (km),
the station's Vs30 (``vs30_m_s``, m/s, empty for none), PGA of each component, the geometric mean and RotD50 of the horizontals, then 5%-damped PSA at
the standard periods, geometric mean of the two horizontals (``psa_gm_*``), their RotD50
(``psa_rotd50_*``) and vertical (``psa_ver_*``); accelerations in cm/s^2; then PGV (cm/s),
Arias intensity (m/s) and D5-95 (s) of each component (``pgv_090_cm_s`` ...); in a run that moved
stations to their own ground, last the reference ground's RotD50 PGA and PSA (``pga_rotd50_reference_cm_s2``,
``psa_rotd50_reference_*``). When CORVANE_FIXTURE_RNG was set, one more ``#`` line says so.
"""

from __future__ import annotations

import csv
import datetime as _dt
from dataclasses import dataclass
from pathlib import Path

import h5py
import numpy as np

from .._version import __version__
from ..core.measures import DAMPING, IntensityMeasures, horizontal_measures
from ..core.native import fixture_rng_note
from ..field.site import amplifies, reference_vs30_of
from ..inputs.stations import Stations
from . import layout
from .layout import TRACE_DIMENSIONS, attach_dimensions, relative_input, trace_storage, write_dimension_scales
from .plots import plot_pga_contours, plot_pga_map, plot_psa_distance, plot_traces, station_grid_indices
from .run_info import csv_comments

__all__ = [
    "COMPONENTS",
    "write_intensity_csv",
    "write_realisations_csv",
    "write_site_reference",
    "OUTPUT_FILES",
]

COMPONENTS = ("090", "000", "ver")
UNITS = "cm/s^2"
OUTPUT_FILES = {
    "hdf5": "ground_motion.h5",
    "csv": "intensity.csv",
    "map": "pga_map.png",
    "contours": "pga_contours.png",
    "traces": "traces_near_far.png",
    "psa": "psa_vs_distance.png",
}
#: The comparison with ground-motion models, written beside the outputs by ``tarvex compare``.
RESIDUALS_FILE = "residuals.csv"


def _strings(values) -> np.ndarray:
    return np.array([str(v) for v in values], dtype=h5py.string_dtype("utf-8"))


def _attribute(value):
    """A TOML value as an HDF5 attribute (lists of numbers as arrays, other lists as text)."""
    if isinstance(value, bool):
        return np.bool_(value)
    if isinstance(value, (int, float, str)):
        return value
    if isinstance(value, (_dt.date, _dt.time)):  # TOML dates and times
        return value.isoformat()
    if isinstance(value, list) and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
        return np.asarray(value)
    return repr(value)


def write_description(
    h5, dt: float, stations: Stations, n_time: int, scenario=None, distances: dict | None = None
) -> None:
    """Everything but the traces and the intensities: attributes, dimension scales, stations, scenario."""
    h5.attrs["title"] = "tarvex ground-motion simulation"
    h5.attrs["software"] = f"tarvex {__version__}"
    h5.attrs["created_utc"] = _dt.datetime.now(_dt.UTC).isoformat(timespec="seconds")
    h5.attrs["dt"] = float(dt)
    h5.attrs["units"] = UNITS
    # Whether CORVANE_FIXTURE_RNG replaced the stations' random streams: such traces are test draws.
    h5.attrs["fixture_rng"] = fixture_rng_note() is not None
    if fixture_rng_note():
        h5.attrs["fixture_rng_note"] = fixture_rng_note()
    h5.attrs["components"] = _strings(COMPONENTS)
    if scenario is not None:
        h5.attrs["scenario"] = scenario.name

    write_dimension_scales(h5, COMPONENTS, stations.name, n_time, dt)
    write_station_coordinates(h5, stations)
    attach_dimensions(h5.create_dataset(layout.COMPONENTS, data=_strings(COMPONENTS)), "component")

    group = h5.create_group(layout.STATIONS)
    attach_dimensions(group.create_dataset("name", data=_strings(stations.name)), "station")
    for key, unit in (
        ("latitude_deg", "degree"),
        ("longitude_deg", "degree"),
        ("station_seed", ""),
        ("kappa_s", "s"),
        ("q_frequency_exponent", ""),
        ("vs30_m_s", "m/s"),
        ("z1_0_km", "km"),
        ("z2_5_km", "km"),
    ):
        group.create_dataset(key, data=getattr(stations, key)).attrs["units"] = unit
    for key, values in (distances or {}).items():
        group.create_dataset(key, data=np.asarray(values, dtype=np.float64)).attrs["units"] = "km"
    for key in group:
        attach_dimensions(group[key], "station")

    if scenario is not None:
        h5.attrs["reference_vs30_m_s"] = reference_vs30_of(scenario)
        h5.attrs["site_amplification"] = "BSSA14" if amplifies(scenario, stations) else "none"
        _write_scenario(h5.create_group(layout.SCENARIO), scenario)


def write_station_coordinates(h5, stations: Stations) -> None:
    """Root ``latitude`` and ``longitude`` (float64, the decimals of the station table) along the
    ``station`` dimension, with CF's names and units, and the file's ``Conventions``."""
    h5.attrs["Conventions"] = "CF-1.10"
    for key, column, unit in zip(
        layout.STATION_COORDINATES,
        (stations.latitude_deg, stations.longitude_deg),
        ("degrees_north", "degrees_east"),
        strict=True,
    ):
        decimals = np.array([float(str(np.float32(v))) for v in column], dtype=np.float64)
        dataset = h5.create_dataset(key, data=decimals)
        dataset.attrs.update({"standard_name": key, "long_name": f"station {key}", "units": unit})
        attach_dimensions(dataset, "station")


def write_site_reference(h5, pga_rotd50, rotd50) -> None:
    """The ``site`` group: RotD50 PGA and PSA (cm/s^2) of the simulated ground's records before the site step."""
    group = h5.create_group(layout.SITE)
    group.attrs["description"] = (
        "RotD50 PGA and 5%-damped PSA of the records on the simulated ground (Vs30 reference_vs30_m_s) before the "
        "BSSA14 site term moved them to the station's own Vs30; NaN at stations without a Vs30"
    )
    lead = ("realisation",) if np.ndim(pga_rotd50) == 2 else ()
    pga = h5.create_dataset(layout.SITE_PGA_REFERENCE, data=np.asarray(pga_rotd50))
    psa = h5.create_dataset(layout.SITE_PSA_REFERENCE, data=np.asarray(rotd50))
    for dataset in (pga, psa):
        dataset.attrs["units"] = UNITS
    # netCDF readers find a dimension in the group or its ancestors only, never in a sibling:
    # the site group keeps its own copy of the periods as its scale.
    periods = group.create_dataset("periods_s", data=h5[layout.INTENSITY_PERIODS][...])
    periods.attrs["units"] = "s"
    periods.make_scale("periods_s")
    attach_dimensions(pga, *lead, "station")
    attach_dimensions(psa, *lead, "station", periods)


def realisation_scale(h5, count: int):
    """The root dimension scale ``realisation`` (0 .. count - 1) of a run of several realisations."""
    if layout.REALISATION not in h5:
        scale = h5.create_dataset(layout.REALISATION, data=np.arange(int(count), dtype=np.int64))
        scale.attrs["long_name"] = "realisation index (its seeds: tarvex.running.chunks.realisation_seeds)"
        scale.make_scale("realisation")
    return h5[layout.REALISATION]


def create_traces(h5, shape: tuple, dt: float):
    """The empty ``traces`` dataset (3, n_station, n_time), or (n_realisation, 3, n_station, n_time)
    for several realisations, with its attributes and dimensions; filled by the caller."""
    shape = tuple(int(n) for n in shape)
    storage = trace_storage(shape[-3:])
    dimensions = TRACE_DIMENSIONS
    if len(shape) == 4:
        storage["shape"] = shape
        if "chunks" in storage:
            storage["chunks"] = (1, *storage["chunks"])
        realisation_scale(h5, shape[0])
        dimensions = ("realisation", *TRACE_DIMENSIONS)
    data = h5.create_dataset(layout.TRACES, **storage)
    attach_dimensions(data, *dimensions)
    data.attrs["units"] = UNITS
    data.attrs["quantity"] = "acceleration"
    data.attrs["dt"] = float(dt)
    data.attrs["components"] = _strings(COMPONENTS)
    data.attrs["dimensions"] = _strings(dimensions)
    data.attrs["component_directions"] = _strings(("east", "north", "vertical"))
    # Sample k is at k * dt after the origin time, when the rupture starts (rupture time 0).
    data.attrs["start_time_s"] = 0.0
    data.attrs["time_reference"] = "origin time of the rupture"
    return data


def write_intensity(h5, intensity: IntensityMeasures, realisations: list[IntensityMeasures] | None = None) -> None:
    """The ``intensity`` group; with ``realisations``, each array of every realisation stacked on
    a leading realisation axis (``intensity`` then gives the periods only)."""
    group = h5.create_group(layout.INTENSITY)
    group.attrs["damping"] = DAMPING
    group.attrs["units"] = UNITS
    group.attrs["horizontal_combination"] = (
        "geometric mean of the 090 and 000 components (*_geometric_mean); RotD50 and RotD100 of the two (rotd*)"
    )
    periods = group.create_dataset("periods_s", data=intensity.periods_s)
    periods.attrs["units"] = "s"
    periods.make_scale("periods_s")
    lead = ("realisation",) if realisations else ()
    if realisations:
        realisation_scale(h5, len(realisations))
    for key, dims in (
        ("pga", ("component", "station")),
        ("psa", ("component", "station", periods)),
        ("pga_geometric_mean", ("station",)),
        ("psa_geometric_mean", ("station", periods)),
    ):
        values = np.stack([getattr(i, key) for i in realisations]) if realisations else getattr(intensity, key)
        dataset = group.create_dataset(key, data=values)
        dataset.attrs["units"] = UNITS
        attach_dimensions(dataset, *lead, *dims)
    # The further measures, where they were computed (a table read back from a file may lack them).
    for key, unit, dims in (
        ("pgv", "cm/s", ("component", "station")),
        ("arias", "m/s", ("component", "station")),
        ("d5_95", "s", ("component", "station")),
        ("rotd50", UNITS, ("station", periods)),
        ("rotd100", UNITS, ("station", periods)),
        ("pga_rotd50", UNITS, ("station",)),
        ("pga_rotd100", UNITS, ("station",)),
    ):
        if getattr(intensity, key, None) is None:
            continue
        values = np.stack([getattr(i, key) for i in realisations]) if realisations else getattr(intensity, key)
        dataset = group.create_dataset(key, data=values)
        dataset.attrs["units"] = unit
        attach_dimensions(dataset, *lead, *dims)


def _write_values(group, values: dict) -> None:
    """Parsed TOML: tables become groups, arrays of tables numbered groups, values attributes."""
    for key, value in values.items():
        if isinstance(value, dict):
            _write_values(group.create_group(key), value)
        elif isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            for index, item in enumerate(value):
                _write_values(group.create_group(f"{key}_{index}"), item)
        else:
            group.attrs[key] = _attribute(value)


def _write_scenario(group, scenario) -> None:
    group.attrs["toml"] = scenario.text
    # Input files relative to the scenario file: nothing of the writing machine's folders is kept.
    group.attrs["file"] = Path(scenario.file).name
    group.attrs["name"] = scenario.name
    group.attrs["description"] = scenario.description
    for role, path in scenario.inputs.items():
        group.attrs[f"input_{role}"] = relative_input(path, scenario.file)
    _write_values(group.create_group("values"), scenario.values)

    slip = group.create_group("slip")
    for index, segment in enumerate(scenario.segments):
        sub = slip.create_group(f"segment_{index}")
        for key, value in segment.geometry().items():
            sub.attrs[key] = value
        sub.attrs["dimensions"] = _strings(("down_dip", "along_strike"))
        for key, unit in (("slip", "cm"), ("rise_time_s", "s"), ("rupture_time_s", "s"), ("stress_drop_bars", "bar")):
            sub.create_dataset(key, data=getattr(segment, key)).attrs["units"] = unit
    velocity = group.create_group("velocity")
    velocity.attrs["vs_moho_km_s"] = scenario.velocity.vs_moho_km_s
    for key, unit in (
        ("thickness_km", "km"),
        ("vp_km_s", "km/s"),
        ("vs_km_s", "km/s"),
        ("density_g_cm3", "g/cm^3"),
        ("qp", ""),
        ("qs", ""),
    ):
        velocity.create_dataset(key, data=getattr(scenario.velocity, key)).attrs["units"] = unit


def _period_label(period: float) -> str:
    return f"{period:.3f}".rstrip("0").rstrip(".") + "s"


# Units in the intensity table's column names.
_CSV_UNITS = {"pgv": "cm_s", "arias": "m_s", "d5_95": "s"}

_MORE_DISTANCES = ("joyner_boore_distance_km", "rx_km", "ry0_km", "hypocentral_distance_km")


@dataclass(frozen=True)
class Column:
    """One column of the intensity table: its values (n_station,) and their text format; a
    column that describes the station (its name, place, distances, ground) rather than its
    motion is written as it is in every table; ``blank_unknown`` leaves a non-finite value's
    cell empty (a station without a Vs30, a measure that was not made)."""

    name: str
    values: np.ndarray
    fmt: str | None  # None: the values are text
    describes_station: bool = False
    blank_unknown: bool = False

    def cells(self, values=None) -> list[str]:
        values = self.values if values is None else values
        if self.fmt is None:
            return [str(v) for v in values]
        return ["" if self.blank_unknown and not np.isfinite(v) else format(float(v), self.fmt) for v in values]


def intensity_columns(
    stations: Stations, intensity: IntensityMeasures, distances: dict, reference=None
) -> list[Column]:
    """The intensity table's columns: the station's name, place, distances and Vs30, then every
    measure, and with ``reference`` ((RotD50 PGA, RotD50 PSA) of the simulated ground before the
    site step) those too. The single-run table writes them as they are; the table of several
    realisations summarises the measures."""
    labels = [_period_label(p) for p in intensity.periods_s]
    more = [key for key in _MORE_DISTANCES if key in distances]
    columns = [Column("name", np.asarray(stations.name), None, describes_station=True)]
    columns += [
        Column(key, np.asarray(getattr(stations, key), dtype=np.float64), ".5f", describes_station=True)
        for key in ("latitude_deg", "longitude_deg")
    ]
    columns += [
        Column(key, np.asarray(distances[key]), ".3f", describes_station=True)
        for key in ("rupture_distance_km", "epicentral_distance_km", *more)
    ]
    vs30 = np.asarray(stations.vs30_m_s, dtype=np.float64)
    columns += [Column("vs30_m_s", vs30, "g", describes_station=True, blank_unknown=True)]
    rotd = intensity.rotd50 is not None and intensity.pga_rotd50 is not None
    measures = [("pga_090_cm_s2", intensity.pga[0]), ("pga_000_cm_s2", intensity.pga[1])]
    measures += [("pga_gm_cm_s2", intensity.pga_geometric_mean)]
    measures += [("pga_rotd50_cm_s2", intensity.pga_rotd50)] if rotd else []
    measures += [("pga_ver_cm_s2", intensity.pga[2])]
    gm_psa = intensity.psa_geometric_mean
    measures += [(f"psa_gm_{label}_cm_s2", gm_psa[:, k]) for k, label in enumerate(labels)]
    measures += (
        [(f"psa_rotd50_{label}_cm_s2", intensity.rotd50[:, k]) for k, label in enumerate(labels)] if rotd else []
    )
    measures += [(f"psa_ver_{label}_cm_s2", intensity.psa[2][:, k]) for k, label in enumerate(labels)]
    for key in ("pgv", "arias", "d5_95"):
        values = getattr(intensity, key)
        if values is not None:
            measures += [(f"{key}_{component}_{_CSV_UNITS[key]}", values[c]) for c, component in enumerate(COMPONENTS)]
    columns += [Column(name, np.asarray(values, dtype=np.float64), ".6g") for name, values in measures]
    if reference is not None:
        pga, psa = (np.asarray(values, dtype=np.float64) for values in reference)
        columns += [Column("pga_rotd50_reference_cm_s2", pga, ".6g", blank_unknown=True)]
        columns += [
            Column(f"psa_rotd50_reference_{label}_cm_s2", psa[:, k], ".6g", blank_unknown=True)
            for k, label in enumerate(labels)
        ]
    return columns


def _write_table(path: Path, comments, header: list[str], rows) -> Path:
    with path.open("w", newline="", encoding="utf-8") as handle:
        for line in comments:
            handle.write(line + "\n")
        if fixture_rng_note():
            handle.write(f"# {fixture_rng_note()}\n")
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def write_intensity_csv(
    path, stations: Stations, intensity: IntensityMeasures, distances: dict, comments=(), reference=None
) -> Path:
    """The intensity table of one run: a row per station; ``reference``: (RotD50 PGA, RotD50 PSA)
    of the simulated ground before the site step, for stations moved to their own Vs30."""
    columns = intensity_columns(stations, intensity, distances, reference)
    rows = zip(*(column.cells() for column in columns), strict=True)
    return _write_table(Path(path), comments, [column.name for column in columns], rows)


def write_realisations_csv(
    path, stations: Stations, intensities: list[IntensityMeasures], distances: dict, comments=()
) -> Path:
    """The intensity table of several realisations: the columns that describe a station as they
    are, and for every measure its geometric mean over the realisations (``geometric_mean_<column>``,
    exp of the mean natural logarithm: the median of a log-normal, and the value the other tables
    and the GeoJSON give) and the standard deviation of its natural logarithm (``ln_std_<column>``,
    sample deviation, n - 1), both from the measures themselves."""
    each = [intensity_columns(stations, intensity, distances) for intensity in intensities]
    header, cells = [], []
    for k, column in enumerate(each[0]):
        if column.describes_station:
            header.append(column.name)
            cells.append(column.cells())
            continue
        stack = np.stack([columns[k].values for columns in each])  # (realisation, station)
        header += [f"geometric_mean_{column.name}", f"ln_std_{column.name}"]
        with np.errstate(divide="ignore"):  # a realisation without motion: a geometric mean of zero
            cells.append(column.cells(np.exp(np.mean(np.log(stack), axis=0))))
        cells.append([_ln_std(stack[:, i]) for i in range(stack.shape[1])])
    said = (
        f"# {len(intensities)} realisations: geometric mean (exp of the mean natural logarithm) and standard "
        "deviation of the natural logarithm of each measure"
    )
    return _write_table(Path(path), [*comments, said], header, zip(*cells, strict=True))


def _ln_std(values: np.ndarray) -> str:
    # Undefined (nan) where a realisation has no motion at all: the logarithm of zero.
    if len(values) < 2 or not np.all(values > 0):
        return "nan"
    return f"{float(np.std(np.log(values), ddof=1)):.4f}"


def write_products(
    directory,
    scenario,
    intensity,
    traces,
    info,
    plots: bool = True,
    names=None,
    table=None,
    reference=None,
    psa_plot: bool = True,
) -> dict[str, Path]:
    """The intensity table and (unless ``plots`` is false) the plots of a run, named by ``names``
    (default :data:`OUTPUT_FILES`). ``traces`` may be None (a run that kept no traces: no trace
    plot) or anything indexed like the (3, n_station, n_time) array, an HDF5 dataset included;
    ``table`` replaces the writer of the intensity table (same arguments); ``reference`` is the
    simulated ground's (RotD50 PGA, RotD50 PSA) before the site step, or None; ``psa_plot`` false
    leaves the PSA plot to the comparison with the models that follows, which draws it once with them."""
    directory = Path(directory)
    names = names or OUTPUT_FILES
    distances = info.distances
    table = table or write_intensity_csv
    comments = csv_comments(info)
    if reference is None:
        written = {"csv": table(directory / names["csv"], scenario.stations, intensity, distances, comments)}
    else:
        written = {"csv": table(directory / names["csv"], scenario.stations, intensity, distances, comments, reference)}
    if plots:
        written["map"] = plot_pga_map(directory / names["map"], scenario, intensity)
        grid = station_grid_indices(scenario)
        if grid is not None and "contours" in names:
            written["contours"] = plot_pga_contours(directory / names["contours"], scenario, intensity, grid)
        if traces is not None:
            written["traces"] = plot_traces(directory / names["traces"], scenario, traces, distances)
    if plots and psa_plot:
        pga, psa, measure = horizontal_measures(intensity)
        written["psa"] = plot_psa_distance(
            directory / names["psa"],
            scenario.name,
            distances["rupture_distance_km"],
            intensity.periods_s,
            psa,
            measure,
            band_hz=info.band_hz,
        )
    return written
