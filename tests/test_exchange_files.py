"""Files read by the tools of the field, through those tools: gmprocess's way into an ASDF
workspace (pyasdf, its tag query), catalogues' QuakeML (ObsPy), StationXML and the table of
station codes beside SEED records."""

import csv

import h5py
import numpy as np
import pytest

from conftest import TOML, write_tiny, write_tiny_output
from tarvex.cli import main
from tarvex.exchange.event_ids import parse_event_id

ORIGIN = "2019-07-06T03:19:53.04Z"


@pytest.fixture(scope="module")
def two_noise_realisations(tmp_path_factory):
    """The tiny scenario run with two noise realisations, traces kept, with an origin time."""
    tmp_path = tmp_path_factory.mktemp("noise")
    path = write_tiny(
        tmp_path,
        TOML.replace('name = "tiny"', f'name = "Tiny Normal/Fault"\norigin_time = "{ORIGIN}"').replace(
            "q_frequency_exponent = 0.6", "q_frequency_exponent = 0.6\nrealisations = 2"
        ),
    )
    folder = tmp_path / "out"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots"]) == 0
    with h5py.File(folder / "ground_motion.h5") as h5:
        traces = h5["traces"][...]
        names = h5["stations/name"].asstr()[...]
        latitude = h5["stations/latitude_deg"][...]
    return folder, traces, names, latitude


def _codes(folder):
    with (folder / "station_codes.csv").open() as handle:
        return {row["station"]: row for row in csv.DictReader(handle)}


def test_gmprocess_finds_every_station_of_every_event(two_noise_realisations):
    """gmprocess takes each event's id from its resource id (less ``smi:local/``) and asks pyasdf
    for the waveforms tagged ``f"{event_id}_{label}"``, label ``unprocessed`` for the records its
    processing starts from."""
    pyasdf = pytest.importorskip("pyasdf")
    folder, traces, names, latitude = two_noise_realisations
    assert main(["export", str(folder), "--format", "asdf"]) == 0
    codes = _codes(folder / "asdf")
    assert [row["name"] for row in codes.values()] == list(names)
    with pyasdf.ASDFDataSet(str(folder / "asdf" / "records.h5"), mode="r") as dataset:
        event_ids = [e.resource_id.id.replace("smi:local/", "") for e in dataset.events]
        assert [parse_event_id(i) for i in event_ids] == [("tiny_normal_fault", 0, 0), ("tiny_normal_fault", 0, 1)]
        for noise, event_id in enumerate(event_ids):
            label = "unprocessed"
            found = {}
            for station in dataset.ifilter(dataset.q.tag == f"{event_id}_{label}"):
                (tag,) = station.get_waveform_tags()
                found[station._station_name] = station[tag]
            assert sorted(found) == sorted(f"XX.{code}" for code in codes)
            for i, name in enumerate(names):
                code = next(c for c, row in codes.items() if row["name"] == name)
                stream = found[f"XX.{code}"]
                np.testing.assert_array_equal(np.stack([t.data for t in stream]), traces[noise, :, i])
                assert {t.stats.asdf.event_ids[0].id for t in stream} == {f"smi:local/{event_id}"}
                # Provenance linked from every trace, and it names this event.
                for trace in stream:
                    document = dataset.provenance.get_provenance_document_for_id(trace.stats.asdf.provenance_id)
                    assert document["name"] == event_id
        station = dataset.waveforms[f"XX.{next(iter(codes))}"].StationXML[0][0]
        assert station.latitude == float(str(latitude[0])) and station.site.name == names[0]


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_catalogue_fields_of_the_quakeml_and_the_codes_table(tmp_path, fmt):
    """ObsPy reads the event with what a catalogue states: depth type, magnitude type and method,
    creation info, the evaluation mode and a simulated marking, Mw printed to two decimals; the
    StationXML coordinates are the table's decimals; the codes table names every station."""
    obspy = pytest.importorskip("obspy")
    folder, scenario, _ = write_tiny_output(tmp_path, 200, 3)
    with h5py.File(folder / "ground_motion.h5", "r+") as h5:
        h5.attrs["origin_time"] = ORIGIN
        h5["event"].attrs["magnitude_mw"] = 6.300000001233337
    assert main(["export", str(folder), "--format", fmt]) == 0
    text = (folder / fmt / "event.xml").read_text()
    assert "<value>6.3</value>" in text and "6.300000" not in text
    (event,) = obspy.read_events(str(folder / fmt / "event.xml"))
    assert parse_event_id(event.resource_id.id) == ("tiny", 0, 0)
    origin, magnitude = event.preferred_origin(), event.preferred_magnitude()
    assert (origin.depth_type, origin.evaluation_mode) == ("operator assigned", "automatic")
    assert (magnitude.magnitude_type, magnitude.mag) == ("Mw", 6.3)
    assert "hanks_kanamori" in magnitude.method_id.id
    info = event.creation_info
    assert info.agency_id == "tarvex" and info.author.startswith("tarvex") and info.creation_time is not None
    assert any("simulated" in c.text for c in event.comments)
    inventory = obspy.read_inventory(str(folder / fmt / "stations.xml"))
    codes = _codes(folder / fmt)
    assert [row["name"] for row in codes.values()] == list(scenario.stations.name)
    for station in inventory[0]:
        row = codes[station.code]
        assert station.site.name == row["name"]
        i = list(scenario.stations.name).index(row["name"])
        # The table's decimals, not the float32 image (35.2, not 35.20000076293945).
        assert station.latitude == float(str(scenario.stations.latitude_deg[i])) == float(row["latitude_deg"])


