#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_abi.sh LIBRARY BASELINE HEADERS_DIR
# The library must keep the ABI of its SONAME's first release, recorded in
# BASELINE (abi/update writes it): abidiff compares the two over the types
# and functions of the public headers. Added functions and types pass; a
# removed or changed symbol, or a public type whose layout changed, fails.
# Skipped (77) where abidiff (package abigail-tools) is not installed.
set -eu
lib=$1
baseline=$2
headers=$3

if ! command -v abidiff >/dev/null 2>&1; then
  echo "abidiff not found (package abigail-tools): the ABI is not checked"
  exit 77
fi
status=0
abidiff --no-added-syms --headers-dir2 "$headers" --drop-private-types --exported-interfaces-only \
  "$baseline" "$lib" || status=$?
if [ "$status" -ne 0 ]; then
  echo "abidiff exit status $status: $lib breaks the ABI of $baseline (above)."
  echo "Keep the old layouts and symbols, or move to a new SONAME (README: ABI)."
  exit 1
fi
echo "the ABI of $(basename "$baseline" .abi) is kept"
