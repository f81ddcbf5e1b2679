"""Outputs without the simulator: distances to the fault, the HDF5 layout, the table and plots
written from given traces."""

import csv

import h5py
import numpy as np
import pytest

from conftest import write_tiny
from tarvex import load_scenario, write_outputs
from tarvex.core.geometry import epicentral_distance, hypocentre, offset_point, rupture_distance
from tarvex.core.measures import intensity_measures
from tarvex.products.outputs import OUTPUT_FILES


def test_rupture_and_epicentral_distances_of_a_vertical_fault(tmp_path):
    scenario = load_scenario(write_tiny(tmp_path))
    (segment,) = scenario.segments  # strike 0 (north), 2 km long, 2 km wide, top 1 km
    lat0, lon0 = segment.latitude_deg, segment.longitude_deg
    east = np.array([0.0, 5.0, 0.0, -3.0])
    north = np.array([0.0, 0.0, 4.0, 0.5])
    lat, lon = offset_point(lat0, lon0, east, north)
    # Above the top edge: the top depth; off the fault: the hypotenuse with the nearest edge.
    expected = [1.0, np.hypot(5.0, 1.0), np.hypot(3.0, 1.0), np.hypot(3.0, 1.0)]
    np.testing.assert_allclose(rupture_distance(scenario.segments, lat, lon), expected, rtol=1e-9)
    # The hypocentre sits 1 km down dip below the top centre; the epicentre above it.
    hlat, hlon, depth = hypocentre(scenario.segments)
    assert (hlat, hlon, depth) == pytest.approx((lat0, lon0, 2.0))
    np.testing.assert_allclose(epicentral_distance(scenario.segments, lat, lon), np.hypot(east, north), rtol=1e-9)


def test_outputs_from_given_traces(tmp_path):
    scenario = load_scenario(write_tiny(tmp_path))
    n = len(scenario.stations)
    rng = np.random.default_rng(5)
    traces = (rng.normal(size=(3, n, 500)) * np.linspace(1, 50, n)[None, :, None]).astype(np.float32)
    written = write_outputs(tmp_path / "out", scenario, traces)
    assert set(written) == set(OUTPUT_FILES)
    with h5py.File(written["hdf5"]) as h5:
        np.testing.assert_array_equal(h5["traces"][...], traces)
        attrs = h5["traces"].attrs
        assert attrs["units"] == "cm/s^2" and attrs["dt"] == scenario.dt and attrs["start_time_s"] == 0.0
        assert list(attrs["components"]) == ["090", "000", "ver"] and list(attrs["component_directions"]) == [
            "east",
            "north",
            "vertical",
        ]
        assert h5["scenario"].attrs["toml"] == scenario.text
        assert h5["stations/name"].asstr()[...].tolist() == scenario.stations.name.tolist()
        gm = h5["intensity/psa_geometric_mean"][...]
        psa = h5["intensity/psa"][...]
        np.testing.assert_allclose(gm, np.sqrt(psa[0] * psa[1]))
        measures = intensity_measures(traces, scenario.dt)
        for key in ("rotd50", "rotd100", "pga_rotd50", "pgv", "arias", "d5_95"):
            np.testing.assert_array_equal(h5["intensity"][key][...], getattr(measures, key), err_msg=key)
        assert h5["intensity/arias"].attrs["units"] == "m/s" and h5["intensity/pgv"].attrs["units"] == "cm/s"
        assert h5["scenario/velocity/vs_km_s"][...].tolist() == [2.6, 3.6, 4.6]
    with open(written["csv"], newline="") as handle:
        rows = list(csv.DictReader(line for line in handle if not line.startswith("#")))
    assert [r["name"] for r in rows] == scenario.stations.name.tolist()
    pga = np.abs(traces).max(axis=2)
    assert float(rows[3]["pga_ver_cm_s2"]) == pytest.approx(pga[2, 3], rel=1e-5)
    assert float(rows[3]["pga_gm_cm_s2"]) == pytest.approx(np.sqrt(pga[0, 3] * pga[1, 3]), rel=1e-5)
    assert float(rows[3]["pga_rotd50_cm_s2"]) == pytest.approx(measures.pga_rotd50[3], rel=1e-5)
    assert float(rows[3]["psa_rotd50_0.1s_cm_s2"]) == pytest.approx(measures.rotd50[3, 5], rel=1e-5)
    assert float(rows[3]["pgv_ver_cm_s"]) == pytest.approx(measures.pgv[2, 3], rel=1e-5)
    assert float(rows[3]["arias_000_m_s"]) == pytest.approx(measures.arias[1, 3], rel=1e-5)
    assert float(rows[3]["d5_95_090_s"]) == pytest.approx(measures.d5_95[0, 3], rel=1e-5)

    with pytest.raises(ValueError, match="do not match"):
        write_outputs(tmp_path / "out2", scenario, traces[:, :3])


def test_plots_of_stations_that_no_wave_reached(tmp_path):
    # A record too short for the waves to arrive leaves zero traces: nothing for log axes.
    scenario = load_scenario(write_tiny(tmp_path))
    traces = np.zeros((3, len(scenario.stations), 50), np.float32)
    written = write_outputs(tmp_path / "out", scenario, traces)
    for kind in ("map", "traces", "psa"):
        assert written[kind].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    traces[:, 0, 10] = 5.0  # one station moved, the others did not
    write_outputs(tmp_path / "out", scenario, traces)
