"""Fault probes of the command line's write path and of its readers of untrusted files
(``make fault-probes``; not part of ``make test``: they take a minute, and the full-disk probes
mount small tmpfs file systems, which needs root; without it those rows say so).

Each probe runs ``python -m tarvex`` as a user would and prints one row: what was done, the exit
status, the last line the command printed on stderr, and whether the result is sound (a clean
one-line error, or outputs equal to those of an undisturbed run). Probes:

- a full disk: the run's output folder on a tmpfs of each of six sizes, then the same sizes as a
  file-size limit (``ulimit -f``); each followed by ``--resume`` on a roomy copy of the folder,
  which must give outputs bit-identical to an undisturbed run's wherever the failed run got as
  far as its partial file (a refusal is sound only where there is nothing to resume);
- two runs into one folder; a run killed with SIGKILL, then ``--resume``;
- two sets of rupture realisations into one folder; a set killed in its second realisation,
  then ``--resume`` after an edit of its ``[rupture]`` table (refused, the folder's bytes
  unchanged), then ``--resume`` as it was started (bit-identical to an undisturbed set);
- symbolic links planted at the names of files a run makes, pointing outside the folder;
- crafted HDF5 outputs whose traces come from another file (external raw storage, an external
  link, a virtual dataset), read by ``tarvex export`` and ``tarvex compare``.

``python tools/fault_probes.py [--python PYTHON]``: PYTHON runs ``-m tarvex`` (default: this one).
Exit status: 1 when a probe found a fault, else 2 when a probe was skipped (the table says which
and why), else 0.
"""

from __future__ import annotations

import argparse
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
#: 402 stations of 40 s at 100 Hz: about 15 MB of compressed traces, in seconds.
TOML = (
    (DATA / "tiny.toml")
    .read_text()
    .replace("count = [3, 2]", "count = [20, 20]")
    .replace("duration_s = 10.0", "duration_s = 40.0")
    .replace("dt = 0.02", "dt = 0.01")
)
DISK_SIZES_KB = (64, 256, 1024, 4096, 12288, 65536)
#: A set of three rupture realisations of 36 stations, each a few seconds long.
RUPTURE_TOML = (
    TOML[: TOML.index("[slip]")]
    + """[rupture]
magnitude_mw = 5.3
longitude_deg = -118.0
latitude_deg = 35.0
strike_deg = 10.0
dip_deg = 60.0
rake_deg = 75.0
top_depth_km = 0.8
subfault_km = 0.7
stress_drop_bars = 40.0
stress_drop_ln_sigma = 0.5
seed = 13
realisations = 3

"""
    + TOML[TOML.index("[velocity]") :]
).replace("count = [20, 20]", "count = [6, 6]")


def write_scenario(folder: Path) -> Path:
    np.savez(
        folder / "seg.npz",
        slip=np.array([[80.0, 120.0], [60.0, 40.0]]),
        rise_time_s=np.full((2, 2), 0.8),
        rupture_time_s=np.array([[0.3, 0.3], [0.0, 0.3]]),
    )
    (folder / "stations.csv").write_text("name,lat,lon\nNEAR,35.01,-117.99\nFAR,35.2,-117.8\n")
    path = folder / "probe.toml"
    path.write_text(TOML)
    return path


