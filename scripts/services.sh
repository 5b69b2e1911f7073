#!/usr/bin/env bash
# scripts/services.sh: starts, stops and reports the test services, all on 127.0.0.1.
#
#   scripts/services.sh start|stop|status
#
# PostgreSQL 15, Redis and FerretDB (MongoDB wire, SQLite backend), each with its
# data and log under build/services/. Ports and the password come from the same
# variables, with the same defaults, that the tests read (tests/conftest.py):
#   VORKA_PG_PORT=55432  VORKA_PG_PASSWORD=vorka-test  VORKA_REDIS_PORT=56379  VORKA_MONGO_PORT=57017
# start is idempotent and waits until each service answers; stop is safe when
# nothing runs; status exits 3 when any service is not running.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STATE="$ROOT/build/services"
HOST=127.0.0.1
WAIT_SECONDS=60

PG_PORT="${VORKA_PG_PORT:-55432}"
PG_PASSWORD="${VORKA_PG_PASSWORD:-vorka-test}"
REDIS_PORT="${VORKA_REDIS_PORT:-56379}"
MONGO_PORT="${VORKA_MONGO_PORT:-57017}"

PG_BIN=/usr/lib/postgresql/15/bin
PG_DIR="$STATE/postgres"
PG_DATA="$PG_DIR/data"
PG_SOCKETS="$PG_DIR/sockets"  # not /var/run: the cluster is private to this tree
PG_LOG="$PG_DIR/postgres.log"  # written by the postgres user

REDIS_DIR="$STATE/redis"
REDIS_PIDFILE="$STATE/redis.pid"
REDIS_PORTFILE="$STATE/redis.port"
REDIS_LOG="$STATE/redis.log"

FERRETDB="$ROOT/build/tools/bin/ferretdb"  # built by scripts/deps.sh
MONGO_DIR="$STATE/ferretdb"
MONGO_PIDFILE="$STATE/ferretdb.pid"
MONGO_PORTFILE="$STATE/ferretdb.port"
MONGO_LOG="$STATE/ferretdb.log"

say() { printf '%s\n' "$*"; }
die() { printf 'services: error: %s\n' "$*" >&2; exit 1; }

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; fails after SECONDS.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# alive PIDFILE NAME: the pid in PIDFILE runs a program called NAME (a stale file may name a reused pid).
alive() {
  local pid
  [[ -f $1 ]] && pid=$(<"$1") && [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$2"* ]]
}

gone() { ! kill -0 "$1" 2>/dev/null; }

stop_pidfile() {
  local pidfile=$1 name=$2
  if alive "$pidfile" "$name"; then
    local pid
    pid=$(<"$pidfile")
    kill -TERM "$pid"
    if ! wait_until 30 gone "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    say "$name: stopped"
  fi
  rm -f "$pidfile"
}

# --- PostgreSQL -------------------------------------------------------------

# postgres refuses to run as root, so as root the cluster belongs to the postgres user.
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_running() { [[ -f $PG_DATA/PG_VERSION ]] && as_pg "$PG_BIN/pg_ctl" status -D "$PG_DATA" >/dev/null 2>&1; }

pg_port_running() { sed -n 4p "$PG_DATA/postmaster.pid" 2>/dev/null; }

pg_init() {
  [[ -x $PG_BIN/initdb ]] || die "PostgreSQL 15 not found in $PG_BIN (run scripts/deps.sh)"
  mkdir -p "$PG_DIR"
  [[ $(id -u) -ne 0 ]] || chown postgres: "$PG_DIR"
  as_pg test -w "$PG_DIR" ||
    die "the postgres user cannot write $PG_DIR (is a parent directory not searchable by others?)"
  rm -rf "$PG_DATA"
  as_pg "$PG_BIN/initdb" -D "$PG_DATA" -U postgres --auth=trust --encoding=UTF8 --no-locale >"$STATE/initdb.log" 2>&1 ||
    { cat "$STATE/initdb.log" >&2; die "initdb failed"; }
  as_pg mkdir -p "$PG_SOCKETS"
  # A throwaway cluster: durability settings off make the tests faster.
  as_pg tee -a "$PG_DATA/postgresql.conf" >/dev/null <<EOF

# added by scripts/services.sh
listen_addresses = '$HOST'
unix_socket_directories = '$PG_SOCKETS'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  # The superuser gets in without a password; vorka must do a SCRAM exchange.
  as_pg tee "$PG_DATA/pg_hba.conf" >/dev/null <<EOF
# written by scripts/services.sh
# TYPE  DATABASE  USER      ADDRESS       METHOD
local   all       postgres                trust
host    all       postgres  $HOST/32  trust
local   all       vorka                   scram-sha-256
host    all       vorka     $HOST/32  scram-sha-256
EOF
}

pg_setup_user() {
  # Setting the password on every start lets VORKA_PG_PASSWORD change between runs.
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_SOCKETS" -p "$PG_PORT" -U postgres -d postgres \
    -v pw="$PG_PASSWORD" >/dev/null <<'EOF'
SELECT 'CREATE ROLE vorka LOGIN' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'vorka') \gexec
SET password_encryption = 'scram-sha-256';
ALTER ROLE vorka WITH LOGIN PASSWORD :'pw';
SELECT 'CREATE DATABASE vorka OWNER vorka' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'vorka') \gexec
EOF
}

