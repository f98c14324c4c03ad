#!/usr/bin/env bash
# The zsh completion against the program itself: its command table is the
# program's ('brevonctl __complete zsh'), and a table of command lines and
# what completing them offers checks the dispatch. zsh's own
# completion widgets are stood in for (compadd prints what it is given,
# _files prints its pattern), so no terminal is needed.
#   completion_zsh_test.sh BREVONCTL COMPLETION_SCRIPT
set -euo pipefail
brevonctl=$1 completion=$2
command -v zsh >/dev/null || { echo "FAILED: zsh is not installed (scripts/setup.sh installs it)"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bench"
touch "$scratch/bench/token-01020304.txt" "$scratch/bench/token-0A0B0C0D-2.txt"
fail=0

# The table between the completion's markers is the program's, word for word.
table=$(sed -n '/^# >>> the command table/,/^# <<< the command table/p' "$completion")
if [ -z "$table" ] || [ "$table" != "$("$brevonctl" __complete zsh)" ]; then
  echo "FAILED: the zsh completion's command table is not the program's; update it with:"
  echo "  brevonctl __complete zsh, pasted between the markers of $completion"
  fail=1
fi
# Completing runs no program: brevonctl is not on PATH for the cases below.

complete_line() {  # the words offered for a command line (cursor at its end), sorted
  BREVON_SIM_DIR="$scratch/bench" zsh -f -c '
    compdef() { :; }
    compadd() {
      [[ $1 == -Q ]] && shift
      if [[ $1 == -a ]]; then print -l -- ${(P)2}; else print -l -- "$@"; fi
    }
    _files() { print -- "FILES${2:+:$2}"; }
    source "$1"
    words=(${(z)2})
    [[ $2 == *" " ]] && words+=("")
    CURRENT=${#words}
    _brevonctl' _ "$completion" "$1" | sort | tr '\n' ' '
}
expect() {  # expect LINE WANTED [UNWANTED]
  local line=$1 want=$2 unwanted=${3-} got w
  got=" $(complete_line "$line")"
  for w in $want; do
    [[ $got == *" $w "* ]] || { echo "FAILED: '$line' does not offer $w (got:$got)"; fail=1; }
  done
  for w in $unwanted; do
    [[ $got == *" $w "* ]] && { echo "FAILED: '$line' offers $w (got:$got)"; fail=1; }
  done
  return 0
}
expect "brevonctl " "project token sim line help --version" "read-memory"
expect "brevonctl token " "read-memory read-counters write-counter-config verify format program encrypt" "list"
expect "brevonctl sim " "list add remove show plug unplug fault latency feed" "read-memory"
expect "brevonctl line " "run report show" "list"
expect "brevonctl project " "new show import" "run"
# A command's own options, from its own help.
expect "brevonctl token read-memory p.bvp --" "--sector --json --password-file" "--counter --data --with-password"
expect "brevonctl token encrypt p.bvp --" "--with-password --data --json" "--sector"
expect "brevonctl token format --" "--id --match --format-password --format-password-file --json" ""
expect "brevonctl --verbose token increment p.bvp --" "--counter --json" "--sector"
# Every command has its own help, so no command is offered another's options.
expect "brevonctl token write-memory p.bvp --" "--sector --password-file --empty-password" "--json --counter"
expect "brevonctl line show r.db 1 --" "--keys --records-password-file" "--format --records --count --empty-password"
expect "brevonctl line run p.bvp --" "--records --count --format-password-file --password-file" "--keys --csv"
expect "brevonctl sim fault 01020304 --" "--on --at --sticky --clear --status --proposal" "--json --fresh"
expect "brevonctl help token fo" "format program" ""
expect "brevonctl token format --match " "exact ignore-low" ""
expect "brevonctl sim show " "01020304 0A0B0C0D-2" "FILES"
expect "brevonctl sim fault 01020304 --on " "talk find start end" ""
expect "brevonctl token read-memory " "FILES:*.bvp" ""
expect "brevonctl project import " "FILES:*.json" "FILES:*.bvp"
expect "brevonctl line run p.bvp --data " "FILES:*.csv" ""
expect "brevonctl token verify p.bvp " "--json --password-file" "FILES:*.bvp"
expect "brevonctl line show d.db " "" "FILES FILES:*.bvp --keys"
expect "brevonctl token read-memory p.bvp --json --" "--sector" "--json"
echo "zsh completion cases done"
exit $fail
