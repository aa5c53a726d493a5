#!/usr/bin/env bash
# Instructions that one more record in an answer costs, counted by callgrind
# rather than timed: steady on a loaded machine, so fit for deciding whether
# a change to the per-record path pays.
#   bench/record_instructions.sh [LOOKUPS] [RECORDS]   (default: 20 lookups, 7000 records)
# Runs build/currency-api under callgrind against build/bench-fixed-mongo
# (scripts/bench builds both) answering 1 and then RECORDS records, LOOKUPS
# lookups each, all on loopback; prints both totals and
#   (total at RECORDS - total at 1) / (LOOKUPS * (RECORDS - 1)).
# Start-up costs the same in both runs and cancels out.
set -euo pipefail
cd "$(dirname "$0")/.."

lookups=${1:-20}
records=${2:-7000}
work=$(mktemp -d /tmp/record-instructions.XXXX)
trap 'rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Total instructions of the service over `lookups` lookups against a server
# answering `$1` records.
count() {
  build/bench-fixed-mongo 0 "$1" >"$work/server.out" &
  local server=$!
  for _ in $(seq 100); do grep -q port= "$work/server.out" && break; sleep 0.1; done
  local db_port port
  db_port=$(sed -n 's/^port=//p' "$work/server.out")
  port=$(free_port)
  env -i PATH="$PATH" PORT="127.0.0.1:$port" DB="mongodb://127.0.0.1:$db_port/test" \
    valgrind --tool=callgrind --callgrind-out-file="$work/out.$1" build/currency-api \
    >"$work/service.log" 2>&1 &
  local service=$!
  for _ in $(seq 600); do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/" && break; sleep 0.1; done
  for _ in $(seq "$lookups"); do
    curl -sf -o /dev/null --max-time 120 "http://127.0.0.1:$port/currency?char_code=USD&date=20261215"
  done
  kill -TERM "$service"
  wait "$service" || true
  kill "$server"
  wait "$server" 2>/dev/null || true
  sed -n 's/^summary: //p' "$work/out.$1"
}

one=$(count 1)
many=$(count "$records")
echo "1 record: $one instructions; $records records: $many instructions ($lookups lookups each)"
echo "per extra record: $(((many - one) / (lookups * (records - 1))))"
