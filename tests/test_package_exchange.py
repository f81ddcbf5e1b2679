"""Records for other tools: the HDF5 layout as netCDF readers see it, reading an output back,
ObsPy streams, exported files read back by ObsPy and NumPy, and hybrid broadband merging."""

import datetime as dt
import re

import h5py
import numpy as np
import pytest

import tarvex
from tarvex.broadband import crossover_gains, merge_broadband
from tarvex.cli import main
from tarvex.exchange import channel_codes, read_ascii, seed_station_codes, write_ascii
from tarvex.outputs import write_outputs
from conftest import write_tiny

N_TIME = 500


@pytest.fixture
def output(tmp_path):
    """A written output of the tiny scenario (8 stations, dt 0.02 s) from random traces."""
    scenario_dir = tmp_path / "scenario"
    scenario_dir.mkdir()
    scenario = tarvex.load_scenario(write_tiny(scenario_dir))
    traces = np.random.default_rng(3).normal(size=(3, len(scenario.stations), N_TIME)).astype(np.float32)
    write_outputs(tmp_path / "out", scenario, traces, plots=False)
    return tmp_path / "out", scenario, traces


def _all_attributes(h5):
    found = []
    h5.visititems(lambda name, item: found.extend(item.attrs.values()))
    return found + list(h5.attrs.values())


def test_hdf5_layout_named_dimensions_chunks_and_relative_inputs(output, tmp_path):
    import xarray as xr  # xarray and h5netcdf come with the test extra

    folder, scenario, traces = output
    path = folder / "ground_motion.h5"
    with xr.open_dataset(path, engine="h5netcdf", phony_dims="sort") as ds:
        assert ds["traces"].dims == ("component", "station", "time")
        assert ds["station"].values.tolist() == scenario.stations.name.tolist()
        assert ds["component"].values.tolist() == ["090", "000", "ver"]
        np.testing.assert_allclose(ds["time"].values, np.arange(N_TIME) * scenario.dt)
        np.testing.assert_array_equal(ds["traces"].sel(station="FAR").values, traces[:, 1])
    with xr.open_dataset(path, engine="h5netcdf", group="intensity", phony_dims="sort") as ds:
        assert ds["psa"].dims == ("component", "station", "periods_s")
    with xr.open_dataset(path, engine="h5netcdf", group="stations", phony_dims="sort") as ds:
        assert ds["rupture_distance_km"].dims == ("station",)
    with h5py.File(path) as h5:
        data = h5["traces"]
        assert data.chunks[0] == 3 and data.chunks[2] == N_TIME and data.compression == "gzip" and data.shuffle
        attrs = h5["scenario"].attrs
        assert (attrs["file"], attrs["input_stations"], attrs["input_slip.segment.0"]) == (
            "tiny.toml",
            "stations.csv",
            "seg.npz",
        )
        # Nothing in the file names the folders of the machine that wrote it.
        assert not any(str(tmp_path) in str(value) for value in _all_attributes(h5))


def test_read_output_returns_traces_stations_measures_and_scenario(output):
    folder, scenario, traces = output
    for path in (folder, folder / "ground_motion.h5"):
        out = tarvex.read_output(path)
        np.testing.assert_array_equal(out.traces, traces)
        assert out.dt == scenario.dt and out.origin_time is None and out.units == "cm/s^2"
        assert out.stations.name.tolist() == scenario.stations.name.tolist()
        np.testing.assert_array_equal(out.stations.station_seed, scenario.stations.station_seed)
        assert {"rupture_distance_km", "epicentral_distance_km"} <= set(out.station_values)
        np.testing.assert_allclose(out.measures["pga"], np.abs(traces).max(axis=2), rtol=1e-6)
        assert out.scenario["name"] == "tiny" and out.scenario["values"]["record"]["dt"] == scenario.dt
    with pytest.raises(FileNotFoundError, match="no ground_motion.h5"):
        tarvex.read_output(folder.parent / "scenario")


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2019-07-06T03:19:53Z", dt.datetime(2019, 7, 6, 3, 19, 53, tzinfo=dt.timezone.utc)),
        ("2019-07-06T05:19:53.25+02:00", dt.datetime(2019, 7, 6, 3, 19, 53, 250000, tzinfo=dt.timezone.utc)),
        (dt.datetime(2019, 7, 6, 3, 19, 53), dt.datetime(2019, 7, 6, 3, 19, 53, tzinfo=dt.timezone.utc)),
        (86400.5, dt.datetime(1970, 1, 2, 0, 0, 0, 500000, tzinfo=dt.timezone.utc)),
    ],
)
def test_origin_time_forms(value, expected):
    from tarvex.results import parse_origin_time

    assert parse_origin_time(value) == expected