class Probe:
    def __init__(self, python: str, work: Path):
        self.python = python
        self.work = work
        self.scenario = write_scenario(work)
        self.rows: list[tuple[str, str, str, str]] = []
        reference = work / "reference"
        self.tarvex("run", str(self.scenario), "--out", str(reference), "--no-plots", "--chunk-size", "25")
        self.reference = traces_of(reference)

    def command(self, *args: str) -> list[str]:
        return [self.python, "-m", "tarvex", *args]

    def tarvex(self, *args: str, limit: int | None = None, timeout: float = 600) -> subprocess.CompletedProcess:
        def apply_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        return subprocess.run(
            self.command(*args), capture_output=True, text=True, timeout=timeout, preexec_fn=apply_limit
        )

    def run_into(self, out: Path, *extra: str, limit: int | None = None) -> subprocess.CompletedProcess:
        return self.tarvex(
            "run", str(self.scenario), "--out", str(out), "--no-progress", "--chunk-size", "25", *extra, limit=limit
        )

    def add(self, probe: str, done: subprocess.CompletedProcess | None, verdict: str, note: str = "") -> None:
        status = "-" if done is None else describe_status(done.returncode)
        said = "" if done is None else last_line(done.stderr)
        if done is not None and ("Traceback" in done.stderr or "Exception ignored" in done.stderr):
            said = f"[{done.stderr.count('Traceback')} tracebacks, {len(done.stderr.splitlines())} lines] " + said
        self.rows.append((probe, status, said + (f" ({note})" if note else ""), verdict))

    # -- the probes ---------------------------------------------------------------------------

    def full_disk(self) -> None:
        for size in DISK_SIZES_KB:
            mount = self.work / f"tmpfs-{size}k"
            mount.mkdir()
            mounted = subprocess.run(
                ["mount", "-t", "tmpfs", "-o", f"size={size}k", "tmpfs", str(mount)], capture_output=True, text=True
            )
            if mounted.returncode != 0:
                self.rows.append(
                    (f"disk full: tmpfs of {size} KB", "-", "cannot mount a tmpfs (needs root)", "skipped")
                )
                continue
            try:
                self.after_write(f"disk full: tmpfs of {size} KB", mount / "out")
            finally:
                subprocess.run(["umount", str(mount)], check=False)
        for size in DISK_SIZES_KB:
            folder = self.work / f"limit-{size}k"
            self.after_write(f"file-size limit of {size} KB", folder / "out", limit=size * 1024)

    def after_write(self, label: str, out: Path, limit: int | None = None) -> None:
        out.parent.mkdir(parents=True, exist_ok=True)
        done = self.run_into(out, "--no-plots", limit=limit)
        if done.returncode == 0:
            self.add(label, done, self.same_as_reference(out))
            return
        clean = done.returncode == 1 and one_error_line(done.stderr)
        self.add(label, done, "one-line error" if clean else "NOT CLEAN")
        # Space again: the folder copied where there is room, and the run resumed. Where the
        # failed run made its partial file, its chunks must carry over: only a resume that gives
        # the undisturbed run's outputs is sound there, a refusal loses the work.
        roomy = self.work / (out.parent.name + "-resumed")
        shutil.copytree(out, roomy, symlinks=True)
        started = (roomy / "ground_motion.partial.h5").exists()
        resumed = self.run_into(roomy, "--no-plots", "--resume")
        if resumed.returncode == 0:
            verdict = self.same_as_reference(roomy)
        elif not started and resumed.returncode == 2 and one_error_line(resumed.stderr):
            verdict = "nothing to resume: refused in one line"
        elif started and resumed.returncode == 2 and one_error_line(resumed.stderr):
            verdict = "REFUSED A RUN IT COULD RESUME"
        else:
            verdict = "NOT CLEAN"
        self.add("  then --resume with room", resumed, verdict, note=resumed_note(resumed.stderr))

    def two_runs(self) -> None:
        out = self.work / "shared"
        first = subprocess.Popen(
            self.command(
                "run", str(self.scenario), "--out", str(out), "--no-progress", "--no-plots", "--chunk-size", "5"
            ),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        wait_for(out / "ground_motion.partial.h5")
        second = self.run_into(out, "--no-plots")
        _, err = first.communicate(timeout=600)
        refused = second.returncode == 1 and "another tarvex run" in second.stderr and str(first.pid) in second.stderr
        self.add("two runs into one folder: the second", second, "refused at once" if refused else "NOT CLEAN")
        first_done = subprocess.CompletedProcess(first.args, first.returncode, "", err)
        self.add("  the first", first_done, self.same_as_reference(out) if first.returncode == 0 else "FAILED")

    def killed_then_resumed(self) -> None:
        out = self.work / "killed"
        runner = subprocess.Popen(
            self.command(
                "run", str(self.scenario), "--out", str(out), "--no-progress", "--no-plots", "--chunk-size", "5"
            ),
            stderr=subprocess.DEVNULL,
        )
        wait_for(out / "ground_motion.partial.h5")
        time.sleep(1.0)
        runner.send_signal(signal.SIGKILL)
        runner.wait()
        resumed = self.run_into(out, "--no-plots", "--resume")
        verdict = self.same_as_reference(out) if resumed.returncode == 0 else "FAILED"
        self.add("SIGKILL, then --resume", resumed, verdict, note=resumed_note(resumed.stderr))

    # -- sets of rupture realisations ---------------------------------------------------------

    def set_command(self, scenario: Path, out: Path, *extra: str) -> list[str]:
        return self.command(
            "run", str(scenario), "--out", str(out), "--no-progress", "--no-plots", "--chunk-size", "4", *extra
        )

    def rupture_sets(self) -> None:
        scenario = self.work / "set.toml"
        scenario.write_text(RUPTURE_TOML)
        reference = self.work / "set-reference"
        made = subprocess.run(self.set_command(scenario, reference), capture_output=True, text=True, timeout=600)
        if made.returncode != 0:
            self.add("rupture set: the undisturbed run", made, "FAILED")
            return
        self.set_reference = set_traces(reference)
        self.two_sets(scenario)
        self.set_resumed_after_an_edit(scenario)

    def two_sets(self, scenario: Path) -> None:
        out = self.work / "set-shared"
        first = subprocess.Popen(
            self.set_command(scenario, out), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        wait_for(out / "realisation_0000" / "ground_motion.partial.h5")
        edited = self.work / "set-other.toml"
        edited.write_text(RUPTURE_TOML.replace("stress_drop_bars = 40.0", "stress_drop_bars = 20.0"))
        second = subprocess.run(self.set_command(edited, out), capture_output=True, text=True, timeout=600)
        _, err = first.communicate(timeout=600)
        refused = second.returncode == 1 and "another tarvex run" in second.stderr and str(first.pid) in second.stderr
        self.add("two rupture sets into one folder: the second", second, "refused at once" if refused else "NOT CLEAN")
        first_done = subprocess.CompletedProcess(first.args, first.returncode, "", err)
        self.add("  the first", first_done, self.same_set(out) if first.returncode == 0 else "FAILED")

    def set_resumed_after_an_edit(self, scenario: Path) -> None:
        out = self.work / "set-killed"
        runner = subprocess.Popen(self.set_command(scenario, out), stderr=subprocess.DEVNULL)
        wait_for(out / "realisation_0001" / "ground_motion.partial.h5")
        time.sleep(0.5)
        runner.send_signal(signal.SIGKILL)
        runner.wait()
        before = folder_bytes(out)
        edited = self.work / "set-edited.toml"
        edited.write_text(RUPTURE_TOML.replace("stress_drop_bars = 40.0", "stress_drop_bars = 41.0"))
        resumed = subprocess.run(self.set_command(edited, out, "--resume"), capture_output=True, text=True, timeout=600)
        unchanged = folder_bytes(out) == before
        if resumed.returncode == 2 and one_error_line(resumed.stderr) and unchanged:
            verdict = "refused in one line, folder unchanged"
        else:
            verdict = "FOLDER CHANGED" if not unchanged else "NOT CLEAN"
        self.add("rupture set killed, --resume after a [rupture] edit", resumed, verdict)
        again = subprocess.run(self.set_command(scenario, out, "--resume"), capture_output=True, text=True, timeout=600)
        self.add("  then --resume as started", again, self.same_set(out) if again.returncode == 0 else "FAILED")

    def same_set(self, out: Path) -> str:
        try:
            traces = set_traces(out)
        except Exception as exc:  # noqa: BLE001 -- any failure to read back is the finding
            return f"OUTPUT UNREADABLE ({type(exc).__name__})"
        same = len(traces) == len(self.set_reference) and all(
            np.array_equal(a, b) for a, b in zip(traces, self.set_reference, strict=True)
        )
        return "every realisation bit-identical" if same else "OUTPUTS DIFFER"

    def planted_links(self) -> None:
        out = self.work / "planted"
        out.mkdir()
        victims = {}
        for name in (
            "ground_motion.partial.h5",
            "pga_map.png",
            "intensity.csv",
            "residuals.csv",
            ".tarvex.lock",
        ):
            victim = self.work / f"victim-{name}"
            victim.write_text("not yours\n")
            victims[victim] = victim.read_bytes()
            (out / name).symlink_to(victim)
        done = self.run_into(out)
        untouched = all(victim.read_bytes() == text for victim, text in victims.items())
        if done.returncode == 1 and ".tarvex.lock" in done.stderr and untouched:
            verdict = "refused (a link at the lock), nothing outside written"
        elif done.returncode == 0 and untouched:
            verdict = "nothing outside written; " + self.same_as_reference(out)
        else:
            verdict = "WROTE OUTSIDE THE FOLDER" if not untouched else "NOT CLEAN"
        self.add("symbolic links at the names a run makes", done, verdict)
        (out / ".tarvex.lock").unlink(missing_ok=True)
        done = self.run_into(out, "--no-plots")
        untouched = all(victim.read_bytes() == text for victim, text in victims.items())
        verdict = ("nothing outside written; " + self.same_as_reference(out)) if untouched else "WROTE OUTSIDE"
        self.add("  the same without the lock's link", done, verdict if done.returncode == 0 else "NOT CLEAN")

    def crafted_outputs(self) -> None:
        secret = self.work / "secret.bin"
        secret.write_bytes(np.arange(1 << 16, dtype=np.float32).tobytes())
        with h5py.File(self.work / "secret.h5", "w") as h5:
            h5["traces"] = np.full(self.reference.shape, 7.0, np.float32)
        for kind in ("external raw storage", "external link", "virtual dataset"):
            folder = self.work / f"crafted-{kind.replace(' ', '-')}"
            shutil.copytree(self.work / "reference", folder)
            craft(folder / "ground_motion.h5", kind, secret, self.work / "secret.h5", self.reference.shape)
            for command in (
                ("export", str(folder), "--format", "ascii", "--out", str(folder / "ascii")),
                ("compare", str(folder), "--no-plots"),
            ):
                done = self.tarvex(*command)
                leaked = any((folder / "ascii").glob("*")) if command[0] == "export" else False
                clean = done.returncode != 0 and one_error_line(done.stderr) and not leaked
                verdict = "refused in one line" if clean else ("EXPORTED OTHER FILES' BYTES" if leaked else "NOT CLEAN")
                self.add(f"crafted output ({kind}): tarvex {command[0]}", done, verdict)

    def same_as_reference(self, out: Path) -> str:
        try:
            traces = traces_of(out)
        except Exception as exc:  # noqa: BLE001 -- any failure to read back is the finding
            return f"OUTPUT UNREADABLE ({type(exc).__name__})"
        return "outputs bit-identical" if np.array_equal(traces, self.reference) else "OUTPUTS DIFFER"


def craft(path: Path, kind: str, secret: Path, secret_h5: Path, shape) -> None:
    with h5py.File(path, "r+") as h5:
        del h5["traces"]
        if kind == "external raw storage":
            h5.create_dataset("traces", shape=shape, dtype=np.float32, external=[(str(secret), 0, h5py.h5f.UNLIMITED)])
        elif kind == "external link":
            h5["traces"] = h5py.ExternalLink(str(secret_h5), "traces")
        else:
            layout = h5py.VirtualLayout(shape=shape, dtype=np.float32)
            layout[...] = h5py.VirtualSource(str(secret_h5), "traces", shape=shape)
            h5.create_virtual_dataset("traces", layout)


def traces_of(out: Path) -> np.ndarray:
    with h5py.File(out / "ground_motion.h5", "r") as h5:
        if h5.attrs["incomplete"]:
            raise ValueError("incomplete")
        return h5["traces"][...]


def set_traces(out: Path) -> list[np.ndarray]:
    return [traces_of(folder) for folder in sorted(out.glob("realisation_*"))]


def folder_bytes(folder: Path) -> dict[str, bytes]:
    """Every file of the outputs; not the lock, nor what a killed run left in its staging folders."""
    return {
        str(p.relative_to(folder)): p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_file() and p.name != ".tarvex.lock" and not any(part.startswith(".tarvex-staging-") for part in p.parts)
    }


def wait_for(path: Path, timeout: float = 120.0) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)


def describe_status(code: int) -> str:
    return f"killed by {signal.Signals(-code).name}" if code < 0 else str(code)


def last_line(text: str) -> str:
    lines = [line for line in text.splitlines() if line.strip()]
    line = lines[-1] if lines else ""
    return line if len(line) <= 150 else line[:147] + "..."


def one_error_line(text: str) -> bool:
    lines = [line for line in text.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith("tarvex: error:")]
    return len(errors) == 1 and "Traceback" not in text and "Exception ignored" not in text


def resumed_note(text: str) -> str:
    for line in text.splitlines():
        if "resuming with" in line:
            return line[line.index("resuming with") :]
    return ""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable, help="the interpreter that runs -m tarvex")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvex-probes-") as scratch:
        probe = Probe(args.python, Path(scratch))
        for step in (
            probe.full_disk,
            probe.two_runs,
            probe.killed_then_resumed,
            probe.rupture_sets,
            probe.planted_links,
            probe.crafted_outputs,
        ):
            try:
                step()
            except (subprocess.TimeoutExpired, TimeoutError) as exc:
                # A probe that hangs is a failure, not a probe left out of the table.
                probe.rows.append((step.__name__.replace("_", " "), "-", str(exc)[:80], "TIMED OUT"))
        width = max(len(row[0]) for row in probe.rows)
        print(f"{'probe':<{width}}  {'exit':<18}  {'verdict':<40}  last line on stderr")
        for name, status, said, verdict in probe.rows:
            print(f"{name:<{width}}  {status:<18}  {verdict:<40}  {said}")
        bad = [row for row in probe.rows if any(len(word) > 2 and word.isupper() for word in row[3].split())]
        skipped = [row for row in probe.rows if row[3] == "skipped"]
        if bad:
            print(f"{len(bad)} probe{'s' if len(bad) != 1 else ''} found a fault")
        if skipped:
            print(f"{len(skipped)} probe{'s' if len(skipped) != 1 else ''} skipped: {skipped[0][2]}")
    return 1 if bad else 2 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
