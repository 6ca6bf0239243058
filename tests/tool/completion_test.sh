#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# completion_test.sh COMPLETION_FILE KOVA_CONF
# Loads the bash completion of kova-conf and drives its function as bash
# does: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read.
set -u
completion=$1
tool=$2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kova-completion.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$tool" "$scratch/bin/kova-conf"
PATH="$scratch/bin:$PATH"
conf="$scratch/demo.conf"
mkdir -p "$scratch/x/x.conf.d"
printf '[a]\nb=1\n' >"$scratch/x/x.conf.d/1.conf"
printf '# demo\r\n[server]\r\nport = 80\r\nlisten=::1\r\n[log]\r\nlevel=info\r\n[my section]\r\nk=v\r\n' >"$conf"

# shellcheck source=/dev/null
. "$completion"
failures=0

registered=$(complete -p kova-conf 2>&1)
case $registered in
  *"-F _kova_conf"*"kova-conf") ;;
  *) echo "FAIL: complete -p kova-conf gives: $registered"; failures=$((failures + 1)) ;;
esac

# name | command line, the last word being completed | expected COMPREPLY
cases=(
  "command prefix|kova-conf se|sections set"
  "every command|kova-conf |get get-int options sections keys dump export check cat-config set unset remove-section empty-section merge"
  "layered command|kova-conf ca|cat-config"
  "command after an option|kova-conf --version re|remove-section"
  "global options|kova-conf --|--help --version"
  "options of set|kova-conf set $conf server port 1 --|--no-create --canonical --dry-run --wait --layered --root --drop-in --help"
  "layered options of get|kova-conf get --l|--layered"
  "option of cat-config|kova-conf cat-config --|--root --help"
  "directories for --root|kova-conf get --layered --root $scratch/b|$scratch/bin"
  "sections of a layered name|kova-conf get --layered --root $scratch x/x.conf |a"
  "keys of a layered name|kova-conf get --root=$scratch --layered x/x.conf a |b"
  "options of merge|kova-conf merge $conf --d|--dry-run"
  "option of export and its value|kova-conf export --prefix P_ $conf l|log"
  "OTHER of merge left to file names|kova-conf merge $conf |"
  "option of dump|kova-conf dump $conf --j|--json"
  "option of check|kova-conf check --s|--strict"
  "no completion of an option value|kova-conf get $conf server port --default |"
  "values of --type|kova-conf get --type |bool int size duration"
  "values of --type after = as bash splits it|kova-conf get --type = |bool int size duration"
  "value of --type begun after =|kova-conf get --type = s|size"
  "value of --type in one word|kova-conf get --type=d|--type=duration"
  "section after --type=VALUE split by bash|kova-conf get --type = int $conf l|log"
  "section after --default=VALUE split by bash|kova-conf get --default = x $conf l|log"
  "FILE left to file names|kova-conf get |"
  "section names|kova-conf get $conf |log my\\ section server"
  "section prefix|kova-conf set $conf s|server"
  "section after an option and its value|kova-conf get --default 1 $conf l|log"
  "section after the short wait option and its value|kova-conf set -w 5 $conf l|log"
  "key names|kova-conf unset $conf server |listen port"
  "keys of a section with a blank|kova-conf get $conf my\\ section |k"
  "keys of a quoted section|kova-conf get $conf 'log' |level"
  "section with a blank, typed in part|kova-conf get $conf my\\ s|my\\ section"
  "no keys for keys|kova-conf keys $conf server |"
  "no section for dump|kova-conf dump $conf |"
  "missing file|kova-conf get $scratch/none.conf |"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name line expected <<<"$entry"
  # Words split at blanks as bash splits them, a backslashed blank kept.
  read -r -a COMP_WORDS <<<"${line//\\ /$'\x01'}"
  COMP_WORDS=("${COMP_WORDS[@]//$'\x01'/\\ }")
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kova_conf
  got="${COMPREPLY[*]}"
  if [[ $got != "$expected" ]]; then
    echo "FAIL: $name: '$line' gives '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
