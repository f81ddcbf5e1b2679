"""The input readers of the tarvex package: SRF files, velocity tables, station tables and
scenario files, both what they read and how they report bad input (file, line, field)."""

import math
import re
from pathlib import Path

import numpy as np
import pytest

from conftest import SRF_1, SRF_2, STATIONS, TOML, VELOCITY, write_tiny
from tarvex import ScenarioError, load_scenario
from tarvex.inputs.demo import demo_scenario_path
from tarvex.inputs.srf import parse_srf
from tarvex.inputs.stations import derived_seed, parse_station_csv
from tarvex.inputs.velocity import parse_velocity_table


def test_srf_1_maps_points_onto_the_grid_along_strike_fastest():
    model = parse_srf(SRF_1, "tiny.srf")
    assert model.version == "1.0"
    (seg,) = model.segments
    plane = seg.plane
    assert (plane.along_strike_count, plane.down_dip_count) == (2, 2)
    assert (plane.subfault_length_km, plane.subfault_width_km) == (2.0, 1.0)
    assert (plane.strike_deg, plane.dip_deg, plane.top_depth_km) == (90.0, 60.0, 1.5)
    assert (plane.hypocentre_along_strike_km, plane.hypocentre_down_dip_km) == (-0.5, 1.0)
    assert seg.slip_cm.dtype == np.float32
    np.testing.assert_array_equal(seg.slip_cm, [[100, 50], [0, 25]])
    np.testing.assert_allclose(seg.rupture_time_s, [[0.0, 0.5], [1.0, 1.5]])
    np.testing.assert_allclose(seg.rise_time_s, [[0.2, 0.1], [0.0, 0.3]], rtol=1e-6)
    # Slip-weighted circular mean of 180 (100 cm), 180 (50 cm), 190 (25 cm): just past 180.
    expected = math.degrees(math.atan2(25 * math.sin(math.radians(190)), 150 * -1 + 25 * math.cos(math.radians(190))))
    assert seg.mean_rake_deg() == pytest.approx(expected)
    assert -180 < seg.mean_rake_deg() <= 180


def test_srf_2_with_comments_segments_and_in_plane_slip():
    model = parse_srf(SRF_2, "two.srf")
    assert model.version == "2.0"
    first, second = model.segments
    assert first.slip_cm.shape == (1, 2) and second.slip_cm.shape == (2, 1)
    # hypot(30, 40) = 50 cm along rake + atan2(40, 30); rise from the longer in-plane function.
    np.testing.assert_allclose(first.slip_cm, [[50.0, 10.0]])
    np.testing.assert_allclose(first.rake_deg, [[math.degrees(math.atan2(40, 30)), 0.0]], rtol=1e-6)
    np.testing.assert_allclose(first.rise_time_s, [[0.5, 0.2]], rtol=1e-6)
    # The tensile slip (SLIP3) is not part of the shear slip.
    np.testing.assert_allclose(second.slip_cm, [[5.0], [7.0]])
    np.testing.assert_allclose(second.rupture_time_s, [[0.0], [0.3]], rtol=1e-6)
    assert second.plane.strike_deg == 45.0 and second.plane.top_depth_km == 0.5


def test_srf_points_may_come_in_one_block_per_segment():
    text = SRF_2.replace("POINTS 4", "POINTS 2").replace("11.0 45.0 1.0 45 80", "POINTS 2\n11.0 45.0 1.0 45 80")
    model = parse_srf(text, "blocks.srf")
    np.testing.assert_allclose(model.segments[1].slip_cm, [[5.0], [7.0]])


