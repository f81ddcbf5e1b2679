"""The write path held to its promises on the newer surfaces: a set of rupture realisations is one
writer's folder and resumes only from its own inputs, a run's files are one list, leftovers of a
killed run are cleaned or shown harmlessly, and a batch scheduler's SIGTERM stops a run as
Ctrl-C does."""

import os
import shutil
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest
from test_rupture import RUPTURE_TABLE, rupture_scenario

import tarvex
from conftest import TOML, write_tiny
from tarvex.cli import main
from tarvex.inputs.srf import read_srf
from tarvex.products.folder import FolderBusy, folder_lock
from tarvex.running.realisations import run_realisations
from tarvex.running.session import Interrupts, RunOptions


def folder_bytes(folder):
    """Every file under ``folder`` (relative path -> bytes): what must not change."""
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and path.name != ".tarvex.lock"
    }


def run_set(scenario, out, resume=False):
    with Interrupts() as interrupts:
        return run_realisations(
            scenario, RunOptions(out=out, threads=1, progress=False, plots=False, resume=resume), interrupts
        )


TWO = RUPTURE_TABLE.replace("realisations = 3", "realisations = 2")


@pytest.fixture(scope="module")
def finished_set(tmp_path_factory):
    """A finished set of two rupture realisations (its scenario folder, its output folder)."""
    where = tmp_path_factory.mktemp("set")
    rupture_scenario(where, TWO)
    run_set(tarvex.load_scenario(where / "r.toml"), where / "out")
    return where


def test_a_second_set_into_a_folder_being_written_is_refused_before_it_writes(finished_set, tmp_path):
    out = tmp_path / "out"
    shutil.copytree(finished_set / "out", out)
    before = folder_bytes(out)
    other = rupture_scenario(tmp_path, TWO.replace("stress_drop_bars = 40.0", "stress_drop_bars = 20.0"))
    with folder_lock(out):  # the first set, still running
        with pytest.raises(FolderBusy, match="another tarvex run"):
            run_set(other, out)
        assert folder_bytes(out) == before


def _between(out):
    """Stopped after realisation 0, before realisation 1 made a file."""
    shutil.rmtree(out / "realisation_0001")


def _inside(out):
    """Stopped inside realisation 1: its file is still the partial one, marked incomplete."""
    folder = out / "realisation_0001"
    os.replace(folder / "ground_motion.h5", folder / "ground_motion.partial.h5")
    with h5py.File(folder / "ground_motion.partial.h5", "r+") as h5:
        h5.attrs["incomplete"] = True


def _inside_without_record(out):
    """As inside, in a folder an earlier tarvex wrote (no record of the set's identity)."""
    _inside(out)
    (out / ".tarvex-set").unlink(missing_ok=True)


EDITS = {
    "stress drop": ("stress_drop_bars = 40.0", "stress_drop_bars = 41.0"),
    "seed": ("seed = 13", "seed = 14"),
    "magnitude": ("magnitude_mw = 5.3", "magnitude_mw = 5.4"),
    "count": ("realisations = 2", "realisations = 3"),
}


# Without the set's record a larger count is not seen: the realisations there are all the new
# set's too, bit for bit, and continuing is sound.
@pytest.mark.parametrize(
    "edit, stopped",
    [
        (edit, stopped)
        for edit in EDITS
        for stopped in (_between, _inside, _inside_without_record)
        if (edit, stopped) != ("count", _inside_without_record)
    ],
)
def test_a_resume_after_an_edit_of_the_rupture_table_is_refused_with_the_folder_unchanged(
    finished_set, tmp_path, edit, stopped
):
    out = tmp_path / "out"
    shutil.copytree(finished_set / "out", out)
    stopped(out)
    before = folder_bytes(out)
    edited = rupture_scenario(tmp_path, TWO.replace(*EDITS[edit]))
    with pytest.raises(tarvex.ScenarioError, match="from other inputs"):
        run_set(edited, out, resume=True)
    assert folder_bytes(out) == before


