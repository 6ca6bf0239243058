#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_symbols_file.sh LIBRARY SYMBOLS_FILE
# The Debian symbols file must list exactly what the library exports, so
# that the package build (which refuses any difference) keeps passing and
# every symbol carries the version it appeared in. After a change of the
# interface, run debian/update-symbols and commit its output.
set -eu
lib=$1
symbols=$2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kova-symbols-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

nm -D --defined-only --demangle "$lib" | cut -d' ' -f3- | sed 's/$/@Base/' | LC_ALL=C sort -u >"$scratch/exported"
sed -n 's/^ (c++)"\(.*\)" [^ ]*$/\1/p' "$symbols" | LC_ALL=C sort -u >"$scratch/listed"

if ! cmp -s "$scratch/exported" "$scratch/listed"; then
  echo "The symbols file $symbols does not match $lib:"
  echo "(+ exported but not listed, - listed but not exported)"
  diff "$scratch/listed" "$scratch/exported" | sed -n 's/^> /+ /p; s/^< /- /p'
  echo "Run debian/update-symbols and commit debian/libkovautils1.symbols."
  exit 1
fi
echo "$(wc -l <"$scratch/listed") symbols listed, as exported"
