"""The traces of the reference scenarios (tests/data/make_reference_traces.py) from one build,
compared with those of another: on another processor, emulated or not, or another compiler.

    python tools/trace_check.py write OUT.npz          # with the _tarvex this interpreter imports
    python tools/trace_check.py compare A.npz B.npz [--tolerance 1e-6]

`compare` prints, per scenario, the largest relative RMS difference over stations and
components (RMS of the difference over RMS of A's trace) and whether the bits are equal, and
fails if a difference exceeds the tolerance or a zero sample moved.
"""

import argparse
import importlib.util
import sys
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent.parent / "tests" / "data"


def _maker():
    found = importlib.util.spec_from_file_location("make_reference_traces", DATA / "make_reference_traces.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def write(path):
    import _tarvex as tx

    maker = _maker()
    traces = {name: maker.run(*case) for name, case in maker.scenarios(tx).items()}
    np.savez(path, **traces)


def compare(path_a, path_b, tolerance):
    maker = _maker()
    failed = False
    with np.load(path_a) as a, np.load(path_b) as b:
        if sorted(a.files) != sorted(b.files):
            print(f"the scenarios differ: {sorted(a.files)} and {sorted(b.files)}")
            return False
        for name in sorted(a.files):
            x, y = a[name], b[name]
            if x.shape != y.shape:
                print(f"{name}: shapes {x.shape} and {y.shape}")
                failed = True
                continue
            worst = maker.relative_rms(y, x).max()
            same_bits = x.tobytes() == y.tobytes()
            zeros_kept = np.array_equal(x == 0, y == 0)
            print(
                f"{name}: relative RMS {worst:.3g}, bits {'equal' if same_bits else 'differ'}"
                f"{'' if zeros_kept else ', ZERO SAMPLES MOVED'}"
            )
            failed |= not zeros_kept or not worst <= tolerance
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    write_command = commands.add_parser("write", help="write the reference scenarios' traces")
    write_command.add_argument("out", type=Path)
    compare_command = commands.add_parser("compare", help="compare two files of traces")
    compare_command.add_argument("a", type=Path)
    compare_command.add_argument("b", type=Path)
    compare_command.add_argument("--tolerance", type=float, default=1e-6, help="largest relative RMS accepted")
    args = parser.parse_args()
    if args.command == "write":
        write(args.out)
        return 0
    return 0 if compare(args.a, args.b, args.tolerance) else 1


if __name__ == "__main__":
    sys.exit(main())