def test_a_slip_run_after_a_rupture_run_leaves_no_rupture_file_and_python_writes_one(tmp_path):
    single = rupture_scenario(tmp_path, RUPTURE_TABLE.replace("realisations = 3", "realisations = 1"))
    (tmp_path / "slip").mkdir()
    slip = write_tiny(tmp_path / "slip")
    out = tmp_path / "out"
    command = ["--out", str(out), "--no-progress", "--no-plots", "--threads", "1"]
    assert main(["run", single.file, *command]) == 0
    assert (out / "rupture.srf").is_file()
    assert main(["run", str(slip), *command]) == 0
    assert not (out / "rupture.srf").exists()  # the slip run's outputs only
    # From Python, the outputs of a generated rupture carry it as the command line's do.
    traces = tarvex.run(single, threads=1, progress=False)
    written = tarvex.write_outputs(out, single, traces, plots=False)
    assert written["rupture"] == out / "rupture.srf"
    assert (read_srf(out / "rupture.srf").segments[0].slip_cm == single.segments[0].slip).all()


def test_a_killed_runs_staging_folders_are_removed_and_its_lock_shown_escaped(tmp_path, capsys):
    scenario = write_tiny(tmp_path)
    out = tmp_path / "out"
    (out / ".tarvex-staging-k1llED").mkdir(parents=True)
    (out / ".tarvex-staging-k1llED" / "intensity.csv").write_text("half a table")
    (out / ".tarvex.lock").write_bytes(b"4242 \x1b]0;owned\x07\x1b[2J\n")  # a killed run's, or planted
    assert main(["run", str(scenario), "--out", str(out), "--no-progress", "--no-plots", "--threads", "1"]) == 0
    assert not list(out.glob(".tarvex-staging-*"))
    err = capsys.readouterr().err
    assert "\x1b" not in err and "\x07" not in err
    assert "taking over the folder from process 4242 on \\x1b]0;owned\\x07\\x1b[2J" in err


def test_sigterm_stops_a_run_as_ctrl_c_does_with_the_line_that_continues_it(tmp_path):
    toml = TOML.replace("count = [3, 2]", "count = [16, 16]").replace("duration_s = 10.0", "duration_s = 40.0")
    scenario = write_tiny(tmp_path, toml)
    out = tmp_path / "out"
    command = [sys.executable, "-m", "tarvex", "run", str(scenario), "--out", str(out), "--no-progress"]
    runner = subprocess.Popen([*command, "--no-plots", "--chunk-size", "2", "--threads", "1"], stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not (out / "ground_motion.partial.h5").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)
    runner.send_signal(signal.SIGTERM)
    _, err = runner.communicate(timeout=60)
    assert runner.returncode == 128 + signal.SIGTERM, err.decode()
    assert "continue the run with: tarvex run" in err.decode()
    resumed = subprocess.run([*command, "--no-plots", "--resume"], capture_output=True, text=True, timeout=300)
    assert resumed.returncode == 0, resumed.stderr


def test_ctrl_c_during_the_comparison_names_the_command_that_finishes_it(tmp_path, capsys, monkeypatch):
    import tarvex.cli.simulate

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(tarvex.cli.simulate, "compare_and_report", interrupted)
    scenario = write_tiny(tmp_path, TOML + "\n[comparison]\nvs30_m_s = 760.0\n")
    out = tmp_path / "out dir"
    assert main(["run", str(scenario), "--out", str(out), "--no-progress", "--no-plots", "--threads", "1"]) == 130
    assert f"finish the comparison with: tarvex compare '{out}' --no-plots" in capsys.readouterr().err
    assert (out / "ground_motion.h5").is_file()


def test_samples_the_site_step_breaks_are_refused_naming_the_station(tmp_path, monkeypatch):
    from test_site import _tiny_with_vs30

    from tarvex.field.site import SiteStep

    scenario = tarvex.load_scenario(_tiny_with_vs30(tmp_path))
    far = list(scenario.stations.name).index("FAR")
    apply = SiteStep.apply

    def breaking(self, traces, dt, start, stop):  # what a site term gone wild does to one record
        out, rock, factors = apply(self, traces, dt, start, stop)
        if start <= far < stop:
            out[1, far - start, 7] = np.inf
        return out, rock, factors

    monkeypatch.setattr(SiteStep, "apply", breaking)
    with pytest.raises(ValueError, match=r"station FAR: the site step \(Vs30 760 m/s .*\) gave samples that are not"):
        tarvex.run(scenario, threads=1, chunk_size=3, progress=False)
