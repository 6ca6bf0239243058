#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a scratch prefix, then builds and runs a
# small outside program against it twice: through find_package(KOVAUtils)
# and through pkg-config. The installed pkg-config file and CMake package
# must name plain paths: each directory once, none for system directories.
set -eu
build=$1
consumer=$2
cxx=$3
cxxflags=${4:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
status=0

# The flags pkg-config gives, blanks normalised.
pkgconfig_flags() {
  # shellcheck disable=SC2046
  set -- $(pkg-config --cflags --libs kovautils)
  echo "$*"
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkovautils.so.1' | head -n 1)")
export LD_LIBRARY_PATH="$libdir"

echo "== CMake package"
includes=$(grep -h 'INTERFACE_INCLUDE_DIRECTORIES' "$libdir"/cmake/KOVAUtils/KOVAUtilsTargets.cmake)
case $includes in
  *'"${_IMPORT_PREFIX}/include"') ;;
  *) echo "include directories of the CMake package: $includes"; status=1 ;;
esac

echo "== find_package"
cmake -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/consumer"

echo "== pkg-config"
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkgconfig_flags)
if [ "$flags" != "-I$prefix/include -L$libdir -lkovautils" ]; then
  echo "pkg-config for $prefix gives: $flags"; status=1
fi
# shellcheck disable=SC2086
"$cxx" -std=c++11 -Wall -Wextra -Wpedantic -Werror $cxxflags -o "$scratch/consumer-pc" "$consumer/main.cpp" $flags
"$scratch/consumer-pc"

echo "== pkg-config for the prefix /usr"
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr --component dev >/dev/null
pc=$(find "$scratch/root" -name kovautils.pc)
grep -qx 'prefix=/usr' "$pc" || { echo "$pc does not name the prefix /usr"; status=1; }
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkgconfig_flags)
if [ "$flags" != "-lkovautils" ]; then
  echo "pkg-config for /usr gives: $flags (system directories must drop out)"; status=1
fi
exit $status
