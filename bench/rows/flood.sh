#!/usr/bin/env bash
# The daemon's resident memory under a flood of the largest bodies it reads,
# against the daemon at rest: 16 clients on one address, in parallel, each
# sending PUT /config/agents bodies of 512 KiB in turn, one of 174762 empty
# objects (refused by the value limit before anything is built) and one of a
# single long string (built whole, then refused as a credential without its
# fields); no operator token is set, so nothing stops them before the body.
# Peak is the daemon's VmHWM, after is VmRSS once the flood has ended.
# The world is the one of bench/rows/daemon.sh (bench/lib/world.sh).
#
#   bench/rows/flood.sh [BUILD_DIR]   (FL_BENCH_FLOOD_ROUNDS per client, default 20)
set -uo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
BUILD=$(cd "$BUILD" && pwd)
AREA=front
# shellcheck source=SCRIPTDIR/../lib/world.sh
. "$(dirname "$0")/../lib/world.sh"
ROUNDS=${FL_BENCH_FLOOD_ROUNDS:-20}

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

world_enter
world_centre 1
world_scripts
world_config 1
rm -f "$D/operator-token"
state_file 0
run_daemon flood
wait_api || skip "the daemon did not answer"
sleep 3
rest=$(status_kib "$gw" VmRSS)

say "flood: 16 clients x $ROUNDS rounds of two 512 KiB bodies"
python3 - "$PORT" "$ROUNDS" <<'PY' >flood.out
import http.client, sys, threading
port, rounds = int(sys.argv[1]), int(sys.argv[2])
limit = 512 * 1024
objects = "[{}" + ",{}" * ((limit - 4) // 3) + "]"
string = '[{"api_key":"' + "a" * (limit - 20) + '"}]'
statuses = {}
lock = threading.Lock()
def client():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(rounds):
        for body in (objects, string):
            c.request("PUT", "/config/agents", body=body.encode(), headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            with lock:
                statuses[r.status] = statuses.get(r.status, 0) + 1
threads = [threading.Thread(target=client) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(f"{k}x{v}" for k, v in sorted(statuses.items())))
PY
sleep 1
peak=$(status_kib "$gw" VmHWM)
after=$(status_kib "$gw" VmRSS)
stop_daemon
say "answers: $(cat flood.out)"
grep -qx "400x$((16 * ROUNDS * 2))" flood.out || skip "unexpected answers to the flood: $(cat flood.out)"

verdict=met
((peak - rest <= 32 * 1024)) || verdict="missed: more than 32 MiB above rest"
echo "| front | peak RSS, 16 parallel 512 KiB bodies from one address | $(mib "$peak") | $(mib "$rest") (at rest) | $(awk -v a="$peak" -v b="$rest" 'BEGIN { printf "%.2f", a / b }') | ≤ rest + 32 MiB | $verdict |"
verdict=met
((after - rest <= 2 * 1024)) || verdict="missed: more than 2 MiB above rest"
echo "| front | RSS after the flood | $(mib "$after") | $(mib "$rest") (at rest) | $(awk -v a="$after" -v b="$rest" 'BEGIN { printf "%.2f", a / b }') | ≤ rest + 2 MiB | $verdict |"
