#!/usr/bin/env bash
# Runs the command blocks of the documentation as a reader would paste them,
# so README.md and the man pages' EXAMPLES cannot drift from the programs:
#   doc_examples_test.sh BIN_DIR FILE...
# FILE is Markdown (*.md: indented and fenced code blocks) or scdoc (*.scd:
# fenced blocks under "# EXAMPLES", read with scdoc's escapes, so a single
# backslash is lost here as it is in the rendered page).
#
# Each block runs in a scratch directory of its own with its own simulator
# bench (BREVON_SIM_DIR) and home, the programs of BIN_DIR first on PATH,
# with bash -e (every command must succeed) and no standard input. A block
# must end everything it starts: a process of it still running afterwards
# fails the test (and is ended).
#
# Markers, on the line before a block (Markdown: an HTML comment; scdoc: a
# comment line starting with ";"):
#   doc-test: skip REASON    the block is not run (root, a display, sample
#                            output...); REASON is required and printed
#   doc-test: name=NAME      other blocks may refer to it
#   doc-test: after=NAME     also run right after block NAME, in its
#                            directory and bench (as a reader who went on)
#
# Then the Markdown files' blocks run once more as one reader would paste
# them: all in order, in one directory with one bench, each with the man
# page's alias in front (alias brevonctl='brevon-sim-env brevonctl'), as a
# user's script on an installed system has it.
set -uo pipefail
bin=$(readlink -f "$1")
shift

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
blocks=0
skipped=0

