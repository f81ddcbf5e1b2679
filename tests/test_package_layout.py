"""The package's rooms: imports point one way (commands -> validation -> running -> products,
exchange -> field -> inputs -> core), with no cycle, read from the source with ``ast`` so that no import runs."""

import ast
import re
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "tarvex"

# A room may import the rooms below it, never one above: the order of this list.
LAYERS = ["core", "inputs", "field", "products", "running", "exchange", "validation", "cli"]


def _module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path: Path) -> set[str]:
    """The tarvex modules a file imports, at any depth of its body, as absolute names."""
    name = _module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            names = [target] if node.module else [f"{target}.{alias.name}" for alias in node.names]
            found.update(n for n in names if n == "tarvex" or n.startswith("tarvex."))
        elif isinstance(node, ast.Import):
            found.update(a.name for a in node.names if a.name.startswith("tarvex"))
    return found


def _graph() -> dict[str, set[str]]:
    modules = {_module_name(p): p for p in PACKAGE.rglob("*.py")}

    def resolve(target):  # "tarvex.core.native.simulator_module" -> "tarvex.core.native"
        while target and target not in modules:
            target = target.rpartition(".")[0]
        return target

    return {name: {resolve(t) for t in _imports(path)} - {"", name} for name, path in modules.items()}


def _room(module: str) -> str | None:
    parts = module.split(".")
    return parts[1] if len(parts) > 2 or (len(parts) == 2 and parts[1] in LAYERS) else None


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One import cycle of the graph, as the list of its modules, or None."""
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt) :] + [nxt]
            if nxt not in state and (cycle := visit(nxt)):
                return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state and (cycle := visit(node)):
            return cycle
    return None


@pytest.mark.parametrize(
    "graph, cycle",
    [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
        ({"a": {"a"}}, ["a", "a"]),
    ],
)
def test_find_cycle_finds_the_cycles_it_is_shown(graph, cycle):
    assert find_cycle(graph) == cycle


def test_the_package_has_no_import_cycle():
    assert find_cycle(_graph()) is None


def test_imports_point_down_the_rooms():
    upward = []
    for module, targets in _graph().items():
        room = _room(module)
        for target in targets:
            other = _room(target)
            if room and other and LAYERS.index(other) > LAYERS.index(room):
                upward.append(f"{module} -> {target}")
    assert not upward, "imports from a lower room up to a higher one:\n" + "\n".join(sorted(upward))


def test_every_module_lives_in_a_room():
    loose = [name for name in _graph() if name.count(".") == 1 and _room(name) is None]
    assert sorted(loose) == ["tarvex.__main__", "tarvex._version"]


ROOT = PACKAGE.parent.parent
MANUAL = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def test_every_name_the_readme_and_docs_use_is_there():
    """Each ``tarvex.X`` (and ``from tarvex.a.b import y``) that the README or the manual in docs/
    names resolves, as do the package's own ``__all__`` and the nine classes of ``_tarvex``."""
    import importlib

    import _tarvex
    import tarvex

    text = "\n".join(page.read_text() for page in MANUAL)
    for dotted in sorted(set(re.findall(r"(?<![.\w])tarvex(?:\.[A-Za-z_]\w*)+", text))):
        parts = dotted.split(".")
        try:
            obj = importlib.import_module(".".join(parts[:2]))
            rest = parts[2:]
        except ImportError:
            obj, rest = tarvex, parts[1:]
        for part in rest:
            obj = getattr(obj, part) if hasattr(obj, part) else importlib.import_module(f"{obj.__name__}.{part}")
    for module, name in re.findall(r"from (tarvex[\w.]*) import (\w+)", text):
        assert hasattr(importlib.import_module(module), name), f"{module}.{name}"
    for name in tarvex.__all__:
        assert getattr(tarvex, name) is not None, name
    classes = ("FaultSegment", "SlipModel", "VelocityModel1D", "SourceParameters", "PathParameters")
    classes += ("SiteParameters", "RecordParameters", "HfConfig", "Simulator")
    assert all(getattr(tarvex, name) is getattr(_tarvex, name) for name in classes)


LAYOUT = PACKAGE / "products" / "layout.py"
_HANDLE = re.compile(r"h5|hdf", re.IGNORECASE)
_H5PY_MAKERS = {"create_group", "create_dataset", "require_group", "require_dataset"}


def _layout_names() -> set[str]:
    """The file's group and dataset paths, as products/layout.py names them (its upper-case strings)."""
    names = set()
    for node in ast.parse(LAYOUT.read_text()).body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant):
            value, [target] = node.value.value, node.targets
            if isinstance(target, ast.Name) and target.id.isupper() and isinstance(value, str):
                names.add(value)
    return names


def _is_handle(node: ast.AST) -> bool:
    """An expression naming an open HDF5 file (``h5``, ``self.h5``, ``hdf``)."""
    name = node.id if isinstance(node, ast.Name) else node.attr if isinstance(node, ast.Attribute) else ""
    return bool(_HANDLE.search(name))


def layout_literals(source: str, names: set[str]) -> list[tuple[int, str]]:
    """(line, literal) of every HDF5 path of the output file spelled as a string in ``source``: a
    path into a group ("stations/name", also inside an f-string), a layout name given to an h5py
    maker, looked up in an open file, or tested for membership in one."""
    groups = tuple(f"{name.split('/')[0]}/" for name in names if "/" in name)
    found = []

    def named(node) -> bool:
        return isinstance(node, ast.Constant) and node.value in names

    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value.startswith(groups):
            found.append((node.lineno, node.value))
        elif isinstance(node, ast.Subscript) and _is_handle(node.value) and named(node.slice):
            found.append((node.lineno, node.slice.value))
        elif isinstance(node, ast.Compare) and named(node.left) and any(_is_handle(c) for c in node.comparators):
            found.append((node.lineno, node.left.value))
        elif (
            isinstance(node, ast.Call)
            and isinstance(node.func, ast.Attribute)
            and node.func.attr in _H5PY_MAKERS | {"get"}
            and (node.func.attr in _H5PY_MAKERS or _is_handle(node.func.value))
            and node.args
            and named(node.args[0])
        ):
            found.append((node.lineno, node.args[0].value))
    return sorted(set(found))


@pytest.mark.parametrize(
    "source, literals",
    [
        ('x = h5["traces"] if "traces" in h5 else None', ["traces"]),
        ('self.h5.create_group("event")', ["event"]),
        ('g.create_dataset("realisation", data=d)', ["realisation"]),
        ('raise ValueError(f"stations/{key} holds")', ["stations/"]),
        ('h5.get("scenario/values/path")', ["scenario/values/path"]),
        ('h5[layout.TRACES]; names["traces"]; values.get("stations", {}); h5.attrs["scenario"]', []),
    ],
)
def test_layout_literals_finds_the_paths_it_is_shown(source, literals):
    assert [value for _, value in layout_literals(source, _layout_names())] == literals


def test_only_the_layout_module_spells_the_files_paths():
    names = _layout_names()
    assert {"traces", "stations/name", "intensity", "scenario"} <= names
    spelled = {
        f"{path.relative_to(PACKAGE)}:{line}": value
        for path in sorted(PACKAGE.rglob("*.py"))
        if path != LAYOUT
        for line, value in layout_literals(path.read_text(), names)
    }
    assert not spelled, f"use products/layout.py's names for these paths of ground_motion.h5: {spelled}"
