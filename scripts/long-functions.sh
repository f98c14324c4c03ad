#!/usr/bin/env bash
# Lists every function of src/ and sim/ whose definition (from its first line
# to its closing brace) is longer than 60 lines, longest first: a long
# function becomes named steps. Exit 1 when there is one, 0 when there is
# none, 2 when the tree cannot be read (no universal-ctags: scripts/setup.sh
# installs it).
#
# long-functions.sh [TREE]: the project's own tree unless another is named.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 2
limit=60

if ! ctags --version 2>/dev/null | grep -q "Universal Ctags"; then
  echo "long-functions: universal-ctags is needed (scripts/setup.sh installs it)" >&2
  exit 2
fi
dirs=()
for d in src sim; do [ -d "$d" ] && dirs+=("$d"); done
if ((${#dirs[@]} == 0)); then
  echo "long-functions: no src/ or sim/ in $(pwd)" >&2
  exit 2
fi
if ! tags=$(ctags -R --languages=C++ --kinds-C++=f --fields=+ne -x \
              --_xformat='%{input}:%{line}:%{end}:%{name}' "${dirs[@]}"); then
  echo "long-functions: ctags failed" >&2
  exit 2
fi
long=$(awk -F: -v limit="$limit" '$3 != "" { n = $3 - $2 + 1; if (n > limit) print n, $1 ":" $2, $4 }' <<<"$tags" |
       sort -k1,1nr -k2,2)
if [ -n "$long" ]; then
  echo "functions over $limit lines (lines, where, name):"
  echo "$long"
  exit 1
fi
echo "no function over $limit lines in ${dirs[*]}"
exit 0
