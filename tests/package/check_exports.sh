#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The shared object must export exactly the KOVAUtils interface: every
# defined dynamic symbol lies in the namespace (or is a vtable or typeinfo
# of one of its classes), so no internal helper or standard template leaks,
# and the SONAME is libkovautils.so.1.
set -eu
lib=$1
status=0

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libkovautils.so.1" ]; then
  echo "SONAME is '$soname', expected libkovautils.so.1"; status=1
fi

symbols=$(nm -D --defined-only --demangle "$lib" | cut -d' ' -f3-)
stray=$(printf '%s\n' "$symbols" | grep -v -E '^(KOVAUtils::|vtable for KOVAUtils::|typeinfo for KOVAUtils::|typeinfo name for KOVAUtils::)' || true)
if [ -n "$stray" ]; then
  echo "exported outside KOVAUtils:"; printf '%s\n' "$stray"; status=1
fi

for public in 'KOVAUtils::TrimString' 'KOVAUtils::ConfParser::loadFromFile' \
              'KOVAUtils::ConfParser::saveFile' 'KOVAUtils::ProcessRunner::run' \
              'vtable for KOVAUtils::ConfParser'; do
  if ! printf '%s\n' "$symbols" | grep -q -F "$public"; then
    echo "public symbol missing: $public"; status=1
  fi
done

exit $status
