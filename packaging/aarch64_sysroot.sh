#!/usr/bin/env bash
# What a cross-build for aarch64 needs beside Debian's cross compiler, in a folder:
# - FOLDER/sysroot: Debian's arm64 packages of the libraries the core, its tests and the
#   Python module build against (SLEEF, GeographicLib, GoogleTest, Python 3.11 with NumPy) and
#   the cross compiler's C and C++ runtime, to run under qemu-aarch64 -L FOLDER/sysroot;
# - FOLDER/geographiclib: the source of the same GeographicLib release, whose geodesics the
#   build compiles itself without fused multiply-adds (Debian's copy of the upstream release, checked
#   against its digest).
# The packages are unpacked, not installed: nothing on this machine changes but dpkg's list of
# architectures (arm64 added, for apt-get download) and the folder.
#     packaging/aarch64_sysroot.sh FOLDER
set -euo pipefail
folder=$(realpath -m "$1")
sysroot=$folder/sysroot
geographiclib_version=2.1.2
geographiclib_digest=b062b472dae3d371b3005f4ea2fc59af687b8ea76eb23df732ec11c500fba959
geographiclib_url=http://deb.debian.org/debian/pool/main/g/geographiclib/geographiclib_${geographiclib_version}.orig.tar.gz
packages=(
    libsleef3 libsleef-dev libgeographiclib23 libgeographiclib-dev libgtest-dev
    python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11 libpython3.11-dev
    python3-numpy libblas3 liblapack3 libgfortran5 libexpat1 zlib1g libffi8
)
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
fi
debs=$(mktemp -d)
chmod a+rwx "$debs"  # apt-get download runs as _apt
trap 'rm -rf "$debs"' EXIT
(cd "$debs" && apt-get download -qq "${packages[@]/%/:arm64}")
rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
# The links that dpkg's alternatives would make for NumPy's BLAS and LAPACK.
for lib in blas lapack; do
    ln -sfn "$lib/lib$lib.so.3" "$sysroot/usr/lib/aarch64-linux-gnu/lib$lib.so.3"
done
# The C library and the C++ runtime at run time are those of the cross compiler.
mkdir -p "$sysroot/lib/aarch64-linux-gnu"
cp -a /usr/aarch64-linux-gnu/lib/. "$sysroot/lib/aarch64-linux-gnu/"
ln -sfn aarch64-linux-gnu/ld-linux-aarch64.so.1 "$sysroot/lib/ld-linux-aarch64.so.1"
curl -sSfL --retry 3 -o "$debs/geographiclib.tar.gz" "$geographiclib_url"
echo "${geographiclib_digest}  $debs/geographiclib.tar.gz" | sha256sum --check --status || {
    echo "the GeographicLib source from ${geographiclib_url} does not have the expected SHA-256 digest" >&2
    exit 1
}
rm -rf "$folder/geographiclib"
mkdir -p "$folder/geographiclib"
tar -xzf "$debs/geographiclib.tar.gz" -C "$folder/geographiclib" --strip-components=1
echo "arm64 packages unpacked into ${sysroot}, GeographicLib ${geographiclib_version} into ${folder}/geographiclib" >&2
