"""The ``tarvex`` command line: one module per group of commands.

    tarvex demo [--out DIR] [--threads N]     run the built-in scenario          (simulate.py)
    tarvex run SCENARIO.toml [--out DIR]       run a scenario of your own         (simulate.py)
    tarvex export OUTPUT_DIR --format FORMAT    records and fields for other tools (records.py)
    tarvex merge OUTPUT_DIR LOW_FILE...        hybrid broadband records           (records.py)
    tarvex compare OUTPUT_DIR [--vs30 V]       compare a run with ground-motion models (compare.py)
    tarvex validate --out DIR [--quick]        hold the simulation to models and recordings (validate.py)

``demo`` and ``run`` simulate every station of the scenario on a thread pool or a dask cluster,
with a progress bar, stream the results into the HDF5 file of the output folder, then write the
intensity table and the plots; a run stopped with Ctrl-C continues with --resume.

Each command module offers ``COMMANDS`` (the names it handles), ``add_commands(subparsers)`` and
``run_command(args)``; :func:`main` turns every expected failure (bad or damaged input and output files included:
ValueError, KeyError, OSError) into one ``tarvex: error:`` line.
"""

from __future__ import annotations

import argparse
import sys

from .._version import __version__
from ..inputs.errors import ScenarioError
from . import compare, records, simulate, validate

__all__ = ["main", "build_parser"]

_GROUPS = (simulate, records, compare, validate)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarvex",
        description="Simulate high-frequency earthquake ground motion at many stations and write traces, "
        "peak-motion tables and plots.",
        epilog="Run 'tarvex COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"tarvex {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for group in _GROUPS:
        group.add_commands(commands)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        group = next(group for group in _GROUPS if args.command in group.COMMANDS)
        return group.run_command(args)
    except ScenarioError as exc:
        print(f"tarvex: error: {exc}", file=sys.stderr)
        return 2
    except ImportError as exc:
        print(f"tarvex: error: {exc}", file=sys.stderr)
        return 1
    except (ValueError, KeyError) as exc:
        # Bad or damaged files: the readers name the file in their messages.
        print(f"tarvex: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"tarvex: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("tarvex: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        print("tarvex: error: out of memory; run fewer stations at a time with a smaller --chunk-size", file=sys.stderr)
        return 1
    except BaseException as exc:
        # The simulator's fatal error derives from BaseException; report it without a traceback.
        panic = getattr(sys.modules.get("_tarvex"), "__panic_exception__", None)
        if panic is not None and isinstance(exc, panic):
            print(f"tarvex: the simulator stopped with an internal error: {exc}", file=sys.stderr)
            return 3
        raise


def _one_line(exc: BaseException) -> str:
    if isinstance(exc, KeyError):
        return f"missing entry {exc.args[0] if exc.args else ''}"
    text = " ".join(str(exc).split()) or type(exc).__name__
    filename = getattr(exc, "filename", None)
    if filename and str(filename) not in text:
        text = f"{filename}: {text}"
    return text


if __name__ == "__main__":
    sys.exit(main())