def test_seed_station_codes():
    names = ["EPI", "G01-01", "near_5", "a-very-long-name", "ab", "AB", "ñ"]
    codes = seed_station_codes(names)
    assert codes[:3] == ["EPI", "G0101", "NEAR5"]
    assert all(re.fullmatch(r"[A-Z0-9]{1,5}", c) for c in codes) and len(set(codes)) == len(codes)
    # A hashed code depends on the name alone, not on the rest of the table.
    assert seed_station_codes(["a-very-long-name"]) == [codes[3]]
    assert seed_station_codes(["ab"]) == ["AB"] and codes[4] != "AB"


@pytest.mark.parametrize(
    "dt_s, band", [(0.01, "H"), (0.005, "H"), (0.02, "B"), (0.05, "B"), (0.001, "F"), (0.2, "M"), (1.0, "L")]
)
def test_channel_codes_by_sampling_rate(dt_s, band):
    assert channel_codes(dt_s) == [f"{band}NE", f"{band}NN", f"{band}NZ"]


def test_to_obspy_codes_start_time_coordinates_and_units(output):
    from obspy import UTCDateTime

    folder, scenario, traces = output
    path = folder / "ground_motion.h5"
    with h5py.File(path, "r+") as h5:
        h5.attrs["origin_time"] = "2019-07-06T03:19:53.04Z"
        h5.require_group("event").attrs.update(
            hypocentre_latitude_deg=35.0, hypocentre_longitude_deg=-118.0, hypocentre_depth_km=2.0, magnitude_mw=4.1
        )
    stream = tarvex.to_obspy(folder)
    assert len(stream) == 3 * len(scenario.stations)
    far = stream.select(station="FAR")
    assert [t.stats.channel for t in far] == ["BNE", "BNN", "BNZ"]
    grid = stream.select(station="G11")  # G1-1
    assert grid[0].stats.tarvex.name == "G1-1"
    for c, trace in enumerate(far):
        stats = trace.stats
        assert stats.network == "XX" and stats.starttime == UTCDateTime("2019-07-06T03:19:53.04Z")
        assert stats.delta == pytest.approx(scenario.dt) and stats.tarvex.units == "cm/s^2"
        assert stats.coordinates.latitude == pytest.approx(35.2) and stats.coordinates.longitude == pytest.approx(
            -117.8
        )
        assert stats.tarvex.rupture_distance_km > 0 and stats.distance == pytest.approx(
            1000 * stats.tarvex.epicentral_distance_km
        )
        np.testing.assert_array_equal(trace.data, traces[c, 1])
        assert (stats.sac.evla, stats.sac.evlo, stats.sac.evdp, stats.sac.mag) == (35.0, -118.0, 2.0, 4.1)
    # Arrays with their station table, and an origin time given here.
    arrays = tarvex.to_obspy(traces[:, :2], 0.01, scenario.stations[:2], origin_time="2020-01-01T00:00:00Z")
    assert [t.id for t in arrays] == [
        "XX.NEAR..HNE",
        "XX.NEAR..HNN",
        "XX.NEAR..HNZ",
        "XX.FAR..HNE",
        "XX.FAR..HNN",
        "XX.FAR..HNZ",
    ]
    assert arrays[0].stats.starttime == UTCDateTime(2020, 1, 1)
    with pytest.raises(TypeError, match="dt= and stations="):
        tarvex.to_obspy(traces)
    with pytest.raises(ValueError, match="one station each"):
        tarvex.to_obspy(traces[:, :3], 0.01, scenario.stations[:2])


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_export_obspy_formats_read_back(output, fmt):
    import obspy

    folder, scenario, traces = output
    assert main(["export", str(folder), "--format", fmt]) == 0
    files = sorted((folder / fmt).iterdir())
    assert len(files) == len(scenario.stations) * (1 if fmt == "mseed" else 3)
    stream = obspy.Stream()
    for file in files:
        stream += obspy.read(str(file))
    for i, code in enumerate(seed_station_codes(scenario.stations.name)):
        for c, orientation in enumerate("ENZ"):
            (trace,) = stream.select(station=code, channel=f"BN{orientation}")
            np.testing.assert_array_equal(trace.data, traces[c, i])
            assert trace.stats.starttime == obspy.UTCDateTime(0) and trace.stats.delta == pytest.approx(scenario.dt)
    if fmt == "sac":
        (trace,) = stream.select(station="FAR", channel="BNE")
        assert trace.stats.sac.kuser0.strip() == "cm/s^2" and trace.stats.sac.stla == pytest.approx(35.2)


