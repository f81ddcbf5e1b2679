"""Runs on a dask cluster, outputs streamed to disk, interrupts, resume and realisations.

One LocalCluster of two worker processes (loopback only) serves every cluster test of the module.
"""

import csv
import dataclasses
import os
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

import tarvex
from conftest import TOML, write_tiny
from tarvex.cli import main
from tarvex.running.chunks import plan_chunks, realisation_seeds
from tarvex.running.loop import stream_chunks

pytest.importorskip("_tarvex")

# More stations than the readers' tiny scenario: runs of enough chunks
# to be interrupted or to lose a worker half-way, still only seconds.
BIGGER = TOML.replace("count = [3, 2]", "count = [6, 6]")


def tiny(tmp_path, toml=TOML):
    return tarvex.load_scenario(write_tiny(tmp_path, toml))


def one_call(scenario, realisation=0):
    arguments = scenario.stations.run_arguments()
    arguments["station_seed"] = realisation_seeds(arguments["station_seed"], realisation)
    return scenario.simulator().run_stations(**arguments)


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None, silence_logs=50
    )
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def splitmix64(state, count):
    """Reference SplitMix64 (Vigna): the first ``count`` outputs of the generator started at ``state``."""
    out = []
    for _ in range(count):
        state = (state + 0x9E3779B97F4A7C15) % 2**64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
        out.append(z ^ (z >> 31))
    return out


def test_realisation_seeds_follow_the_splitmix64_sequence_of_the_station_seed():
    # The published first outputs of SplitMix64 seeded with 1234567.
    assert splitmix64(1234567, 3) == [6457827717110365317, 3203168211198807973, 9817491932198370423]
    seeds = np.array([0, 1234567, 2**64 - 1], np.uint64)
    np.testing.assert_array_equal(realisation_seeds(seeds, 0), seeds)
    for r in (1, 2, 7):
        expected = [splitmix64(int(s), r)[-1] for s in seeds]
        np.testing.assert_array_equal(realisation_seeds(seeds, r), np.array(expected, np.uint64))
    with pytest.raises(ValueError, match="negative"):
        realisation_seeds(seeds, -1)


def test_scenario_is_plain_and_picklable_and_its_hash_follows_its_content(tmp_path):
    import pickle

    from tarvex.running.chunks import content_hash, simulation_hash

    scenario = tiny(tmp_path)
    copy = pickle.loads(pickle.dumps(scenario))
    assert content_hash(copy) == content_hash(scenario) and simulation_hash(copy) == simulation_hash(scenario)
    copy.stations.kappa_s[3] += np.float32(0.001)
    assert content_hash(copy) != content_hash(scenario) and simulation_hash(copy) == simulation_hash(scenario)
    copy = pickle.loads(pickle.dumps(scenario))
    copy.realisations = 2
    assert content_hash(copy) != content_hash(scenario)
    copy.segments[0].slip[0, 0] += 1
    assert simulation_hash(copy) != simulation_hash(scenario)


# ----------------------------------------------------------------------------------------------
# On the cluster


@pytest.mark.parametrize("chunk_size", [1, 3, 100])
def test_cluster_run_equals_one_call_and_builds_one_simulator_per_worker(client, tmp_path, chunk_size):
    scenario = tiny(tmp_path)
    result = tarvex.run(scenario, client=client, chunk_size=chunk_size, progress=False)
    expected = one_call(scenario)
    assert result.dtype == np.float32 and np.array_equal(result, expected)
    # A subset of the stations, given explicitly, on the same cached simulators.
    part = scenario.stations[2:7]
    assert np.array_equal(tarvex.run(scenario, part, client=client, chunk_size=2, progress=False), expected[:, 2:7])
    cached = client.run(lambda: sorted(__import__("tarvex.running.loop").running.loop._SIMULATORS))
    from tarvex.running.chunks import simulation_hash

    assert all(simulation_hash(scenario) in keys for keys in cached.values())
    with pytest.raises(TypeError, match="needs a tarvex.Scenario"):
        tarvex.run(scenario.simulator(), scenario.stations, client=client)