# Writes the blocks of one file as  $scratch/blocks/N.{sh,where,marker}.
extract() {
  local file=$1 out=$2
  awk -v out="$out" -v base="$(basename "$file")" -v scd="$([[ $file == *.scd ]] && echo 1 || echo 0)" '
    function flush() {
      if (n == 0) return
      ++count
      f = out "/" sprintf("%03d", count)
      printf "%s", body > (f ".sh"); close(f ".sh")
      printf "%s:%d\n", base, start > (f ".where"); close(f ".where")
      printf "%s\n", pending > (f ".marker"); close(f ".marker")
      n = 0; body = ""; pending = ""
    }
    function unescape(line,   r, i, c) {   # scdoc: \\ is a backslash, \X is X
      r = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\\") { i++; c = substr(line, i, 1) }
        r = r c
      }
      return r
    }
    BEGIN { count = 0; n = 0; fenced = 0; prevblank = 1; section = "" }
    {
      line = $0
      if (fenced) {
        if (line ~ /^```/) { fenced = 0; flush(); prevblank = 0; next }
        body = body (scd ? unescape(line) : line) "\n"; n++
        next
      }
      if (line ~ /^# /) section = line
      if (match(line, /doc-test: *[^ ].*/)) {
        flush()
        m = substr(line, RSTART + 9); sub(/^ */, "", m); sub(/ *(-->)? *$/, "", m)
        pending = m; next
      }
      if (line ~ /^```/) {
        if (!scd || section == "# EXAMPLES") { fenced = 1; start = NR + 1; n = 0; body = ""; next }
        # A man page shows JSON and the like in fences outside EXAMPLES: not commands.
        while ((getline l) > 0 && l !~ /^```/) {}
        pending = ""
        next
      }
      if (!scd) {
        # An indented block: lines indented by four spaces or more after a blank line.
        if (line ~ /^    / && (n > 0 || prevblank)) {
          if (n == 0) { start = NR; indent = match(line, /[^ ]/) - 1 }
          body = body substr(line, indent + 1) "\n"; n++
          next
        }
        if (n > 0 && line ~ /^ *$/) { body = body "\n"; next }
        flush()
      }
      prevblank = (line ~ /^ *$/)
      if (!prevblank && line !~ /doc-test:/) pending = (line ~ /^<!--/ ? pending : "")
    }
    END { flush() }
  ' "$file"
}

# Runs one block in DIR with BENCH; prints what happened, returns non-zero on failure.
run_block() {
  local script=$1 dir=$2 where=$3
  local log=$dir/.doc-test.log
  # The build's own library directory only: the binaries' RUNPATH names it
  # too, but a sanitized build's runtime intercepts dlopen and does not read it.
  (cd "$dir" && exec env -u XDG_STATE_HOME -u DISPLAY -u WAYLAND_DISPLAY \
       LD_LIBRARY_PATH="$(dirname "$bin")/lib" \
       HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
       BREVON_SIM_DIR="$dir/.bench" PATH="$bin:$PATH" \
       setsid timeout 180 bash -e -O expand_aliases "$script" </dev/null >"$log" 2>&1) &
  local pid=$! code=0
  wait "$pid" || code=$?
  # setsid made the block a session of its own: whatever is left in it was
  # started by the block and not ended.
  local left="" sid
  sid=$(cat "$dir/.doc-test.sid" 2>/dev/null || true)
  [ -z "$sid" ] || left=$(pgrep -s "$sid" 2>/dev/null | tr '\n' ' ' || true)
  left=${left% }
  if [ -n "$left" ]; then
    echo "FAILED: $where leaves processes running: $(ps -o pid=,args= -p "${left// /,}" 2>/dev/null | tr '\n' ';')"
    for p in $left; do kill "$p" 2>/dev/null || true; done
    code=1
  fi
  if [ "$code" != 0 ]; then
    echo "FAILED: $where (exit $code)"
    sed 's/^/    | /' "$script"
    echo "    output:"
    sed 's/^/    > /' "$log"
    return 1
  fi
  echo "ok: $where"
}

mkdir -p "$scratch/home"
declare -A named_dir=()
declare -a after_blocks=()
for file in "$@"; do
  out=$scratch/blocks/$(basename "$file")
  mkdir -p "$out"
  extract "$file" "$out"
  for script in "$out"/*.sh; do
    [ -e "$script" ] || continue
    base=${script%.sh}
    where=$(cat "$base.where") marker=$(cat "$base.marker")
    case "$marker" in
      skip\ ?*) echo "skipped: $where (${marker#skip })"; skipped=$((skipped + 1)); continue ;;
      skip*) echo "FAILED: $where: a skip marker needs a reason"; fail=1; continue ;;
    esac
    blocks=$((blocks + 1))
    dir=$scratch/run/$(basename "$file")-$(basename "$base")
    mkdir -p "$dir"
    # The block records its session, so what it leaves behind can be found.
    { echo 'ps -o sid= -p $$ | tr -d " " > .doc-test.sid'; cat "$script"; } >"$base.run"
    run_block "$base.run" "$dir" "$where" || fail=1
    case "$marker" in
      name=*) named_dir[${marker#name=}]=$dir ;;
      after=*) after_blocks+=("${marker#after=}|$base.run|$where") ;;
      "") ;;
      *) echo "FAILED: $where: unknown marker '$marker'"; fail=1 ;;
    esac
  done
done
for entry in "${after_blocks[@]}"; do
  IFS='|' read -r name script where <<<"$entry"
  if [ -z "${named_dir[$name]-}" ]; then
    echo "FAILED: $where runs after '$name', which no block is named"
    fail=1
    continue
  fi
  run_block "$script" "${named_dir[$name]}" "$where (after $name)" || fail=1
done

for file in "$@"; do
  [[ $file == *.md ]] || continue
  out=$scratch/blocks/$(basename "$file")
  dir=$scratch/run/$(basename "$file")-in-order
  mkdir -p "$dir"
  for script in "$out"/*.sh; do
    [ -e "$script" ] || continue
    base=${script%.sh}
    [[ $(cat "$base.marker") == skip* ]] && continue
    { echo 'ps -o sid= -p $$ | tr -d " " > .doc-test.sid'
      echo "alias brevonctl='brevon-sim-env brevonctl'"
      cat "$script"; } >"$base.in-order"
    run_block "$base.in-order" "$dir" "$(cat "$base.where") (in order, with the alias)" || fail=1
    blocks=$((blocks + 1))
  done
done

echo "ran $blocks blocks, skipped $skipped (each with its reason above)"
((blocks > 0)) || { echo "FAILED: no blocks found"; exit 1; }
exit $fail
