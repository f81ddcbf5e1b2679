"""Read every ELF file of a wheel with readelf and check what it asks of the system it lands on.

    python packaging/check_wheel.py [--glibc 2.28] WHEEL...

For each shared object in the wheel:
- its processor (the ELF header's machine) is the one of the wheel's platform tag;
- no symbol version of glibc above --glibc is needed (readelf's version-needs section), nor
  GLIBC_PRIVATE;
- it needs no library but glibc's own (NEEDED entries): no C++ runtime (GLIBCXX_, CXXABI_),
  no libgcc_s, no FFTW, SLEEF or GeographicLib of the system;
- it exports nothing but its module's init entry, PyInit_<name>.
Prints one line per file and exits non-zero, naming each fault, if any check fails.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# What a manylinux system provides and a wheel may link against without bundling (glibc's
# libraries; the manylinux policies list these).
GLIBC_LIBRARIES = {
    "libc.so.6",
    "libm.so.6",
    "libpthread.so.0",
    "libdl.so.2",
    "librt.so.1",
    "ld-linux-x86-64.so.2",
    "ld-linux-aarch64.so.1",
}
MACHINES = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "--wide", *args], check=True, capture_output=True, text=True).stdout


def version_tuple(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def needed_versions(path: Path) -> list[tuple[str, str]]:
    """(library, version name) of every symbol version the file needs."""
    found, library = [], None
    section = readelf("--version-info", str(path)).split("Version needs section", 1)
    if len(section) < 2:
        return found
    for line in section[1].splitlines():
        file_match = re.search(r"File:\s*(\S+)", line)
        if file_match:
            library = file_match.group(1)
            continue
        name_match = re.search(r"Name:\s*(\S+)", line)
        if name_match:
            found.append((library, name_match.group(1)))
    return found


def needed_libraries(path: Path) -> list[str]:
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("--dynamic", str(path)))


def exported_symbols(path: Path) -> list[str]:
    """Symbols the file defines for others: global or weak, default or protected, not undefined."""
    exported = []
    for line in readelf("--dyn-syms", str(path)).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        bind, visibility, index, name = fields[4], fields[5], fields[6], fields[7]
        if bind in ("GLOBAL", "WEAK", "UNIQUE") and visibility in ("DEFAULT", "PROTECTED") and index != "UND":
            exported.append(name.split("@")[0])
    return exported


def machine(path: Path) -> str:
    match = re.search(r"Machine:\s*(.+)", readelf("--file-header", str(path)))
    return match.group(1).strip() if match else "?"


def shortened(names: list[str], shown: int = 6) -> str:
    names = sorted(names)
    return ", ".join(names[:shown]) + (f" and {len(names) - shown} more" if len(names) > shown else "")


def check_file(path: Path, label: str, processor: str, glibc: tuple[int, ...]) -> list[str]:
    faults = []
    if machine(path) != MACHINES[processor]:
        faults.append(f"{label}: built for {machine(path)}, not {processor}")
    highest, above, foreign = (0,), [], {}
    for library, version in needed_versions(path):
        if re.fullmatch(r"GLIBC_[0-9.]+", version):
            number = version_tuple(version.removeprefix("GLIBC_"))
            highest = max(highest, number)
            if number > glibc:
                above.append(f"{version} ({library})")
        else:
            foreign.setdefault(library, []).append(version)
    if above:
        faults.append(f"{label}: needs {', '.join(sorted(above))}: above glibc {'.'.join(map(str, glibc))}")
    faults += [f"{label}: needs {', '.join(sorted(v))} of {lib}, which is not glibc" for lib, v in foreign.items()]
    libraries = needed_libraries(path)
    outside = [lib for lib in libraries if lib not in GLIBC_LIBRARIES]
    if outside:
        faults.append(f"{label}: needs {', '.join(outside)}, which glibc does not provide")
    exported = exported_symbols(path)
    init = [name for name in exported if name.startswith("PyInit_")]
    others = [name for name in exported if not name.startswith("PyInit_")]
    if len(init) != 1:
        faults.append(f"{label}: exports {len(init)} PyInit_ entries ({', '.join(init) or 'none'}), not one")
    if others:
        faults.append(f"{label}: exports {len(others)} symbols besides its init entry: {shortened(others)}")
    print(
        f"{label}: {machine(path)}, highest glibc version needed GLIBC_{'.'.join(map(str, highest))}, "
        f"needs {' '.join(libraries) or 'nothing'}, exports {shortened(exported) or 'nothing'}"
    )
    return faults


def check_wheel(wheel: Path, glibc: tuple[int, ...]) -> list[str]:
    match = re.search(r"-(?:many)?linux_[0-9_]*?(x86_64|aarch64)(?:\.\S+)?\.whl$", wheel.name)
    if not match:
        return [f"{wheel.name}: no Linux x86_64 or aarch64 platform tag in the name"]
    processor = match.group(1)
    faults, elves = [], 0
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(wheel) as archive:
        for member in archive.namelist():
            with archive.open(member) as handle:
                if handle.read(4) != b"\x7fELF":
                    continue
            elves += 1
            path = Path(archive.extract(member, tmp))
            faults += check_file(path, f"{wheel.name}:{member}", processor, glibc)
    if elves == 0:
        faults.append(f"{wheel.name}: holds no ELF file")
    return faults


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glibc", default="2.28", help="the oldest glibc the wheels are for")
    parser.add_argument("wheels", nargs="+", type=Path)
    args = parser.parse_args(argv)
    faults = []
    for wheel in args.wheels:
        faults += check_wheel(wheel, version_tuple(args.glibc))
    for fault in faults:
        print("FAULT", fault, file=sys.stderr)
    if not faults:
        print(f"{len(args.wheels)} wheel(s): glibc {args.glibc} or newer is all they need; only PyInit_ exported")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
