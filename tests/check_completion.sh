#!/usr/bin/env bash
# Checks a program's bash completion: it offers exactly the options that the
# program's --help names, the formats after --format, nothing after an
# option that takes a value of the user's own, and file names elsewhere.
# Usage: check_completion.sh PROGRAM COMPLETION_FILE FORMATS...
set -euo pipefail
program=$1
completion=$2
shift 2
formats="$*"
name=$(basename "$completion")
# shellcheck source=/dev/null
source "$completion"
function=$(complete -p "$name" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
failed=0

# The words offered when the command line is "$name $*", the last word being
# completed.
offered() {
  COMP_WORDS=("$name" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local what=$1 want=$2 got=$3
  if [ "$got" != "$want" ]; then
    echo "$name: $what: offered '$got', expected '$want'" >&2
    failed=1
  fi
}

# Every option the help text lists, in its option lines ("  -f, --format ...").
help_options=$("$program" --help </dev/null | grep -E '^ +-' |
  grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' | tr -d ' ,' | sort -u | tr '\n' ' ' | sed 's/ $//')
expect "the options" "$help_options" "$(offered -)"
expect "the formats" "$(printf '%s\n' $formats | sort | tr '\n' ' ' | sed 's/ $//')" \
  "$(offered --format '')"
expect "the formats after --format=" "--format=bitshuf --format=bytesub" "$(offered --format=b)"
expect "a thread count" "" "$(offered -j '')"

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
touch "$folder/letter one.bsf" "$folder/letter two.bsf"
cd "$folder"
expect "the file names" "letter one.bsf letter two.bsf" "$(offered -q let)"
exit $failed
