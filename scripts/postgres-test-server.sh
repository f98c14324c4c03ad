#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: a fresh cluster in a
# temporary directory, listening only on a Unix socket there.
#   postgres-test-server.sh start STATE   make and start one; STATE (a file) gets
#                                         host=DIR (the socket's directory) and user=NAME
#   postgres-test-server.sh pause STATE   stop it, keeping its data (a server that went away)
#   postgres-test-server.sh crash STATE   stop it at once, as a crash does (-m immediate:
#                                         what is not in the log's files is gone)
#   postgres-test-server.sh resume STATE  start it again on the same data and socket
#   postgres-test-server.sh stop STATE    stop it and remove everything
# The server refuses to run as root, so as root it runs as `nobody`, in a
# directory that user owns. When no server can be made (no PostgreSQL
# installed, no such user), `start` writes `unavailable=REASON` to STATE and
# still succeeds, so the tests that need it skip with that reason, unless
# BREVON_REQUIRE_POSTGRES=1 makes it a failure (CI). The tests' server skips
# fsync (a test needs no durability against power loss); BREVON_PG_FSYNC=on
# gives the benches a server that syncs as a real one does.
set -uo pipefail
command=${1:?usage: postgres-test-server.sh start|pause|crash|resume|stop STATE}
state=${2:?usage: postgres-test-server.sh start|pause|crash|resume|stop STATE}
admin=brevon_admin

bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
  done
  return 1
}

# Runs a server program as the server's user.
as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

unavailable() {
  echo "unavailable=$1" > "$state"
  echo "postgres-test-server: $1" >&2
  if [ "${BREVON_REQUIRE_POSTGRES:-0}" = 1 ]; then exit 1; fi
  exit 0
}

field() { sed -n "s/^$1=//p" "$state" 2>/dev/null | head -1; }

start_server() {
  local dir=$1 bin=$2
  as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 -s \
    -o "-k $dir -c listen_addresses= -c max_connections=300 -c fsync=${BREVON_PG_FSYNC:-off}" start
}

case $command in
  start)
    bin=$(bindir) || unavailable "no PostgreSQL server installed (initdb/pg_ctl under /usr/lib/postgresql/*/bin)"
    if [ "$(id -u)" -eq 0 ] && ! getent passwd nobody >/dev/null; then unavailable "running as root and no user 'nobody' to run the server as"; fi
    # A short path: a Unix socket's name has room for about 100 bytes.
    dir=$(mktemp -d /tmp/brevon-pg.XXXXXX) || unavailable "cannot make a temporary directory"
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    if ! as_server "$bin/initdb" -D "$dir/data" -U "$admin" --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
      reason="initdb failed: $(tail -1 "$dir/initdb.log")"
      rm -rf "$dir"
      unavailable "$reason"
    fi
    if ! start_server "$dir" "$bin" 2>>"$dir/initdb.log"; then
      reason="the server did not start: $(tail -1 "$dir/log" 2>/dev/null)"
      as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -s stop 2>/dev/null
      rm -rf "$dir"
      unavailable "$reason"
    fi
    printf 'host=%s\nuser=%s\nbin=%s\n' "$dir" "$admin" "$bin" > "$state"
    ;;
  pause)
    dir=$(field host); bin=$(field bin)
    [ -n "$dir" ] && as_server "$bin/pg_ctl" -D "$dir/data" -m fast -w -s stop
    ;;
  crash)
    dir=$(field host); bin=$(field bin)
    [ -n "$dir" ] && as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop
    ;;
  resume)
    dir=$(field host); bin=$(field bin)
    [ -n "$dir" ] && start_server "$dir" "$bin"
    ;;
  stop)
    dir=$(field host); bin=$(field bin)
    if [ -n "$dir" ] && [ -d "$dir" ]; then
      as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop 2>/dev/null
      rm -rf "$dir"
    fi
    rm -f "$state"
    ;;
  *)
    echo "usage: postgres-test-server.sh start|pause|crash|resume|stop STATE" >&2
    exit 2
    ;;
esac