def _replace_line(text, number, new):
    lines = text.splitlines()
    if new is None:
        del lines[number - 1]
    else:
        lines[number - 1] = new
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "line, replacement, message",
    [
        (1, "3.0", "bad.srf, line 1, field 'VERSION': expected the SRF version 1.0 or 2.0, found '3.0'"),
        (2, None, "bad.srf, line 2: expected a 'PLANE n' line, found '-118.0000 35.0000 2 2 4.0 2.0'"),
        (
            3,
            "-118.0000 35.0000 2 2 4.0",
            "bad.srf, line 3: segment 1 of the PLANE header: expected 6 values (ELON ELAT NSTK NDIP LEN WID), found 5",
        ),
        (3, "-118.0000 35.0000 2 two 4.0 2.0", "bad.srf, line 3, field 'NDIP': could not read 'two' as an integer"),
        (
            5,
            "POINTS 3",
            "bad.srf, line 5, field 'POINTS': 3 points announced, but the PLANE segments hold 4 subfaults (2 x 2)",
        ),
        (10, "180 abc 2 0 0 0 0", "bad.srf, line 10, field 'slip1': could not read 'abc' as a number"),
        (
            16,
            None,
            "bad.srf, line 15: the file ends inside the slip-rate samples of point 4 of 4 (NT1 + NT2 + NT3 = 6, 0 left)",
        ),
        (
            7,
            "180 100.0 3 0 0 0 0",
            "bad.srf, line 8: point 2 of 4 does not start a new line: the slip-rate samples of the previous point do not match its NT1 + NT2 + NT3",
        ),
        (7, "180 100.0 -4 0 0 0 0", "bad.srf, line 7, field 'nt1': point 1 of 4: must not be negative, got -4"),
        # the geometry of the plane and the layout of the points
        (
            1,
            "2.0",
            "bad.srf, line 6: point 1 of 4: expected a line of 10 values (LON LAT DEP STK DIP AREA TINIT DT VS DEN), "
            "found a line of 8; that is the layout of SRF version 1.0, but the file says version 2.0",
        ),
        (
            10,
            "180 50.0 2 0 0",
            "bad.srf, line 10: point 2 of 4: expected a line of 7 values (RAKE SLIP1 NT1 SLIP2 NT2 SLIP3 NT3), found a line of 5",
        ),
        (
            3,
            "-118.0000 95.0 2 2 4.0 2.0",
            "bad.srf, line 3, field 'ELAT': a latitude must lie in -90 .. 90 degrees, got 95",
        ),
        (
            4,
            "90.0 100.0 1.5 -0.5 1.0",
            "bad.srf, line 4, field 'DIP': a dip must lie in 0 .. 90 degrees (the fault dips to the right of its strike), got 100",
        ),
        (
            4,
            "90.0 60.0 -1.5 -0.5 1.0",
            "bad.srf, line 4, field 'DTOP': the top of the fault must not lie above the ground, got a depth of -1.5 km",
        ),
        (
            4,
            "90.0 60.0 1.5 -2.5 1.0",
            "bad.srf, line 4, field 'SHYP': the hypocentre lies off the segment: SHYP counts along strike from the middle "
            "of the top edge and must lie in -2 .. 2 km for LEN = 4, got -2.5",
        ),
        (
            4,
            "90.0 60.0 1.5 -0.5 -1.0",
            "bad.srf, line 4, field 'DHYP': the hypocentre lies off the segment: DHYP counts down dip from the top edge "
            "and must lie in 0 .. 2 km for WID = 2, got -1",
        ),
        (
            6,
            "-118.01 35.00 1.9 90 60 1.0e10 -0.5 0.05",
            "bad.srf, line 6, field 'tinit': point 1 of 4: must not be negative (the rupture reaches "
            "a point at or after the origin time), got -0.5",
        ),
        (8, "1 2 nan 4", "bad.srf, line 8: point 1 of 4: slip-rate sample 'nan' is not a finite number"),
        # Point 2 given the depth of the second row: the points are not in grid order.
        (
            9,
            "-117.99 35.00 2.7 90 60 1.0e10 0.5 0.05",
            "bad.srf, line 9, field 'dep': point 2: its depth 2.7 km is not that of row 1 of segment 1 "
            "(about 1.93 km from DTOP, DIP and WID); the points of a segment must come row by row "
            "from the top edge, along strike fastest",
        ),
    ],
)
def test_srf_errors_name_file_line_and_field(line, replacement, message):
    with pytest.raises(ScenarioError) as caught:
        parse_srf(_replace_line(SRF_1, line, replacement), "bad.srf")
    assert str(caught.value) == message


def test_srf_truncated_between_points_names_the_last_line():
    text = "\n".join(SRF_1.splitlines()[:11]) + "\n"
    with pytest.raises(ScenarioError, match=r"^bad.srf, line 11: the file ends inside point 3 of 4 \(at field 'lon'\)"):
        parse_srf(text, "bad.srf")


def test_srf_negative_slip1_is_slip_against_the_rake():
    (seg,) = parse_srf(_replace_line(SRF_1, 7, "180 -100.0 4 0 0 0 0"), "neg.srf").segments
    assert seg.slip_cm[0, 0] == 100.0
    # 180 turned by 180 degrees: the slip points along rake 0.
    assert math.cos(math.radians(seg.rake_deg[0, 0])) == pytest.approx(1.0)
    assert seg.rake_deg[0, 1] == 180.0


