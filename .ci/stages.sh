# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# Sourced by the CI scripts: stages that all run, each reported as it
# ends and the failed ones again at the end.
#
#   stage NAME COMMAND...   runs COMMAND as the stage NAME, noting a failure
#   finish                  lists the failed stages; fails when there are any

failed=
stage() {
  name=$1
  shift
  echo "==== $name"
  if "$@"; then
    echo "==== $name: passed"
  else
    echo "==== $name: FAILED (exit $?)"
    failed="$failed
  $name"
  fi
}

finish() {
  if [ -n "$failed" ]; then
    echo "==== failed stages:$failed"
    return 1
  fi
  echo "==== every stage passed"
}
