#!/usr/bin/env bash
# An aarch64 CPython 3.11 to build the aarch64 wheel against and to test it under qemu-user,
# in a folder:
# - FOLDER/sysroot: Debian's arm64 packages of the C library, the C++ runtime (which other
#   wheels, such as matplotlib's, expect of the system) and Python 3.11, unpacked;
# - FOLDER/include/python3.11: that Python's headers, with its aarch64 pyconfig.h in place;
# - FOLDER/numpy: NumPy's aarch64 wheel for CPython 3.11 from PyPI, unpacked (its headers for
#   the build, the module for the type stubs' run);
# - FOLDER/python: that Python under qemu-aarch64, with FOLDER/numpy on its path; FOLDER/python-bare
#   the same without (for installs of its own, as a user's).
# The packages are unpacked, not installed: nothing on this machine changes but dpkg's list of
# architectures (arm64 added, for apt-get download) and the folder. $PYTHON (python3 by default)
# is the pip that downloads NumPy.
#     packaging/aarch64_python.sh FOLDER
set -euo pipefail
folder=$(realpath -m "$1")
sysroot=$folder/sysroot
packages=(
    libc6 libgcc-s1 libstdc++6 python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11-dev
    libexpat1 zlib1g libffi8 libssl3 libbz2-1.0 liblzma5 libsqlite3-0 libuuid1 libcrypt1 libncursesw6
    libtinfo6 libreadline8
)
command -v qemu-aarch64 >/dev/null || { echo "aarch64_python.sh: qemu-aarch64 is missing (apt-get install qemu-user)" >&2; exit 1; }
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
fi
debs=$(mktemp -d)
chmod a+rwx "$debs" # apt-get download runs as _apt
trap 'rm -rf "$debs"' EXIT
(cd "$debs" && apt-get download -qq "${packages[@]/%/:arm64}")
rm -rf "$sysroot" "$folder/include" "$folder/numpy"
mkdir -p "$sysroot" "$folder/include"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
cp -r "$sysroot/usr/include/python3.11" "$folder/include/"
cp "$sysroot/usr/include/aarch64-linux-gnu/python3.11/pyconfig.h" "$folder/include/python3.11/pyconfig.h"
"${PYTHON:-python3}" -m pip download -q --no-deps --only-binary=:all: --platform manylinux_2_28_aarch64 \
    --python-version 3.11 --implementation cp -d "$debs/numpy" 'numpy>=2'
"${PYTHON:-python3}" -m zipfile -e "$debs"/numpy/numpy-*.whl "$folder/numpy"
printf '#!/bin/sh\nPYTHONPATH="%s${PYTHONPATH:+:$PYTHONPATH}" exec qemu-aarch64 -L "%s" "%s" "$@"\n' \
    "$folder/numpy" "$sysroot" "$sysroot/usr/bin/python3.11" >"$folder/python"
printf '#!/bin/sh\nexec qemu-aarch64 -L "%s" "%s" "$@"\n' "$sysroot" "$sysroot/usr/bin/python3.11" >"$folder/python-bare"
chmod +x "$folder/python" "$folder/python-bare"
"$folder/python" -c 'import numpy, platform; print("aarch64 Python", platform.python_version(), platform.machine(), "NumPy", numpy.__version__)' >&2
