"""Exported files read back by the tools that use them: StationXML and QuakeML (ObsPy), ASDF
(pyasdf), OpenQuake's ground-motion-field CSVs (the engine's rules), GeoJSON (json)."""

import csv
import json
import re
import tomllib

import h5py
import numpy as np
import pytest

import tarvex
from conftest import write_tiny, write_tiny_output
from tarvex import write_outputs
from tarvex.cli import main

N_TIME = 400
ORIGIN = "2019-07-06T03:19:53.04Z"


@pytest.fixture
def output(tmp_path):
    """A written output of the tiny scenario with an origin time (its event group as a run writes it)."""
    folder, scenario, traces = write_tiny_output(tmp_path, N_TIME, 5)
    with h5py.File(tmp_path / "out" / "ground_motion.h5", "r+") as h5:
        h5.attrs["origin_time"] = ORIGIN
        event = dict(h5["event"].attrs)
    return tmp_path / "out", scenario, traces, event


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_stationxml_and_quakeml_beside_the_records(output, fmt):
    obspy = pytest.importorskip("obspy")
    folder, scenario, traces, event = output
    assert main(["export", str(folder), "--format", fmt]) == 0
    inventory = obspy.read_inventory(str(folder / fmt / "stations.xml"))
    far = inventory.select(station="FAR")[0][0]
    assert (far.latitude, far.longitude, far.site.name) == (pytest.approx(35.2), pytest.approx(-117.8), "FAR")
    channels = {c.code: c for c in far.channels}
    assert sorted(channels) == ["BNE", "BNN", "BNZ"]
    assert [(channels[c].azimuth, channels[c].dip) for c in ("BNE", "BNN", "BNZ")] == [(90, 0), (0, 0), (0, -90)]
    assert all(c.sample_rate == pytest.approx(1 / scenario.dt) for c in channels.values())
    # The flat response takes the stored cm/s^2 to m/s^2 (ObsPy drops the mean: the spectrum's 0 Hz).
    stream = obspy.read(str(folder / fmt / ("FAR.mseed" if fmt == "mseed" else "FAR.BNE.sac")))
    before = stream[0].data - stream[0].data.mean()
    stream.remove_response(inventory=inventory, output="ACC", water_level=None, taper=False)
    np.testing.assert_allclose(stream[0].data, before / 100.0, rtol=1e-4, atol=1e-7)
    (quake,) = obspy.read_events(str(folder / fmt / "event.xml"))
    origin = quake.preferred_origin()
    assert origin.time == obspy.UTCDateTime(ORIGIN) and origin.depth == pytest.approx(
        1000 * event["hypocentre_depth_km"]
    )
    assert (origin.latitude, origin.longitude) == (
        pytest.approx(event["hypocentre_latitude_deg"]),
        pytest.approx(event["hypocentre_longitude_deg"]),
    )
    magnitude = quake.preferred_magnitude()
    assert magnitude.magnitude_type == "Mw" and magnitude.mag == round(event["magnitude_mw"], 2)
    planes = quake.preferred_focal_mechanism().nodal_planes
    plane = planes.nodal_plane_1
    assert (plane.strike, plane.dip, plane.rake) == (event["strike_deg"] % 360, event["dip_deg"], event["rake_deg"])
    # Vertical strike slip striking north: the auxiliary plane strikes east (or west), vertical too.
    assert planes.nodal_plane_2.dip == pytest.approx(90) and planes.nodal_plane_2.strike % 180 == pytest.approx(90)


def _engine_comment(line: str) -> dict:
    # openquake/baselib/hdf5.py, read_csv and parse_comment: a first line starting with '#' is
    # stripped of '#', ',', newlines and blanks, of one pair of surrounding quotes, and read as
    # the TOML inline table '{...}'.
    text = line.strip("#,\n ")
    if text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return tomllib.loads("x = {" + text.replace('""', '"') + "}")["x"]


