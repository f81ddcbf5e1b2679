"""Faults a hostile but fair user meets: a full disk, two runs into one folder, links planted in
the output folder, crafted or damaged output files, oversized archives, names too long for a
file system. Each gives one clean error line naming the file, or the sound result.

The full-disk runs here use a file-size limit (``ulimit -f``) on a child process; ``make
fault-probes`` (tools/fault_probes.py) also fills small tmpfs file systems and prints a table.
"""

import dataclasses
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import h5py
import numpy as np
import pytest

import tarvex
from conftest import TOML, write_tiny
from tarvex.cli import main
from tarvex.exchange.records import read_ascii, safe_file_names, write_ascii
from tarvex.running.chunks import content_hash

pytest.importorskip("_tarvex")

# 38 stations of 10 s at 50 Hz: an output of about 300 KB, written in ten chunks.
BIGGER = TOML.replace("count = [3, 2]", "count = [6, 6]")
RUN = ["--no-progress", "--no-plots", "--chunk-size", "4"]


def tarvex_command(*args, limit=None, **kwargs):
    """``python -m tarvex`` in a child process, with a file-size limit of ``limit`` bytes."""

    def apply_limit():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(
        [sys.executable, "-m", "tarvex", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=apply_limit,
        **kwargs,
    )


def traces(folder):
    with h5py.File(folder / "ground_motion.h5", "r") as h5:
        assert not h5.attrs["incomplete"]
        return h5["traces"][...]


def error_lines(stderr: str) -> list[str]:
    assert "Traceback" not in stderr and "Exception ignored" not in stderr, stderr[-3000:]
    return [line for line in stderr.splitlines() if line.startswith("tarvex: error:")]


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The bigger scenario run undisturbed: its folder and traces."""
    folder = tmp_path_factory.mktemp("reference")
    path = write_tiny(folder, BIGGER)
    assert main(["run", str(path), "--out", str(folder / "out"), *RUN]) == 0
    return path, folder / "out", traces(folder / "out")


# ----------------------------------------------------------------------------------------------
# A full disk: one line naming the file, never a crash; a resume then ends with the same bits


@pytest.mark.parametrize(
    "limit_kb",
    [
        16,  # the file's description does not fit: the run fails before any chunk
        120,  # part of the chunks: some recorded as done are lost in the file's cut-off end
        280,  # every chunk but not the intensity group (the whole file is about 300 KB)
    ],
)
def test_a_full_disk_ends_in_one_line_and_the_resume_gives_the_same_bits(reference, tmp_path, limit_kb):
    scenario, _, expected = reference
    out = tmp_path / "out"
    failed = tarvex_command("run", scenario, "--out", out, *RUN, limit=limit_kb * 1024)
    assert failed.returncode == 1, failed.stderr[-3000:]
    assert error_lines(failed.stderr) == [
        f"tarvex: error: {out / 'ground_motion.partial.h5'}: could not write: File too large "
        "(a file-size limit such as ulimit -f, or the file system's largest file)"
    ]
    # No lock and no staging folder left; a partial file only once its description was written.
    started = (out / "ground_motion.partial.h5").exists()
    assert {p.name for p in out.iterdir()} == ({"ground_motion.partial.h5"} if started else set())
    resumed = tarvex_command("run", scenario, "--out", out, *RUN, "--resume")
    if started:
        assert resumed.returncode == 0, resumed.stderr[-3000:]
        assert np.array_equal(traces(out), expected)
    else:
        assert resumed.returncode == 2 and error_lines(resumed.stderr) == [
            f"tarvex: error: {out}: nothing to resume: no unfinished run (ground_motion.partial.h5) in this folder"
        ]


# tarvex.write_outputs in a child process under the limit; an OSError ends it with its message.
WRITE_OUTPUTS = """
import sys
import numpy as np
import tarvex
try:
    tarvex.write_outputs(sys.argv[2], tarvex.load_scenario(sys.argv[1]), np.load(sys.argv[3]), plots=False)
except OSError as exc:
    sys.exit(f"{type(exc).__name__}: {exc}")
"""


@pytest.mark.parametrize("limit_kb", [16, 120, 280])
def test_write_outputs_on_a_full_disk_raises_and_leaves_the_previous_outputs(reference, tmp_path, limit_kb):
    scenario, previous, expected = reference
    out = tmp_path / "out"
    shutil.copytree(previous, out)
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    np.save(tmp_path / "traces.npy", 2 * expected)
    command = [sys.executable, "-c", WRITE_OUTPUTS, scenario, out, tmp_path / "traces.npy"]

    def apply_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_kb * 1024, limit_kb * 1024))

    failed = subprocess.run(command, capture_output=True, text=True, timeout=300, preexec_fn=apply_limit)
    assert failed.returncode == 1, failed.stderr[-3000:]
    assert failed.stderr == (
        f"OutputError: {out / 'ground_motion.partial.h5'}: could not write: File too large "
        "(a file-size limit such as ulimit -f, or the file system's largest file)\n"
    )
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    assert subprocess.run(command, capture_output=True, timeout=300).returncode == 0
    assert np.array_equal(traces(out), 2 * expected)


def test_a_plot_that_does_not_fit_is_named_and_the_previous_outputs_stay(reference, tmp_path):
    scenario = reference[0]
    out = tmp_path / "out"
    lean = ["--no-progress", "--no-traces", "--chunk-size", "4"]
    assert main(["run", str(scenario), "--out", str(out), *lean]) == 0
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    largest = max((p for p in out.iterdir() if p.suffix == ".png"), key=lambda p: p.stat().st_size)
    hdf5 = (out / "ground_motion.h5").stat().st_size
    if not hdf5 < largest.stat().st_size:
        pytest.skip("the HDF5 file is larger than every plot here")
    # A file-size limit that the HDF5 file and the table fit in, but not the largest plot.
    failed = tarvex_command("run", scenario, "--out", out, *lean, limit=(hdf5 + largest.stat().st_size) // 2)
    assert failed.returncode == 1
    assert error_lines(failed.stderr) == [
        f"tarvex: error: {out / largest.name}: could not write: File too large "
        "(a file-size limit such as ulimit -f, or the file system's largest file)"
    ]
    assert {p.name: p.read_bytes() for p in out.iterdir() if p.name != "ground_motion.partial.h5"} == before
    # With room again, the resume only makes the table and the plots.
    resumed = tarvex_command("run", scenario, "--out", out, *lean, "--resume")
    assert resumed.returncode == 0 and "resuming with 0 of 10 chunks" in resumed.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(before)


def _low_frequency_folder(output, tmp_path):
    """A folder of one low-frequency record, of the output's first station, for a merge."""
    name = tarvex.read_output(output, traces=False).stations.name[0]
    folder = tmp_path / "low"
    folder.mkdir()
    t = 0.1 * np.arange(150)
    write_ascii(folder / "low.txt", str(name), np.stack([np.sin(t + k) for k in range(3)]), 0.1)
    return folder


@pytest.mark.parametrize(
    "command",
    [
        ["export", "--format", "asdf"],  # HDF5 crashed closing the file whose write had failed
        ["export", "--format", "mseed"],
        ["export", "--format", "sac"],  # lxml's error named no file and came with a traceback
        ["export", "--format", "ascii"],
        ["export", "--format", "geojson"],
        ["merge", "--format", "hdf5"],
    ],
    ids=lambda command: f"{command[0]}-{command[2]}",
)
def test_records_that_do_not_fit_are_named_and_the_previous_ones_stay(reference, tmp_path, command):
    pytest.importorskip("obspy")
    if "asdf" in command:
        pytest.importorskip("pyasdf")
    output = reference[1]
    target = tmp_path / "records"
    low = [_low_frequency_folder(output, tmp_path)] if command[0] == "merge" else []
    arguments = [command[0], output, *low, *command[1:], "--out", target]
    made = tarvex_command(*arguments)
    assert made.returncode == 0, made.stderr[-3000:]
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    failed = tarvex_command(*arguments, limit=4096)
    assert failed.returncode == 1, failed.stderr[-3000:]
    [line] = error_lines(failed.stderr)
    assert line.startswith(f"tarvex: error: {target}{os.sep}") and line.endswith(
        ": could not write: File too large (a file-size limit such as ulimit -f, or the file system's largest file)"
    )
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before


def _partial_run(scenario, out, monkeypatch, chunks: int):
    """A run stopped by a failed write after ``chunks`` chunks: its partial file."""
    import tarvex.running.writer as writer
    from tarvex.products.folder import write_failure

    original = writer.RunFile.record
    calls = {"n": 0}

    def fail_later(self, result):
        calls["n"] += 1
        if calls["n"] > chunks:
            raise write_failure(self.path, OSError(28, "No space left on device"))
        return original(self, result)

    with monkeypatch.context() as patch:
        patch.setattr(writer.RunFile, "record", fail_later)
        assert main(["run", str(scenario), "--out", str(out), *RUN, "--threads", "1"]) == 1
    return out / "ground_motion.partial.h5"


def _mark_undone_chunk_done(h5):
    done = h5["run/chunk_done"]
    first = int(np.flatnonzero(done[...] == 0)[0])
    done[first] = 1


def _damage_a_done_chunk(h5):
    # The first chunk of traces recorded as done, its stored bytes overwritten with garbage.
    info = h5["traces"].id.get_chunk_info(0)
    with open(h5.filename, "r+b") as handle:
        handle.seek(info.byte_offset)
        handle.write(b"\xff" * info.size)


def _finished_without_intensity(h5):
    h5["run/chunk_done"][...] = 1
    h5.attrs["incomplete"] = False


@pytest.mark.parametrize(
    "tamper, redone",
    [
        (_mark_undone_chunk_done, 1),  # recorded as done, never written: it would read back as zeros
        (_damage_a_done_chunk, 3),  # the three chunks done share that chunk of the file
        (_finished_without_intensity, None),  # marked finished, its intensity group missing
    ],
)
def test_resume_reads_back_every_chunk_recorded_as_done(reference, tmp_path, monkeypatch, capsys, tamper, redone):
    scenario, _, expected = reference
    out = tmp_path / "out"
    partial = _partial_run(scenario, out, monkeypatch, chunks=3)
    if tamper is _damage_a_done_chunk:
        with h5py.File(partial, "r") as h5:
            tamper(h5)
    else:
        with h5py.File(partial, "r+") as h5:
            tamper(h5)
    capsys.readouterr()
    assert main(["run", str(scenario), "--out", str(out), *RUN, "--resume"]) == 0
    if redone is not None:
        assert f"({redone} recorded as done could not be read back" in capsys.readouterr().err
    assert np.array_equal(traces(out), expected)


# ----------------------------------------------------------------------------------------------
# One run per folder


def test_a_second_run_into_a_folder_in_use_refuses_at_once_naming_the_holder(reference, tmp_path, capsys):
    scenario, _, _ = reference
    out = tmp_path / "out"
    out.mkdir()
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys, time\nfrom tarvex.products.folder import folder_lock\n"
            "with folder_lock(sys.argv[1]):\n    print('held', flush=True)\n    time.sleep(120)\n",
            str(out),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "held"
        start = time.monotonic()
        assert main(["run", str(scenario), "--out", str(out), *RUN]) == 1
        assert time.monotonic() - start < 10
        err = capsys.readouterr().err
        assert f"tarvex: error: {out}: another tarvex run (process {holder.pid}) is writing into this folder" in err
        assert sorted(p.name for p in out.iterdir()) == [".tarvex.lock"]
    finally:
        holder.kill()
        holder.wait()
    # The holder was killed: its lock is stale, and the next run takes it over.
    assert main(["run", str(scenario), "--out", str(out), *RUN]) == 0
    assert f"taking over the folder from process {holder.pid}" in capsys.readouterr().err
    assert sorted(p.name for p in out.iterdir()) == ["ground_motion.h5", "intensity.csv"]


@pytest.mark.parametrize("writer", ["tarvex run", "tarvex.write_outputs"])
@pytest.mark.parametrize(
    "planted",
    [
        "ground_motion.partial.h5",  # h5py's "w" would truncate the file the link points to
        "ground_motion.h5",  # a final name: the rename replaces the link itself
        "intensity.csv",
        "residuals.csv",  # a previous run's file this run does not make: the link is removed
        "pga_map.png",
    ],
)
def test_links_planted_in_the_output_folder_are_never_written_through(reference, tmp_path, planted, writer):
    scenario, _, expected = reference
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("not yours\n")
    (out / planted).symlink_to(victim)
    if writer == "tarvex run":
        assert main(["run", str(scenario), "--out", str(out), *RUN]) == 0
    else:
        tarvex.write_outputs(out, tarvex.load_scenario(scenario), expected, plots=False)
    assert victim.read_text() == "not yours\n"
    assert np.array_equal(traces(out), expected)
    assert not (out / "residuals.csv").exists()


def test_a_new_run_removes_the_residuals_of_the_previous_one(reference, tmp_path, capsys):
    scenario, _, _ = reference
    out = tmp_path / "out"
    shutil.copytree(reference[1], out)
    (out / "residuals.csv").write_text("station,period_s\nOLD,0\n")
    assert main(["run", str(scenario), "--out", str(out), *RUN, "--no-traces"]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["ground_motion.h5", "intensity.csv"]


def test_copy_scenario_never_overwrites_files(tmp_path, capsys):
    target = tmp_path / "mine"
    assert main(["demo", "--copy-scenario", str(target)]) == 0
    (target / "demo.toml").write_text("# my edits\n")
    assert main(["demo", "--copy-scenario", str(target)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"tarvex: error: {target}: already holds demo.toml, ") and err.count("\n") == 1
    assert (target / "demo.toml").read_text() == "# my edits\n"


def test_the_fixture_generator_setting_is_part_of_the_resume_hash(reference, monkeypatch):
    scenario = tarvex.load_scenario(reference[0])
    monkeypatch.delenv("CORVANE_FIXTURE_RNG", raising=False)
    real = content_hash(scenario)
    monkeypatch.setenv("CORVANE_FIXTURE_RNG", "1")
    assert content_hash(scenario) != real


def test_a_resume_under_the_other_fixture_generator_setting_is_refused(reference, tmp_path, monkeypatch, capsys):
    scenario, _, _ = reference
    out = tmp_path / "out"
    monkeypatch.delenv("CORVANE_FIXTURE_RNG", raising=False)
    _partial_run(scenario, out, monkeypatch, chunks=2)
    monkeypatch.setenv("CORVANE_FIXTURE_RNG", "1")
    capsys.readouterr()
    assert main(["run", str(scenario), "--out", str(out), *RUN, "--resume"]) == 2
    assert "CORVANE_FIXTURE_RNG setting have changed" in capsys.readouterr().err


# ----------------------------------------------------------------------------------------------
# Untrusted output files


def _external_storage(h5, secret, secret_h5):
    shape = h5["traces"].shape
    del h5["traces"]
    h5.create_dataset("traces", shape=shape, dtype=np.float32, external=[(str(secret), 0, h5py.h5f.UNLIMITED)])


def _external_link(h5, secret, secret_h5):
    del h5["traces"]
    h5["traces"] = h5py.ExternalLink(str(secret_h5), "traces")


def _soft_link(h5, secret, secret_h5):
    h5["copy"] = h5["traces"][...]
    del h5["traces"]
    h5["traces"] = h5py.SoftLink("/copy")


def _virtual_dataset(h5, secret, secret_h5):
    shape = h5["traces"].shape
    del h5["traces"]
    layout = h5py.VirtualLayout(shape=shape, dtype=np.float32)
    layout[...] = h5py.VirtualSource(str(secret_h5), "traces", shape=shape)
    h5.create_virtual_dataset("traces", layout)


def _link_in_a_group(h5, secret, secret_h5):
    h5["stations/extra"] = h5py.ExternalLink(str(secret_h5), "traces")


CRAFTED = {
    "external raw storage": (_external_storage, "keeps its data in external files"),
    "external link": (_external_link, "is an external link"),
    "soft link": (_soft_link, "is a soft link"),
    "virtual dataset": (_virtual_dataset, "is virtual"),
    "external link in a group": (_link_in_a_group, "'/stations/extra' is an external link"),
}


@pytest.fixture
def crafted(reference, tmp_path, request):
    """A finished output whose file was crafted to read another file's bytes."""
    secret = tmp_path / "secret.bin"
    secret.write_bytes(np.full(1 << 16, 7.0, np.float32).tobytes())
    shape = reference[2].shape
    with h5py.File(tmp_path / "secret.h5", "w") as h5:
        h5["traces"] = np.full(shape, 7.0, np.float32)
    out = tmp_path / "out"
    shutil.copytree(reference[1], out)
    craft, said = CRAFTED[request.param]
    with h5py.File(out / "ground_motion.h5", "r+") as h5:
        craft(h5, secret, tmp_path / "secret.h5")
    return out, said


@pytest.mark.parametrize("crafted", list(CRAFTED), indirect=True)
@pytest.mark.parametrize("reader", ["read_output", "export", "compare"])
def test_outputs_that_read_other_files_are_refused(crafted, reader, capsys):
    out, said = crafted
    path = out / "ground_motion.h5"
    if reader == "read_output":
        with pytest.raises(ValueError, match=f"^{path}: .*{said}"):
            tarvex.read_output(out)
        return
    arguments = ["export", str(out), "--format", "ascii"] if reader == "export" else ["compare", str(out), "--no-plots"]
    assert main(arguments) == 2
    lines = error_lines(capsys.readouterr().err)
    assert len(lines) == 1 and lines[0].startswith(f"tarvex: error: {path}: ") and said in lines[0]
    assert not (out / "ascii").exists() and not (out / "residuals.csv").exists()


def _drop(name):
    def damage(h5):
        del h5[name]

    return damage


@pytest.mark.parametrize(
    "damage, reader",
    [
        (_drop("intensity"), "compare"),
        (_drop("stations/name"), "compare"),
        (_drop("event"), "compare"),
        (_drop("intensity/periods_s"), "compare"),
        (_drop("stations"), "export"),
        (None, "compare"),  # not an HDF5 file at all
        (None, "export"),
    ],
)
def test_damaged_outputs_give_one_line_naming_the_file(reference, tmp_path, capsys, damage, reader):
    out = tmp_path / "out"
    shutil.copytree(reference[1], out)
    path = out / "ground_motion.h5"
    if damage is None:
        path.write_bytes(b"\x89HDF\r\n\x1a\n" + bytes(100))
    else:
        with h5py.File(path, "r+") as h5:
            damage(h5)
    arguments = (
        ["compare", str(out), "--no-plots"] if reader == "compare" else ["export", str(out), "--format", "ascii"]
    )
    status = main(arguments)
    lines = error_lines(capsys.readouterr().err)
    if reader == "export" and damage is not None:
        # The exports read what they need: a file without a station table still has its traces.
        assert status == 0
        return
    assert status == 2 and len(lines) == 1 and lines[0].startswith(f"tarvex: error: {path}: "), lines


@pytest.mark.parametrize("vs30", ["inf", "nan", "-1"])
def test_compare_refuses_a_vs30_that_is_not_a_positive_finite_number(reference, vs30, capsys):
    assert main(["compare", str(reference[1]), f"--vs30={vs30}", "--no-plots"]) == 2
    assert capsys.readouterr().err.startswith("tarvex: error: --vs30 must be a finite number of m/s from 50 to 5000")


# ----------------------------------------------------------------------------------------------
# Inputs that would cost more than they are worth, names too long for a file system


def _npz_declaring(path, shape, dtype="<f8"):
    """An .npz archive whose arrays state ``shape`` in their headers, the data deflated zeros."""
    header = {"descr": dtype, "fortran_order": False, "shape": shape}
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    block = bytes(1 << 20)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name in ("slip", "rise_time_s", "rupture_time_s"):
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array_header_1_0(member, header)
                for start in range(0, size, len(block)):
                    member.write(block[: min(len(block), size - start)])


def test_npz_grids_are_refused_from_their_headers_before_they_are_loaded(tmp_path):
    import tracemalloc

    path = write_tiny(tmp_path)
    _npz_declaring(tmp_path / "seg.npz", (4500, 4500))  # 162 MB a grid in memory, 0.5 MB on disk
    tracemalloc.start()
    try:
        with pytest.raises(tarvex.ScenarioError, match=r"seg.npz: array 'slip': shape \(4500, 4500\) is 20250000 subf"):
            tarvex.load_scenario(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 20e6


def test_long_station_names_are_shortened_in_file_names_and_kept_inside(reference, tmp_path):
    out = tarvex.read_output(reference[1])
    long_name = "S" * 150 + "-" + "T" * 149  # 300 characters
    names = list(out.stations.name)
    names[0], names[1] = long_name, long_name[:-1] + "U"
    out = dataclasses.replace(out, stations=dataclasses.replace(out.stations, name=np.array(names)))
    stems = safe_file_names(names)
    assert all(len(stem) <= 100 for stem in stems) and len(set(stems)) == len(stems)
    written = tarvex.export(out, tmp_path / "ascii", "ascii")
    assert len(written) == len(names)
    assert read_ascii(written[0])["station"] == long_name and read_ascii(written[1])["station"] == names[1]


# ----------------------------------------------------------------------------------------------
# dask: no HTTP pages unless asked for


def test_a_local_cluster_serves_no_dashboard_unless_asked_for():
    pytest.importorskip("distributed")
    from urllib.error import HTTPError
    from urllib.request import urlopen

    from tarvex.running.session import dask_client

    with dask_client(None, 1, 1) as client:
        # dask's scheduler always serves HTTP (it calls it "dashboard"): on a free port, with no pages.
        port = client.scheduler_info()["services"]["dashboard"]
        assert port != 8787
        for page in ("status", "info/main/workers.html", "json/identity.json", "metrics"):
            with pytest.raises(HTTPError, match="404"):
                urlopen(f"http://127.0.0.1:{port}/{page}", timeout=5)


def test_sigkill_then_resume_gives_the_same_bits(reference, tmp_path):
    scenario, _, expected = reference
    out = tmp_path / "out"
    runner = subprocess.Popen(
        [sys.executable, "-m", "tarvex", "run", str(scenario), "--out", str(out), *RUN[:-1], "1", "--threads", "1"],
        stderr=subprocess.DEVNULL,
    )
    partial = out / "ground_motion.partial.h5"
    deadline = time.monotonic() + 60
    while not partial.exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.05)  # a few chunks in: the tiny scenario's whole run takes a few tenths of a second
    os.kill(runner.pid, signal.SIGKILL)
    assert runner.wait() == -signal.SIGKILL, "the run ended before it could be killed"
    resumed = tarvex_command("run", scenario, "--out", out, *RUN, "--resume")
    assert resumed.returncode == 0, resumed.stderr[-3000:]
    assert np.array_equal(traces(out), expected)
