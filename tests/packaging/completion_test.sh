#!/usr/bin/env bash
# The bash completion and the man page against the program itself:
#   - every command and option that brevonctl's help texts name is known to
#     the completion and documented in brevonctl(1), so neither falls behind
#     when the program grows;
#   - the command table in the completion is the one the program declares
#     ('brevonctl __complete bash'), and for every command completing an
#     option offers exactly the options the program declares for it;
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
              grep -E '^ +[a-z-]+(\|[a-z-]+)+( \.\.\.)?$' <<<"$help" || true; } |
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
# The table between the completion's markers is the program's, word for word.
table=$(sed -n '/^# >>> the command table/,/^# <<< the command table/p' "$completion")
[ -n "$table" ] || { echo "FAILED: the completion has no command table between its markers"; fail=1; }
if [ "$table" != "$("$brevonctl" __complete bash)" ]; then
  echo "FAILED: the completion's command table is not the program's; update it with:"
  echo "  brevonctl __complete bash, pasted between the markers of $completion"
  diff <(echo "$table") <("$brevonctl" __complete bash) | head -20
  fail=1
fi
# Every command: "--" completes to exactly its declared options and --help.
declared=$("$brevonctl" __complete options)
[ "$(wc -l <<<"$declared")" -gt 20 ] || { echo "FAILED: __complete options lists too few commands"; fail=1; }
while read -r group command opts; do
  want=$(printf '%s\n' $opts --help | sort | tr '\n' ' ')
  got=$(complete_line "brevonctl $group $command --")
  [ "$got" == "$want" ] || { echo "FAILED: '$group $command --' offers: $got; the program declares: $want"; fail=1; }
done <<<"$declared"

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
expect "brevonctl token format --" "--id --match --format-password --format-password-file --json" ""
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
expect "brevonctl help " "project token sim line" "help --help --version --verbose"
expect "brevonctl help help " "" "help project token"
expect "brevonctl token write-memory p.bvp --" "--sector --password-file --empty-password" "--json"
expect "brevonctl token program p.bvp --" "--password-file --json" ""
# After the one positional only options are left; a SERIAL is not a file; an
# option given is not offered again.
expect "brevonctl token verify p.bvp " "--json --password-file" "p.bvp sub"
expect "brevonctl line show d.db " "" "p.bvp q.json notes.txt sub"
expect "brevonctl line show d.db 7 " "--keys --json" "p.bvp"
expect "brevonctl token read-memory p.bvp --json --" "--sector --password-file" "--json"
expect "brevonctl sim fault --id 01020304 " "--on --at" "01020304"
expect "brevonctl sim show --id " "01020304 0A0B0C0D-2" ""
expect "brevonctl sim feed 2 --id " "" "01020304"
expect "brevonctl --verbose " "project token sim line" ""
expect "brevonctl --verbose token read-memory p.bvp --" "--sector --password-file --json" "--counter"

# A bench file's name is data, never code: completing a token name runs
# nothing hidden in it, and the word offered is quoted for the command line.
evil='token-$(touch${IFS}PWNED).txt'
touch "$scratch/bench/$evil"
got=$(complete_line "brevonctl sim show ")
if [ -e "$scratch/work/PWNED" ]; then echo "FAILED: completing a token name ran a command in its name"; fail=1; fi
# shellcheck disable=SC2016
quoted=$(printf '%q' '$(touch${IFS}PWNED)')
[[ " $got " == *" $quoted "* ]] || { echo "FAILED: the odd token name is not offered quoted (got: $got)"; fail=1; }
got=$(complete_line "brevonctl sim show --id ")
if [ -e "$scratch/work/PWNED" ]; then echo "FAILED: completing --id ran a command in a token's name"; fail=1; fi
rm -f "$scratch/bench/$evil"
exit $fail
