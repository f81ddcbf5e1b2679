"""Records for other tools: the HDF5 layout as netCDF readers see it, reading an output back,
ObsPy streams, exported files read back by ObsPy and NumPy, and hybrid broadband merging."""

import datetime as dt
import re

import h5py
import numpy as np
import pytest

import tarvex
from conftest import write_tiny_output
from tarvex.cli import main
from tarvex.exchange.hybrid import crossover_gains, merge_broadband
from tarvex.exchange.records import channel_codes, read_ascii, seed_station_codes, write_ascii

N_TIME = 500


@pytest.fixture
def output(tmp_path):
    """A written output of the tiny scenario (8 stations, dt 0.02 s) from random traces."""
    return write_tiny_output(tmp_path, N_TIME, 3)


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
        ("2019-07-06T03:19:53Z", dt.datetime(2019, 7, 6, 3, 19, 53, tzinfo=dt.UTC)),
        ("2019-07-06T05:19:53.25+02:00", dt.datetime(2019, 7, 6, 3, 19, 53, 250000, tzinfo=dt.UTC)),
        (dt.datetime(2019, 7, 6, 3, 19, 53), dt.datetime(2019, 7, 6, 3, 19, 53, tzinfo=dt.UTC)),
        (86400.5, dt.datetime(1970, 1, 2, 0, 0, 0, 500000, tzinfo=dt.UTC)),
    ],
)
def test_origin_time_forms(value, expected):
    from tarvex.inputs.origin_time import parse_origin_time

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


def test_merge_refuses_to_replace_a_runs_file_or_to_report_nothing_as_written(output, capsys):
    folder = output[0]
    low_dir = folder.parent / "low"
    low_dir.mkdir()
    t = 0.1 * np.arange(150)
    write_ascii(low_dir / "lf.txt", "NEAR", np.stack([sines(t, [(0.2, 1.0)])] * 3), 0.1)
    before = (folder / "ground_motion.h5").read_bytes()
    # Into the run's own folder: the merged ground_motion.h5 would replace the run's.
    assert main(["merge", str(folder), str(low_dir), "--format", "hdf5", "--out", str(folder)]) == 2
    assert "holds ground_motion.h5 of a run" in capsys.readouterr().err
    assert (folder / "ground_motion.h5").read_bytes() == before
    # An earlier merge's file is replaced.
    for _ in range(2):
        assert main(["merge", str(folder), str(low_dir), "--format", "hdf5", "--out", str(folder / "bb")]) == 0
    assert tarvex.read_output(folder / "bb").stations.name.tolist() == ["NEAR"]
    # A record a day away from the output's (its origin time stated wrongly): refused, not padded
    # into a record of zeros as long as the gap.
    write_ascii(low_dir / "far.txt", "NEAR", np.stack([sines(t, [(0.2, 1.0)])] * 3), 0.1, origin_time=-86400.0)
    assert main(["merge", str(folder), str(low_dir / "far.txt"), "--out", str(folder / "far")]) == 2
    assert "does not overlap the output's" in capsys.readouterr().err
    (low_dir / "far.txt").unlink()
    # No file of any station: an error, not "Wrote 0 merged files".
    (low_dir / "lf.txt").write_text((low_dir / "lf.txt").read_text().replace("station: NEAR", "station: NOWHERE"))
    assert main(["merge", str(folder), str(low_dir), "--out", str(folder / "none")]) == 2
    assert "no low-frequency record matched a station of the output" in capsys.readouterr().err
    assert not (folder / "none").exists()