def test_srf_hypocentre_may_lie_off_a_segment_of_a_multi_segment_rupture():
    # Each PLANE entry of a multi-segment file gives the hypocentre relative to itself.
    text = SRF_2.replace("45.0 80.0 0.5 0.0 1.0", "45.0 80.0 0.5 -3.0 1.0")
    assert parse_srf(text, "two.srf").segments[1].plane.hypocentre_along_strike_km == -3.0


def test_srf_without_plane_header_and_with_trailing_data():
    no_plane = "\n".join(line for i, line in enumerate(SRF_1.splitlines(), 1) if i not in (2, 3, 4)) + "\n"
    with pytest.raises(ScenarioError, match=r"^x.srf, line 2: there is no PLANE header"):
        parse_srf(no_plane, "x.srf")
    with pytest.raises(ScenarioError, match=r"^x.srf, line 17: unexpected '7' after the last of the 4 points$"):
        parse_srf(SRF_1 + "7\n", "x.srf")


def test_velocity_table_reads_columns_with_simulator_dtypes():
    table = parse_velocity_table(VELOCITY, "crust.txt")
    assert len(table) == 3
    assert table.thickness_km.dtype == np.float32 and table.qs.dtype == np.float32
    assert table.vp_km_s.dtype == np.float64 and table.density_g_cm3.dtype == np.float64
    np.testing.assert_array_equal(table.vs_km_s, [2.0, 3.5, 4.6])
    # Without an explicit Moho velocity the last row is the half-space.
    assert table.vs_moho_km_s == 4.6
    np.testing.assert_array_equal(table.layer_at([0.5, 1.0, 1.5, 40.0]), [0, 0, 1, 2])


@pytest.mark.parametrize(
    "line, replacement, message",
    [
        (
            3,
            "30.0 6.0 3.5 2.7 600",
            "crust.txt, line 3: expected 6 columns (thickness_km vp_km_s vs_km_s density_g_cm3 qp qs), found 5",
        ),
        (2, "1.0 x 2.0 2.3 200 100", "crust.txt, line 2, field 'vp_km_s': could not read 'x' as a number"),
        (2, "1.0 4.0 -2.0 2.3 200 100", "crust.txt, line 2, field 'vs_km_s': must be positive, got -2"),
        (
            3,
            "0.0 6.0 3.5 2.7 600 300",
            "crust.txt, line 3, field 'thickness_km': must be positive (only the last row, the half-space, may be 0), got 0",
        ),
        (2, "1.0 4.0 2.0 nan 200 100", "crust.txt, line 2, field 'density_g_cm3': 'nan' is not a finite number"),
        # qs 1e-6 is positive, but no wave propagates through it: PGA 0 everywhere.
        (
            2,
            "1.0 4.0 2.0 2.3 200 1e-6",
            "crust.txt, line 2, field 'qs': a quality factor must be at least 1 (below 1 a wave loses its energy within one cycle), got 1e-06",
        ),
        (
            2,
            "1.0 0.005 0.002 2.3 200 100",
            "crust.txt, line 2, field 'vp_km_s': a P velocity of rock or soil lies in 0.1 .. 20 km/s (at 0.01 km/s and below a layer counts as air), got 0.005",
        ),
        (
            2,
            "1.0 4.0 2.0 1e39 200 100",
            "crust.txt, line 2, field 'density_g_cm3': '1e39' is beyond single precision (at most 3.4028235e+38 in size), in which the simulator computes",
        ),
    ],
)
def test_velocity_table_errors(line, replacement, message):
    with pytest.raises(ScenarioError) as caught:
        parse_velocity_table(_replace_line(VELOCITY, line, replacement), "crust.txt")
    assert str(caught.value) == message


