"""Install the repaired wheel into a fresh virtual environment and check that it stands alone.

    python packaging/test_wheel.py dist/tarvex-*-manylinux_*.whl

1. a new virtual environment (in a temporary folder) gets the wheel and its ObsPy extra;
2. ``ldd`` of the installed extension module must resolve SLEEF and GeographicLib to the
   copies inside the wheel (``tarvex.libs/``), not to the system's (FFTW is linked in);
3. the README's Python examples run in that environment, from a folder outside the source tree,
   and ``tarvex --version`` answers.
Exits non-zero with a message on the first failure.
"""

from __future__ import annotations

import re
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUNDLED = ("libsleef", "libGeographic")  # FFTW is linked in statically


def run(command, **kwargs) -> str:
    print("+", " ".join(str(c) for c in command), flush=True)
    result = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result.stdout


def main(argv: list[str]) -> int:
    if len(argv) != 1 or not Path(argv[0]).is_file():
        sys.exit("usage: python packaging/test_wheel.py WHEEL")
    wheel = Path(argv[0]).resolve()
    with tempfile.TemporaryDirectory(prefix="tarvex-wheel-") as tmp:
        env_dir = Path(tmp) / "venv"
        venv.create(env_dir, with_pip=True)
        python = env_dir / "bin" / "python"
        run([python, "-m", "pip", "install", "-q", f"{wheel}[obspy]"])
        module = Path(run([python, "-c", "import _tarvex; print(_tarvex.__file__)"], cwd=tmp).strip())
        site = module.parent
        if not module.is_relative_to(env_dir):
            sys.exit(f"the module was imported from {module}, not from the new environment")
        listing = run(["ldd", module])
        print(listing)
        for name in BUNDLED:
            lines = [line for line in listing.splitlines() if name in line]
            if not lines:
                sys.exit(f"ldd lists no {name} for {module}")
            for line in lines:
                match = re.search(r"=>\s*(\S+)", line)
                target = Path(match.group(1)) if match else None
                if target is None or not target.is_relative_to(site / "tarvex.libs"):
                    sys.exit(f"{name} resolves outside the wheel: {line.strip()}")
        if not (site / "_tarvex.pyi").is_file() or not (site / "tarvex" / "py.typed").is_file():
            sys.exit("the wheel lacks the type stubs _tarvex.pyi or tarvex/py.typed")
        blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
        if not blocks:
            sys.exit("the README has no Python example")
        for index, block in enumerate(blocks):
            script = Path(tmp) / f"readme_{index}.py"
            script.write_text(block)
            run([python, script], cwd=tmp)
        print(run([env_dir / "bin" / "tarvex", "--version"], cwd=tmp).strip())
    print(f"wheel test passed: {wheel.name} installs alone, bundles {', '.join(BUNDLED)}, runs the README examples")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
