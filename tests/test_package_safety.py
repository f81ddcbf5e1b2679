"""The write path held to its promises on the newer surfaces: a set of rupture realisations is one
writer's folder and resumes only from its own inputs, a run's files are one list, leftovers of a
killed run are cleaned or shown harmlessly, and a batch scheduler's SIGTERM stops a run as
Ctrl-C does."""

import json
import os
import re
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

    def breaking(self, traces, dt, start, stop, realisation=0):  # what a site term gone wild does to one record
        out, rock, factors = apply(self, traces, dt, start, stop, realisation)
        if start <= far < stop:
            out[1, far - start, 7] = np.inf
        return out, rock, factors

    monkeypatch.setattr(SiteStep, "apply", breaking)
    with pytest.raises(ValueError, match=r"station FAR: the site step \(Vs30 760 m/s .*\) gave samples that are not"):
        tarvex.run(scenario, threads=1, chunk_size=3, progress=False)


# ----------------------------------------------------------------------------------------------
# generate_rupture: every argument checked as the [rupture] reader checks it, and the grid's size
# before anything is allocated (each case below used to return a rupture its SRF reader refuses,
# run out of memory, never return, or raise a traceback).

RUPTURE_ARGUMENTS = dict(
    magnitude_mw=6.0, longitude_deg=-118.0, latitude_deg=35.0, strike_deg=10.0, dip_deg=60.0, rake_deg=75.0,
    top_depth_km=0.8,
)  # fmt: skip
BAD_RUPTURE_ARGUMENTS = {
    # case: (changed arguments, the argument the message names)
    "length 1e-6 km": ({"length_km": 1e-6}, "width_km"),
    "length 0": ({"length_km": 0.0}, "length_km"),
    "subfault 1 m": ({"subfault_km": 0.001}, "subfault_km"),
    "subfault 1e-300 km": ({"subfault_km": 1e-300}, "subfault_km"),
    "negative rupture speed": ({"rupture_velocity_fraction": -0.5}, "rupture_velocity_fraction"),
    "zero shallow speed": ({"rupture_velocity_shallow": 0.0}, "rupture_velocity_shallow"),
    "crawling rupture": ({"rupture_velocity_fraction": 1e-9}, "rupture_velocity_fraction"),
    "huge ln sigma": ({"stress_drop_ln_sigma": 1e6}, "stress_drop_ln_sigma"),
    "NaN longitude": ({"longitude_deg": float("nan")}, "longitude_deg"),
    "latitude 95": ({"latitude_deg": 95.0}, "latitude_deg"),
    "near the pole": ({"latitude_deg": 89.9, "magnitude_mw": 7.5}, "latitude_deg"),
    "strike 400": ({"strike_deg": 400.0}, "strike_deg"),
    "NaN rake": ({"rake_deg": float("nan")}, "rake_deg"),
    "infinite top": ({"top_depth_km": float("inf")}, "top_depth_km"),
    "NaN hypocentre": ({"hypocentre_down_dip_km": float("nan")}, "hypocentre_down_dip_km"),
    "hypocentre off the fault": ({"hypocentre_along_strike_km": 500.0}, "hypocentre_along_strike_km"),
    "Mw 9.99": ({"magnitude_mw": 9.99}, "length_km"),
    "Mw 9 on 1 km": ({"magnitude_mw": 9.0, "length_km": 1.0, "width_km": 1.0}, "magnitude_mw"),
    "width 1e9 km": ({"width_km": 1e9}, "width_km"),
    "bottom above top": ({"bottom_depth_km": 0.5}, "bottom_depth_km"),
}

_PROBE = """
import json, resource, signal, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import tarvex
from tarvex.inputs.rupture import generate_rupture
from tarvex.inputs.velocity import parse_velocity_table
velocity = parse_velocity_table(open(sys.argv[1]).read(), "crust.txt")
def alarm(signum, frame):
    raise TimeoutError("still running after 10 s")
signal.signal(signal.SIGALRM, alarm)
for case, arguments in json.loads(sys.argv[2]).items():
    signal.alarm(10)
    try:
        generate_rupture(**arguments, velocity=velocity)
        said = ("returned", "")
    except BaseException as exc:
        said = (type(exc).__name__, str(exc))
    signal.alarm(0)
    print(json.dumps([case, *said]), flush=True)
"""


@pytest.fixture(scope="module")
def bad_rupture_calls():
    """Every bad call, each under a 10 s alarm, in one process limited to 1 GB of address space."""
    from conftest import DATA

    cases = {case: {**RUPTURE_ARGUMENTS, **changed} for case, (changed, _) in BAD_RUPTURE_ARGUMENTS.items()}
    done = subprocess.run(
        [sys.executable, "-c", _PROBE, str(DATA / "crust.txt"), json.dumps(cases)],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"},
    )
    return {case: (kind, message) for case, kind, message in map(json.loads, done.stdout.splitlines())}


