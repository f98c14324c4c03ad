#!/usr/bin/env bash
# A quick first look at the layer rule (ARCHITECTURE.md, "Layers"), which the
# build enforces itself: fails when a header lacks its folder's layer guard, a
# source folder includes a layer it may not use directly, or a core folder
# includes Qt.
#
# check-layers.sh [TREE]: the project's own tree unless another is named.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 1

# folder: the folders its files may include from, as the build has them
# (cmake/BrevonLayers.cmake, one set(BREVON_LAYER_<folder> ...) line each).
declare -A ALLOWED=()
while read -r layer uses; do
  ALLOWED[$layer]=$uses
done < <(sed -nE 's/^set\(BREVON_LAYER_([a-z_]+) ([a-z_ ]+)\)$/\1 \2/p' cmake/BrevonLayers.cmake)
if ((${#ALLOWED[@]} == 0)); then
  echo "check-layers: no layer table in cmake/BrevonLayers.cmake" >&2
  exit 1
fi
# cli/ holds brevonctl-sim's files too; which of them may include sim/ is
# checked at the end.
ALLOWED[cli]=${ALLOWED[cli_sim]}
CORE="common platform cipher frame token project files programming line"

status=0
for dir in src/* sim; do
  [ -d "$dir" ] || continue
  layer=${dir##*/}
  if [ -z "${ALLOWED[$layer]+x}" ]; then
    echo "check-layers: $dir has no entry in the layer table" >&2
    status=1
    continue
  fi
  while IFS=: read -r file _ include; do
    target=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$include")
    case " ${ALLOWED[$layer]} " in
      *" $target "*) ;;
      *) echo "check-layers: $file includes $target/ (not allowed from $layer/)" >&2; status=1 ;;
    esac
  done < <(grep -rnE '^#include "[a-z_]+/' "$dir" --include='*.h' --include='*.cpp' | sed -E 's/^([^:]+):([0-9]+):/\1:\2:/')
  case " $CORE " in
    *" $layer "*)
      if grep -rnE '^#include <Q' "$dir" --include='*.h' --include='*.cpp' >&2; then
        echo "check-layers: Qt included in the core folder $dir" >&2
        status=1
      fi ;;
  esac
done
# Every header of a folder starts with its layer's guard, which stops the
# build of any target whose layer may not use the folder (cmake/BrevonLayers.cmake).
for dir in src/* sim; do
  [ -d "$dir" ] || continue
  layer=${dir##*/}
  guard="#ifndef BREVON_LAYER_USES_${layer^^}"
  error="#error \"this target's layer may not use ${layer}/ (cmake/BrevonLayers.cmake)\""
  while read -r file; do
    if [ "$(sed -n 1p "$file")" != "#pragma once" ] || [ "$(sed -n 2p "$file")" != "$guard" ] ||
       [ "$(sed -n 3p "$file")" != "$error" ] || [ "$(sed -n 4p "$file")" != "#endif" ]; then
      echo "check-layers: $file does not start with #pragma once and the ${layer}/ guard" >&2
      status=1
    fi
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.hh' -o -name '*.h.in' -o -name '*.inc' \))
done
# brevonctl links no bench code: only the files of brevonctl-sim include sim/.
while read -r file; do
  echo "check-layers: $file includes sim/ (only brevonctl-sim's files may: cli_sim*, sim_json*, sim_main.cpp)" >&2
  status=1
done < <(grep -lE '^#include "sim/' src/cli/*.h src/cli/*.cpp | grep -vE '^src/cli/(cli_sim|cli_sim_feed|cli_sim_bench|sim_json|sim_main)\.(h|cpp)$')
# The guard macros come from cmake/ alone (brevon_layer): anywhere else, a
# definition opens a header the layer's row keeps closed. Their one other
# place is a header's guard line; tests/layers/ holds the rule's probes.
while IFS=: read -r file line text; do
  if [[ $line == 2 && $text =~ ^#ifndef\ BREVON_LAYER_USES_[A-Z_]+$ && $file =~ \.(h|hpp|hh|inc|h\.in)$ ]]; then
    continue
  fi
  echo "check-layers: $file:$line names a layer guard macro (only cmake/ may): $text" >&2
  status=1
done < <(grep -rnI 'BREVON_LAYER_USES_' src sim tests bench fuzz packaging CMakeLists.txt 2>/dev/null | grep -v '^tests/layers/')
[ $status -eq 0 ] && echo "check-layers: every include follows the layer table"
exit $status
