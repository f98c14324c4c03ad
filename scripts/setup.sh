#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds. Quick when everything is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# jq and zsh: the documentation's examples edit JSON with jq, and the zsh
# completion is tested in zsh. libpq-dev: the records on PostgreSQL;
# postgresql: the throw-away server the tests start (scripts/postgres-test-server.sh).
# openssl: the customer's reader of line export and line manifest in the tests and examples.
PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
          nlohmann-json3-dev qt6-base-dev qt6-translations-l10n libgl-dev fonts-dejavu-core xvfb xauth libsqlite3-dev sqlite3
          libpq-dev postgresql openssl openbox
          scdoc groff-base desktop-file-utils appstream jq zsh gdb universal-ctags)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ./package shares the list above, then makes a build of its own.
[ "${1-}" = "--packages-only" ] && exit 0

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # ccache, when the machine has it, makes rebuilds of other checkouts cheap.
  LAUNCHER=""
  if command -v ccache >/dev/null; then LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"; fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} $LAUNCHER ${CMAKE_EXTRA:-}
fi
cmake --build "$BUILD_DIR"