@pytest.mark.parametrize(
    "stations_csv, extra, options",
    [
        ("name,lat,lon\nNEAR,35.01,-117.99\nFAR,35.2,-117.8\n", "", []),
        ("name,lat,lon,vs30\nNEAR,35.01,-117.99,400\nFAR,35.2,-117.8,760\n", "", []),
        ("name,lat,lon,vs30\nNEAR,35.01,-117.99,400\nFAR,35.2,-117.8,\n", "\nrealisations = 2", []),
        ("name,lat,lon,vs30\nNEAR,35.01,-117.99,400\nFAR,35.2,-117.8,\n", "", ["--no-traces"]),
    ],
    ids=["plain", "vs30", "vs30-realisations", "vs30-no-traces"],
)
def test_xarray_opens_every_output(tmp_path, stations_csv, extra, options):
    """xarray opens the whole file as a tree (the site group's periods were a sibling group's
    dimension, a KeyError), with the stations' coordinates on the traces and the measures."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("h5netcdf")
    import warnings

    path = write_tiny(tmp_path, TOML.replace("q_frequency_exponent = 0.6", "q_frequency_exponent = 0.6" + extra))
    (tmp_path / "stations.csv").write_text(stations_csv)
    folder = tmp_path / "out"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots", *options]) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no phony dimension anywhere
        tree = xr.open_datatree(folder / "ground_motion.h5", engine="h5netcdf", phony_dims="sort")
    with tree:
        assert tree.attrs["Conventions"].startswith("CF-")
        assert tree["latitude"].attrs["units"] == "degrees_north"
        pga = tree["intensity"]["pga_rotd50"]
        assert float(pga.sel(station="FAR").latitude) == 35.2 and float(pga.sel(station="NEAR").longitude) == -117.99
        if "--no-traces" not in options:
            assert float(tree["traces"].sel(station="FAR").longitude) == -117.8
        if "vs30" in stations_csv:
            site = tree["site"]["rotd50_reference"]
            np.testing.assert_array_equal(site.periods_s, tree["intensity"]["periods_s"])
            assert float(site.sel(station="NEAR").latitude) == 35.01


def test_geotiff_puts_each_grid_station_at_its_pixel(tmp_path):
    """rasterio reads the rasters back; PROJ (not tarvex's geodesy) takes each grid station's
    longitude and latitude into the raster's projection, and the pixel there holds the station's
    geometric mean over the realisations and its ln standard deviation, read from the HDF5 file."""
    rasterio = pytest.importorskip("rasterio")
    warp = pytest.importorskip("rasterio.warp")

    path = write_tiny(
        tmp_path, TOML.replace("q_frequency_exponent = 0.6", "q_frequency_exponent = 0.6\nrealisations = 3")
    )
    folder = tmp_path / "out"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots", "--no-traces"]) == 0
    assert main(["export", str(folder), "--format", "geotiff"]) == 0
    with h5py.File(folder / "ground_motion.h5") as h5:
        names = h5["stations/name"].asstr()[...]
        lat, lon = h5["latitude"][...], h5["longitude"][...]
        pga = h5["intensity/pga_rotd50"][...] / 980.665  # (realisation, station)
        sa = h5["intensity/rotd50"][...] / 980.665
        periods = list(h5["intensity/periods_s"][...])
    grid = np.array([n.startswith("G") for n in names])
    for stem, values in (("pga_g", pga), ("sa_0.3s_g", sa[:, :, periods.index(0.3)])):
        with rasterio.open(folder / "geotiff" / f"{stem}.tif") as dataset:
            assert dataset.descriptions == ("median", "ln_sigma") and dataset.shape == (2, 3)
            xs, ys = warp.transform("EPSG:4326", dataset.crs, lon[grid], lat[grid])
            cells = [dataset.index(x, y) for x, y in zip(xs, ys)]
            assert len(set(cells)) == grid.sum()  # one station a pixel, at its centre
            for (x, y), (row, col) in zip(zip(xs, ys), cells):
                centre = dataset.xy(row, col)
                assert abs(centre[0] - x) < 1.0 and abs(centre[1] - y) < 1.0  # metres
            median, sigma = dataset.read(1), dataset.read(2)
            logs = np.log(values[:, grid])
            np.testing.assert_allclose([median[c] for c in cells], np.exp(logs.mean(axis=0)), rtol=1e-6)
            np.testing.assert_allclose([sigma[c] for c in cells], logs.std(axis=0, ddof=1), rtol=1e-5, atol=1e-7)


def test_geotiff_of_an_output_without_a_grid_is_refused(tmp_path, capsys):
    pytest.importorskip("rasterio")
    path = write_tiny(tmp_path, TOML.split("[stations.grid]")[0])
    folder = tmp_path / "out"
    assert main(["run", str(path), "--out", str(folder), "--no-progress", "--no-plots"]) == 0
    capsys.readouterr()
    assert main(["export", str(folder), "--format", "geotiff"]) != 0
    assert "no [stations.grid]" in capsys.readouterr().err