@pytest.mark.parametrize("fmt", ["mseed", "sac"])
def test_export_obspy_formats_read_back(output, fmt):
    import obspy

    folder, scenario, traces = output
    assert main(["export", str(folder), "--format", fmt]) == 0
    files = sorted((folder / fmt).glob(f"*.{fmt}"))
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
        sac = trace.stats.sac
        assert sac.kuser0.strip() == "cm/s^2" and sac.stla == pytest.approx(35.2)
        # Acceleration (IACC = 8), referenced to the origin time (IO = 11): o = 0, b = first sample.
        assert (sac.idep, sac.iztype, sac.o, sac.b) == (8, 11, 0.0, 0.0)
        assert (sac.evla, sac.evdp, sac.mag, sac.imagtyp) == (
            pytest.approx(35.0),
            2.0,
            pytest.approx(5.158, abs=1e-3),
            55,
        )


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
    assert sorted(p.name for p in (folder / "bb").iterdir() if not p.name.startswith(".")) == [
        "G1-2.acc.bbp",
        "NEAR.acc.bbp",
    ]
    for i, name in ((0, "NEAR"), (3, "G1-2")):
        merged = read_ascii(folder / "bb" / f"{name}.acc.bbp")
        # The merged record spans both windows: from the low records' start 2 s before the origin
        # to their end at 12.9 s, past the high records' end at 9.98 s (100 and 146 samples more).
        assert merged["start_time_s"] == pytest.approx(-2.0) and merged["record"].shape == (3, 100 + N_TIME + 146)
        high = np.pad(out.traces[:, i], ((0, 0), (100, 146)))
        expected = merge_broadband(low[i], 0.1, high, out.dt, 0.5, low_start_s=-2.0, high_start_s=-2.0)
        np.testing.assert_allclose(merged["record"], expected, rtol=1e-6, atol=1e-6)
        assert merged["header"]["hybrid_crossover_hz"] == "0.5"
    (low_dir / "stray.txt").write_text((low_dir / "lf0.txt").read_text().replace("station: NEAR", "station: NOWHERE"))
    assert main(["merge", str(folder), str(low_dir), "--out", str(folder / "bb2")]) == 0
    assert "1 file of no station of the output skipped: " in capsys.readouterr().err
    assert sorted(p.name for p in (folder / "bb2").iterdir() if not p.name.startswith(".")) == [
        "G1-2.acc.bbp",
        "NEAR.acc.bbp",
    ]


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
        for trace, file in zip(stream, files, strict=True):
            trace.write(str(file), format="SAC")
    # ObsPy writes no unit: refused until one is given.
    assert main(["merge", str(folder), *map(str, files), "--format", "mseed", "--out", str(folder / "bb")]) == 2
    command = ["merge", str(folder), *map(str, files), "--format", "mseed", "--out", str(folder / "bb")]
    assert main([*command, "--units", "cm/s^2"]) == 0
    merged = obspy.read(str(folder / "bb" / "FAR.mseed"))
    assert [tr.stats.channel for tr in merged] == ["BNE", "BNN", "BNZ"]
    # The low records end at 16.4 s, 321 samples after the high records' last (9.98 s).
    high = np.pad(traces[:, 1], ((0, 0), (0, 321)))
    expected = merge_broadband(low.astype(np.float32), 0.1, high, scenario.dt, low_start_s=1.5)
    np.testing.assert_allclose(np.stack([tr.data for tr in merged]), expected, atol=1e-5)
    assert merged[0].stats.starttime == obspy.UTCDateTime(0) and merged[0].stats.npts == N_TIME + 321
    assert np.max(np.abs(expected - merge_broadband(low, 0.1, high, scenario.dt))) > 0.1  # the offset matters


def test_read_ascii_column_order_from_the_header_and_bare_tables(tmp_path):
    t = 0.05 * np.arange(40)
    east, north, up = np.sin(t), np.cos(t), t
    (tmp_path / "ew_first.txt").write_text(
        "# station: X1\n# time(sec) E-W(cm/s/s) U-D(cm/s/s) N-S(cm/s/s)\n"
        + "".join(f"{a} {b} {c} {d}\n" for a, b, c, d in zip(t, east, up, north, strict=True))
    )
    (tmp_path / "X2.acc.txt").write_text(
        "".join(f"{a} {b} {c} {d}\n" for a, b, c, d in zip(t + 1.0, north, east, up, strict=True))
    )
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
    # A header's dt_s is taken where the times agree with it, and refused where they do not.
    body = "".join(f"{0.02 * k:.2f} 1 2 3\n" for k in range(5))
    (tmp_path / "agrees.txt").write_text("# dt_s: 0.02\n" + body)
    assert read_ascii(tmp_path / "agrees.txt")["dt"] == 0.02
    (tmp_path / "disagrees.txt").write_text("# dt_s: 0.01\n" + body)
    with pytest.raises(ValueError, match=r"dt_s \(0.01 s\) is not the times' step \(0.02 s\)"):
        read_ascii(tmp_path / "disagrees.txt")


