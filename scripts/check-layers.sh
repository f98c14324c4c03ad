#!/usr/bin/env bash
# Fails when a source folder includes a layer it may not use (see
# ARCHITECTURE.md), or when a core folder includes Qt.
set -uo pipefail
cd "$(dirname "$0")/.."

# folder: the folders its files may include from.
declare -A ALLOWED=(
  [common]="common"
  [platform]="platform"
  [token]="common platform token"
  [project]="common platform token project"
  [files]="common platform token project files"
  [programming]="common platform token project programming"
  [line]="common platform token project files programming line"
  [cli]="common platform token project files programming line cli sim"
  [ui]="common platform token project files programming line ui app"
  [app]="common platform token project files programming line ui app"
  [sim]="platform token sim"
)
CORE="common platform token project files programming line"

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
[ $status -eq 0 ] && echo "check-layers: every include follows the layer table"
exit $status