def _engine_imt(name: str) -> str:
    # openquake/hazardlib/imt.py: imt2tup and SA(): 'PGA', 'PGV' as they are, spectral
    # acceleration as 'SA(%s)' % float(period); calculators/base.py import_gmfs_csv compares the
    # column names without 'gmv_' to these strings.
    match = re.fullmatch(r"SA\((.*)\)", name)
    return name if match is None else f"SA({float(match.group(1))})"


def test_openquake_ground_motion_fields_as_the_engine_reads_them(output):
    folder, scenario, traces, event = output
    assert main(["export", str(folder), "--format", "oq"]) == 0
    out = tarvex.read_output(folder)
    lines = (folder / "oq" / "gmf_data.csv").read_text().splitlines()
    attributes = _engine_comment(lines[0])
    assert attributes["horizontal"] == "RotD50" and attributes["realisations"] == 1
    assert attributes["horizontal_pgv"] == "geometric mean"
    rows = list(csv.reader(lines[1:]))
    header = rows[0]
    # calculators/base.py import_gmfs_csv: site_id and event_id renamed to sid and eid, the rest
    # IMTs after 'gmv_'; event ids start at 0; one row per (site, event).
    assert header[:2] == ["event_id", "site_id"] and all(h.startswith("gmv_") for h in header[2:])
    imts = [h[4:] for h in header[2:]]
    assert imts == ["PGA", *(_engine_imt(f"SA({p})") for p in out.measures["periods_s"]), "PGV"]
    assert imts[1 + list(np.round(out.measures["periods_s"], 6)).index(0.3)] == "SA(0.3)"
    table = np.array(rows[1:], dtype=float)
    assert table.shape == (len(scenario.stations), len(header))
    np.testing.assert_array_equal(table[:, 0], 0)
    np.testing.assert_array_equal(table[:, 1], np.arange(len(scenario.stations)))
    # PGA and SA in g, PGV in cm/s.
    np.testing.assert_allclose(table[:, 2], out.measures["pga_rotd50"] / 980.665, rtol=1e-5)
    np.testing.assert_allclose(table[:, 3:-1], out.measures["rotd50"] / 980.665, rtol=1e-5)
    pgv = out.measures["pgv"]
    np.testing.assert_allclose(table[:, -1], np.sqrt(pgv[0] * pgv[1]), rtol=1e-5)
    # commonlib/readinput.py _smparse: sites by row (site_id ignored), lon and lat rounded to 5 decimals.
    with (folder / "oq" / "sites.csv").open() as handle:
        sites = list(csv.DictReader(handle))
    assert list(sites[0]) == ["site_id", "lon", "lat", "vs30", "z1pt0", "z2pt5"] and [
        int(s["site_id"]) for s in sites
    ] == list(range(len(sites)))
    np.testing.assert_allclose([float(s["lon"]) for s in sites], scenario.stations.longitude_deg, atol=6e-6)
    np.testing.assert_allclose([float(s["lat"]) for s in sites], scenario.stations.latitude_deg, atol=6e-6)


def test_openquake_rows_per_realisation_and_refused_twin_sites(output, tmp_path):
    folder, scenario, traces, event = output
    out = tarvex.read_output(folder, traces=False)
    # Two realisations: each measure gains a leading axis, as a run of several writes them.
    out.measures = {k: (np.stack([v, 2 * v]) if k != "periods_s" else v) for k, v in out.measures.items()}
    gmf, _ = tarvex.export(out, tmp_path / "two", "oq")
    table = np.loadtxt(gmf, delimiter=",", skiprows=2)
    n = len(scenario.stations)
    np.testing.assert_array_equal(table[:, 0], np.repeat([0, 1], n))
    np.testing.assert_allclose(table[n:, 2], 2 * table[:n, 2], rtol=1e-5)
    out.stations.latitude_deg[1] = out.stations.latitude_deg[0] + 1e-7
    out.stations.longitude_deg[1] = out.stations.longitude_deg[0]
    with pytest.raises(ValueError, match="stations NEAR and FAR lie at the same site"):
        tarvex.export(out, tmp_path / "twin", "oq")


