"""The tarvex command line: help texts, clear errors, and a tiny scenario run end to end."""

import subprocess
import sys

import h5py
import numpy as np
import pytest

from conftest import TOML, write_tiny
from tarvex.cli import main


@pytest.mark.parametrize("argv", [["--help"], ["demo", "--help"], ["run", "--help"]])
def test_help_everywhere(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 0
    text = capsys.readouterr().out
    assert text.startswith("usage: tarvex")
    for option in ("--out", "--threads") if argv != ["--help"] else ("demo", "run"):
        assert option in text


@pytest.mark.parametrize("scale", ["0", "-1", "nan", "inf"])
def test_merge_refuses_a_scale_that_would_zero_or_spoil_the_low_records(tmp_path, scale, capsys):
    # A unit factor of zero, a negative one or nan would write merged records that look like records.
    with pytest.raises(SystemExit) as stop:
        main(["merge", str(tmp_path), str(tmp_path), "--low-scale", scale])
    assert stop.value.code == 2 and "--low-scale" in capsys.readouterr().err


def test_module_entry_point_prints_help():
    done = subprocess.run([sys.executable, "-m", "tarvex", "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "usage: tarvex" in done.stdout


def test_bad_scenario_is_one_clear_line_without_traceback(tmp_path, capsys):
    path = write_tiny(tmp_path, TOML.replace("dt = 0.02", "dt = -0.02"))
    assert main(["run", str(path), "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("tarvex: error: ") and "line 21, field 'record.dt': must be positive, got -0.02" in err
    assert "Traceback" not in err
    assert not (tmp_path / "out").exists()


def test_run_end_to_end_writes_traces_table_and_plots(tmp_path, capsys):
    pytest.importorskip("_tarvex")
    out = tmp_path / "out"
    assert main(["run", str(write_tiny(tmp_path)), "--out", str(out), "--threads", "2", "--no-progress"]) == 0
    printed = capsys.readouterr().out
    assert str(out.resolve()) in printed
    names = ("ground_motion.h5", "intensity.csv", "pga_map.png", "traces_near_far.png", "psa_vs_distance.png")
    for name in names:
        assert (out / name).stat().st_size > 0 and name in printed
    for name in names[2:]:
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    with h5py.File(out / "ground_motion.h5") as h5:
        traces = h5["traces"][...]
        assert traces.dtype == np.float32 and traces.shape == (3, 8, 500)
        # Finite, and shaking at every component of the station nearest the fault.
        assert np.all(np.isfinite(traces)) and np.all(np.abs(traces[:, 0]).max(axis=-1) > 0)
        assert h5["traces"].attrs["units"] == "cm/s^2" and h5.attrs["dt"] == 0.02
        assert [c.decode() if isinstance(c, bytes) else c for c in h5["components"][...]] == ["090", "000", "ver"]
        assert h5["scenario"].attrs["toml"] == TOML
        assert h5["scenario/values/path"].attrs["rayset"].tolist() == [1, 2]
        assert h5["stations/station_seed"].dtype == np.uint64
        assert h5["scenario/slip/segment_0/slip"].shape == (2, 2)
        pga = h5["intensity/pga"][...]
    np.testing.assert_allclose(pga, np.abs(traces).max(axis=2), rtol=1e-6)

    text = (out / "intensity.csv").read_text().splitlines()
    comments = [line for line in text if line.startswith("#")]
    lines = [line for line in text if not line.startswith("#")]
    assert comments[0].startswith("# Mw ") and text[: len(comments)] == comments  # the event above the header
    header = lines[0].split(",")
    assert header[:5] == ["name", "latitude_deg", "longitude_deg", "rupture_distance_km", "epicentral_distance_km"]
    assert "pga_gm_cm_s2" in header and "psa_gm_0.01s_cm_s2" in header and "psa_ver_1s_cm_s2" in header
    assert len(lines) == 9 and lines[1].startswith("NEAR,")


def test_output_folder_that_is_a_file_and_a_chunk_beyond_memory(tmp_path, capsys, monkeypatch):
    path = write_tiny(tmp_path)
    assert main(["run", str(path), "--out", str(path)]) == 2
    err = capsys.readouterr().err
    assert err == f"tarvex: error: --out {path}: exists and is not a folder; give a folder for the outputs\n"

    pytest.importorskip("_tarvex")
    import tarvex.running.loop

    def no_memory(said):
        def simulate(*args, **kwargs):
            raise MemoryError(said)

        return simulate

    # The simulator says what did not fit; the advice follows from it. Traces go to disk chunk by
    # chunk, so only a chunk's traces have to fit in memory.
    said = "not enough memory for the traces of 2 stations x 3 components x 500 samples: 1.12e-05 GiB of float32"
    monkeypatch.setattr(tarvex.running.loop, "_simulate", no_memory(said))
    assert main(["run", str(path), "--out", str(tmp_path / "out"), "--no-progress", "--chunk-size", "2"]) == 2
    err = capsys.readouterr().err.splitlines()
    assert err[-1].startswith(f"tarvex: error: {path}: {said} (stations ") and "a smaller --chunk-size" in err[-1]
    monkeypatch.setattr(
        tarvex.running.loop,
        "_simulate",
        no_memory(
            "not enough memory for the work arrays of station 3: its record of 500 samples "
            "and the transforms of its subfaults' time windows"
        ),
    )
    assert main(["run", str(path), "--out", str(tmp_path / "out"), "--no-progress"]) == 2
    err = capsys.readouterr().err.splitlines()
    assert (
        err[-1].startswith(f"tarvex: error: {path}: not enough memory for the work arrays of station 3")
        and "raise [record] dt" in err[-1]
    )
    assert "shorten [record] duration_s" not in err[-1]
    assert not (tmp_path / "out" / "ground_motion.h5").exists()


def test_fixture_generator_is_announced_and_recorded(tmp_path, capsys, monkeypatch):
    pytest.importorskip("_tarvex")
    out = tmp_path / "out"
    monkeypatch.setenv("CORVANE_FIXTURE_RNG", "0")  # any value, even "0", switches it on
    assert main(["run", str(write_tiny(tmp_path)), "--out", str(out), "--no-progress", "--no-plots"]) == 0
    assert "tarvex: warning: CORVANE_FIXTURE_RNG is set" in capsys.readouterr().err
    with h5py.File(out / "ground_motion.h5") as h5:
        assert h5.attrs["fixture_rng"] and "fixture generator" in h5.attrs["fixture_rng_note"]
    comments = [line for line in (out / "intensity.csv").read_text().splitlines() if line.startswith("#")]
    assert any(line.startswith("# CORVANE_FIXTURE_RNG is set") for line in comments)

    monkeypatch.delenv("CORVANE_FIXTURE_RNG")
    assert main(["run", str(write_tiny(tmp_path)), "--out", str(out), "--no-progress", "--no-plots"]) == 0
    assert "CORVANE_FIXTURE_RNG" not in capsys.readouterr().err
    with h5py.File(out / "ground_motion.h5") as h5:
        assert not h5.attrs["fixture_rng"] and "fixture_rng_note" not in h5.attrs
    assert "CORVANE_FIXTURE_RNG" not in (out / "intensity.csv").read_text()
