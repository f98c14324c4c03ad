#!/usr/bin/env bash
# Long fuzz run of one target: fuzz/run.sh TARGET SECONDS
# Builds the libFuzzer harnesses with clang (ASan+UBSan) in build-fuzz/, the
# libraries under test with coverage instrumentation too (else the fuzzer
# would see only the harness's own branches), and runs TARGET for SECONDS,
# growing a scratch corpus seeded from the committed one.
# Reproducers of crashes, leaks and slow inputs land in fuzz/out/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: fuzz/run.sh TARGET SECONDS}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS}
# The fuzz build needs clang and its libFuzzer/sanitizer runtimes; a fresh
# machine (CI) gets them here, the everyday build does not need them.
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBREVON_FUZZ=ON -DBREVON_SANITIZE=ON -DBREVON_BUILD_GUI=OFF -DBREVON_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
fi
cmake --build build-fuzz --target "fuzz_${target}"
work=fuzz/out/${target}
mkdir -p "$work/corpus" "$work/artifacts"
export BREVON_SIM_DIR=${BREVON_SIM_DIR:-$PWD/$work/bench}
exec build-fuzz/bin/fuzz_"${target}" -max_total_time="${seconds}" -timeout=5 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "fuzz/corpus/${target}"