def test_fields_of_a_run_of_realisations_without_traces(tmp_path, capsys):
    path = write_tiny(tmp_path)
    path.write_text(
        path.read_text().replace("q_frequency_exponent = 0.6", "q_frequency_exponent = 0.6\nrealisations = 2")
    )
    folder = tmp_path / "many"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots", "--no-traces"]) == 0
    with h5py.File(folder / "ground_motion.h5") as h5:
        pga = h5["intensity/pga_rotd50"][...]  # (realisation, station)
    assert pga.shape == (2, 8)
    assert main(["export", str(folder), "--format", "oq"]) == 0
    table = np.loadtxt(folder / "oq" / "gmf_data.csv", delimiter=",", skiprows=2)
    np.testing.assert_array_equal(table[:, :2], np.column_stack([np.repeat([0, 1], 8), np.tile(np.arange(8), 2)]))
    np.testing.assert_allclose(table[:, 2], pga.ravel() / 980.665, rtol=1e-5)
    assert main(["export", str(folder), "--format", "geojson"]) == 0
    collection = json.loads((folder / "geojson" / "stations.geojson").read_text())
    median = np.sqrt(pga[0] * pga[1]) / 980.665  # the geometric mean over the realisations
    np.testing.assert_allclose([f["properties"]["pga_g"] for f in collection["features"]], median, rtol=1e-5)
    assert collection["tarvex"]["realisations"] == 2
    capsys.readouterr()
    assert main(["export", str(folder), "--format", "mseed"]) == 2
    assert "no-traces" in capsys.readouterr().err


@pytest.mark.parametrize("format", ["oq", "geojson"])
def test_measures_that_are_not_numbers_are_refused_naming_the_stations(output, tmp_path, format):
    out = tarvex.read_output(output[0], traces=False)
    out.measures["pga_rotd50"] = out.measures["pga_rotd50"].copy()
    out.measures["pga_rotd50"][2] = np.nan
    with pytest.raises(ValueError, match=rf"not finite at 1 station \({out.stations.name[2]}\)"):
        tarvex.export(out, tmp_path / "fields", format)
    assert not (tmp_path / "fields").exists() or not any((tmp_path / "fields").iterdir())


def test_geojson_points_in_lon_lat_order_with_measures(output):
    folder, scenario, traces, event = output
    assert main(["export", str(folder), "--format", "geojson"]) == 0
    collection = json.loads((folder / "geojson" / "stations.geojson").read_text())
    out = tarvex.read_output(folder)
    assert collection["type"] == "FeatureCollection" and len(collection["features"]) == len(scenario.stations)
    for i, feature in enumerate(collection["features"]):
        assert feature["type"] == "Feature" and feature["geometry"]["type"] == "Point"
        lon, lat = feature["geometry"]["coordinates"]
        assert (lon, lat) == (
            pytest.approx(scenario.stations.longitude_deg[i], abs=1e-6),
            pytest.approx(scenario.stations.latitude_deg[i], abs=1e-6),
        )
        properties = feature["properties"]
        assert properties["name"] == scenario.stations.name[i]
        assert properties["pga_g"] == pytest.approx(out.measures["pga_rotd50"][i] / 980.665, rel=1e-5)
        assert properties["rupture_distance_km"] == pytest.approx(
            out.station_values["rupture_distance_km"][i], rel=1e-5
        )
    assert collection["tarvex"]["horizontal_measure"] == "RotD50"


def test_contoured_map_when_the_stations_form_a_grid(tmp_path):
    from tarvex.products.plots import station_grid_indices

    scenario = tarvex.load_scenario(write_tiny(tmp_path))
    indices = station_grid_indices(scenario)
    names = scenario.stations.name
    # The tiny scenario's grid: 3 east x 2 north after its two named stations, rows from the south.
    assert indices.tolist() == [[2, 3, 4], [5, 6, 7]] and names[indices[0, 0]] == "G1-1"
    traces = np.random.default_rng(1).normal(size=(3, len(names), 300)).astype(np.float32)
    written = write_outputs(tmp_path / "out", scenario, traces)
    assert written["contours"].name == "pga_contours.png" and written["contours"].stat().st_size > 10_000
