"""Install a wheel or the source distribution as a user would, in a fresh environment, and check it.

    python packaging/test_wheel.py DIST [--reference TRACES.npz] [--tolerance 1e-6]
    python packaging/test_wheel.py WHEEL --platform manylinux_2_28_aarch64 --interpreter PYTHON ...

1. On this machine's processor, a new virtual environment gets DIST with its ObsPy extra (pip
   builds an sdist there). For another processor (--platform), pip installs the wheel and the
   wheels of its dependencies for that platform into a folder, and --interpreter (that
   processor's CPython, under qemu-user) runs with the folder as its path.
2. The module is imported from the new environment, with its type stubs beside it. On this
   machine's processor, ``ldd`` of both extension modules: every library resolves, and for a
   wheel any beyond glibc's resolves inside the wheel (``tarvex.libs/``), not to the system's.
3. The documented Python examples (the blocks of README.md and docs/*.md) run in that
   environment from a folder outside the source tree; examples needing an optional library that
   the environment lacks are named and skipped. ``tarvex --version`` answers.
4. The reference scenarios' traces (tools/trace_check.py) computed in that environment agree
   with --reference to --tolerance (relative RMS, zero samples in place).
Exits non-zero with a message on the first failure.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# glibc's own libraries, which every Linux provides and a wheel does not bundle.
GLIBC = re.compile(r"^(libc|libm|libpthread|libdl|librt|ld-linux[-\w]*)\.so")
# Libraries of the package's extras, which a documented example may need and a bare install lacks.
OPTIONAL = {"obspy", "pyasdf", "xarray", "h5netcdf", "pygmm", "pyrotd", "rasterio", "pandas", "scipy"}


def run(command, **kwargs) -> str:
    print("+", " ".join(str(c) for c in command), flush=True)
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def documented_examples() -> list[tuple[str, str]]:
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("**/*.md"))]
    examples = []
    for page in pages:
        if page.is_file():
            for index, block in enumerate(re.findall(r"```python\n(.*?)```", page.read_text(), re.S)):
                examples.append((f"{page.relative_to(ROOT)}#{index + 1}", block))
    return examples


def native_environment(dist: Path, tmp: Path) -> tuple[list[str], dict]:
    env_dir = tmp / "venv"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", f"{dist}[obspy]"])
    run([python, "-m", "pip", "install", "-q", "pytest"])  # the reference scenarios' builders use it
    return [str(python)], dict(os.environ)


def foreign_environment(dist: Path, tmp: Path, platform: str, interpreter: str) -> tuple[list[str], dict]:
    target = tmp / "site"
    common = ["--only-binary=:all:", "--platform", platform, "--python-version", "3.11", "--implementation", "cp"]
    install = [sys.executable, "-m", "pip", "install", "-q", "--target", target, *common]
    try:
        run([*install, f"{dist}[obspy]", "pytest"])
    except SystemExit as failure:  # no wheel of ObsPy for this platform: the examples that need it are skipped
        print(f"(the obspy extra does not install for {platform}: {str(failure).strip().splitlines()[-1]})")
        run([*install, dist, "pytest"])
    # No binfmt_misc here to start the target's programs by name: processes that Python starts
    # itself (dask's workers, multiprocessing) go through the interpreter's emulator wrapper.
    (target / "sitecustomize.py").write_text(
        f"import multiprocessing\nmultiprocessing.set_executable({interpreter!r})\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONHOME"}
    env["PYTHONPATH"] = str(target)
    return [interpreter], env


def check_libraries(python: list[str], env: dict, cwd: Path, wheel: bool) -> None:
    script = "import _tarvex, tarvex._measures as m; print(_tarvex.__file__); print(m.__file__)"
    modules = [Path(line) for line in run([*python, "-c", script], cwd=cwd, env=env).split()]
    site = modules[0].parent
    for module in modules:
        listing = run(["ldd", module])
        print(listing)
        for line in listing.splitlines():
            fields = line.split()
            if not fields or "=>" not in fields:
                continue
            name, target = fields[0], fields[fields.index("=>") + 1]
            if target == "not":
                sys.exit(f"{module.name}: {name} is not found")
            # A wheel brings what it needs; a build from the sdist links the system's libraries.
            if wheel and not GLIBC.match(name) and not Path(target).is_relative_to(site / "tarvex.libs"):
                sys.exit(f"{module.name}: {name} resolves outside the wheel, to {target}")


def run_examples(python: list[str], env: dict, cwd: Path) -> None:
    examples = documented_examples()
    if not examples:
        sys.exit("no documented Python example found")
    for label, block in examples:
        script = cwd / (re.sub(r"\W", "_", label) + ".py")
        script.write_text(block)
        print("+ example", label, flush=True)
        result = subprocess.run([*python, script], cwd=cwd, env=env, capture_output=True, text=True)
        if result.returncode != 0:
            # Python's own message, or the package's for an optional library ("this needs ObsPy").
            missing = re.search(r"(?:No module named '|ImportError: this needs )([\w.]+)", result.stderr)
            if missing and missing.group(1).split(".")[0].lower() in OPTIONAL:
                print(f"  skipped: needs {missing.group(1)}, an optional library this environment lacks")
                continue
            sys.exit(f"the example {label} failed:\n{result.stdout}\n{result.stderr}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dist", type=Path, help="a wheel or the source distribution (.tar.gz)")
    parser.add_argument("--platform", help="the wheel's platform when not this machine's, e.g. manylinux_2_28_aarch64")
    parser.add_argument("--interpreter", help="with --platform: that platform's CPython 3.11 (a qemu wrapper)")
    parser.add_argument("--reference", type=Path, help="traces of the reference scenarios to agree with")
    parser.add_argument("--tolerance", type=float, default=1e-6)
    args = parser.parse_args(argv)
    if not args.dist.is_file() or bool(args.platform) != bool(args.interpreter):
        parser.error("DIST must be a file; --platform and --interpreter go together")
    dist = args.dist.resolve()
    with tempfile.TemporaryDirectory(prefix="tarvex-install-") as tmp:
        tmp = Path(tmp)
        work = tmp / "work"
        work.mkdir()
        if args.platform:
            python, env = foreign_environment(dist, tmp, args.platform, str(Path(args.interpreter).resolve()))
            version = run([*python, "-m", "tarvex", "--version"], cwd=work, env=env)
        else:
            python, env = native_environment(dist, tmp)
            check_libraries(python, env, work, wheel=dist.suffix == ".whl")
            version = run([Path(python[0]).parent / "tarvex", "--version"], cwd=work, env=env)
        print(version.strip())
        probe = "import platform, _tarvex; print(platform.machine()); print(_tarvex.__file__)"
        machine, module = run([*python, "-c", probe], cwd=work, env=env).split()
        print(f"module on {machine}: {module}")
        site = Path(module).parent
        if not (site / "_tarvex.pyi").is_file() or not (site / "tarvex" / "py.typed").is_file():
            sys.exit("the wheel lacks the type stubs _tarvex.pyi or tarvex/py.typed")
        run_examples(python, env, work)
        if args.reference:
            traces = tmp / "traces.npz"
            run([*python, ROOT / "tools" / "trace_check.py", "write", traces], cwd=work, env=env)
            print(
                run(
                    [
                        sys.executable,
                        ROOT / "tools" / "trace_check.py",
                        "compare",
                        args.reference,
                        traces,
                        "--tolerance",
                        str(args.tolerance),
                    ]
                )
            )
    print(f"install test passed: {dist.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
