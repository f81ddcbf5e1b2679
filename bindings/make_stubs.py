"""Write the type stubs of the extension module, ``_tarvex.pyi``, from the module itself.

    python bindings/make_stubs.py --module-dir DIR --out _tarvex.pyi

The build runs it on the module it has just linked and installs the stubs beside it, so they
always describe the module they ship with. Signatures come from the module's text signatures, documentation from its docstrings; the
types of the parameters from their names (the table below), as the bindings convert them.
"""

from __future__ import annotations

import argparse
import inspect
import sys
from pathlib import Path

ARRAY = "npt.ArrayLike"
_TYPES = {
    **{
        name: ARRAY
        for name in (
            "slip",
            "rise_time_s",
            "rupture_time_s",
            "stress_drop_bars",
            "thickness_km",
            "vp_km_s",
            "vsh_km_s",
            "density_g_cm3",
            "quality_factor_p",
            "quality_factor_s",
            "latitude_deg",
            "longitude_deg",
            "station_seed",
            "kappa_s",
            "q_frequency_exponent",
        )
    },
    "rayset": "Sequence[int]",
    "path_duration_model": "int",
    "segments": "Sequence[FaultSegment]",
    "source": "SourceParameters",
    "path": "PathParameters",
    "site": "SiteParameters",
    "record": "RecordParameters",
    "config": "HfConfig",
    "slip_model": "SlipModel",
    "velocity_model": "VelocityModel1D",
}
# Arrays the module returns, and read-only properties.
_RETURNS = {"run_stations": "npt.NDArray[np.float32]"}
_PROPERTIES = {"subfault_count": "int", "layer_count": "int"}


def _type(name: str, owner: str) -> str:
    if name in ("latitude_deg", "longitude_deg") and owner == "FaultSegment":
        return "float"
    return _TYPES.get(name, "float")


def _parameters(signature: str, owner: str, method: bool) -> str:
    parameters = inspect.signature(_Parsed.from_text(signature)).parameters
    parts = ["self"] if method else []
    keyword_only = False
    for parameter in parameters.values():
        if parameter.name in ("self", "$self", "$type", "type"):
            continue
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and not keyword_only:
            parts.append("*")
            keyword_only = True
        parts.append(f"{parameter.name}: {_type(parameter.name, owner)}")
    return ", ".join(parts)


class _Parsed:
    """A function whose signature is given as text, for ``inspect.signature``."""

    @staticmethod
    def from_text(text: str):
        namespace: dict = {}
        exec(f"def f{text.replace('$', '')}: pass", namespace)
        return namespace["f"]


def _doc(obj, indent: str) -> list[str]:
    doc = inspect.getdoc(obj)
    if not doc:
        return []
    lines = doc.replace('"""', "'''").splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}', *[f"{indent}{line}".rstrip() for line in lines[1:]], f'{indent}"""']


def render(module) -> str:
    out = [
        '"""Type stubs of the extension module _tarvex (written by bindings/make_stubs.py from the module)."""',
        "",
        "from collections.abc import Sequence",
        "",
        "import numpy as np",
        "import numpy.typing as npt",
        "",
        "class __panic_exception__(BaseException):",
        *(_doc(module.__panic_exception__, "    ") or ["    ..."]),
        "",
    ]
    for name in sorted(n for n in dir(module) if isinstance(getattr(module, n), type) and not n.startswith("_")):
        cls = getattr(module, name)
        out.append(f"class {name}:")
        out += _doc(cls, "    ")
        if cls.__text_signature__:
            out.append(f"    def __init__({_parameters(cls.__text_signature__, name, True)}) -> None: ...")
        for key, value in sorted(vars(cls).items()):
            if key.startswith("_"):
                continue
            if inspect.isdatadescriptor(value):
                out += ["    @property", f"    def {key}(self) -> {_PROPERTIES.get(key, 'object')}:"]
                out += _doc(value, "        ") or ["        ..."]
            elif callable(value):
                signature = getattr(value, "__text_signature__", None) or "($self)"
                out.append(f"    def {key}({_parameters(signature, name, True)}) -> {_RETURNS.get(key, 'object')}:")
                out += _doc(value, "        ") or ["        ..."]
        out.append("")
    return "\n".join(out).rstrip() + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", metavar="DIR", help="folder of the built module (default: the import path)")
    parser.add_argument("--out", metavar="FILE", required=True, help="the stub file to write")
    args = parser.parse_args(argv)
    if args.module_dir:
        sys.path.insert(0, args.module_dir)
    import _tarvex

    Path(args.out).write_text(render(_tarvex), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