def test_export_ascii_reads_back_with_numpy(output):
    folder, scenario, traces = output
    assert main(["export", str(folder), "--format", "ascii", "--out", str(folder / "txt")]) == 0
    path = folder / "txt" / "G1-2.acc.bbp"
    table = np.loadtxt(path)
    np.testing.assert_allclose(table[:, 0], np.arange(N_TIME) * scenario.dt, atol=1e-9)
    np.testing.assert_allclose(table[:, 1:], traces[[1, 0, 2], 3].T, rtol=1e-8)  # N-S, E-W, U-D
    header = [line for line in path.read_text().splitlines() if line.startswith("#")]
    for text in ("# station: G1-2", "# units: cm/s^2", "# dt_s: 0.02", "# origin_time: 1970-01-01T00:00:00Z"):
        assert any(line.startswith(text) for line in header), text
    record = read_ascii(path)
    assert record["station"] == "G1-2" and record["dt"] == 0.02
    np.testing.assert_allclose(record["record"], traces[:, 3], rtol=1e-8)


def test_export_command_errors(output, capsys):
    folder, _, _ = output
    assert main(["export", str(folder.parent / "nothing"), "--format", "ascii"]) == 1
    assert "no such output folder" in capsys.readouterr().err


# Hybrid broadband merging -------------------------------------------------------------------


def sines(t, parts):
    return sum(a * np.sin(2 * np.pi * f * t + f) for f, a in parts)


@pytest.mark.parametrize(
    "low_dt, high_dt, low_start", [(0.05, 0.01, 0.0), (0.1, 0.02, -3.0), (0.05, 0.02, 1.013), (0.005, 0.01, 0.5)]
)
def test_merge_follows_low_below_and_high_above_the_crossover(low_dt, high_dt, low_start):
    # Sinusoids are eigenfunctions of the zero-phase pair: each comes out scaled by its gain
    # (closed form), away from the records' ends where the filters ring.
    low_parts = [(0.2, 3.0), (0.35, 1.5), (3.0, 2.0)]  # 3 Hz in the low records is suppressed
    high_parts = [(0.25, 2.5), (6.0, 1.0), (8.0, 0.7)]  # 0.25 Hz in the high records is suppressed
    t_low = low_start + low_dt * np.arange(int(120 / low_dt))
    t_high = high_dt * np.arange(int(100 / high_dt))
    low = np.stack([sines(t_low, low_parts), 2 * sines(t_low, low_parts)])
    high = np.stack([sines(t_high, high_parts), -sines(t_high, high_parts)])
    merged = merge_broadband(low, low_dt, high, high_dt, 1.0, low_start_s=low_start)
    assert merged.shape == high.shape
    expected = sines(t_high, [(f, a * crossover_gains(f, 1.0)[0]) for f, a in low_parts])
    expected += sines(t_high, [(f, a * crossover_gains(f, 1.0)[1]) for f, a in high_parts])
    inner = (t_high > 20) & (t_high < 80)
    np.testing.assert_allclose(merged[0, inner], expected[inner], atol=2e-3)
    # Spectra: the low input's lines below the crossover, the high input's above it.
    spectrum = np.abs(np.fft.rfft(merged[1, inner] * np.hanning(inner.sum())))
    frequencies = np.fft.rfftfreq(inner.sum(), high_dt)
    line = lambda f: spectrum[np.argmin(np.abs(frequencies - f))]
    assert line(0.2) / line(6.0) == pytest.approx(6.0, rel=0.02)  # 2 x 3 against 1
    assert line(0.25) < 1e-3 * line(0.2) and line(3.0) < 1e-3 * line(8.0)


