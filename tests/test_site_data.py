"""Each station's Vs30, Z1.0 and Z2.5: the depth relations against pygmm's, rasters sampled in
geographic and projected coordinates (truth from the cell layout and a geodesic), refusals, the
order of sources in a scenario, and the values carried into OpenQuake's sites.csv and GeoJSON."""

import csv
import json

import numpy as np
import pytest

import tarvex
from conftest import TOML, write_tiny
from tarvex.cli import main
from tarvex.inputs.errors import ScenarioError
from tarvex.inputs.site_data import RasterError, sample_raster, z1_0_from_vs30, z2_5_from_vs30

rasterio = pytest.importorskip("rasterio")
CRS = rasterio.crs.CRS
from_origin = rasterio.transform.from_origin


def _write_raster(path, values, transform, crs="EPSG:4326", nodata=None):
    with rasterio.open(
        path,
        "w",
        driver="GTiff",
        height=values.shape[0],
        width=values.shape[1],
        count=1,
        dtype="float32",
        crs=None if crs is None else CRS.from_user_input(crs),
        transform=transform,
        nodata=nodata,
    ) as dataset:
        dataset.write(values.astype(np.float32), 1)
    return path


def _cell_values(rows, cols):
    return 200.0 + 10.0 * np.arange(rows)[:, None] + np.arange(cols)[None, :]


def test_depth_relations_equal_pygmm():
    pygmm = pytest.importorskip("pygmm")
    vs30 = np.array([150.0, 270.0, 400.0, 760.0, 1500.0])
    np.testing.assert_allclose(
        z1_0_from_vs30(vs30), [pygmm.ChiouYoungs2014.calc_depth_1_0(v, "california") for v in vs30], rtol=1e-12
    )
    np.testing.assert_allclose(
        z2_5_from_vs30(vs30), [pygmm.CampbellBozorgnia2014.calc_depth_2_5(v, "california") for v in vs30], rtol=1e-12
    )


def test_geographic_raster_sampled_in_the_cell_of_each_station(tmp_path):
    # 0.1 degree cells from 36 N, 119 W: the station at (35.95, -118.85) is in row 0, column 1.
    values = _cell_values(20, 30)
    path = _write_raster(tmp_path / "vs30.tif", values, from_origin(-119.0, 36.0, 0.1, 0.1))
    lat = np.array([35.95, 35.01, 34.51, 34.04])
    lon = np.array([-118.85, -117.99, -116.21, -116.05])
    expected = [values[0, 1], values[9, 10], values[14, 27], values[19, 29]]
    np.testing.assert_array_equal(sample_raster(path, lat, lon, ["A", "B", "C", "D"]), expected)
    # A global grid laid out over 0 .. 360 degrees east.
    path = _write_raster(tmp_path / "east.tif", values, from_origin(241.0, 36.0, 0.1, 0.1))
    np.testing.assert_array_equal(sample_raster(path, lat, lon, ["A", "B", "C", "D"]), expected)


