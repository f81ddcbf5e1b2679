#!/usr/bin/env bash
# Builds FFTW 3.3.10 in single precision, static and position-independent, into the prefix given,
# with every vector instruction set it has code for on the processor: SSE2, AVX, AVX2 and AVX-512
# on x86-64 (FFTW picks at run time; Debian's libfftw3f stops at AVX, and with AVX-512 the
# transforms take about 0.6 of the time), NEON on aarch64, its scalar code elsewhere. Every
# processor gets -ffp-contract=off: no fused multiply-add that the compiler would add on its own
# (aarch64 has them in its base instruction set), so the scalar code rounds as written.
# The source is Debian's copy of the upstream release, checked against its digest.
#     packaging/build_fftw.sh PREFIX [HOST]
# HOST, a GNU triple such as aarch64-linux-gnu, cross-compiles with HOST-gcc, or with $CC where
# that is set (as are $AR and $RANLIB, if set: the wheels' zig wrappers, packaging/zig_toolchain.sh).
set -euo pipefail
prefix=$(realpath -m "$1")
host=${2:-}
version=3.3.10
digest=56c932549852cddcfafdab3820b0200c7742675be92179e59e6215b340e26467
url=http://deb.debian.org/debian/pool/main/f/fftw3/fftw3_${version}.orig.tar.gz
cross=()
if [ -n "$host" ]; then
    cross=(--host="$host" CC="${CC:-$host-gcc}")
    processor=${host%%-*}
else
    processor=$(uname -m)
fi
case "$processor" in
x86_64) simd=(--enable-sse2 --enable-avx --enable-avx2 --enable-avx512) ;;
aarch64) simd=(--enable-neon) ;;
*) simd=() ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "building FFTW ${version} (single precision, ${processor}: ${simd[*]:-scalar}) into ${prefix}; a few minutes" >&2
curl -sSfL --retry 3 -o "$work/fftw.tar.gz" "$url"
echo "${digest}  $work/fftw.tar.gz" | sha256sum --check --status || {
    echo "the FFTW source from ${url} does not have the expected SHA-256 digest" >&2
    exit 1
}
tar -xzf "$work/fftw.tar.gz" -C "$work"
cd "$work/fftw-${version}"
./configure --quiet --prefix="$prefix" "${cross[@]}" --enable-float "${simd[@]}" \
    --enable-static --disable-shared --with-pic --disable-fortran --disable-doc \
    CFLAGS="-O3 -ffp-contract=off" >/dev/null
make -j"${JOBS:-2}" >/dev/null
rm -rf "$prefix"
make install >/dev/null
echo "FFTW ${version} installed in ${prefix}" >&2
