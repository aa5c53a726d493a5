#!/usr/bin/env bash
# Instructions that one more record in an answer costs, counted by callgrind
# rather than timed: steady on a loaded machine, so fit for deciding whether
# a change to the per-record path pays.
#   bench/record_instructions.sh [LOOKUPS] [RECORDS] [KEEP_DIR]   (default: 20 lookups, 7000 records)
# Runs build/currency-api under callgrind against build/bench-fixed-mongo
# (scripts/bench builds both) answering 1 and then RECORDS records, LOOKUPS
# lookups each, all on loopback; prints both totals and
#   (total at RECORDS - total at 1) / (LOOKUPS * (RECORDS - 1)).
# Start-up costs the same in both runs and cancels out.
#
# Then the cost of one lookup of RECORDS records, beside the direct libmongoc
# loop's (build/bench-direct-find, one thread): for each, the difference of
# two runs' totals over the difference of their lookups (the service LOOKUPS
# and LOOKUPS / 2 lookups, the loop 10 and 30 s, which count their own), so
# that start-up and the first connection cancel out.
# With KEEP_DIR, the callgrind outputs are kept there for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."

lookups=${1:-20}
records=${2:-7000}
work=$(mktemp -d /tmp/record-instructions.XXXX)
trap 'rm -rf "$work"' EXIT
keep=${3:-$work}
mkdir -p "$keep"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts build/bench-fixed-mongo answering `$1` records; sets server and db_port.
start_server() {
  build/bench-fixed-mongo 0 "$1" >"$work/server.out" &
  server=$!
  for _ in $(seq 100); do grep -q port= "$work/server.out" && break; sleep 0.1; done
  db_port=$(sed -n 's/^port=//p' "$work/server.out")
}

stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
}

# Total instructions of the service over `$2` lookups (default: LOOKUPS)
# against a server answering `$1` records.
count() {
  local n=${2:-$lookups}
  start_server "$1"
  local port
  port=$(free_port)
  env -i PATH="$PATH" PORT="127.0.0.1:$port" DB="mongodb://127.0.0.1:$db_port/test" \
    valgrind --tool=callgrind --callgrind-out-file="$keep/service.$1.$n" build/currency-api \
    >"$work/service.log" 2>&1 &
  local service=$!
  for _ in $(seq 600); do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/" && break; sleep 0.1; done
  for _ in $(seq "$n"); do
    curl -sf -o /dev/null --max-time 120 "http://127.0.0.1:$port/currency?char_code=USD&date=20261215"
  done
  kill -TERM "$service"
  wait "$service" || true
  stop_server
  sed -n 's/^summary: //p' "$keep/service.$1.$n"
}

# Total instructions of the direct loop running `$2` seconds against a server
# answering `$1` records, then the count of its lookups.
count_direct() {
  start_server "$1"
  valgrind --tool=callgrind --callgrind-out-file="$keep/direct.$1.$2" build/bench-direct-find \
    "mongodb://127.0.0.1:$db_port/test" 1 "$2" USD 20261215 >"$work/direct.out" 2>/dev/null
  stop_server
  echo "$(sed -n 's/^summary: //p' "$keep/direct.$1.$2") $(sed -n 's/^lookups=\([0-9]*\).*/\1/p' "$work/direct.out")"
}

one=$(count 1)
many=$(count "$records")
echo "1 record: $one instructions; $records records: $many instructions ($lookups lookups each)"
echo "per extra record: $(((many - one) / (lookups * (records - 1))))"

half=$(count "$records" $((lookups / 2)))
service=$(((many - half) / (lookups - lookups / 2)))
read -r short_total short_lookups < <(count_direct "$records" 10)
read -r long_total long_lookups < <(count_direct "$records" 30)
direct=$(((long_total - short_total) / (long_lookups - short_lookups)))
echo "one lookup of $records records: service $service instructions, direct loop $direct" \
  "($short_lookups and $long_lookups lookups); ratio $(python3 -c "print(f'{$service / $direct:.2f}')")"
