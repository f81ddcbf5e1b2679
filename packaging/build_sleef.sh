#!/usr/bin/env bash
# Builds SLEEF's vector math library (libsleef only: no DFT, quad precision, GNU ABI or tests),
# static and position-independent, into the prefix given, for the wheels: the core calls its
# deterministic (cinz) sine, cosine, arc cosine and exponential of each vector width. SLEEF
# compiles its functions without fused multiply-add contraction on its own. The source is
# Debian's copy of the upstream release, checked against its digest.
#     packaging/build_sleef.sh PREFIX [HOST]
# $CC, $AR and $RANLIB name the compiler and archiver (the zig wrappers of
# packaging/zig_toolchain.sh; cc, ar and ranlib otherwise). HOST, a processor such as aarch64,
# cross-compiles: SLEEF's generators of headers then come from the native build named by
# $SLEEF_NATIVE_BUILD (the PREFIX.build folder of a build for this machine). The build folder,
# PREFIX.build, is kept for that.
set -euo pipefail
prefix=$(realpath -m "$1")
host=${2:-}
version=3.9.0
digest=b2a1acd3f1860299848b4e24238a4609fbb85761a1a85bac5573347b90d0440b
url=http://deb.debian.org/debian/pool/main/s/sleef/sleef_${version}.orig.tar.gz
build=$prefix.build
options=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_AR="$(command -v "${AR:-ar}")" -DCMAKE_RANLIB="$(command -v "${RANLIB:-ranlib}")"
    -DSLEEF_BUILD_DFT=OFF -DSLEEF_BUILD_QUAD=OFF -DSLEEF_BUILD_GNUABI_LIBS=OFF -DSLEEF_BUILD_TESTS=OFF
    -DSLEEF_ENABLE_TLFLOAT=OFF -DSLEEF_DISABLE_MPFR=ON -DSLEEF_DISABLE_SSL=ON -DSLEEF_DISABLE_FFTW=ON
    -DSLEEF_DISABLE_SVE=ON -DSLEEF_SHOW_CONFIG=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib)
if [ -n "$host" ]; then
    native=${SLEEF_NATIVE_BUILD:?cross-compiling SLEEF needs SLEEF_NATIVE_BUILD, the build folder of a native SLEEF}
    options+=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$host" -DNATIVE_BUILD_DIR="$(realpath "$native")")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "building SLEEF ${version} (${host:-$(uname -m)}) into ${prefix}; a few minutes" >&2
curl -sSfL --retry 3 -o "$work/sleef.tar.gz" "$url"
echo "${digest}  $work/sleef.tar.gz" | sha256sum --check --status || {
    echo "the SLEEF source from ${url} does not have the expected SHA-256 digest" >&2
    exit 1
}
mkdir "$work/src"
tar -xzf "$work/sleef.tar.gz" -C "$work/src" --strip-components=1
rm -rf "$build" "$prefix"
cmake -S "$work/src" -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" >/dev/null
cmake --install "$build" >/dev/null
echo "SLEEF ${version} installed in ${prefix}" >&2