def test_cluster_run_moves_stations_to_their_own_ground_as_the_threads_do(client, tmp_path):
    scenario = tiny(tmp_path)
    n = len(scenario.stations)
    soil = dataclasses.replace(scenario.stations, vs30_m_s=np.where(np.arange(n) % 2 == 0, 350.0, np.nan))
    on_threads = tarvex.run(scenario, soil, threads=2, chunk_size=3, progress=False)
    assert np.array_equal(tarvex.run(scenario, soil, client=client, chunk_size=2, progress=False), on_threads)
    expected = one_call(scenario)
    assert np.array_equal(on_threads[:, 1::2], expected[:, 1::2])
    assert not np.array_equal(on_threads[:, 0::2], expected[:, 0::2])


def scenario_holders(client):
    """Addresses of the workers holding the scattered scenario (dask names scattered data by type)."""
    return sorted(
        {worker for key, workers in client.who_has().items() if key.startswith("ClusterInputs-") for worker in workers}
    )


# One worker dies: dask runs its chunks again elsewhere. Every worker holding the scenario dies:
# dask cancels the chunks that needed it, and the loop sends it again and resubmits them.
@pytest.mark.parametrize("victims", ["one worker", "the scenario's holders"])
def test_killed_workers_lose_only_their_chunks_and_the_run_keeps_its_bits(client, tmp_path, victims):
    scenario = tiny(tmp_path, BIGGER)
    chunks = plan_chunks(len(scenario.stations), 1, 2)
    out = np.zeros((3, len(scenario.stations), 500), np.float32)
    seen = []
    for result in stream_chunks(scenario, scenario.stations, chunks, dt=scenario.dt, client=client):
        if not seen:
            workers = sorted(client.nthreads())[:1] if victims == "one worker" else scenario_holders(client)
            assert workers
            for pid in client.run(os.getpid, workers=workers).values():
                os.kill(pid, signal.SIGKILL)
        seen.append(result.chunk.index)
        out[:, result.chunk.start : result.chunk.stop] = result.traces
    assert sorted(seen) == list(range(len(chunks)))
    assert np.array_equal(out, one_call(scenario))
    client.wait_for_workers(2, timeout=60)


def test_a_failing_chunk_stops_the_cluster_run_with_its_error_and_stations(client, tmp_path):
    scenario = tiny(tmp_path)
    # Both workers up, so that both get the fault (one restarting after an earlier test would not).
    client.wait_for_workers(2, timeout=60)
    # Every ray of the workers' stations meets the ray tracer with a negative code (the core's
    # fault injection), which stops the simulator when a ray is traced.
    # A lambda, so that the worker's own os.environ is changed: a bound method of os.environ would
    # travel as a copy of the mapping, set the variable and never take it away again.
    client.run(lambda: os.environ.__setitem__("CORVANE_INJECT_FAULT", "negative_ray"))
    try:
        with pytest.raises(tarvex.PanicException, match=r"\(stations? \d+"):
            tarvex.run(scenario, client=client, chunk_size=3, progress=False)
    finally:
        client.run(lambda: os.environ.pop("CORVANE_INJECT_FAULT", None))
    assert set(client.run(lambda: os.environ.get("CORVANE_INJECT_FAULT")).values()) == {None}


def test_workers_with_another_fixture_generator_setting_are_refused(client, tmp_path, monkeypatch):
    # The outputs record the setting of the process that started the run; a worker set otherwise
    # would hand back draws of the other generator under that record.
    scenario = tiny(tmp_path)
    client.wait_for_workers(2, timeout=60)
    client.run(lambda: os.environ.__setitem__("CORVANE_FIXTURE_RNG", "1"))
    try:
        with pytest.raises(RuntimeError, match=r"CORVANE_FIXTURE_RNG is set on a dask worker but not set where"):
            tarvex.run(scenario, client=client, chunk_size=3, progress=False)
        monkeypatch.setenv("CORVANE_FIXTURE_RNG", "1")
        fixture = tarvex.run(scenario, client=client, chunk_size=3, progress=False)
    finally:
        client.run(lambda: os.environ.pop("CORVANE_FIXTURE_RNG", None))
    assert np.array_equal(fixture, one_call(scenario))  # the same setting on both sides: the same draws
    with pytest.raises(RuntimeError, match=r"CORVANE_FIXTURE_RNG is not set on a dask worker but set where"):
        tarvex.run(scenario, client=client, chunk_size=3, progress=False)


