#!/usr/bin/env bash
# Checks built Debian packages: lintian must report nothing (errors,
# warnings, information and pedantic tags alike), the desktop entries, the
# file type and the AppStream metadata they install must validate, brevonctl
# must not depend on Qt, and the programs unpacked from them (dpkg -x) must
# run a simulator job.
# Give every .deb and .ddeb at once: lintian checks a -dbgsym package's
# documentation link against the package it belongs to.
#   scripts/check-package.sh build-package/*.deb build-package/*.ddeb
set -euo pipefail
if (($# == 0)); then
  echo "usage: scripts/check-package.sh PACKAGE.deb|PACKAGE.ddeb..." >&2
  exit 2
fi

status=0
echo "== lintian -EvIL +pedantic"
# Every tag shown fails the check, down to the pedantic ones.
if ! lintian -EvIL +pedantic --fail-on error,warning,info,pedantic "$@"; then
  echo "lintian reports tags" >&2
  status=1
fi

for deb in "$@"; do
  [ "$(dpkg-deb -f "$deb" Package)" = brevonctl ] || continue
  echo "== brevonctl without Qt"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  if grep -qi 'qt' <<<"$depends"; then
    echo "brevonctl depends on Qt" >&2
    status=1
  fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "$@"; do [[ $deb == *.ddeb ]] || dpkg-deb -x "$deb" "$root"; done

for desktop in "$root"/usr/share/applications/*.desktop; do
  [ -e "$desktop" ] || continue
  echo "== desktop-file-validate ${desktop#"$root"}"
  out=$(desktop-file-validate "$desktop" 2>&1) || status=1
  [ -z "$out" ] || { echo "$out"; status=1; }
done
for mime in "$root"/usr/share/mime/packages/*.xml; do
  [ -e "$mime" ] || continue
  echo "== shared-mime-info ${mime#"$root"}"
  # update-mime-database refuses a malformed file; try it on a scratch copy.
  mkdir -p "$root/mime-check/packages"
  cp "$mime" "$root/mime-check/packages/"
  if command -v update-mime-database >/dev/null; then
    update-mime-database "$root/mime-check" && grep -q 'application/x-brevon-project' "$root/mime-check/globs2" || status=1
  fi
done
for metainfo in "$root"/usr/share/metainfo/*.xml; do
  [ -e "$metainfo" ] || continue
  echo "== appstreamcli validate ${metainfo#"$root"}"
  # --no-net: the screenshot's URL is the published copy, not reachable from every build machine.
  appstreamcli validate --no-net --explain "$metainfo" || status=1
done
echo "== ELF files without .comment, with their debug information split off"
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  sections=$(readelf -S "$f")
  if grep -q '\.comment' <<<"$sections"; then echo "${f#"$root"} keeps a .comment section" >&2; status=1; fi
  if grep -q '\.debug_info' <<<"$sections"; then echo "${f#"$root"} keeps its debug information" >&2; status=1; fi
done < <(find "$root" -type f -print0)

bin=$root/usr/bin
if [ -x "$bin/brevonctl" ] && [ -x "$bin/brevon-sim-env" ]; then
  echo "== simulator job from the unpacked packages"
  bench=$(mktemp -d)
  trap 'rm -rf "$root" "$bench"' EXIT
  echo 'file password' >"$bench/pw"
  if ( export BREVON_SIM_DIR=$bench/tokens
       unset LD_LIBRARY_PATH
       "$bin/brevonctl" --version
       "$bin/brevon-sim-env" "$bin/brevonctl" --version
       "$bin/brevon-sim-env" "$bin/brevonctl" sim list
       "$bin/brevon-sim-env" "$bin/brevonctl" project new --id 01.02.03.04 --from-token \
         --out "$bench/p.bvp" --password-file "$bench/pw"
       "$bin/brevon-sim-env" "$bin/brevonctl" token format --id 01.02.03.04 ); then
    echo "simulator job OK"
  else
    echo "the simulator job failed" >&2
    status=1
  fi
fi
if ((status == 0)); then echo "Packages OK: $*"; fi
exit $status