def test_merging_a_band_limited_record_with_its_decimated_self_returns_it():
    # The pair sums to 1, so only resampling errors remain. Gaussian wavelets of 0.1 to 3 Hz
    # and 1 to 3 s width, at rest at both ends, have no content left at 5 Hz: decimated to 10
    # (or 20) samples a second they lose nothing, and the merge gives the record back.
    rng = np.random.default_rng(8)
    dt_s = 0.01
    t = dt_s * np.arange(8000)
    a, centre, width, frequency = rng.uniform(size=(4, 3, 12, 1))
    envelope = np.exp(-0.5 * ((t - 20 - 40 * centre) / (1 + 2 * width)) ** 2)
    record = np.sum((a + 0.5) * envelope * np.sin(2 * np.pi * (0.1 + 2.9 * frequency) * t + 7 * a), axis=1)
    peak = np.max(np.abs(record))
    for crossover in (0.5, 1.0, 2.0):
        merged = merge_broadband(record[:, ::10], 0.1, record, dt_s, crossover)
        assert np.max(np.abs(merged - record)) < 1e-10 * peak
        merged = merge_broadband(record[:, ::5], 0.05, record[:, ::2], 0.02, crossover)  # a ratio of 5/2
        assert np.max(np.abs(merged - record[:, ::2])) < 1e-10 * peak
    same = merge_broadband(record.astype(np.float32), dt_s, record.astype(np.float32), dt_s)
    assert same.dtype == np.float32 and np.max(np.abs(same - record)) < 1e-6 * peak


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(low=np.zeros((2, 100)), high=np.zeros((3, 100))), "same leading shape"),
        (dict(crossover_hz=30.0), "below the high-frequency records' Nyquist"),
        (dict(low_dt=0.25, crossover_hz=2.5), "below the low-frequency records' Nyquist"),
        (dict(low_dt=0.1 * np.sqrt(2)), "ratio of small whole numbers"),
        (dict(crossover_hz=-1.0), "positive number"),
        (dict(low=np.full((3, 100), np.nan)), "not finite"),
    ],
)
def test_merge_rejects_bad_input(kwargs, error):
    arguments = dict(low=np.zeros((3, 100)), low_dt=0.1, high=np.zeros((3, 500)), high_dt=0.02, crossover_hz=1.0)
    arguments.update(kwargs)
    with pytest.raises(ValueError, match=error):
        merge_broadband(**arguments)


