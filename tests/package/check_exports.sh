#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_exports.sh LIBRARY HEADER_DIR
# The shared object must export exactly its public interface, as the
# public headers of HEADER_DIR declare it with KOVAUTILS_API:
# - a member of a class or struct declared "class KOVAUTILS_API Name" (a
#   constructor, the destructor, an operator, or a name the header
#   declares), or its vtable or typeinfo;
# - a free function declared "KOVAUTILS_API <type> Name(".
# Anything else exported (an internal of KOVAUtils:: made visible, a
# standard template instantiated by the library) fails, and so does a
# public free function the library does not export. The SONAME is libkovautils.so.1.
#
# A new public class or function needs a line in src/kovautils.map and an
# entry in debian/libkovautils1.symbols (debian/update-symbols); this check
# needs no change.
set -eu
lib=$1
headers=$2
status=0

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkovautils.so.1" ]; then
  echo "SONAME is '$soname', expected libkovautils.so.1"; status=1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kova-exports.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The public declarations, one "class Name" or "function Name" a line, and
# every identifier the headers declare before a '(' (the member names).
cat "$headers"/*.h >"$scratch/headers"
sed -n 's/.*\(class\|struct\) KOVAUTILS_API \([A-Za-z_][A-Za-z0-9_]*\).*/class \2/p' "$scratch/headers" >"$scratch/public"
grep 'KOVAUTILS_API' "$scratch/headers" | grep -v -E '(class|struct) KOVAUTILS_API|#' |
  sed -n 's/.*[ *&]\([A-Za-z_][A-Za-z0-9_]*\)(.*/function \1/p' >>"$scratch/public"
grep -o '[A-Za-z_][A-Za-z0-9_]* *(' "$scratch/headers" | sed 's/ *($//' | sort -u >"$scratch/declared"

nm -D --defined-only --demangle "$lib" | cut -d' ' -f3- >"$scratch/exported"

# Each exported name against the declarations: the stray ones are printed.
awk -v public="$scratch/public" -v declared="$scratch/declared" '
  BEGIN {
    while ((getline line < public) > 0) { split(line, f, " "); kind[f[2]] = f[1] }
    while ((getline line < declared) > 0) { names[line] = 1 }
  }
  {
    name = $0
    sub(/^(vtable|typeinfo|typeinfo name) for /, "", name)
    special = (name != $0)
    if (name !~ /^KOVAUtils::/) { print; next }
    name = substr(name, 12)
    sub(/\(.*/, "", name)
    gsub(/\[abi:[a-z0-9]*\]/, "", name)
    split(name, part, "::")
    entity = part[1]
    what = (entity in kind) ? kind[entity] : ""
    if (special) { if (what != "class" || name != entity) print; else seen[entity] = 1; next }
    if (what == "function" && name == entity) { seen[entity] = 1; next }
    if (what == "class" && name ~ /::/) {
      member = name; sub(/.*::/, "", member)
      if (member ~ /^~?[A-Za-z_][A-Za-z0-9_]*$/ && (names[member] || member == "~" part[length(part) - 1]) ||
          member ~ /^operator/) { seen[entity] = 1; next }
    }
    print
  }
  END {
    # A class may define nothing out of line (a plain struct): only the
    # free functions must all be there.
    for (entity in kind) if (kind[entity] == "function" && !seen[entity]) print "(not exported) KOVAUtils::" entity
  }' "$scratch/exported" >"$scratch/stray"

if [ -s "$scratch/stray" ]; then
  echo "exported but not declared public in $headers, or declared but not exported:"
  cat "$scratch/stray"
  status=1
fi
echo "$(wc -l <"$scratch/exported") exported symbols, $(wc -l <"$scratch/public") public names"
exit $status