pg_start() {
  if pg_running; then
    local running
    running=$(pg_port_running)
    [[ $running == "$PG_PORT" ]] ||
      die "postgres already runs on port $running, not $PG_PORT: run '$0 stop' first"
    say "postgres: already running on $HOST:$PG_PORT"
  else
    [[ -f $PG_DATA/PG_VERSION ]] || pg_init
    ! port_open "$PG_PORT" || die "$HOST:$PG_PORT is taken by another program: set VORKA_PG_PORT"
    as_pg "$PG_BIN/pg_ctl" start -D "$PG_DATA" -l "$PG_LOG" -w -t "$WAIT_SECONDS" -o "-p $PG_PORT" >/dev/null ||
      { tail -n 20 "$PG_LOG" >&2; die "postgres did not start (log: $PG_LOG)"; }
    say "postgres: started on $HOST:$PG_PORT"
  fi
  wait_until "$WAIT_SECONDS" "$PG_BIN/pg_isready" -q -h "$HOST" -p "$PG_PORT" ||
    die "postgres does not answer on $HOST:$PG_PORT within ${WAIT_SECONDS}s (log: $PG_LOG)"
  pg_setup_user || die "could not create user and database vorka"
}

pg_stop() {
  if pg_running; then
    as_pg "$PG_BIN/pg_ctl" stop -D "$PG_DATA" -m fast -w -t "$WAIT_SECONDS" >/dev/null
    say "postgres: stopped"
  fi
}

pg_status() {
  if pg_running; then say "postgres: running on $HOST:$(pg_port_running)"; else say "postgres: stopped"; return 1; fi
}

# --- Redis ------------------------------------------------------------------

redis_ping() { [[ $(redis-cli -h "$HOST" -p "$1" ping 2>/dev/null) == PONG ]]; }

redis_start() {
  if alive "$REDIS_PIDFILE" redis-server; then
    [[ $(<"$REDIS_PORTFILE") == "$REDIS_PORT" ]] ||
      die "redis already runs on port $(<"$REDIS_PORTFILE"), not $REDIS_PORT: run '$0 stop' first"
    say "redis: already running on $HOST:$REDIS_PORT"
    return
  fi
  command -v redis-server >/dev/null || die "redis-server not found (run scripts/deps.sh)"
  ! port_open "$REDIS_PORT" || die "$HOST:$REDIS_PORT is taken by another program: set VORKA_REDIS_PORT"
  mkdir -p "$REDIS_DIR"
  rm -f "$REDIS_PIDFILE"
  # No persistence: tests start from an empty server and leave nothing behind.
  echo "$REDIS_PORT" >"$REDIS_PORTFILE"
  redis-server --bind "$HOST" --port "$REDIS_PORT" --save "" --appendonly no \
    --daemonize yes --pidfile "$REDIS_PIDFILE" --logfile "$REDIS_LOG" --dir "$REDIS_DIR"
  wait_until "$WAIT_SECONDS" redis_ping "$REDIS_PORT" && alive "$REDIS_PIDFILE" redis-server ||
    { tail -n 20 "$REDIS_LOG" >&2; die "redis does not answer on $HOST:$REDIS_PORT within ${WAIT_SECONDS}s"; }
  say "redis: started on $HOST:$REDIS_PORT"
}

redis_status() {
  if alive "$REDIS_PIDFILE" redis-server; then say "redis: running on $HOST:$(<"$REDIS_PORTFILE") (pid $(<"$REDIS_PIDFILE"))"; else say "redis: stopped"; return 1; fi
}

# --- FerretDB (MongoDB wire) -------------------------------------------------

mongo_start() {
  if alive "$MONGO_PIDFILE" ferretdb; then
    [[ $(<"$MONGO_PORTFILE") == "$MONGO_PORT" ]] ||
      die "ferretdb already runs on port $(<"$MONGO_PORTFILE"), not $MONGO_PORT: run '$0 stop' first"
    say "ferretdb: already running on $HOST:$MONGO_PORT"
    return
  fi
  [[ -x $FERRETDB ]] || die "FerretDB is not built at $FERRETDB (run scripts/deps.sh)"
  ! port_open "$MONGO_PORT" || die "$HOST:$MONGO_PORT is taken by another program: set VORKA_MONGO_PORT"
  mkdir -p "$MONGO_DIR/data" "$MONGO_DIR/state"
  # --debug-addr=- : no metrics/pprof listener on a second port.
  setsid "$FERRETDB" --listen-addr="$HOST:$MONGO_PORT" --handler=sqlite --sqlite-url="file:$MONGO_DIR/data/" \
    --state-dir="$MONGO_DIR/state" --debug-addr=- --telemetry=disable \
    </dev/null >"$MONGO_LOG" 2>&1 &
  echo $! >"$MONGO_PIDFILE"
  echo "$MONGO_PORT" >"$MONGO_PORTFILE"
  wait_until "$WAIT_SECONDS" port_open "$MONGO_PORT" && alive "$MONGO_PIDFILE" ferretdb ||
    { tail -n 20 "$MONGO_LOG" >&2; die "ferretdb does not answer on $HOST:$MONGO_PORT within ${WAIT_SECONDS}s"; }
  say "ferretdb: started on $HOST:$MONGO_PORT"
}

mongo_status() {
  if alive "$MONGO_PIDFILE" ferretdb; then
    say "ferretdb: running on $HOST:$(<"$MONGO_PORTFILE") (pid $(<"$MONGO_PIDFILE"))"
  else
    say "ferretdb: stopped"
    return 1
  fi
}

# ------------------------------------------------------------------------------

case "${1:-}" in
  start)
    mkdir -p "$STATE"
    pg_start
    redis_start
    mongo_start
    ;;
  stop)
    pg_stop
    stop_pidfile "$REDIS_PIDFILE" redis
    stop_pidfile "$MONGO_PIDFILE" ferretdb
    rm -f "$REDIS_PORTFILE" "$MONGO_PORTFILE"
    ;;
  status)
    rc=0
    pg_status || rc=3
    redis_status || rc=3
    mongo_status || rc=3
    exit "$rc"
    ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
