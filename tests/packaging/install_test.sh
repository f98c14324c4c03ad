#!/usr/bin/env bash
# Installs the build into a scratch root (cmake --install with DESTDIR) and
# runs the installed programs from there, as a user of the packages would:
#   - the installed binaries carry no RUNPATH, so without brevon-sim-env they
#     do not find the simulator (it never shadows a vendor library);
#   - through the installed brevon-sim-env they run a simulator job;
#   - the desktop menu's launcher starts the GUI in $XDG_STATE_HOME/brevonedit
#     (mode 700), where its seed file lands, not in $HOME;
#   - brevon-sim-env takes "--" before the command, and runs brevonedit
#     where the launcher does, with relative project paths made absolute;
#   - the installed desktop entries and AppStream metadata validate; the
#     .bvp file type, the PNG icons and the zsh completion are in place.
#   install_test.sh BUILD_DIR PREFIX BINDIR LIBEXECDIR DATADIR MANDIR COMPLETIONDIR GUI(ON|OFF)
set -euo pipefail
build=$1 prefix=$2 bindir=$3 libexecdir=$4 datadir=$5 mandir=$6 completiondir=$7 gui=$8

scratch=$(mktemp -d)
gui_pid=""
cleanup() {
  if [ -n "$gui_pid" ]; then kill "$gui_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
root=$scratch/root
fail=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

DESTDIR=$root cmake --install "$build" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
bin=$root$prefix/$bindir
export BREVON_SIM_DIR=$scratch/bench HOME=$scratch/home
mkdir -p "$HOME"
unset LD_LIBRARY_PATH XDG_STATE_HOME
# A system with the vendor's library installed would (rightly) find it.
vendor=$(/sbin/ldconfig -p 2>/dev/null | grep -c 'libbrevon\.so' || true)

# Installed binaries: no search path of their own.
simtool=$root$prefix/$libexecdir/brevonctl/brevonctl-sim
simlib=$(find "$root" -name 'libbrevon.so' | head -n 1)
check "the simulator library is installed" test -n "$simlib"
for program in "$bin/brevonctl" "$bin/brevonedit" "$simtool" ${simlib:+"$simlib"}; do
  [ "${program##*/}" = brevonedit ] && [ "$gui" != ON ] && continue
  check "${program##*/} has no RUNPATH/RPATH" \
    sh -c "! readelf -d '$program' | grep -Eq 'RUNPATH|RPATH'"
done
# The production CLI links no bench code; the bench commands live in brevonctl-sim.
symbols() { nm -C "$1" 2>/dev/null | grep -c "$2" || true; }
check "brevonctl-sim holds the bench code" test "$(symbols "$simtool" 'brevon::sim::')" -gt 0
check "brevonctl holds none of it" \
  test "$(symbols "$bin/brevonctl" 'brevon::cli::')" -gt 0 -a "$(symbols "$bin/brevonctl" 'brevon::sim::')" = 0

version=$("$bin/brevonctl" --version)
check "brevonctl --version names the program" grep -Eq '^brevonctl [0-9]+\.[0-9]+' <<<"$version"
if [ "$vendor" = 0 ]; then
  check "without brevon-sim-env no token library is found" grep -q 'none found' <<<"$version"
  echo pw >"$scratch/pw"
  set +e
  "$bin/brevonctl" project new --id 01.02.03.04 --from-token --out "$scratch/x.bvp" \
    --password-file "$scratch/pw" 2>"$scratch/err"
  code=$?
  set -e
  check "without brevon-sim-env a token command fails (exit 3: no token library)" test "$code" = 3
  check "... with the library message" grep -q 'Błąd otwarcia biblioteki' "$scratch/err"
  check "... the dynamic linker's reason" grep -q 'libbrevon.so: cannot open shared object file' "$scratch/err"
  check "... and the way to try it with the simulator" grep -qF 'brevon-sim-env brevonctl ...' "$scratch/err"
fi

# Through the wrapper: the installed simulator answers.
simlib=$(find "$root" -name libbrevon.so -path '*brevon-sim*' | head -1)
check "the simulator is installed in a private directory" test -n "$simlib"
version=$("$bin/brevon-sim-env" "$bin/brevonctl" --version)
check "brevon-sim-env selects the installed simulator" \
  grep -qF "token library libbrevon.so 1.0.2 ($(readlink -f "$simlib"))" <<<"$version"
version=$("$bin/brevon-sim-env" -- "$bin/brevonctl" --version 2>&1 || true)
check "brevon-sim-env -- COMMAND runs COMMAND" \
  grep -qF "token library libbrevon.so 1.0.2 ($(readlink -f "$simlib"))" <<<"$version"
set +e
"$bin/brevon-sim-env" -- >/dev/null 2>&1
code=$?
set -e
check "brevon-sim-env -- without a command is a usage error (2)" test "$code" = 2
version=$("$bin/brevon-sim-env" --version)
check "brevon-sim-env --version names itself and its simulator" \
  test "$version" = "brevon-sim-env $(sed -n 's/^brevonctl //p' <<<"$("$bin/brevonctl" --version)" | head -1)
simulator $(readlink -f "$simlib")"
set +e
"$bin/brevon-sim-env" --frobnicate >/dev/null 2>&1
code=$?
set -e
check "brevon-sim-env with an unknown option is a usage error (2)" test "$code" = 2
run() { "$bin/brevon-sim-env" "$bin/brevonctl" "$@"; }
echo 'file password' >"$scratch/pw"
check "sim list shows the default token" sh -c "'$bin/brevon-sim-env' '$bin/brevonctl' sim list | grep -q '^01020304 '"
check "project new --from-token" run project new --id 01.02.03.04 --from-token --out "$scratch/p.bvp" \
  --password-file "$scratch/pw"
check "project show reads the token's properties" \
  sh -c "'$bin/brevon-sim-env' '$bin/brevonctl' project show '$scratch/p.bvp' --password-file '$scratch/pw' | grep -q '\"OwnerID\": 16909060'"
check "token format" run token format --id 01.02.03.04

# Documentation and completion.
if command -v scdoc >/dev/null; then
  for page in brevonctl brevon-sim-env; do
    check "man page $page(1)" test -s "$root$prefix/$mandir/man1/$page.1.gz"
  done
  check "man page brevonedit-formats(5)" test -s "$root$prefix/$mandir/man5/brevonedit-formats.5.gz"
  # Rendered narrow, no word is broken with a hyphen the page does not hold
  # (U+2010): what a reader copies from the terminal is what the program takes.
  if command -v groff >/dev/null; then
    for manpage in "$root$prefix/$mandir"/man*/*.gz; do
      check "${manpage##*/} rendered 30 columns wide hyphenates nothing" \
        sh -c "zcat '$manpage' | groff -man -Tutf8 -rLL=30n 2>/dev/null | { ! grep -q '‐'; }"
    done
  fi
