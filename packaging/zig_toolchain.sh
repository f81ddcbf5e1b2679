#!/usr/bin/env bash
# Compiler wrappers around zig (the ziglang package on PyPI) for one processor, against glibc 2.28:
# FOLDER/cc, FOLDER/c++, FOLDER/ar and FOLDER/ranlib, for configure scripts and CMake alike
# (cmake/zig.cmake). zig brings the headers and link stubs of that glibc and LLVM's C++ runtime,
# which it links statically, so what these build runs on any Linux with glibc 2.28 or newer
# (manylinux_2_28: RHEL/Rocky/Alma 8, Debian 10, Ubuntu 18.10 on). The code is for the
# processor family's baseline (x86-64, armv8-a), as a wheel must be; the vector kernels name
# their own instruction sets. zig's own undefined-behaviour traps, which it adds to unoptimised
# C, are turned off (a configure test must not trap where gcc's build would not), and so is the
# debugging information it adds by default (-g0; a build that asks for -g still gets it).
#     packaging/zig_toolchain.sh PROCESSOR FOLDER       (PROCESSOR: x86_64 or aarch64)
# The zig used is that of the Python named by $PYTHON (python3 by default).
set -euo pipefail
processor=$1
folder=$(realpath -m "$2")
glibc=2.28
case "$processor" in
x86_64 | aarch64) ;;
*) echo "zig_toolchain.sh: no wheel is built for processor '$processor' (x86_64 or aarch64)" >&2; exit 1 ;;
esac
zig=$("${PYTHON:-python3}" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))') || {
    echo "zig_toolchain.sh: ${PYTHON:-python3} has no ziglang package (pip install ziglang)" >&2
    exit 1
}
target=$processor-linux-gnu.$glibc
mkdir -p "$folder"
write() {
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$2" >"$folder/$1"
    chmod +x "$folder/$1"
}
write cc "cc -target $target -fno-sanitize=all -g0"
write c++ "c++ -target $target -fno-sanitize=all -g0"
write ar ar
write ranlib ranlib
echo "$target" >"$folder/target"
echo "zig $("$zig" version) for $target: $folder/{cc,c++,ar,ranlib}" >&2