# Low-frequency records of other units, orientations and names ---------------------------------


@pytest.mark.parametrize("times", [1, 2])
def test_differentiate_matches_the_gaussian_pulse_derivatives(times):
    from tarvex.exchange.hybrid import differentiate

    # A Gaussian of 1 s width sampled at 0.1 s is band-limited far below 5 Hz and at rest at both ends.
    t = 0.1 * np.arange(600)
    u = (t - 25.0) / 1.0
    pulse = np.exp(-0.5 * u**2)
    exact = {1: -u * pulse, 2: (u**2 - 1.0) * pulse}[times]
    np.testing.assert_allclose(differentiate(np.stack([pulse, 3 * pulse]), 0.1, times), [exact, 3 * exact], atol=1e-9)


def _velocity_sac_files(folder, obspy, velocity_m_s, dt, station="FAR", kuser0=None):
    """SAC files of a velocity record in m/s whose unit is stated only by idep = IVEL (7)."""
    from obspy.core.util import AttribDict

    files = []
    for c, channel in enumerate(("HXE", "HXN", "HXZ")):
        trace = obspy.Trace(velocity_m_s[c].astype(np.float32))
        trace.stats.station, trace.stats.channel, trace.stats.delta = station, channel, dt
        trace.stats.starttime = obspy.UTCDateTime(0)
        trace.stats.sac = AttribDict(idep=7, **({"kuser0": kuser0} if kuser0 else {}))
        files.append(folder / f"{station}.{channel}.sac")
        trace.write(str(files[-1]), format="SAC")
    return files


def test_velocity_sac_stated_by_idep_alone_is_refused_or_merged_right(output, capsys):
    obspy = pytest.importorskip("obspy")
    folder, scenario, traces = output
    # Truth: Gaussian wavelets of 0.2 to 3 Hz (nothing left at 5 Hz), velocity in m/s with its
    # closed-form derivative. The high records are the truth in cm/s^2 at 0.02 s; the low ones its
    # velocity at 0.1 s: below and above the crossover both hold the same motion, so the merge
    # must give the truth back.
    t_high = scenario.dt * np.arange(N_TIME)
    t_low = 0.1 * np.arange(100)
    parts = [(3.0, 1.0, 0.3, 0.02), (4.0, 0.7, 1.5, 0.01), (5.5, 0.5, 2.6, 0.005)]  # centre, width, Hz, m/s

    def motion(t, k):
        v = np.zeros_like(t)
        a = np.zeros_like(t)
        for centre, width, f, amplitude in parts:
            g = amplitude * (1 + 0.3 * k) * np.exp(-0.5 * ((t - centre) / width) ** 2)
            phase = 2 * np.pi * f * t + k
            v += g * np.sin(phase)
            a += g * (2 * np.pi * f * np.cos(phase) - (t - centre) / width**2 * np.sin(phase))
        return v, a

    truth = np.stack([100 * motion(t_high, k)[1] for k in range(3)])  # cm/s^2
    velocity = np.stack([motion(t_low, k)[0] for k in range(3)])  # m/s
    with h5py.File(folder / "ground_motion.h5", "r+") as h5:
        h5["traces"][:, 1] = truth
    low_dir = folder.parent / "lf"
    low_dir.mkdir()
    files = _velocity_sac_files(low_dir, obspy, velocity, 0.1)
    command = ["merge", str(folder), *map(str, files), "--crossover-hz", "1", "--format", "sac", "--out"]
    # idep says velocity, nothing gives its scale: refused, naming the file (before, it was
    # merged as acceleration in cm/s^2).
    assert main([*command, str(folder / "bb0")]) == 2
    error = capsys.readouterr().err
    assert "FAR.HXE.sac: its SAC header (idep) says velocity but no unit" in error and "--units m/s" in error
    assert main([*command, str(folder / "bb0"), "--units", "cm/s^2"]) == 2
    assert "(idep) says velocity but --units gives 'cm/s^2' (acceleration)" in capsys.readouterr().err
    assert main([*command, str(folder / "bb"), "--units", "m/s"]) == 0
    merged = np.stack([obspy.read(str(folder / "bb" / f"FAR.BN{o}.sac"))[0].data for o in "ENZ"])
    assert merged.shape == truth.shape
    rms_error = np.sqrt(np.mean((merged - truth) ** 2)) / np.sqrt(np.mean(truth**2))
    assert rms_error < 0.01, rms_error
    # A stated unit that contradicts idep is refused too.
    stated = low_dir / "stated"
    stated.mkdir()
    files = _velocity_sac_files(stated, obspy, velocity, 0.1, kuser0="m/s^2")
    assert main(["merge", str(folder), *map(str, files), "--out", str(folder / "bb2")]) == 2
    assert "says velocity but states 'm/s^2' (acceleration)" in capsys.readouterr().err


