#!/usr/bin/env bash
# The source of GeographicLib 2.1.2 (Debian's copy of the upstream release, checked against its
# digest) unpacked into a folder, with the configuration header its CMake build would write
# (double precision, static library), so that a build can compile the geodesics itself and take
# the headers from FOLDER/include:
#     cmake -DCORVANE_GEOGRAPHICLIB_SOURCE=FOLDER -DGEOGRAPHIC_INCLUDE=FOLDER/include ...
#     packaging/geographiclib_source.sh FOLDER
set -euo pipefail
folder=$(realpath -m "$1")
version=2.1.2
digest=b062b472dae3d371b3005f4ea2fc59af687b8ea76eb23df732ec11c500fba959
url=http://deb.debian.org/debian/pool/main/g/geographiclib/geographiclib_${version}.orig.tar.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
curl -sSfL --retry 3 -o "$work/geographiclib.tar.gz" "$url"
echo "${digest}  $work/geographiclib.tar.gz" | sha256sum --check --status || {
    echo "the GeographicLib source from ${url} does not have the expected SHA-256 digest" >&2
    exit 1
}
rm -rf "$folder"
mkdir -p "$folder"
tar -xzf "$work/geographiclib.tar.gz" -C "$folder" --strip-components=1
IFS=. read -r major minor patch <<<"$version"
cat >"$folder/include/GeographicLib/Config.h" <<CONFIG
#define GEOGRAPHICLIB_VERSION_STRING "$version"
#define GEOGRAPHICLIB_VERSION_MAJOR $major
#define GEOGRAPHICLIB_VERSION_MINOR $minor
#define GEOGRAPHICLIB_VERSION_PATCH $patch
#define GEOGRAPHICLIB_DATA "/usr/local/share/GeographicLib"
#define GEOGRAPHICLIB_HAVE_LONG_DOUBLE 1
#define GEOGRAPHICLIB_WORDS_BIGENDIAN 0
#define GEOGRAPHICLIB_PRECISION 2
#if !defined(GEOGRAPHICLIB_SHARED_LIB)
#define GEOGRAPHICLIB_SHARED_LIB 0
#endif
CONFIG
echo "GeographicLib ${version} unpacked into ${folder}" >&2