@pytest.mark.parametrize("case", BAD_RUPTURE_ARGUMENTS)
def test_a_bad_rupture_argument_is_one_line_naming_it_within_a_memory_and_time_limit(bad_rupture_calls, case):
    kind, message = bad_rupture_calls.get(case, ("no answer (the process died)", ""))
    assert kind == "ValueError", f"{kind}: {message[:200]}"
    assert case_key(case) in message and "\n" not in message


def case_key(case: str) -> str:
    return BAD_RUPTURE_ARGUMENTS[case][1]


# ----------------------------------------------------------------------------------------------
# Reaching a cluster, and planning a huge run


@pytest.fixture(params=["silent", "http"])
def not_a_scheduler(request):
    """A port that accepts connections and says nothing, or answers as a web server does."""
    import socket
    import threading

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    held = []

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)
            if request.param == "http":
                conn.recv(4096)
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" * 8)

    threading.Thread(target=serve, daemon=True).start()
    yield request.param, f"tcp://127.0.0.1:{server.getsockname()[1]}"
    server.close()
    for conn in held:
        conn.close()


def test_a_port_that_is_no_dask_scheduler_is_named_so_within_the_deadline(not_a_scheduler):
    pytest.importorskip("distributed")
    from tarvex.running.session import dask_client

    kind, address = not_a_scheduler
    said = {"silent": "no dask scheduler answered within 2 s", "http": "not a dask scheduler"}[kind]
    start = time.monotonic()
    with pytest.raises(tarvex.ScenarioError, match=f"--scheduler {address}: {said}"):
        with dask_client(address, None, None, connect_timeout_s=2.0):
            pass
    assert time.monotonic() - start < 10.0


