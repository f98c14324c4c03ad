#!/usr/bin/env bash
# The bash completion and the man page against the program itself:
#   - every command and option that brevonctl's help texts name is known to
#     the completion and documented in brevonctl(1), so neither falls behind
#     when the program grows;
#   - a table of command lines and what completing them offers.
#   completion_test.sh BREVONCTL COMPLETION_SCRIPT MAN_SOURCE
set -euo pipefail
brevonctl=$1 completion=$2 man=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

# All help texts: the program's, each group's, and each token command's.
help=$("$brevonctl" --help; for g in project token sim line; do "$brevonctl" "$g" --help; done
       for c in format program read-memory; do "$brevonctl" token "$c" --help; done)
options=$(grep -oE -- '--[a-z][a-z0-9-]*[a-z0-9]' <<<"$help" | sort -u)
# Commands: the alternatives right after "brevonctl GROUP" in the usage lines,
# and the usage's continuation lines that hold nothing else.
commands=$( { grep -oE 'brevonctl (project|token|sim|line) [a-z|-]+' <<<"$help" | cut -d' ' -f3
              grep -E '^ +[a-z-]+(\|[a-z-]+)+( \.\.\.)?$' <<<"$help"; } |
           tr '|' '\n' | tr -d ' .' | grep -v '^$' | sort -u)
[ -n "$options" ] && [ -n "$commands" ] || { echo "FAILED: no options or commands found in the help"; exit 1; }
for word in $options $commands; do
  whole="(^|[^a-z-])$word([^a-z-]|\$)"
  if ! grep -qE -- "$whole" "$completion"; then echo "FAILED: the completion lacks $word"; fail=1; fi
  if ! grep -qE -- "$whole" "$man"; then echo "FAILED: brevonctl(1) does not document $word"; fail=1; fi
done
echo "checked $(wc -w <<<"$options") options and $(wc -w <<<"$commands") commands of the help texts"

# Completion cases, run in a directory with a project, a JSON file and a
# subdirectory, and with a bench holding two tokens.
mkdir -p "$scratch/work/sub" "$scratch/bench"
touch "$scratch/work/p.bvp" "$scratch/work/q.json" "$scratch/work/notes.txt"
touch "$scratch/bench/token-01020304.txt" "$scratch/bench/token-0A0B0C0D-2.txt"
complete_line() {  # prints the sorted completions of a command line (cursor at its end)
  (cd "$scratch/work" && BREVON_SIM_DIR="$scratch/bench" bash -c '
     source "$1"
     read -ra COMP_WORDS <<<"$2"
     [[ $2 == *" " ]] && COMP_WORDS+=("")
     COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
     _brevonctl
     printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$1")
}
expect() {  # expect LINE EXPECTED (all of EXPECTED's words must be offered, and no word of UNEXPECTED)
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
expect "brevonctl " "project token sim help --version" ""
expect "brevonctl to" "token" "project sim"
expect "brevonctl token read-" "read-memory read-counters read-encrypted" "write-memory"
expect "brevonctl token read-memory " "p.bvp sub" "q.json notes.txt"
expect "brevonctl token read-memory p.bvp --" "--sector --password-file --json --help" "--counter --data"
expect "brevonctl token encrypt p.bvp --" "--with-password --data --json" "--sector"
expect "brevonctl token verify p.bvp --" "--password-file --json" ""
expect "brevonctl token format --" "--id --match --format-password --format-password-file" "--json"
expect "brevonctl token format --match " "exact ignore-low" ""
expect "brevonctl project import " "q.json sub" "p.bvp"
expect "brevonctl project new --out " "p.bvp sub" "q.json"
expect "brevonctl project new --password-file " "p.bvp q.json notes.txt sub" ""
expect "brevonctl project new --" "--id --defaults --from-token --out --password-file --empty-password" "--json"
expect "brevonctl sim show " "01020304 0A0B0C0D-2" "p.bvp"
expect "brevonctl sim fault 01020304 --on " "talk find start end" ""
expect "brevonctl sim list --" "--json" "--id"
expect "brevonctl help token fo" "format" ""
expect "brevonctl line " "run report show" "list"
expect "brevonctl line run p.bvp --" "--records --count --serial --random-keys" "--json"
expect "brevonctl line run p.bvp --data " "q.json notes.txt" ""
expect "brevonctl help " "project token sim" ""
expect "brevonctl --verbose " "project token sim line" ""
expect "brevonctl --verbose token read-memory p.bvp --" "--sector --password-file --json" "--counter"
exit $fail
