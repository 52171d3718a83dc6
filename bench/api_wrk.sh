#!/usr/bin/env bash
# Throughput of /status and /devices (50 registered devices) next to a
# hello-world server on the same front in the same process, then a
# registration over HTTP against its steps called directly.
#
#   bench/api_wrk.sh [BUILD_DIR]    (FL_BENCH_SECONDS per wrk run, default 5)
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
BIN=$BUILD/bench/bench_api_server
SECS=${FL_BENCH_SECONDS:-5}
[[ -x $BIN ]] || { echo "build bench_api_server first: ninja -C $BUILD bench_api_server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

portfile=$(mktemp)
"$BIN" serve "$portfile" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$portfile"' EXIT
for _ in $(seq 100); do
  [[ -s $portfile ]] && break
  sleep 0.05
done
read -r api hello <"$portfile"

run() {  # run NAME URL
  echo "== $1"
  wrk -t2 -c16 -d"${SECS}s" --latency "$2" | grep -E "Requests/sec|Latency  |  50%|  99%"
}
run "hello-world (same front)" "http://127.0.0.1:$hello/hello"
run "GET /status" "http://127.0.0.1:$api/status"
run "GET /devices (50 devices)" "http://127.0.0.1:$api/devices"

echo "== registration: over HTTP vs. its steps called directly"
"$BIN" --benchmark_min_time=1
