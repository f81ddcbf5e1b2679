"""Packaging: the configuration's message for missing libraries, the installed type stubs and
the metadata (one version, the licence expression)."""

import ast
import importlib.metadata
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import tarvex

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_missing_libraries_stop_the_configuration_with_the_apt_command(tmp_path):
    # Nothing can be found under a root that does not exist: every library is missing.
    environment = {**os.environ, "PKG_CONFIG_LIBDIR": str(tmp_path / "none")}
    result = subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(tmp_path / "build"),
            "-DTARVEX_BUILD_MODULE=OFF",
            f"-DCMAKE_FIND_ROOT_PATH={tmp_path / 'none'}",
            "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
            "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
        ],
        capture_output=True,
        text=True,
        env=environment,
        timeout=120,
    )
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert "FFTW 3, single precision (fftw3f), GeographicLib, SLEEF" in message
    assert "sudo apt-get install libfftw3-dev libgeographiclib-dev libsleef-dev" in message


def test_installed_stubs_describe_every_class_of_the_module():
    native = pytest.importorskip("_tarvex")
    stub = Path(native.__file__).with_name("_tarvex.pyi")
    if "site-packages" not in stub.parts:
        pytest.skip("the module is not an installed one (a build folder has no stubs beside it)")
    tree = ast.parse(stub.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    public = {name for name in dir(native) if isinstance(getattr(native, name), type) and not name.startswith("_")}
    assert public <= set(classes)
    # The signatures are the module's own: the same parameter names, keyword-only as it takes them.
    init = next(n for n in classes["RecordParameters"].body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    assert [a.arg for a in init.args.kwonlyargs] == ["duration_s", "dt"]
    run = next(n for n in classes["Simulator"].body if isinstance(n, ast.FunctionDef) and n.name == "run_stations")
    assert ast.unparse(run.returns) == "npt.NDArray[np.float32]"
    native.RecordParameters(duration_s=1.0, dt=0.01)  # the stubbed call is a valid one
    assert (Path(tarvex.__file__).parent / "py.typed").is_file()


def test_metadata_version_and_licence():
    try:
        metadata = importlib.metadata.metadata("tarvex")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tarvex is not installed")
    assert metadata["Version"] == tarvex.__version__
    assert metadata["License-Expression"] == "GPL-3.0-or-later"
    assert "GNU GENERAL PUBLIC LICENSE" in (ROOT / "LICENSE").read_text()[:200]
