#!/bin/sh
# deb_package_test.sh BUILD_DIR LIBDIR VERSION
# Packs the build with `cpack -G DEB`, unpacks every package with dpkg -x
# into a scratch root and checks what each one holds.
set -u
build=$1 libdir=$2 version=$3

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb not found: skipping the package test"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kova-deb-test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack -G DEB failed"
  exit 1
fi

root=$scratch/root
lib=$root/usr/$libdir
for package in libkovautils1 libkovautils-dev kova-conf; do
  deb=$(ls "$scratch/out/${package}_${version}"-*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then fail "no package $package"; continue; fi
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb is not named $package"
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./||' >"$scratch/$package.list"
  dpkg -x "$deb" "$root" || fail "dpkg -x $deb"
  eval "deb_$(echo "$package" | tr -c 'a-z0-9\n' '_')=\$deb"
done

has() { grep -qx "$2" "$scratch/$1.list" || fail "$1 lacks $2"; }
lacks() { ! grep -q "$2" "$scratch/$1.list" || fail "$1 must not hold $2"; }

# The runtime package: the library and its SONAME link, nothing for building.
has libkovautils1 "usr/$libdir/libkovautils.so.1.0.0"
has libkovautils1 "usr/$libdir/libkovautils.so.1"
lacks libkovautils1 'libkovautils\.so$'
lacks libkovautils1 'usr/include'
lacks libkovautils1 'usr/bin'
[ -f "$lib/libkovautils.so.1.0.0" ] && [ ! -L "$lib/libkovautils.so.1.0.0" ] ||
  fail "libkovautils.so.1.0.0 is not a regular file"
[ -L "$lib/libkovautils.so.1" ] && [ "$(readlink "$lib/libkovautils.so.1")" = libkovautils.so.1.0.0 ] ||
  fail "libkovautils.so.1 is not a link to libkovautils.so.1.0.0"
if command -v readelf >/dev/null 2>&1; then
  readelf -d "$lib/libkovautils.so.1.0.0" | grep -q 'Library soname: \[libkovautils\.so\.1\]' ||
    fail "SONAME is not libkovautils.so.1"
fi

# The development package: headers, the link for -lkovautils, CMake and pkg-config files.
for header in conf.h process.h strutil.h kovautils.h export.h; do
  has libkovautils-dev "usr/include/kovautils/$header"
done
has libkovautils-dev "usr/$libdir/libkovautils.so"
[ "$(readlink "$lib/libkovautils.so")" = libkovautils.so.1 ] || fail "libkovautils.so does not link to libkovautils.so.1"
has libkovautils-dev "usr/$libdir/cmake/KOVAUtils/KOVAUtilsConfig.cmake"
has libkovautils-dev "usr/$libdir/pkgconfig/kovautils.pc"
lacks libkovautils-dev 'libkovautils\.so\.1'

# The tool package: the program and its manual page.
has kova-conf usr/bin/kova-conf
has kova-conf usr/share/man/man1/kova-conf.1.gz
gzip -t "$root/usr/share/man/man1/kova-conf.1.gz" 2>/dev/null || fail "kova-conf.1.gz is not a gzip file"
lacks kova-conf "usr/$libdir"

# Dependencies on the exact library version.
for deb in "$deb_libkovautils_dev" "$deb_kova_conf"; do
  dpkg-deb -f "$deb" Depends | grep -q "libkovautils1 (= $version-" || fail "$deb does not depend on libkovautils1 $version"
done

# The unpacked tool runs against the unpacked library.
out=$(LD_LIBRARY_PATH=$lib "$root/usr/bin/kova-conf" --version 2>&1)
[ "$out" = "kova-conf (KOVAUtils) $version" ] || fail "unpacked kova-conf --version gave: $out"

[ "$failures" -eq 0 ] || exit 1
echo "packages checked: $(ls "$scratch/out"/*.deb | wc -l)"