def test_velocity_table_empty_or_moho_at_the_top():
    with pytest.raises(ScenarioError, match=r"^crust.txt: the velocity model has no layers$"):
        parse_velocity_table("# nothing\n", "crust.txt")
    with pytest.raises(
        ScenarioError,
        match=r"^crust.txt, line 2, field 'vs_km_s': the first layer's shear velocity 2 km/s already reaches",
    ):
        parse_velocity_table(VELOCITY, "crust.txt", vs_moho_km_s=1.5)
    # A lone half-space leaves the rays no layer to cross; the simulator would stop on it.
    with pytest.raises(
        ScenarioError,
        match=r"^crust.txt, line 1: the velocity model needs at least one layer over the half-space; it has one row$",
    ):
        parse_velocity_table("0.0 6.0 3.5 2.7 600 300\n", "crust.txt", vs_moho_km_s=4.0)
    with pytest.raises(
        ScenarioError,
        match=r"^crust.txt, line 3, field 'thickness_km': the layers reach 1e\+07 km below ground, deeper than the Earth's radius",
    ):
        parse_velocity_table(VELOCITY.replace("30.0 6.0", "1e7 6.0"), "crust.txt")


def test_station_csv_fills_defaults_and_derives_seeds_from_names():
    stations = parse_station_csv(STATIONS, "stations.csv", kappa_s=0.04, q_frequency_exponent=0.6, base_seed=11)
    assert list(stations.name) == ["A", "B", "C"]
    np.testing.assert_array_equal(stations.kappa_s, np.float32([0.03, 0.04, 0.04]))
    np.testing.assert_array_equal(stations.q_frequency_exponent, np.float32([0.5, 0.6, 0.7]))
    assert stations.station_seed.dtype == np.uint64
    assert stations.station_seed.tolist() == [7, derived_seed(11, "B"), 2**64 - 1]
    # A derived seed depends on the name and the base seed only.
    assert derived_seed(11, "B") == derived_seed(11, "B") != derived_seed(12, "B")


@pytest.mark.parametrize(
    "line, replacement, message",
    [
        (4, "B,abc,-118.1,,,", "stations.csv, line 4, field 'lat': could not read 'abc' as a number"),
        (
            4,
            "B,35.1,-118.1,,",
            "stations.csv, line 4: expected 6 fields (name, lat, lon, kappa, q_exponent, seed), found 5",
        ),
        (4, "B,95.0,-118.1,,,", "stations.csv, line 4, field 'lat': a latitude must lie in -90 .. 90 degrees, got 95"),
        (4, "B,35.1,-118.1,,,-1", "stations.csv, line 4, field 'seed': must lie in 0 .. 18446744073709551615, got -1"),
        (4, "B,35.1,-118.1,-0.01,,", "stations.csv, line 4, field 'kappa': kappa must not be negative, got -0.01"),
        (
            4,
            "B,35.1,-118.1,2.5,,",
            "stations.csv, line 4, field 'kappa': kappa must be at most 1 s (soft soils have about 0.1 s), got 2.5",
        ),
        (
            4,
            "B,35.1,-118.1,,7,",
            "stations.csv, line 4, field 'q_exponent': the frequency exponent of Q must lie in -1 .. 2 (observed values lie between 0 and 1), got 7",
        ),
        (4, "A,35.1,-118.1,,,", "stations.csv, line 4, field 'name': station 'A' appears twice (first on line 3)"),
        (
            2,
            "name,lat,lon,kappa,q_exponent,colour",
            "stations.csv, line 2: unknown column 'colour' in the header; the columns are name, lat, lon and optionally kappa, q_exponent, seed, vs30, z1_0, z2_5",
        ),
    ],
)
def test_station_csv_errors(line, replacement, message):
    with pytest.raises(ScenarioError) as caught:
        parse_station_csv(_replace_line(STATIONS, line, replacement), "stations.csv", 0.04, 0.6, 1)
    assert str(caught.value) == message


# ------------------------------------------------------------------------------------------------
# Scenario files


def test_scenario_from_npz_with_inline_layers_and_a_grid(tmp_path):
    scenario = load_scenario(write_tiny(tmp_path))
    assert scenario.name == "tiny"
    (segment,) = scenario.segments
    assert segment.slip.dtype == np.float32 and segment.slip.shape == (2, 2)
    np.testing.assert_array_equal(segment.stress_drop_bars, np.full((2, 2), 40.0, np.float32))
    assert scenario.path_parameters == {"rayset": [1, 2], "path_duration_model": 11}
    assert scenario.record_parameters == {"duration_s": 10.0, "dt": 0.02}
    assert len(scenario.velocity) == 3 and scenario.velocity.vs_moho_km_s == 4.0
    assert list(scenario.stations.name) == ["NEAR", "FAR", "G1-1", "G1-2", "G1-3", "G2-1", "G2-2", "G2-3"]
    assert scenario.named_stations == ("NEAR", "FAR")
    # The grid spans +-10 km east and north of its centre, along geodesics of the WGS84 ellipsoid.
    from geographiclib.geodesic import Geodesic

    lat, lon = scenario.stations.latitude_deg[2:], scenario.stations.longitude_deg[2:]
    centre = (35.0, -118.0)
    for index, distance_km, azimuth in (
        (1, 10.0, 180.0),
        (4, 10.0, 0.0),
        (5, 10.0 * 2**0.5, 45.0),
        (0, 10.0 * 2**0.5, -135.0),
    ):
        line = Geodesic.WGS84.Inverse(*centre, float(lat[index]), float(lon[index]))
        assert line["s12"] / 1000 == pytest.approx(distance_km, abs=1e-3) and line["azi1"] == pytest.approx(
            azimuth, abs=1e-3
        )