# ----------------------------------------------------------------------------------------------
# The command line: streamed outputs, interrupt, resume


def read(path):
    with h5py.File(path) as h5:
        return {
            "attrs": dict(h5.attrs),
            "traces": h5["traces"][...] if "traces" in h5 else None,
            "pga": h5["intensity/pga"][...],
            "psa_gm": h5["intensity/psa_geometric_mean"][...],
            "more": {
                k: h5["intensity"][k][...]
                for k in ("pgv", "arias", "d5_95", "rotd50", "pga_rotd50")
                if k in h5["intensity"]
            },
            "run": h5["run/chunk_done"][...] if "run" in h5 else None,
        }


def test_cluster_run_from_the_command_line_matches_one_call(tmp_path, capsys):
    path = write_tiny(tmp_path)
    out = tmp_path / "out"
    assert main(["run", str(path), "--out", str(out), "--workers", "2", "--no-progress", "--no-plots"]) == 0
    assert "on 2 dask workers" in capsys.readouterr().err
    done = read(out / "ground_motion.h5")
    assert not done["attrs"]["incomplete"] and done["run"].all()
    assert np.array_equal(done["traces"], one_call(tarvex.load_scenario(path)))
    assert sorted(p.name for p in out.iterdir()) == ["ground_motion.h5", "intensity.csv"]


def test_sigint_stops_quickly_keeps_the_previous_run_and_resume_ends_with_the_same_bits(tmp_path):
    path = write_tiny(tmp_path, BIGGER)
    out = tmp_path / "out"
    base = [sys.executable, "-m", "tarvex", "run", str(path), "--out", str(out), "--no-progress", "--no-plots"]
    # A finished run of another scenario in the folder: an interrupted run must leave it alone.
    (tmp_path / "old").mkdir()
    assert main(["run", str(write_tiny(tmp_path / "old")), "--out", str(out), "--no-progress", "--no-plots"]) == 0
    previous = (out / "ground_motion.h5").read_bytes()

    runner = subprocess.Popen(base + ["--workers", "2", "--chunk-size", "1"], stderr=subprocess.PIPE, text=True)
    partial = out / "ground_motion.partial.h5"
    deadline = time.monotonic() + 120
    while chunks_done(partial) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    runner.send_signal(signal.SIGINT)
    sent = time.monotonic()
    _, err = runner.communicate(timeout=60)
    assert runner.returncode == 130, err
    assert time.monotonic() - sent < 10
    assert "--resume" in err and "marked incomplete" in err
    assert (out / "ground_motion.h5").read_bytes() == previous
    stopped = read_partial(partial)
    assert stopped["incomplete"] and 0 < stopped["done"] < stopped["total"]

    # A changed scenario may not continue it.
    changed = write_tiny(tmp_path, BIGGER.replace("kappa_s = 0.04", "kappa_s = 0.05"))
    refused = subprocess.run(
        base[:4] + [str(changed)] + base[5:] + ["--resume"], capture_output=True, text=True, timeout=120
    )
    assert refused.returncode == 2 and "started from other inputs" in refused.stderr
    path.write_text(BIGGER)

    resumed = subprocess.run(base + ["--resume", "--threads", "2"], capture_output=True, text=True, timeout=300)
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming with {stopped['total'] - stopped['done']} of {stopped['total']} chunks" in resumed.stderr
    assert not partial.exists()
    done = read(out / "ground_motion.h5")
    assert np.array_equal(done["traces"], one_call(tarvex.load_scenario(path)))
    again = subprocess.run(base + ["--resume"], capture_output=True, text=True, timeout=120)
    assert again.returncode == 2 and "nothing to resume" in again.stderr


