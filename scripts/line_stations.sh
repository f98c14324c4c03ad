#!/usr/bin/env bash
# The stations' fault runs at length, against a throw-away PostgreSQL server
# of their own: a station killed with -9 at random points ROUNDS times on each
# records engine (20 by default; ./test does 3), then the four-station batch
# and the other faults.
# Usage: scripts/line_stations.sh [ROUNDS]   (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-20}
B=$(realpath "${BUILD_DIR:-build}")
state=$(mktemp -u "${TMPDIR:-/tmp}/brevon-stations.XXXXXX.state")
trap 'scripts/postgres-test-server.sh stop "$state"' EXIT
BREVON_REQUIRE_POSTGRES=1 scripts/postgres-test-server.sh start "$state"
export BREVON_TEST_POSTGRES=$state BREVON_POSTGRES_SERVER_SCRIPT=$PWD/scripts/postgres-test-server.sh
export BREVON_BIN_DIR=$B/bin BREVON_REQUIRE_POSTGRES=1
BREVON_KILL_ROUNDS=$ROUNDS "$B/bin/stations_test" --gtest_filter='*StationsOn.AStationKilledAtRandomPointsLosesNothing/*'
"$B/bin/stations_test" --gtest_filter='-*StationsOn.AStationKilledAtRandomPointsLosesNothing/*'