def test_merge_command_matches_low_frequency_files_by_station(output, capsys):
    folder, scenario, traces = output
    out = tarvex.read_output(folder)
    low_dir = folder.parent / "low"
    low_dir.mkdir()
    t = 0.1 * np.arange(150)
    low = {}
    for i, name in ((0, "NEAR"), (3, "G1-2")):
        low[i] = np.stack([sines(t, [(0.1 * (k + 1), 5.0 + i)]) for k in range(3)])
        # Stated in m/s^2: converted to cm/s^2; the origin 2 s before the high records' origin.
        write_ascii(low_dir / f"lf{i}.txt", name, low[i] / 100, 0.1, origin_time=-2.0, units="m/s^2")
    assert main(["merge", str(folder), str(low_dir), "--crossover-hz", "0.5", "--out", str(folder / "bb")]) == 0
    captured = capsys.readouterr()
    assert "6 stations without low-frequency records left out: FAR, G1-1, G1-3" in captured.err
    assert sorted(p.name for p in (folder / "bb").iterdir()) == ["G1-2.acc.bbp", "NEAR.acc.bbp"]
    for i, name in ((0, "NEAR"), (3, "G1-2")):
        merged = read_ascii(folder / "bb" / f"{name}.acc.bbp")["record"]
        expected = merge_broadband(low[i], 0.1, out.traces[:, i], out.dt, 0.5, low_start_s=-2.0)
        np.testing.assert_allclose(merged, expected, rtol=1e-6, atol=1e-6)
    (low_dir / "stray.txt").write_text((low_dir / "lf0.txt").read_text().replace("station: NEAR", "station: NOWHERE"))
    assert main(["merge", str(folder), str(low_dir), "--out", str(folder / "bb2")]) == 2
    assert "station 'NOWHERE' is not a station" in capsys.readouterr().err


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_merge_command_reads_obspy_files_aligned_on_the_origin_time(output, fmt):
    import obspy
    from obspy.core.util import AttribDict

    folder, scenario, traces = output
    t = 0.1 * np.arange(150)
    low = np.stack([sines(t, [(0.2 * (k + 1), 4.0)]) for k in range(3)])
    stream = obspy.Stream()
    for c, channel in enumerate(("LXE", "LXN", "LXZ")):
        trace = obspy.Trace(low[c].astype(np.float32))
        trace.stats.station, trace.stats.channel, trace.stats.delta = "FAR", channel, 0.1
        if fmt == "mseed":  # the first sample 1.5 s after the output's origin time (the epoch)
            trace.stats.starttime = obspy.UTCDateTime(0) + 1.5
        else:  # SAC states the origin itself: o = -1.5 s before the first sample
            trace.stats.starttime = obspy.UTCDateTime(2020, 1, 1)
            trace.stats.sac = AttribDict(o=-1.5)
        stream.append(trace)
    files = [folder / f"far.{fmt}"] if fmt == "mseed" else [folder / f"far.{c}.sac" for c in "ENZ"]
    if fmt == "mseed":
        stream.write(str(files[0]), format="MSEED")
    else:
        for trace, file in zip(stream, files):
            trace.write(str(file), format="SAC")
    assert main(["merge", str(folder), *map(str, files), "--format", "mseed", "--out", str(folder / "bb")]) == 0
    merged = obspy.read(str(folder / "bb" / "FAR.mseed"))
    assert [tr.stats.channel for tr in merged] == ["BNE", "BNN", "BNZ"]
    expected = merge_broadband(low.astype(np.float32), 0.1, traces[:, 1], scenario.dt, low_start_s=1.5)
    np.testing.assert_allclose(np.stack([tr.data for tr in merged]), expected, atol=1e-5)
    assert np.max(np.abs(expected - merge_broadband(low, 0.1, traces[:, 1], scenario.dt))) > 0.1  # the offset matters


def test_read_ascii_column_order_from_the_header_and_bare_tables(tmp_path):
    t = 0.05 * np.arange(40)
    east, north, up = np.sin(t), np.cos(t), t
    (tmp_path / "ew_first.txt").write_text(
        "# station: X1\n# time(sec) E-W(cm/s/s) U-D(cm/s/s) N-S(cm/s/s)\n"
        + "".join(f"{a} {b} {c} {d}\n" for a, b, c, d in zip(t, east, up, north))
    )
    (tmp_path / "X2.acc.txt").write_text("".join(f"{a} {b} {c} {d}\n" for a, b, c, d in zip(t + 1.0, north, east, up)))
    for name, label, start in (("ew_first.txt", "X1", 0.0), ("X2.acc.txt", None, 1.0)):
        record = read_ascii(tmp_path / name)
        assert record["station"] == label and record["dt"] == pytest.approx(0.05) and record["start_time_s"] == start
        np.testing.assert_allclose(record["record"], [east, north, up])  # 090, 000, ver
    (tmp_path / "uneven.txt").write_text("0 1 2 3\n0.1 1 2 3\n0.3 1 2 3\n")
    with pytest.raises(ValueError, match="not evenly spaced"):
        read_ascii(tmp_path / "uneven.txt")
    (tmp_path / "three.txt").write_text("0 1 2\n0.1 1 2\n")
    with pytest.raises(ValueError, match="four columns"):
        read_ascii(tmp_path / "three.txt")