fi
check "bash completion" test -s "$root$prefix/$completiondir/brevonctl"
check "zsh completion" test -s "$root$prefix/$datadir/zsh/vendor-completions/_brevonctl"

if [ "$gui" = ON ]; then
  launcher=$root$prefix/$libexecdir/brevonedit/brevonedit-launcher
  desktop=$root$prefix/$datadir/applications/com.example.brevonedit.desktop
  simdesktop=$root$prefix/$datadir/applications/com.example.brevonedit-sim.desktop
  check "desktop entry starts the launcher with the file" \
    grep -qx "Exec=$prefix/$libexecdir/brevonedit/brevonedit-launcher %f" "$desktop"
  check "desktop entry opens .bvp files" grep -qx "MimeType=application/x-brevon-project;" "$desktop"
  check "second desktop entry: the GUI with the simulator" \
    grep -qx "Exec=$prefix/$bindir/brevon-sim-env brevonedit %f" "$simdesktop"
  check "... named so" grep -qx "Name=Brevon Edit (symulator)" "$simdesktop"
  check "the .bvp file type" grep -q 'glob pattern="\*.bvp"' "$root$prefix/$datadir/mime/packages/brevonedit.xml"
  for size in 16 32 48 256; do
    check "PNG icon ${size}x$size" sh -c "file '$root$prefix/$datadir/icons/hicolor/${size}x$size/apps/brevonedit.png' | grep -q '$size x $size'"
  done
  if command -v desktop-file-validate >/dev/null; then
    for d in "$desktop" "$simdesktop"; do
      check "desktop-file-validate ${d##*/}" sh -c "out=\$(desktop-file-validate '$d' 2>&1) && [ -z \"\$out\" ] || { echo \"\$out\"; false; }"
    done
  fi
  if command -v appstreamcli >/dev/null; then
    check "appstreamcli validate" appstreamcli validate --no-net "$root$prefix/$datadir"/metainfo/*.xml
  fi
  check "icon" test -s "$root$prefix/$datadir/icons/hicolor/scalable/apps/brevonedit.svg"
  check "brevonedit --version" sh -c "'$bin/brevonedit' --version | grep -q '^brevonedit '"
  for h in -h --help; do
    check "brevonedit $h without a display" \
      sh -c "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '$bin/brevonedit' $h | grep -q '^usage: brevonedit'"
  done

  # An absolute XDG_STATE_HOME: the launcher makes its directory there.
  out=$(cd "$HOME" && XDG_STATE_HOME=$scratch/state "$launcher" --version)
  check "launcher passes its arguments on" grep -q '^brevonedit ' <<<"$out"
  check "launcher made \$XDG_STATE_HOME/brevonedit with mode 700" \
    test "$(stat -c %a "$scratch/state/brevonedit")" = 700
  check "... and the missing \$XDG_STATE_HOME itself with mode 700" test "$(stat -c %a "$scratch/state")" = 700

  # From the menu (started in $HOME, XDG_STATE_HOME relative, hence ignored):
  # the real GUI with the simulator writes its seed file in the state directory.
  (cd "$HOME" && XDG_STATE_HOME=relative QT_QPA_PLATFORM=offscreen \
     exec "$bin/brevon-sim-env" "$launcher" >"$scratch/gui.log" 2>&1) &
  gui_pid=$!
  seed=$HOME/.local/state/brevonedit/BrevonConfigFile.bin
  for _ in $(seq 1 200); do
    [ -s "$seed" ] && break
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "the GUI started from the launcher keeps its seed file in the state directory" test -s "$seed"
  check "... a private one (mode 700)" test "$(stat -c %a "$HOME/.local/state/brevonedit")" = 700
  check "... and none in \$HOME" test ! -e "$HOME/BrevonConfigFile.bin"
  check "... while it runs" kill -0 "$gui_pid"
  kill "$gui_pid" 2>/dev/null || true
  wait "$gui_pid" 2>/dev/null || true
  gui_pid=""

  # brevon-sim-env brevonedit runs where the menu entry does; a project file
  # named relative to the current directory is still found.
  mkdir -p "$scratch/work"
  out=$(cd "$scratch/work" && PATH="$bin:$PATH" XDG_STATE_HOME=$scratch/simstate "$bin/brevon-sim-env" brevonedit --version 2>&1 || true)
  check "brevon-sim-env brevonedit (found on PATH) runs it" grep -q '^brevonedit ' <<<"$out"
  check "... in \$XDG_STATE_HOME/brevonedit, made with mode 700" \
    test "$(stat -c %a "$scratch/simstate/brevonedit" 2>/dev/null)" = 700
  cat >"$scratch/showargs" <<'SCRIPT'
#!/bin/sh
pwd; for a; do echo "arg $a"; done
SCRIPT
  chmod +x "$scratch/showargs"
  ln -sf "$scratch/showargs" "$scratch/work/brevonedit"
  touch "$scratch/work/p.bvp"
  out=$(cd "$scratch/work" && XDG_STATE_HOME=$scratch/simstate "$bin/brevon-sim-env" ./brevonedit -platform offscreen p.bvp)
  check "... with the project file's path made absolute, options left alone" \
    test "$out" = "$(printf '%s\n' "$scratch/simstate/brevonedit" "arg -platform" "arg offscreen" "arg $scratch/work/p.bvp")"
fi

exit $fail
