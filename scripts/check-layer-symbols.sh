#!/usr/bin/env bash
# The layer rule at link level: a target may only need symbols that its own
# layer or the layers its row names define. The guards stop every include of
# a forbidden header, but a function declared by hand links as well as one
# declared in a header; this looks at the object files themselves.
#
# check-layer-symbols.sh MANIFEST [NM]
# MANIFEST (written by the configure step, brevon_check_layer_links): one line
# per target, "target|type|layer|the layers its row names|object;object;...".
# A symbol counts as a layer's when one of its libraries defines it strongly
# (code or data; weak and inline copies are everybody's; what a program
# defines is its own). A symbol no library of ours defines belongs to an
# outside library, which the configure step's link check holds to the table.
set -uo pipefail
manifest=${1:?usage: check-layer-symbols.sh MANIFEST [NM]}
nm=${2:-nm}
[ -r "$manifest" ] || { echo "check-layer-symbols: cannot read $manifest" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# target layer kind symbol, kind D (defined strongly) or U (needed).
while IFS='|' read -r target type layer row objects; do
  [ -n "$target" ] || continue
  IFS=';' read -r -a files <<<"$objects"
  if ((${#files[@]} == 0)); then
    echo "check-layer-symbols: $target has no object files in $manifest" >&2
    exit 1
  fi
  for f in "${files[@]}"; do
    if [ ! -r "$f" ]; then
      echo "check-layer-symbols: $target: $f is missing (build first)" >&2
      exit 1
    fi
  done
  "$nm" -P -g "${files[@]}" 2>/dev/null |
    awk -v t="$target" -v l="$layer" -v library="$([ "$type" = EXECUTABLE ] && echo 0 || echo 1)" '
      NF >= 2 && $1 !~ /:$/ {
        if ($2 == "U") print t, l, "U", $1
        else if ($2 ~ /^[TDBRGS]$/) print t, l, (library ? "D" : "O"), $1
      }' >>"$work/symbols"
  echo "$target $layer $row" >>"$work/rows"
done <"$manifest"

if [ ! -s "$work/rows" ]; then
  echo "check-layer-symbols: no targets in $manifest" >&2
  exit 1
fi

awk '
  FNR == NR { row[$1] = " "; for (k = 3; k <= NF; k++) row[$1] = row[$1] $k " "; next }
  $3 == "D" || $3 == "O" { own[$1, $4] = 1 }
  $3 == "D" {
    if (!(($4 SUBSEP $2) in defined)) { definers[$4] = definers[$4] " " $1; layers[$4] = layers[$4] " " $2 }
    defined[$4, $2] = 1
    next
  }
  $3 == "U" { need[++n] = $1 SUBSEP $2 SUBSEP $4 }
  END {
    bad = 0
    for (i = 1; i <= n; i++) {
      split(need[i], f, SUBSEP)
      target = f[1]; layer = f[2]; symbol = f[3]
      if (!(symbol in layers) || ((target, symbol) in own)) continue
      split(layers[symbol], ls, " ")
      allowed = 0
      for (j in ls) if (index(row[target], " " ls[j] " ")) allowed = 1
      if (!allowed && !((target, symbol) in told)) {
        told[target, symbol] = 1
        print target "\t" layer "\t" symbol "\t" definers[symbol]
        bad = 1
      }
    }
    exit bad
  }' "$work/rows" "$work/symbols" >"$work/escapes"
status=$?
if [ $status -ne 0 ]; then
  while IFS=$'\t' read -r target layer symbol definers; do
    name=$(c++filt "$symbol" 2>/dev/null || echo "$symbol")
    echo "check-layer-symbols: $target (layer $layer) needs $name, defined in$definers, which its layer may not use" >&2
  done <"$work/escapes"
  exit 1
fi
echo "check-layer-symbols: every target needs only what its layer may use ($(wc -l <"$work/rows") targets)"