def test_channels_1_and_2_rotated_through_cmpaz():
    obspy = pytest.importorskip("obspy")
    from obspy.core.util import AttribDict

    from tarvex.exchange.low_frequency import _east_north_up

    t = 0.1 * np.arange(50)
    east, north, up = np.sin(t), np.cos(2 * t), t
    traces = []
    for channel, azimuth in (("HH1", 30.0), ("HH2", 120.0), ("HHZ", None)):
        if azimuth is None:
            data = up
        else:
            a = np.radians(azimuth)
            data = east * np.sin(a) + north * np.cos(a)
        trace = obspy.Trace(data)
        trace.stats.channel = channel
        trace.stats.sac = AttribDict(cmpaz=azimuth) if azimuth is not None else AttribDict(cmpinc=0.0)
        traces.append((trace, f"{channel}.sac"))
    np.testing.assert_allclose(_east_north_up(traces, "three files"), [east, north, up], atol=1e-12)
    del traces[0][0].stats.sac["cmpaz"]
    with pytest.raises(ValueError, match="HH1.sac: channel 'HH1' has no azimuth"):
        _east_north_up(traces, "three files")


def test_merge_with_a_mapping_file_skips_files_of_no_station(output, capsys):
    obspy = pytest.importorskip("obspy")
    folder, scenario, traces = output
    low_dir = folder.parent / "lf"
    low_dir.mkdir()
    velocity = np.zeros((3, 80))
    velocity[:, 40] = 1e-3
    # Names of another code: HYPO_ABO (no station of the output), and ABC mapped to G1-2.
    for station in ("HYPO_ABO", "ABC"):
        _velocity_sac_files(low_dir, obspy, velocity, 0.1, station=station, kuser0="m/s")
    mapping = folder.parent / "mapping.csv"
    mapping.write_text("file,station\nABC,G1-2\n")
    out_dir = folder / "bb"
    assert (
        main(["merge", str(folder), str(low_dir), "--map", str(mapping), "--format", "hdf5", "--out", str(out_dir)])
        == 0
    )
    err = capsys.readouterr().err
    assert "3 files of no station of the output skipped" in err and "HYPO_ABO" in err
    merged = tarvex.read_output(out_dir)
    assert merged.stations.name.tolist() == ["G1-2"]
    assert merged.attributes["hybrid"] and merged.attributes["crossover_hz"] == 1.0
    assert merged.event["magnitude_mw"] == pytest.approx(tarvex.read_output(folder).event["magnitude_mw"])
    # Exported again, the records still say they are hybrid: SAC header and StationXML.
    tarvex.export(out_dir, folder / "bb_sac", "sac")
    sac = obspy.read(str(folder / "bb_sac" / "G1-2.BNE.sac"))[0].stats.sac
    assert (sac.kuser1.strip(), sac.user0, sac.idep) == ("hybrid", 1.0, 8) and "evla" in sac and "mag" in sac
    channel = obspy.read_inventory(str(folder / "bb_sac" / "stations.xml"))[0][0][0]
    assert "crossover 1 Hz" in channel.comments[0].value
    mapping.write_text("file,station\nABC,NOWHERE\n")
    assert main(["merge", str(folder), str(low_dir), "--map", str(mapping), "--out", str(out_dir)]) == 2
    assert "station 'NOWHERE' (for 'ABC') is not a station of the output" in capsys.readouterr().err
