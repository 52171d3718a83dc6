#!/usr/bin/env bash
# Bench rows for the HTTP front: /status and /devices (50 devices) against a
# hello-world answer on the same front, and /status p99 while 150 slow
# clients hold connections against its idle p99.
#
#   bench/rows/front.sh [BUILD_DIR]   (FL_BENCH_SECONDS per wrk run, default 5)
set -euo pipefail

BUILD=${1:-${FL_BINARY_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}}
BIN=$BUILD/bench/bench_api_server
SECS=${FL_BENCH_SECONDS:-5}
missed() { echo "| front | $1 | - | - | - | $2 | missed: $3 |"; }
if [[ ! -x $BIN ]]; then
  missed "/status vs hello-world" ">= 0.8x" "bench_api_server not built"
  exit 0
fi
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { missed "/status vs hello-world" ">= 0.8x" "$tool not installed"; exit 0; }
done

portfile=$(mktemp)
crowd=""
"$BIN" serve "$portfile" &
pid=$!
cleanup() {
  [[ -n $crowd ]] && kill "$crowd" 2>/dev/null
  kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -f "$portfile" /tmp/fl-bench-config-*
}
trap cleanup EXIT
for _ in $(seq 100); do
  [[ -s $portfile ]] && break
  sleep 0.05
done
read -r api hello <"$portfile"

rps() {  # rps URL -> requests per second
  echo "wrk $1" >&2
  wrk -t2 -c16 -d"${SECS}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
p99() {  # p99 URL -> 99th percentile latency in ms
  echo "wrk --latency $1" >&2
  wrk -t1 -c4 -d"${SECS}s" --latency "$1" | awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000;
    printf "%.3f\n", v }'
}
row() {  # row MEASURE VALUE BASELINE UNIT GOAL CMP LIMIT  (CMP: ge/le on value/baseline)
  awk -v m="$1" -v v="$2" -v b="$3" -v u="$4" -v g="$5" -v c="$6" -v l="$7" 'BEGIN {
    r = b > 0 ? v / b : 0
    ok = (c == "ge") ? r >= l : r <= l
    printf "| front | %s | %s %s | %s %s | %.2fx | %s | %s |\n", m, v, u, b, u, r, g, ok ? "met" : "missed: ratio " sprintf("%.2f", r)
  }'
}

base=$(rps "http://127.0.0.1:$hello/hello")
status=$(rps "http://127.0.0.1:$api/status")
devices=$(rps "http://127.0.0.1:$api/devices")
row "/status throughput vs hello-world, same front" "$status" "$base" "req/s" ">= 0.8x" ge 0.8
row "/devices (50 devices) throughput vs hello-world" "$devices" "$base" "req/s" ">= 0.8x" ge 0.8

idle=$(p99 "http://127.0.0.1:$api/status")
python3 "$(dirname "$0")/../../tests/shell/lib/slow_clients.py" "$api" &
crowd=$!
sleep 1
loaded=$(p99 "http://127.0.0.1:$api/status")
row "/status p99 with 150 slow clients vs idle p99" "$loaded" "$idle" "ms" "<= 2x" le 2
