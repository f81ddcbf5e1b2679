"""The public API is typed: the Python examples of the README and the manual type-check under
``mypy --strict`` as a user's scripts, and a wrong keyword or a wrong type in a documented call
is caught."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed (it comes with the test extra: pip install '.[test]')")
pytest.importorskip("_tarvex")

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Libraries without type hints that the examples call: their calls are untyped, not ours.
UNTYPED_ELSEWHERE = ('"LocalCluster"', '"Client"')


def _examples(directory: Path) -> list[Path]:
    scripts = []
    for page in PAGES:
        for index, block in enumerate(re.findall(r"```python\n(.*?)```", page.read_text(), re.S)):
            script = directory / f"{page.stem.replace('-', '_')}_{index}.py"
            script.write_text(block)
            scripts.append(script)
    return scripts


def _mypy(directory: Path, scripts: list[Path]) -> list[str]:
    """mypy --strict's error lines for ``scripts``."""
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(directory / ".cache"), *map(str, scripts)],
        capture_output=True,
        text=True,
        cwd=directory,
        timeout=300,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr  # 2: mypy itself failed
    return [line for line in done.stdout.splitlines() if ": error: " in line]


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    return tmp_path_factory.mktemp("typing")


def test_the_documented_calls_type_check(workspace):
    errors = _mypy(workspace, _examples(workspace))
    ours = [e for e in errors if not ("[no-untyped-call]" in e and any(n in e for n in UNTYPED_ELSEWHERE))]
    assert not ours, "\n".join(ours)


@pytest.mark.parametrize(
    "line, caught",
    [
        ("tarvex.run(scenario, stations, thread=2)", r'Unexpected keyword argument "thread" for "run"'),
        ("tarvex.read_output('out', trace=False)", r'Unexpected keyword argument "trace" for "read_output"'),
        ("tarvex.response_spectrum(acc, '0.02')", r'Argument 2 to "response_spectrum" has incompatible type "str"'),
        ("tarvex.Stations(name=['A'], latitude_deg=[42.7])", r'Missing positional arguments .* "Stations"'),
        (
            "tarvex.VelocityModel1D(thickness_km=[1.0], vp_km_s=[6.0], vsh_km_s=[3.5], density_g_cm3=[2.7], "
            "quality_factor_p=[600], quality_factor_s=[300], vs_moho=4.0)",
            r'Unexpected keyword argument "vs_moho" for "VelocityModel1D"',
        ),
        ("tarvex.SlipModel(7)", r'Argument 1 to "SlipModel" has incompatible type "int"'),
    ],
    ids=["run-keyword", "read_output-keyword", "spectrum-type", "stations-missing", "core-keyword", "core-type"],
)
def test_a_wrong_keyword_or_type_is_caught(workspace, line, caught):
    (readme,) = [s for s in _examples(workspace) if s.name == "README_0.py"]
    readme.write_text(readme.read_text() + line + "\n")
    last = len(readme.read_text().splitlines())
    errors = _mypy(workspace, [readme])
    assert any(f"README_0.py:{last}:" in e and re.search(caught, e) for e in errors), "\n".join(errors)
