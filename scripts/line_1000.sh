#!/usr/bin/env bash
# A production-line run of N (default 1000) tokens through the simulator with
# no latency, fed by `brevonctl sim feed`: tokens per second and where the
# time goes (the line's time per token against the hand-over between tokens).
# Usage: scripts/line_1000.sh [N] [FEEDER_IDLE_MS]   (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
N=${1:-1000}
IDLE=${2:-50}
B=$(realpath "${BUILD_DIR:-build}/bin")
W=$(mktemp -d)
FEED=""
cleanup() {
  [ -n "$FEED" ] && kill "$FEED" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
export BREVON_SIM_DIR=$W/bench
ctl() { "$B/brevonctl" "$@"; }

ctl sim list >/dev/null                 # a private bench with its demonstration token ...
ctl sim remove 01020304                 # ... which the feeder replaces
ctl sim latency 0
echo 'project password' > "$W/pw"
echo 'records password' > "$W/rpw"
ctl project new --id 01.02.03.04 --defaults --out "$W/p.bvp" --password-file "$W/pw"
ctl project show "$W/p.bvp" --password-file "$W/pw" > "$W/p.json"
python3 - "$W/p.json" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p["passwords"][0] = {"key": "00112233445566778899AABBCCDDEEFF", "config1": 126, "config2": 63}
p["passwords"][3] = {"key": "000102030405060708090A0B0C0D0E0F", "config1": 2, "config2": 0}
for i, c in enumerate(p["counters"]):
    c.update({"value": i, "config1": 3, "config2": 128})
json.dump(p, open(sys.argv[1], "w"))
PY
ctl project import "$W/p.json" --out "$W/p.bvp" --password-file "$W/pw"
{
  echo "label,memory[2],counter[1]"
  for i in $(seq 1 "$N"); do printf 'customer %d,%032X,%d\n' "$i" "$i" "$((i % 65536))"; done
} > "$W/data.csv"

ctl sim feed "$N" --idle "$IDLE" > "$W/feed.out" 2>&1 &
FEED=$!
start=$(date +%s.%N)
set +e
ctl line run "$W/p.bvp" --records "$W/r.db" --create-records --serial 100000:0:12 --data "$W/data.csv" \
    --random-keys 0,3 --records-password-file "$W/rpw" --password-file "$W/pw" > "$W/run.out" 2> "$W/run.err"
status=$?
set -e
end=$(date +%s.%N)
ok=$(grep -c ' ok ' "$W/run.out" || true)
failed=$(grep -c ' failed ' "$W/run.out" || true)
ctl line report "$W/r.db" --csv > "$W/report.csv"
line_ms=$(awk -F, 'NR > 1 { s += $NF } END { print s + 0 }' "$W/report.csv")
awk -v n="$N" -v ok="$ok" -v failed="$failed" -v start="$start" -v end="$end" -v line_ms="$line_ms" -v idle="$IDLE" 'BEGIN {
  wall = end - start
  printf "tokens: %d ok, %d failed of %d\n", ok, failed, n
  printf "wall: %.1f s, %.2f tokens/s, %.0f tokens/h\n", wall, (ok + failed) / wall, 3600 * (ok + failed) / wall
  printf "per token: %.1f ms in the line (search, record, program, verify, complete)\n", line_ms / n
  printf "           %.1f ms between tokens (feeder: %d ms idle before it takes a token away, plug, line polls)\n", (wall * 1000 - line_ms) / n, idle
  printf "line time alone: %.1f tokens/s\n", n / (line_ms / 1000)
}'
tail -1 "$W/run.err"
exit "$status"
