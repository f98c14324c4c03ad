#!/usr/bin/env bash
# Fails when a source folder includes a layer it may not use (see
# ARCHITECTURE.md), or when a core folder includes Qt.
set -uo pipefail
cd "$(dirname "$0")/.."

# folder: the folders its files may include from.
declare -A ALLOWED=(
  [common]="common"
  [platform]="platform"
  [cipher]="platform cipher"
  [token]="common platform cipher token"
  [project]="common platform cipher token project"
  [files]="common platform cipher token project files"
  [programming]="common platform cipher token project programming"
  [line]="common platform cipher token project files programming line"
  [cli]="common platform cipher token project files programming line cli sim"
  [ui]="common platform cipher token project files programming line ui"
  [app]="common platform cipher token project files programming line ui app"
  [sim]="common platform cipher token sim"
)
CORE="common platform cipher token project files programming line"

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
# brevonctl links no bench code: only the files of brevonctl-sim include sim/.
while read -r file; do
  echo "check-layers: $file includes sim/ (only brevonctl-sim's files may: cli_sim*, sim_json*, sim_main.cpp)" >&2
  status=1
done < <(grep -lE '^#include "sim/' src/cli/*.h src/cli/*.cpp | grep -vE '^src/cli/(cli_sim|cli_sim_feed|sim_json|sim_main)\.(h|cpp)$')
[ $status -eq 0 ] && echo "check-layers: every include follows the layer table"
exit $status
