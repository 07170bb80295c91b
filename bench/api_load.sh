#!/usr/bin/env bash
# Load test of the HTTP API with wrk: requests per second and latency percentiles for
# GET /api/v1/health, an authenticated GET /api/v1/users and GET /api/v1/hosts with HOSTS hosts
# (one connection: its time per request is set against bench/api_bench's HostsListFloor),
# and /health's latency while
# SIGNIN_CLIENTS clients sign in with wrong passwords, against the built `vyr` started on a
# temporary data directory and a free loopback port.
#
#   bench/api_load.sh [path/to/vyr]
#   CONNECTIONS=64 THREADS=4 DURATION=10s ACCESS_LOG=false SIGNIN_CLIENTS=32 bench/api_load.sh
set -euo pipefail

VYR_BIN=${1:-${VYR_BIN:-build/cmd/app/vyr}}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-10s}
ACCESS_LOG=${ACCESS_LOG:-false}
SIGNIN_CLIENTS=${SIGNIN_CLIENTS:-32}
HOSTS=${HOSTS:-1000}
PASSWORD="bench-admin-password"

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ -x "$VYR_BIN" ] || { echo "no executable at $VYR_BIN (build first)" >&2; exit 1; }

dir=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$dir/config.json" <<JSON
{
  "host": "127.0.0.1",
  "port": $port,
  "jwt_secret": "$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=' | head -c 48)",
  "admin_initial_password": "$PASSWORD",
  "access_log": $ACCESS_LOG,
  "reconcile_interval_seconds": 0,
  "renew_interval_seconds": 0
}
JSON

env -u VYR_DATA -u VYR_HOST -u VYR_PORT "$VYR_BIN" -data "$dir" >"$dir/vyr.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 1 300); do
  curl -sf --noproxy '*' "$base/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.1
done

token=$(curl -sf --noproxy '*' -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" "$base/api/v1/auth/login" |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

echo "vyr $("$VYR_BIN" -version | cut -d' ' -f2-), $(nproc) cores, wrk -t$THREADS -c$CONNECTIONS -d$DURATION, access_log=$ACCESS_LOG"
echo
echo "== GET /api/v1/health"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$base/api/v1/health"
echo
echo "== GET /api/v1/users (bearer token)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Authorization: Bearer $token" "$base/api/v1/users"
echo
echo "== GET /api/v1/hosts with $HOSTS hosts (bearer token, one connection)"
# Shaped as bench/api_bench seeds them (bench/vyr_stack.py's host_body).
/usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "$port" "$token" "$HOSTS" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from vyr_stack import Client, create_site, host_body
client = Client(int(sys.argv[2]), sys.argv[3])
create_site(client)
for i in range(int(sys.argv[4])):
    client.created("/hosts", host_body(i))
PY
wrk -t1 -c1 -d"$DURATION" --latency -H "Authorization: Bearer $token" "$base/api/v1/hosts"

echo
echo "== GET /api/v1/health while $SIGNIN_CLIENTS clients sign in with wrong passwords"
cat >"$dir/wrong-password.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"admin","password":"not-the-password"}'
LUA
wrk -t"$THREADS" -c"$SIGNIN_CLIENTS" -d"$DURATION" -s "$dir/wrong-password.lua" "$base/api/v1/auth/login" \
  >"$dir/signin.txt" 2>&1 &
signin=$!
sleep 1
wrk -t2 -c8 -d"$DURATION" --latency "$base/api/v1/health"
wait "$signin" || true
echo "-- the sign-ins (all answers are 401 or 429: wrk counts them as non-2xx)"
cat "$dir/signin.txt"