def test_demo_scenario_is_a_magnitude_6_5_rupture():
    scenario = load_scenario(demo_scenario_path())
    (segment,) = scenario.segments
    assert segment.slip.shape == (10, 20)
    assert len(scenario.stations) == 16 * 16 + 6
    # Moment from slip and the rigidity of each row's layer.
    depth = segment.top_depth_km + (np.arange(10) + 0.5) * segment.subfault_width_km
    layer = scenario.velocity.layer_at(depth)
    rigidity = scenario.velocity.density_g_cm3[layer] * 1e3 * (scenario.velocity.vs_km_s[layer] * 1e3) ** 2
    moment = (
        np.sum(segment.slip / 100.0 * rigidity[:, None])
        * (segment.subfault_length_km * 1e3)
        * (segment.subfault_width_km * 1e3)
    )
    assert (math.log10(moment) - 9.1) / 1.5 == pytest.approx(6.5, abs=0.01)
    # Rupture times grow from the hypocentre at about 2.8 km/s.
    assert segment.rupture_time_s.min() < 0.5 and segment.rupture_time_s.max() == pytest.approx(8.6, abs=0.5)


def _edit(text, old, new):
    assert old in text
    return text.replace(old, new, 1)


def _line_of(text, needle):
    return next(i for i, line in enumerate(text.splitlines(), 1) if needle in line)


