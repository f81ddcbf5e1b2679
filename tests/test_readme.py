"""The Python examples of the README and of the manual in docs/ run as written, and every page
of the manual is in the site's navigation."""

import importlib.util
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))


@pytest.mark.parametrize("page", [README, *PAGES], ids=lambda p: p.relative_to(ROOT).as_posix())
def test_python_examples_run(page, tmp_path, monkeypatch):
    pytest.importorskip("_tarvex")
    blocks = re.findall(r"```python\n(.*?)```", page.read_text(), re.S)
    if page == README:
        assert blocks, "the README has no Python example"
    monkeypatch.chdir(tmp_path)  # what an example writes stays out of the source tree
    for block in blocks:
        if "to_obspy" in block and importlib.util.find_spec("obspy") is None:
            continue  # the example of ObsPy streams needs the optional extra tarvex[obspy]
        exec(compile(block, str(page), "exec"), {"__name__": "__main__"})  # as a script


def test_every_page_of_the_manual_is_in_the_site_navigation():
    nav = (ROOT / "mkdocs.yml").read_text().split("\nnav:\n", 1)[1].split("\nplugins:", 1)[0]
    listed = set(re.findall(r":\s*(\S+\.md)\s*$", nav, re.M))
    assert {page.name for page in PAGES} == listed


DOCTESTED = (
    "tarvex.core.measures",
    "tarvex.exchange.hybrid",
    "tarvex.field.event",
    "tarvex.field.site",
    "tarvex.inputs.errors",
    "tarvex.inputs.physics",
    "tarvex.inputs.plausibility",
    "tarvex.inputs.scenario",
    "tarvex.inputs.rules",
    "tarvex.inputs.rupture",
    "tarvex.inputs.stations",
    "tarvex.products.layout",
    "tarvex.products.reader",
    "tarvex.running.pool",
)


@pytest.mark.parametrize("name", DOCTESTED)
def test_the_examples_of_the_docstrings_run(name):
    """The Examples sections of the docstrings, which the API reference shows, run as written."""
    import doctest
    import importlib

    pytest.importorskip("_tarvex")
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


# The names of the package's public API that are not the core's nine classes (whose
# documentation comes from the compiled module) nor a constant.
DOCUMENTED = sorted(
    set(__import__("tarvex").__all__)
    - {"FaultSegment", "SlipModel", "VelocityModel1D", "SourceParameters", "PathParameters"}
    - {"SiteParameters", "RecordParameters", "HfConfig", "Simulator", "PanicException", "STANDARD_PERIODS_S"}
)


@pytest.mark.parametrize("name", DOCUMENTED)
def test_every_public_function_and_class_has_numpydoc_sections(name):
    """What the API reference shows of each name: its parameters (or, for a class of values, its
    attributes), what a function returns, and an example."""
    import inspect

    import tarvex

    obj = getattr(tarvex, name)
    doc = inspect.getdoc(obj) or ""
    sections = set(re.findall(r"^(\w+)\n-{3,}$", doc, re.M))
    assert "Examples" in sections, name
    if inspect.isclass(obj):
        assert sections & {"Parameters", "Attributes"} or issubclass(obj, Exception), name
    else:
        assert {"Parameters", "Returns"} <= sections, name
