#!/usr/bin/env bash
# Builds FFTW 3.3.10 in single precision, static and position-independent, with every x86-64
# instruction set it has code for (SSE2, AVX, AVX2, AVX-512; FFTW picks at run time), into the
# prefix given. Debian's libfftw3f stops at AVX; with AVX-512 the transforms take about 0.6 of
# the time. The source is Debian's copy of the upstream release, checked against its digest.
#     packaging/build_fftw.sh PREFIX
set -euo pipefail
prefix=$(realpath -m "$1")
version=3.3.10
digest=56c932549852cddcfafdab3820b0200c7742675be92179e59e6215b340e26467
url=http://deb.debian.org/debian/pool/main/f/fftw3/fftw3_${version}.orig.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "building FFTW ${version} (single precision, SSE2 to AVX-512) into ${prefix}; a few minutes" >&2
curl -sSfL --retry 3 -o "$work/fftw.tar.gz" "$url"
echo "${digest}  $work/fftw.tar.gz" | sha256sum --check --status || {
    echo "the FFTW source from ${url} does not have the expected SHA-256 digest" >&2
    exit 1
}
tar -xzf "$work/fftw.tar.gz" -C "$work"
cd "$work/fftw-${version}"
./configure --quiet --prefix="$prefix" --enable-float --enable-sse2 --enable-avx --enable-avx2 --enable-avx512 \
    --enable-static --disable-shared --with-pic --disable-fortran --disable-doc CFLAGS="-O3" >/dev/null
make -j"${JOBS:-2}" >/dev/null
rm -rf "$prefix"
make install >/dev/null
echo "FFTW ${version} installed in ${prefix}" >&2