@pytest.mark.parametrize(
    "old, new, pattern",
    [
        (
            "dt = 0.02",
            'dt = "abc"',
            r"tiny.toml, line {line}, field 'record.dt': expected a number, got the string 'abc'$",
        ),
        (
            "fmax_hz = 15.0",
            "fmax_hz = 15.0\ncolour = 3",
            r"tiny.toml, line {line}, field 'site.colour': unknown field 'colour' in \[site\] \(known fields: amplification, fmax_hz, reference_vs30_m_s\)$",
        ),
        (
            "rayset = [1, 2]",
            "rayset = [1, -2]",
            r"tiny.toml, line {line}, field 'path.rayset': ray codes are 0 \(straight\), odd \(up-going\) or even \(down-going\), never negative; got -2$",
        ),
        (
            "path_duration_model = 11",
            "path_duration_model = 5",
            r"tiny.toml, line {line}, field 'path.path_duration_model': must be one of 0, 1, 2, 11, 12, got 5$",
        ),
        (
            "dip_deg = 90.0",
            "dip_deg = true",
            r"tiny.toml, line {line}, field 'slip.segment.dip_deg': expected a number, got the boolean true$",
        ),
        (
            'file = "seg.npz"',
            'file = "missing.npz"',
            r"tiny.toml, line {line}, field 'slip.segment.file': no such file: .*missing.npz$",
        ),
        (
            "count = [3, 2]",
            "count = [3, 0]",
            r"tiny.toml, line {line}, field 'stations.grid.count': must be at least 1 and at most 1000 x 1000, got \[3, 0\]$",
        ),
        (
            "  [30.0, 6.2, 3.6, 2.8, 700.0, 350.0],",
            "  [30.0, 6.2, 3.6, 2.8, 700.0],",
            r"tiny.toml, line {line}, field 'velocity.layers': layer 2 must be six numbers",
        ),
        ("duration_s = 10.0", "duration_s = 10.0 x", r"tiny.toml, line {line}: not valid TOML: .*\(column \d+\)$"),
        (
            "corner_frequency_constant = 2.1",
            "corner_frequency_constant = 0",
            r"tiny.toml, line {line}, field 'source.corner_frequency_constant': must be positive, got 0$",
        ),
        (
            "rupture_velocity_deep = 1.0",
            "rupture_velocity_deep = -1.0",
            r"tiny.toml, line {line}, field 'source.rupture_velocity_deep': must be positive, got -1$",
        ),
        (
            "rayset = [1, 2]",
            "rayset = []",
            r"tiny.toml, line {line}, field 'path.rayset': the ray set is empty, so no wave would reach any station",
        ),
        (
            "rayset = [1, 2]",
            "rayset = [1, 4294967297]",
            r"tiny.toml, line {line}, field 'path.rayset': ray codes are at most 1000, got 4294967297$",
        ),
        (
            "duration_s = 10.0",
            "duration_s = 1e9",
            r"tiny.toml, line {line}, field 'record.duration_s': a record of 1e\+09 s at dt 0.02 s would hold 5e\+10 samples per trace",
        ),
        (
            "dip_deg = 90.0",
            "dip_deg = 95.0",
            r"tiny.toml, line {line}, field 'slip.segment.dip_deg': a dip must lie in 0 .. 90 degrees",
        ),
        (
            "top_depth_km = 1.0",
            "top_depth_km = -0.5",
            r"tiny.toml, line {line}, field 'slip.segment.top_depth_km': the top of the fault must not lie above the ground, got a depth of -0.5 km$",
        ),
        (
            "hypocentre_down_dip_km = 1.0",
            "hypocentre_down_dip_km = 2.5",
            r"tiny.toml, line {line}, field 'slip.segment.hypocentre_down_dip_km': the hypocentre lies off the segment: .* must lie in 0 .. 2 km",
        ),
        (
            "hypocentre_along_strike_km = 0.0",
            "hypocentre_along_strike_km = 1.5",
            r"tiny.toml, line {line}, field 'slip.segment.hypocentre_along_strike_km': the hypocentre lies off the segment: .* must lie in -1 .. 1 km",
        ),
        (
            "seed = 5",
            "seed = 1.5",
            r"tiny.toml, line {line}, field 'stations.seed': expected an integer, got number 1.5$",
        ),
        (
            'file = "seg.npz"',
            'file = "."',
            r"tiny.toml, line {line}, field 'slip.segment.file': .* is a folder, not a file$",
        ),
        # Values finite in double precision but not in the simulator's single precision, and integers beyond 64 bits.
        (
            "fmax_hz = 15.0",
            "fmax_hz = 1e39",
            r"tiny.toml, line {line}, field 'site.fmax_hz': expected a number finite in single precision .*, got 1e\+39$",
        ),
        (
            "fmax_hz = 15.0",
            "fmax_hz = 10000000000000000000000000000000000000000",
            r"tiny.toml, line {line}, field 'site.fmax_hz': expected a number finite in single precision",
        ),
        (
            "seed = 5",
            "seed = 18446744073709551616",
            r"tiny.toml, line {line}, field 'stations.seed': must lie in 0 .. 18446744073709551615, got 18446744073709551616$",
        ),
        (
            "count = [3, 2]",
            "count = [3, 18446744073709551616]",
            r"tiny.toml, line {line}, field 'stations.grid.count': must be at least 1 and at most 1000 x 1000",
        ),
        (
            "stress_drop_bars = 40.0",
            "stress_drop_bars = 100000000000000000000000",
            r"tiny.toml, line {line}, field 'slip.stress_drop_bars': stress drops must be positive and at most 10000 bars",
        ),
        (
            "  [2.0, 4.5, 2.6, 2.4, 300.0, 150.0],",
            "  [2.0, 4.5, 2.6, 2.4, 300.0, 1e400],",
            r"tiny.toml, line {line}, field 'velocity.layers': layer 1 must be six numbers",
        ),
        (
            "rupture_velocity_sigma = 0.0",
            "rupture_velocity_sigma = nan",
            r"tiny.toml, line {line}, field 'source.rupture_velocity_sigma': expected a number finite in single precision",
        ),
        (
            "corner_frequency_alpha = 0.55",
            "corner_frequency_alpha = -1.0",
            r"tiny.toml, line {line}, field 'source.corner_frequency_alpha': must not be negative, got -1$",
        ),
        (
            "kappa_s = 0.04",
            "kappa_s = 3.0",
            r"tiny.toml, line {line}, field 'stations.kappa_s': kappa must be at most 1 s",
        ),
        (
            "strike_deg = 0.0",
            "strike_deg = 1000.0",
            r"tiny.toml, line {line}, field 'slip.segment.strike_deg': an angle must lie in -360 .. 360 degrees, got 1000$",
        ),
        (
            "latitude_deg = 35.0",
            "latitude_deg = 89.5",
            r"tiny.toml, line {line}, field 'slip.segment.latitude_deg': a segment must stay within 89 degrees of the equator",
        ),
        (
            "subfault_length_km = 1.0",
            "subfault_length_km = 5000.0",
            r"tiny.toml, line {line}, field 'slip.segment.subfault_length_km': a subfault of 5000 km is larger",
        ),
    ],
)
def test_scenario_field_errors_name_the_line(tmp_path, old, new, pattern):
    text = _edit(TOML, old, new)
    line = _line_of(text, new.splitlines()[-1]) if "layers" not in pattern else _line_of(text, "layers = [")
    if "half_width_km" in pattern:
        line = _line_of(text, "half_width_km")
    with pytest.raises(ScenarioError) as caught:
        load_scenario(write_tiny(tmp_path, text))
    message = str(caught.value)
    assert re.search(r"(^|/)" + pattern.format(line=line), message), message