def test_projected_raster_sampled_where_the_geodesic_puts_the_station(tmp_path):
    """UTM zone 11 N: on the central meridian (117 W) easting is 500 km and northing 0.9996 times
    the meridian arc from the equator (geographiclib), so the cell of a station is known."""
    geographiclib = pytest.importorskip("geographiclib.geodesic")
    lat = np.array([35.0, 35.3])
    northing = [0.9996 * geographiclib.Geodesic.WGS84.Inverse(0.0, -117.0, v, -117.0)["s12"] for v in lat]
    top, left, size = 3_950_000.0, 490_000.0, 250.0
    values = _cell_values(400, 100)
    path = _write_raster(tmp_path / "utm.tif", values, from_origin(left, top, size, size), crs="EPSG:32611")
    rows = [int((top - n) // size) for n in northing]
    col = int((500_000.0 - left) // size)
    expected = [values[r, col] for r in rows]
    np.testing.assert_array_equal(sample_raster(path, lat, np.array([-117.0, -117.0]), ["N1", "N2"]), expected)


@pytest.mark.parametrize(
    "case, match",
    [
        ("outside", r"does not cover 1 station: FAR \(40\.00000 N"),
        ("nodata", r"no value \(nodata\) at 1 station: FAR"),
        ("no-crs", "no coordinate reference system"),
        ("too-soft", "at station FAR the value must be a finite number of m/s from 50"),
    ],
)
def test_rasters_that_cannot_give_a_value_are_refused(tmp_path, case, match):
    values = _cell_values(20, 30)
    lat, lon = np.array([35.01, 35.51]), np.array([-117.99, -117.49])
    if case == "outside":
        lat[1] = 40.0
    if case in ("nodata", "too-soft"):
        values[4, 15] = -9999.0 if case == "nodata" else 10.0
    crs = None if case == "no-crs" else "EPSG:4326"
    path = _write_raster(tmp_path / "r.tif", values, from_origin(-119.0, 36.0, 0.1, 0.1), crs=crs, nodata=-9999.0)
    with pytest.raises(RasterError, match=match):
        sample_raster(path, lat, lon, ["NEAR", "FAR"])


def test_site_values_from_table_raster_and_defaults_travel_to_the_exports(tmp_path):
    """The table's cell first, then the raster (grid stations too), then [stations] defaults; the
    values reach the HDF5 file, OpenQuake's sites.csv (Z1.0 in metres) and the GeoJSON."""
    values = _cell_values(20, 30)
    # Origin off the round numbers: no station on a cell's edge.
    _write_raster(tmp_path / "vs30.tif", values, from_origin(-119.03, 36.03, 0.1, 0.1))
    toml = TOML.replace(
        "q_frequency_exponent = 0.6",
        'q_frequency_exponent = 0.6\nvs30_m_s = 900.0\nz2_5_km = 2.5\nvs30_raster = "vs30.tif"',
    )
    path = write_tiny(tmp_path, toml)
    (tmp_path / "stations.csv").write_text("name,lat,lon,vs30,z1_0\nNEAR,35.01,-117.99,400,0.25\nFAR,35.2,-117.8,,\n")
    scenario = tarvex.load_scenario(path)
    stations = scenario.stations
    rows = ((36.03 - stations.latitude_deg.astype(float)) // 0.1).astype(int)
    cols = ((stations.longitude_deg.astype(float) + 119.03) // 0.1).astype(int)
    expected = values[rows, cols]
    expected[0] = 400.0  # NEAR's own cell wins over the raster
    np.testing.assert_array_equal(stations.vs30_m_s, expected)
    assert stations.z1_0_km[0] == 0.25 and np.isnan(stations.z1_0_km[1:]).all()
    np.testing.assert_array_equal(stations.z2_5_km, 2.5)
    folder = tmp_path / "out"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots"]) == 0
    assert main(["export", str(folder), "--format", "oq"]) == 0
    with (folder / "oq" / "sites.csv").open() as handle:
        sites = list(csv.DictReader(handle))
    np.testing.assert_allclose([float(s["vs30"]) for s in sites], expected, rtol=1e-6)
    z1 = np.where(np.isnan(stations.z1_0_km), z1_0_from_vs30(expected), stations.z1_0_km)
    np.testing.assert_allclose([float(s["z1pt0"]) for s in sites], 1000.0 * z1, rtol=1e-5)
    np.testing.assert_allclose([float(s["z2pt5"]) for s in sites], 2.5)
    assert main(["export", str(folder), "--format", "geojson"]) == 0
    features = json.loads((folder / "geojson" / "stations.geojson").read_text())["features"]
    assert {k: features[0]["properties"][k] for k in ("vs30_m_s", "z1_0_km", "z2_5_km")} == {
        "vs30_m_s": 400.0,
        "z1_0_km": 0.25,
        "z2_5_km": 2.5,
    }
    assert "z1_0_km" not in features[1]["properties"]
    obspy = pytest.importorskip("obspy")
    assert main(["export", str(folder), "--format", "mseed"]) == 0
    near = obspy.read_inventory(str(folder / "mseed" / "stations.xml")).select(station="NEAR")[0][0]
    assert near.site.description == "Vs30 400 m/s; Z1.0 0.25 km; Z2.5 2.5 km"
    assert {k: float(v["value"]) for k, v in near.extra.items()} == {"vs30_m_s": 400, "z1_0_km": 0.25, "z2_5_km": 2.5}


@pytest.mark.parametrize(
    "cells, match",
    [
        ("NEAR,35.01,-117.99,-0.1", "Z1.0 must be a finite number of km from 0 to 5"),
        ("NEAR,35.01,-117.99,7", "Z1.0 must be a finite number of km from 0 to 5"),
    ],
)
def test_bad_depths_in_the_table_are_refused(tmp_path, cells, match):
    path = write_tiny(tmp_path)
    (tmp_path / "stations.csv").write_text(f"name,lat,lon,z1_0\n{cells}\n")
    with pytest.raises(ScenarioError, match=match):
        tarvex.load_scenario(path)


def test_a_raster_missing_a_grid_station_fails_the_scenario(tmp_path):
    # Covers the table's stations but not the grid's southern row.
    _write_raster(tmp_path / "vs30.tif", _cell_values(3, 30), from_origin(-119.0, 35.3, 0.1, 0.1))
    path = write_tiny(
        tmp_path, TOML.replace("q_frequency_exponent = 0.6", 'q_frequency_exponent = 0.6\nvs30_raster = "vs30.tif"')
    )
    with pytest.raises(ScenarioError, match=r"vs30_raster.*does not cover 3 stations: G1-1"):
        tarvex.load_scenario(path)


def test_each_stations_basin_depths_reach_the_models():
    """A station's own Z1.0 moves BSSA14 by its basin term and its Z2.5 moves CB14, as pygmm gives
    them for that site; a station without them keeps the models' own Vs30 relations."""
    pygmm = pytest.importorskip("pygmm")
    from tarvex.field.gmm import compare

    event = dict(
        magnitude_mw=6.5,
        rake_class="normal",
        dip_deg=50.0,
        width_km=15.0,
        top_of_rupture_km=2.0,
        hypocentre_depth_km=8.0,
        rake_deg=-90.0,
    )
    distances = {
        "rupture_distance_km": np.array([20.0, 20.0]),
        "joyner_boore_distance_km": np.array([18.0, 18.0]),
        "rx_km": np.array([-18.0, -18.0]),
        "ry0_km": np.zeros(2),
    }
    periods = np.array([1.0, 3.0])
    result = compare(
        event,
        ["DEEP", "PLAIN"],
        distances,
        np.ones(2),
        np.ones((2, 2)),
        periods,
        "RotD50",
        400.0,
        ["BSSA14", "CB14"],
        station_z1_0_km=[0.9, np.nan],
        station_z2_5_km=[4.0, np.nan],
    )
    site = dict(
        mag=6.5,
        mechanism="NS",
        dip=50.0,
        width=15.0,
        depth_tor=2.0,
        depth_hyp=8.0,
        dist_rup=20.0,
        dist_jb=18.0,
        dist_x=-18.0,
        dist_y0=0.0,
        on_hanging_wall=False,
        v_s30=400.0,
        region="california",
    )
    for m, (cls, own) in enumerate(
        ((pygmm.BooreStewartSeyhanAtkinson2014, {"depth_1_0": 0.9}), (pygmm.CampbellBozorgnia2014, {"depth_2_5": 4.0}))
    ):
        deep = cls(pygmm.Scenario(**site, **own)).interp_spec_accels(periods)
        plain = cls(pygmm.Scenario(**site)).interp_spec_accels(periods)
        np.testing.assert_allclose(result.median_g[m, 0, 1:], deep, rtol=1e-6)
        np.testing.assert_allclose(result.median_g[m, 1, 1:], plain, rtol=1e-6)
        assert np.all(np.abs(np.log(deep / plain)) > 0.01)  # the depths matter at these periods


@pytest.mark.parametrize("vs30, z1", [(300.0, 0.9), (400.0, 0.05), (760.0, 2.0)])
def test_basin_term_equals_bssa14s(vs30, z1):
    """pygmm's BSSA14 at a site of known Z1.0 against the same site at its Vs30's average depth:
    the ratio is the basin term alone (deeper and shallower sites, and f7's cap at 2 km)."""
    pygmm = pytest.importorskip("pygmm")
    from tarvex.field.basin import basin_term

    periods = np.array([0.2, 0.65, 0.8, 1.0, 2.0, 3.0, 5.0, 10.0])
    site = dict(mag=6.5, mechanism="SS", dist_rup=20.0, dist_jb=20.0, v_s30=vs30, region="california")
    model = pygmm.BooreStewartSeyhanAtkinson2014
    deep = model(pygmm.Scenario(**site, depth_1_0=z1)).interp_spec_accels(periods)
    plain = model(pygmm.Scenario(**site)).interp_spec_accels(periods)
    term = basin_term(vs30, z1, periods)[0]
    np.testing.assert_allclose(term, np.log(deep / plain), atol=1e-9)
    assert term[0] == 0.0 and np.abs(term[2:]).max() > 0.01


def test_site_step_adds_the_basin_term_of_a_stations_z1():
    """The site step's target at its control periods gains the basin term of a station's Z1.0;
    below 0.65 s the target is unchanged."""
    from tarvex.field.basin import basin_term
    from tarvex.field.site import site_amplification

    rng = np.random.default_rng(3)
    acc = (rng.normal(size=(3, 1, 4000)) * np.hanning(4000)).astype(np.float32)
    common = dict(reference_vs30_m_s=760.0, station_names=["S"])
    _, plain = site_amplification(acc, 0.01, [350.0], **common)
    _, deep = site_amplification(acc, 0.01, [350.0], z1_0_km=[0.8], **common)
    expected = basin_term(350.0, 0.8, plain.periods_s)[0]
    np.testing.assert_allclose(deep.ln_target[0] - plain.ln_target[0], expected, atol=1e-12)
    assert np.all(expected[plain.periods_s < 0.65] == 0.0) and expected.max() > 0.1


def test_a_station_on_a_cells_edge_takes_the_cell_rasterio_samples(tmp_path):
    """Coordinates on cell edges as written in the table (the stations' float32 images lie a
    hair off them): the cells are those of rasterio's own sampling of the decimals."""
    values = _cell_values(40, 50)
    path = _write_raster(tmp_path / "vs30.tif", values, from_origin(-118.53, 35.53, 0.02, 0.02))
    lat = np.array([35.05, 35.21, 35.37], dtype=np.float32)
    lon = np.array([-118.05, -118.27, -118.01], dtype=np.float32)
    decimals = [(float(str(x)), float(str(y))) for x, y in zip(lon, lat)]
    with rasterio.open(path) as dataset:
        expected = [v[0] for v in dataset.sample(decimals)]
    np.testing.assert_array_equal(sample_raster(path, lat, lon, ["A", "B", "C"]), expected)
