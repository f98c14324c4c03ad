#!/usr/bin/env bash
# Checks built Debian packages: lintian must report no errors, the desktop
# entry and AppStream metadata they install must validate, and the programs
# unpacked from them (dpkg -x) must run a simulator job.
#   scripts/check-package.sh build-package/*.deb
set -euo pipefail
if (($# == 0)); then
  echo "usage: scripts/check-package.sh PACKAGE.deb..." >&2
  exit 2
fi

status=0
echo "== lintian"
# --fail-on error: warnings are shown but only errors fail the check.
if ! lintian --fail-on error --info "$@"; then
  echo "lintian reports errors" >&2
  status=1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for deb in "$@"; do dpkg-deb -x "$deb" "$root"; done

for desktop in "$root"/usr/share/applications/*.desktop; do
  [ -e "$desktop" ] || continue
  echo "== desktop-file-validate ${desktop#"$root"}"
  out=$(desktop-file-validate "$desktop" 2>&1) || status=1
  [ -z "$out" ] || { echo "$out"; status=1; }
done
for metainfo in "$root"/usr/share/metainfo/*.xml; do
  [ -e "$metainfo" ] || continue
  echo "== appstreamcli validate ${metainfo#"$root"}"
  # --no-net: the screenshot's URL is the published copy, not reachable from every build machine.
  appstreamcli validate --no-net --explain "$metainfo" || status=1
done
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