def test_scenario_missing_tables_and_fields(tmp_path):
    with pytest.raises(ScenarioError, match=r"tiny.toml: the table \[record\] is missing$"):
        load_scenario(write_tiny(tmp_path, TOML.replace("[record]\nduration_s = 10.0\ndt = 0.02\n", "")))
    with pytest.raises(
        ScenarioError,
        match=r"tiny.toml, line 4: \[source\] is missing the required field 'rupture_velocity_sigma' \(number\)$",
    ):
        load_scenario(write_tiny(tmp_path, TOML.replace("rupture_velocity_sigma = 0.0\n", "")))
    with pytest.raises(ScenarioError, match=r"tiny.toml: no such scenario file$"):
        load_scenario(tmp_path / "nothing" / "tiny.toml")


def test_every_grid_station_near_a_pole_is_a_place_on_earth(tmp_path):
    """Only the centre is given; the grid's stations are checked one by one, and a grid laid over a
    pole puts them on the far side rather than beyond 90 degrees."""
    scenario = load_scenario(
        write_tiny(tmp_path, TOML.replace("centre_latitude_deg = 35.0", "centre_latitude_deg = 89.95"))
    )
    grid = scenario.stations[2:]
    assert np.all(np.abs(grid.latitude_deg) <= 90.0) and np.all(np.abs(grid.longitude_deg) <= 360.0)
    # Each station keeps its geodesic distance from the centre, measured by geographiclib: the
    # 3 x 2 grid spans +-10 km, rows from the south, so the northern row lies past the pole.
    from geographiclib.geodesic import Geodesic

    geodesic = Geodesic.WGS84
    east, north = np.meshgrid([-10.0, 0.0, 10.0], [-10.0, 10.0])
    for lat, lon, expected in zip(grid.latitude_deg, grid.longitude_deg, np.hypot(east, north).ravel()):
        distance_km = geodesic.Inverse(89.95, -118.0, float(lat), float(lon))["s12"] / 1000
        assert distance_km == pytest.approx(expected, abs=2e-3)


