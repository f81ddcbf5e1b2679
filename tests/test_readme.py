"""The Python example of the README runs as written."""

import importlib.util
import re
from pathlib import Path

import pytest

pytest.importorskip("_tarvex")

README = Path(__file__).resolve().parent.parent / "README.md"


def test_readme_python_example_runs():
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks, "the README has no Python example"
    for block in blocks:
        if "to_obspy" in block and importlib.util.find_spec("obspy") is None:
            continue  # the example of ObsPy streams needs the optional extra tarvex[obspy]
        exec(compile(block, str(README), "exec"), {"__name__": "__main__"})  # as a script
