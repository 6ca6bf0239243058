#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a
# small outside program against it twice: through find_package(KOVAUtils)
# and through pkg-config.
set -eu
build=$1
consumer=$2
cxx=$3
cxxflags=${4:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libkovautils.so.1' | head -n 1)")
export LD_LIBRARY_PATH="$libdir"

echo "== find_package"
cmake -S "$consumer" -B "$scratch/cmake-build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
"$scratch/cmake-build/consumer"

echo "== pkg-config"
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++11 -Wall -Wextra -Wpedantic -Werror $cxxflags -o "$scratch/consumer-pc" "$consumer/main.cpp" $(pkg-config --cflags --libs kovautils)
"$scratch/consumer-pc"
