#!/usr/bin/env bash
# The build tree's programs and libraries may search for libraries only in
# places fixed relative to themselves: every RUNPATH entry starts with
# $ORIGIN, none is empty or relative (an empty entry, e.g. from a trailing
# ':', is the current directory to the dynamic linker), and there is no
# old-style RPATH (which would outrank LD_LIBRARY_PATH). Every program and
# library also binds its symbols at load (BIND_NOW), as the packaged build:
# lazy binding leaves what the vector registers held (keys) on the stack.
#   runpath_test.sh BUILD_DIR
set -euo pipefail
build=$1
checked=0 fail=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'^\x7fELF' || continue
  dynamic=$(readelf -d "$file" 2>/dev/null) || continue
  checked=$((checked + 1))
  if grep -q '(RPATH)' <<<"$dynamic"; then
    echo "FAILED: $file has an old-style RPATH"; fail=1
  fi
  # Linked objects only (archives and object files have no dynamic section).
  if grep -q '(NEEDED)' <<<"$dynamic" && ! grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic"; then
    echo "FAILED: $file binds its symbols lazily (link it with -z now)"; fail=1
  fi
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
  [ -n "$runpath" ] || continue
  # A leading, trailing or doubled ':' is an empty entry.
  IFS=: read -r -a entries <<<"$runpath:x"
  unset 'entries[${#entries[@]}-1]'
  for entry in "${entries[@]}"; do
    case $entry in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) echo "FAILED: $file has RUNPATH [$runpath]: entry '$entry' is not relative to \$ORIGIN"; fail=1 ;;
    esac
  done
done < <(find "$build/bin" "$build/lib" "$build/libexec" "$build/test-libs" -type f -print0 2>/dev/null)
echo "$checked ELF files checked"
test "$checked" -gt 0 || { echo "FAILED: no ELF file found under $build"; exit 1; }
exit $fail