def test_damaged_npz_archives_stop_with_one_line(tmp_path):
    path = write_tiny(tmp_path)
    archive = tmp_path / "seg.npz"
    grids = {"slip": np.ones((40, 40)), "rise_time_s": np.ones((40, 40)), "rupture_time_s": np.zeros((40, 40))}
    np.savez_compressed(archive, **grids)
    whole = archive.read_bytes()
    archive.write_bytes(whole[: len(whole) // 2])  # cut short: no central directory
    with pytest.raises(ScenarioError, match=r"^seg.npz: cannot read the NumPy archive: \S"):
        load_scenario(path)
    # The directory intact, the compressed data of the first array damaged.
    damaged = bytearray(whole)
    start = whole.index(b"slip.npy") + len("slip.npy") + 20
    damaged[start : start + 40] = bytes(40)
    archive.write_bytes(bytes(damaged))
    with pytest.raises(ScenarioError, match=r"^seg.npz: array 'slip' cannot be read \(the archive is damaged\): \S"):
        load_scenario(path)


def test_srf_grid_larger_than_the_file_is_refused_before_it_is_allocated():
    import tracemalloc

    text = _replace_line(SRF_1, 3, "-118.0000 35.0000 100000 100000 4.0 2.0")
    tracemalloc.start()
    try:
        with pytest.raises(
            ScenarioError,
            match=r"^bad.srf, line 5, field 'POINTS': 4 points announced, but the PLANE segments hold 10000000000 subfaults",
        ):
            parse_srf(text, "bad.srf")
        assert tracemalloc.get_traced_memory()[1] < 10 << 20
    finally:
        tracemalloc.stop()


def test_scenario_that_is_a_folder(tmp_path):
    with pytest.raises(ScenarioError, match=r"is a folder; give the scenario's TOML file$"):
        load_scenario(tmp_path)


def test_scenario_npz_errors_name_the_array(tmp_path):
    grids = {
        "slip": np.ones((2, 2)),
        "rise_time_s": np.ones((2, 2)),
        "rupture_time_s": np.array([[0.0, -0.5], [0.0, 0.0]]),
    }
    with pytest.raises(
        ScenarioError,
        match=r"^seg.npz: array 'rupture_time_s': element \[0, 1\] \(row down dip, column along strike\) must not be negative, got -0.5$",
    ):
        load_scenario(write_tiny(tmp_path, grids=grids))
    path = write_tiny(tmp_path)
    (tmp_path / "seg.npz").write_text("slip = 1\n")
    with pytest.raises(ScenarioError, match=r"^seg.npz: not a NumPy .npz archive"):
        load_scenario(path)

    grids = {"slip": np.ones((2, 2)), "rise_time_s": np.ones((2, 3)), "rupture_time_s": np.zeros((2, 2))}
    with pytest.raises(
        ScenarioError, match=r"^seg.npz: array 'rise_time_s': shape \(2, 3\) differs from the slip grid's \(2, 2\)"
    ):
        load_scenario(write_tiny(tmp_path, grids=grids))
    grids = {"slip": np.ones((2, 2)), "rise_time_s": np.ones((2, 2))}
    with pytest.raises(
        ScenarioError, match=r"^seg.npz: missing array 'rupture_time_s'; the file holds: rise_time_s, slip$"
    ):
        load_scenario(write_tiny(tmp_path, grids=grids))
    grids = {
        "slip": np.array([[1.0, -1.0], [1.0, 1.0]]),
        "rise_time_s": np.ones((2, 2)),
        "rupture_time_s": np.zeros((2, 2)),
    }
    with pytest.raises(
        ScenarioError,
        match=r"^seg.npz: array 'slip': element \[0, 1\] \(row down dip, column along strike\) must not be negative, got -1$",
    ):
        load_scenario(write_tiny(tmp_path, grids=grids))


def test_scenario_with_an_srf_file_and_per_segment_stress_drops(tmp_path):
    (tmp_path / "two.srf").write_text(SRF_2)
    text = (
        TOML.split("[slip]")[0]
        + '[slip]\nformat = "srf"\nfile = "two.srf"\nstress_drop_bars = [30.0, 60.0]\n\n[velocity]'
        + TOML.split("[velocity]")[1]
    )
    scenario = load_scenario(write_tiny(tmp_path, text))
    first, second = scenario.segments
    np.testing.assert_array_equal(first.stress_drop_bars, [[30.0, 30.0]])
    np.testing.assert_array_equal(second.stress_drop_bars, [[60.0], [60.0]])
    assert (second.strike_deg, second.dip_deg, second.rake_deg) == (45.0, 80.0, pytest.approx(90.0))
    assert first.rake_deg == pytest.approx(45.0)  # slip-weighted: atan2(40, 30 + 10)

    bad = text.replace("stress_drop_bars = [30.0, 60.0]", "stress_drop_bars = [30.0]")
    with pytest.raises(ScenarioError, match=r"field 'slip.stress_drop_bars': gives 1 stress drops for 2 segments"):
        load_scenario(write_tiny(tmp_path, bad))


def test_the_manuals_scenario_example_loads_beside_the_demo_files(tmp_path):
    import shutil

    from tarvex.inputs.demo import DEMO_FILES

    page = Path(__file__).resolve().parent.parent / "docs" / "cli.md"
    (block,) = [b for b in re.findall(r"```toml\n(.*?)```", page.read_text(), re.S) if "[scenario]" in b]
    for name in DEMO_FILES[1:]:
        shutil.copyfile(demo_scenario_path().parent / name, tmp_path / name)
    (tmp_path / "readme.toml").write_text(block)
    scenario = load_scenario(tmp_path / "readme.toml")
    assert scenario.name == "demo-strike-slip-m6.5" and len(scenario.stations) == 16 * 16 + 6