_PLAN = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import numpy as np
from tarvex.running.chunks import plan_chunks
plan = plan_chunks(10_006, 100_000, 16)
done = np.zeros(len(plan), bool)
done[: len(plan) - 3] = True
todo = plan.todo(done)
print(len(plan), plan.station_runs, len(todo), todo.station_runs, [tuple(vars(c).values()) for c in todo])
"""


def test_the_chunk_plan_of_a_huge_run_is_made_as_it_is_used():
    # 10,006 stations x 100,000 realisations in chunks of 16: 62,600,000 chunks, which as a
    # list took 5.8 GB before the run began.
    done = subprocess.run([sys.executable, "-c", _PLAN], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-500:]
    last = [(62_599_997, 99_999, 9968, 9984), (62_599_998, 99_999, 9984, 10_000), (62_599_999, 99_999, 10_000, 10_006)]
    assert done.stdout.split(maxsplit=4) == ["62600000", str(10_006 * 100_000), "3", str(16 + 16 + 6), str(last) + "\n"]


# ----------------------------------------------------------------------------------------------
# tarvex merge: contradictions, links, lengths and non-finite values refused naming file and cause


def _low_text(folder, name="lf.txt", units="cm/s^2", dt=0.1, n=150, edit=None):
    from tarvex.exchange.records import write_ascii

    t = dt * np.arange(n)
    path = folder / name
    write_ascii(path, "NEAR", np.stack([np.sin(0.5 * t + k) for k in range(3)]), dt, units=units)
    if edit:
        path.write_text(edit(path.read_text()))
    return path


def _nan_azimuth_sac(folder):
    obspy = pytest.importorskip("obspy")
    from obspy.core.util import AttribDict

    files = []
    for channel, azimuth in (("HH1", float("nan")), ("HH2", 90.0), ("HHZ", None)):
        trace = obspy.Trace(np.sin(0.3 * np.arange(150)).astype(np.float32))
        trace.stats.station, trace.stats.channel, trace.stats.delta = "NEAR", channel, 0.1
        trace.stats.sac = AttribDict(kuser0="cm/s^2", **({"cmpaz": azimuth} if azimuth is not None else {}))
        files.append(folder / f"NEAR.{channel}.sac")
        trace.write(str(files[-1]), format="SAC")
    return [str(f) for f in files]


MERGE_FAULTS = {
    # case: (make the files and return the command's extra words, what the error says)
    "units stated twice": (
        lambda d: [str(_low_text(d, edit=lambda t: t.replace("# units: cm/s^2\n", "# units: cm/s^2\n# units: m/s\n")))],
        r"lf.txt: its header states 'units' twice, as 'cm/s\^2' and 'm/s'",
    ),
    "--units against the stated unit": (
        lambda d: [str(_low_text(d)), "--units", "m"],
        r"lf.txt: states its unit as 'cm/s\^2' but --units gives 'm'",
    ),
    "a record given as a link": (
        lambda d: [str(_link(d, _low_text(d.parent, "elsewhere.txt")))],
        r"link.txt: is a symbolic link",
    ),
    "a window of 2e7 samples": (
        lambda d: [str(_low_text(d, dt=2000.0, n=200))],
        r"lf.txt: its window \(0 to 398000 s\) makes merged records of \d+ samples .* more than 16777216",
    ),
    "a NaN sample": (
        lambda d: [str(_low_text(d, edit=lambda t: t.replace("\n0.3", "\nnan", 1)))],
        r"lf.txt: sample \d+ of the record is not a finite number",
    ),
    "a NaN azimuth": (
        _nan_azimuth_sac,
        r"NEAR.HH1.sac: channel 'HH1' has an azimuth \(SAC cmpaz\) that is not a finite",
    ),
}


def _link(folder, target):
    (folder / "link.txt").symlink_to(target)
    return folder / "link.txt"


@pytest.mark.parametrize("case", MERGE_FAULTS)
def test_merge_refuses_contradictions_links_lengths_and_nan_naming_file_and_cause(tmp_path, capsys, case):
    from conftest import write_tiny_output

    folder, _, _ = write_tiny_output(tmp_path, 500, 3)
    low = tmp_path / "low"
    low.mkdir()
    make, message = MERGE_FAULTS[case]
    extra = make(low)
    assert main(["merge", str(folder), *extra, "--out", str(tmp_path / "bb")]) == 2
    err = capsys.readouterr().err
    assert re.search(message, err), err
    assert len(err.strip().splitlines()) == 1 and not (tmp_path / "bb").exists()


def test_merge_does_not_follow_a_link_among_the_records(tmp_path, capsys):
    from conftest import write_tiny_output

    folder, _, _ = write_tiny_output(tmp_path, 500, 3)
    low = tmp_path / "low"
    low.mkdir()
    _low_text(low)
    (tmp_path / "secret").write_text("the content of another file\n")
    (low / "zz.txt").symlink_to(tmp_path / "secret")
    assert main(["merge", str(folder), str(low), "--out", str(tmp_path / "bb")]) == 0
    captured = capsys.readouterr()
    assert "1 symbolic link among the records not followed: zz.txt" in captured.err
    assert "another file" not in captured.err + captured.out


# ----------------------------------------------------------------------------------------------
# Station names and export folders


@pytest.mark.parametrize("name", ["BAD\x00NAME", "ESC\x1b[2J", "TAB\tBED", "DEL\x7f"])
def test_a_station_name_with_a_control_character_is_refused_naming_its_line(tmp_path, name):
    scenario = write_tiny(tmp_path)
    (tmp_path / "stations.csv").write_text(f"name,lat,lon\nNEAR,35.01,-117.99\n{name},35.2,-117.8\n")
    code = f"U\\+{ord(next(c for c in name if not c.isprintable())):04X}"
    with pytest.raises(tarvex.ScenarioError, match=rf"stations.csv, line 3, field 'name': .*control.*{code}"):
        tarvex.load_scenario(scenario)
    with pytest.raises(ValueError, match=rf"station 2: .*control.*{code}"):
        tarvex.Stations(
            name=["OK", name],
            latitude_deg=[1, 2],
            longitude_deg=[1, 2],
            station_seed=[1, 2],
            kappa_s=[0.04, 0.04],
            q_frequency_exponent=[0.6, 0.6],
        )


def test_an_export_replaces_its_folders_previous_records_and_refuses_anothers_files(tmp_path):
    from conftest import write_tiny_output

    folder, _, _ = write_tiny_output(tmp_path, 500, 3)
    target = tmp_path / "records"
    first = {p.name for p in tarvex.export(folder, target, "mseed")}
    second = {p.name for p in tarvex.export(folder, target, "sac")}
    assert {p.name for p in target.iterdir() if not p.name.startswith(".")} == second
    assert not any(name.endswith(".mseed") for name in second) and any(n.endswith(".mseed") for n in first)
    # A folder holding files no export made: refused, nothing written, nothing removed.
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("mine\n")
    with pytest.raises(FileExistsError, match=r"mine: holds 1 file no tarvex export made \(notes.txt\)"):
        tarvex.export(folder, mine, "mseed")
    assert [p.name for p in mine.iterdir()] == ["notes.txt"]


def test_running_one_realisation_of_a_set_reads_the_others_from_their_records(finished_set, tmp_path, monkeypatch):
    out = tmp_path / "out"
    shutil.copytree(finished_set / "out", out)
    table = (out / "realisations.csv").read_bytes()
    scenario = tarvex.load_scenario(finished_set / "r.toml")
    drawn = []
    generated = type(scenario).generated_rupture
    monkeypatch.setattr(type(scenario), "generated_rupture", lambda self, k=0: drawn.append(k) or generated(self, k))
    with Interrupts() as interrupts:
        run_realisations(scenario, RunOptions(out=out, threads=1, progress=False, plots=False), interrupts, indices=[1])
    assert drawn == [1]  # not every rupture of the set again
    assert (out / "realisations.csv").read_bytes() == table
