#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# check_readme_snippets.sh README INCLUDE_DIR COMPILER
# Every ```cpp block of README compiles as C++11 against the public headers
# with -Wall -Wextra -Werror, so that a reader who copies one gets neither
# an error nor a warning. A block's #include lines go to the top of its
# file, the rest into a function body; a "using namespace" line holds for
# the blocks after it too, as the README's tour reads. log_error and
# log_warning stand for a service's printf-like logger.
set -eu
readme=$1
include=$2
cxx=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kova-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

awk -v dir="$scratch" '
  /^```cpp$/ { n++; inside = 1; head = dir "/head" n; body = dir "/body" n;
               printf "%s", usings > head; printf "" > body; next }
  /^```$/ && inside { inside = 0; close(head); close(body); next }
  inside && /^using namespace/ { usings = usings $0 "\n"; print > head; next }
  inside && /^#include/ { print > head; next }
  inside { print > body }
' "$readme"

status=0
count=0
for head in "$scratch"/head*; do
  [ -e "$head" ] || break
  n=${head##*/head}
  count=$((count + 1))
  source="$scratch/snippet$n.cpp"
  {
    printf '#include <kovautils/kovautils.h>\n#include <poll.h>\n#include <cerrno>\n'
    printf '#include <cstdio>\n#include <string>\n#include <vector>\n'
    cat "$head"
    printf 'void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));\n'
    printf 'void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));\n'
    printf 'void snippet%s();\nvoid snippet%s() {\n' "$n" "$n"
    cat "$scratch/body$n"
    printf '}\n'
  } > "$source"
  if ! "$cxx" -std=c++11 -Wall -Wextra -Werror -fsyntax-only -I "$include" "$source" \
       2> "$scratch/errors"; then
    echo "README C++ block $n does not compile cleanly:"
    cat "$scratch/errors"
    status=1
  fi
done
if [ "$count" -eq 0 ]; then
  echo "no C++ block found in $readme"
  status=1
fi
exit $status