def chunks_done(path):
    """Chunks recorded in a file that another process is writing (a peek: may fail, then 0)."""
    try:
        with h5py.File(path, "r", locking=False) as h5:
            return int(h5["run/chunk_done"][...].sum())
    except (OSError, KeyError):
        return 0


def read_partial(path):
    with h5py.File(path) as h5:
        done = h5["run/chunk_done"][...]
        return {"incomplete": bool(h5.attrs["incomplete"]), "done": int(done.sum()), "total": len(done)}


def test_failed_write_names_the_file_and_keeps_the_previous_outputs(tmp_path, monkeypatch, capsys):
    path = write_tiny(tmp_path)
    out = tmp_path / "out"
    assert main(["run", str(path), "--out", str(out), "--no-progress"]) == 0
    before = {p.name: p.read_bytes() for p in out.iterdir()}

    import tarvex.running.writer
    from tarvex.products.folder import write_failure

    calls = {"n": 0}
    original = tarvex.running.writer.RunFile.record

    def disk_full(self, result):
        calls["n"] += 1
        if calls["n"] == 2:
            raise write_failure(self.path, OSError(28, "No space left on device"))
        return original(self, result)

    monkeypatch.setattr(tarvex.running.writer.RunFile, "record", disk_full)
    capsys.readouterr()
    assert main(["run", str(path), "--out", str(out), "--no-progress", "--chunk-size", "2"]) == 1
    err = capsys.readouterr().err
    assert f"{out / 'ground_motion.partial.h5'}: could not write: No space left on device" in err
    assert {p.name: p.read_bytes() for p in out.iterdir() if "partial" not in p.name} == before
    assert read_partial(out / "ground_motion.partial.h5")["incomplete"]
    with pytest.raises(ValueError, match="unfinished run"):
        tarvex.read_output(out / "ground_motion.partial.h5")

    # A later run without plots replaces the outputs and leaves no stale plot beside them.
    monkeypatch.undo()
    assert main(["run", str(path), "--out", str(out), "--no-progress", "--no-plots", "--no-traces"]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["ground_motion.h5", "intensity.csv"]


def test_an_output_folder_that_cannot_be_written_fails_before_simulating(tmp_path, monkeypatch, capsys):
    import tarvex.running.session

    def never(*args, **kwargs):
        raise AssertionError("simulated although the outputs cannot be written")

    monkeypatch.setattr(tarvex.running.session, "stream_chunks", never)
    (tmp_path / "file").write_text("")
    target = tmp_path / "file" / "out"  # below a file: no folder can be made there, even by root
    assert main(["run", str(write_tiny(tmp_path)), "--out", str(target), "--no-progress"]) == 1
    assert (
        capsys.readouterr().err.splitlines()[-1].startswith(f"tarvex: error: {target}: cannot write the outputs there")
    )


def test_no_traces_keeps_the_same_measures_and_realisations_summarise_them(tmp_path):
    path = write_tiny(tmp_path)
    full, lean, many = tmp_path / "full", tmp_path / "lean", tmp_path / "many"
    assert main(["run", str(path), "--out", str(full), "--no-progress", "--no-plots"]) == 0
    assert (
        main(["run", str(path), "--out", str(lean), "--no-progress", "--no-plots", "--no-traces", "--chunk-size", "3"])
        == 0
    )
    a, b = read(full / "ground_motion.h5"), read(lean / "ground_motion.h5")
    # Measured chunk by chunk or in one block: the measures kernel pairs traces in its vector lanes by
    # their place in the batch, so the oscillator responses may differ in their last float32 bits.
    assert b["traces"] is None and np.array_equal(a["pga"], b["pga"])
    np.testing.assert_allclose(b["psa_gm"], a["psa_gm"], rtol=1e-6)
    assert sorted(a["more"]) == ["arias", "d5_95", "pga_rotd50", "pgv", "rotd50"]
    for key in a["more"]:
        np.testing.assert_allclose(b["more"][key], a["more"][key], rtol=1e-6, err_msg=key)
    with pytest.raises(ValueError, match="no-traces"):
        tarvex.read_output(lean)
    np.testing.assert_allclose(a["pga"], np.abs(a["traces"]).max(axis=2), rtol=1e-6)

    path.write_text(TOML.replace("q_frequency_exponent = 0.6", "q_frequency_exponent = 0.6\nrealisations = 3"))
    assert main(["run", str(path), "--out", str(many), "--no-progress", "--chunk-size", "5"]) == 0
    c = read(many / "ground_motion.h5")
    scenario = tarvex.load_scenario(path)
    assert scenario.realisations == 3 and c["traces"].shape == (3, 3, 8, 500)
    for r in range(3):
        assert np.array_equal(c["traces"][r], one_call(scenario, r))
    assert np.array_equal(c["traces"][0], a["traces"]) and not np.array_equal(c["traces"][1], a["traces"])
    with (many / "intensity.csv").open() as handle:
        rows = list(csv.DictReader(line for line in handle if not line.startswith("#")))
    assert "pga_gm_cm_s2" not in rows[0] and "rupture_distance_km" in rows[0]
    gm = np.sqrt(c["pga"][:, 0] * c["pga"][:, 1])  # (realisation, station)
    psa_ver = read_psa_ver(many)  # (realisation, station, period)
    for i, row in enumerate(rows):
        assert float(row["geometric_mean_pga_gm_cm_s2"]) == pytest.approx(np.exp(np.log(gm[:, i]).mean()), rel=1e-5)
        assert float(row["ln_std_pga_gm_cm_s2"]) == pytest.approx(np.std(np.log(gm[:, i]), ddof=1), abs=1e-4)
        assert float(row["geometric_mean_psa_ver_1s_cm_s2"]) == pytest.approx(
            np.exp(np.log(psa_ver[:, i, -1]).mean()), rel=1e-5
        )
    assert (many / "traces_near_far.png").exists()


def read_psa_ver(folder):
    with h5py.File(folder / "ground_motion.h5") as h5:
        return h5["intensity/psa"][:, 2]


@pytest.mark.parametrize("threads, chunk_size", [(1, 262), (2, 131), (2, 50)])
def test_sigint_stops_within_seconds_whatever_the_chunk_size(tmp_path, threads, chunk_size):
    """Chunks as large as the whole run: the first Ctrl-C still stops the chunks being simulated
    at their next station instead of waiting for them (the demo's run takes tens of seconds)."""
    out = tmp_path / "out"
    command = [sys.executable, "-m", "tarvex", "demo", "--out", str(out), "--no-progress", "--no-plots"]
    runner = subprocess.Popen(
        command + ["--threads", str(threads), "--chunk-size", str(chunk_size)], stderr=subprocess.PIPE, text=True
    )
    partial = out / "ground_motion.partial.h5"
    deadline = time.monotonic() + 120
    while not partial.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.0)  # well inside the first chunk
    runner.send_signal(signal.SIGINT)
    sent = time.monotonic()
    _, err = runner.communicate(timeout=60)
    assert runner.returncode == 130, err
    assert time.monotonic() - sent < 5, err
    assert "--resume" in err
    stopped = read_partial(partial)
    assert stopped["incomplete"] and stopped["done"] < stopped["total"] == -(-262 // chunk_size)


def test_rupture_realisations_on_the_cluster_equal_those_on_threads(client, tmp_path):
    from test_rupture import rupture_scenario, traces_of

    from tarvex.running.realisations import realisation_folder, run_realisations
    from tarvex.running.session import Interrupts, RunOptions

    scenario = rupture_scenario(tmp_path)
    picked = [0, 2]
    cluster = RunOptions(
        out=tmp_path / "cluster", scheduler=client.scheduler.address, chunk_size=2, progress=False, plots=False
    )
    with Interrupts() as interrupts:
        run_realisations(
            scenario, RunOptions(out=tmp_path / "threads", threads=1, progress=False, plots=False), interrupts, picked
        )
        run_realisations(scenario, cluster, interrupts, picked)
    for k in picked:
        assert np.array_equal(
            traces_of(realisation_folder(tmp_path / "cluster", k)),
            traces_of(realisation_folder(tmp_path / "threads", k)),
        )
