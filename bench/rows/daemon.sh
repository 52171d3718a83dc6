#!/usr/bin/env bash
# The daemon at rest, each figure next to a baseline of the same run:
# - the stripped binary;
# - private dirty memory with no device against a do-nothing program linked
#   to the same libraries, and its growth per device from 0 to 50 devices;
# - the daemon's own CPU (its children not counted) over an idle window with
#   50 devices, against what the script runs and control-centre requests it
#   made in that window cost a bare caller (spawn of "sh -c true", a POST on
#   a fresh connection).
# The router scripts are stand-ins that record their runs; the control centre
# is ferrolane-cc over plain HTTP, the proxies one local microsocks, the
# tunnel probe's target a local listener. Runs in private mount and network
# namespaces, with an overlay over /etc.
#
#   bench/rows/daemon.sh [BUILD_DIR]   (FL_BENCH_IDLE_SECONDS, default 600;
#                                       FL_BENCH_PERF=FILE records a profile)
set -uo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
BUILD=$(cd "$BUILD" && pwd)
IDLE=${FL_BENCH_IDLE_SECONDS:-600}
BIN=$BUILD/ferrolane
CC=$BUILD/ferrolane-cc

skip() {
  echo "| daemon | (all rows) | - | - | - | - | missed: $1 |"
  exit 0
}

if [[ ${FL_BENCH_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root for a private mount namespace"
  [[ -x $BIN && -x $CC ]] || skip "ferrolane and ferrolane-cc not built"
  for tool in microsocks g++ unshare strip curl ip python3; do
    command -v "$tool" >/dev/null || skip "$tool not installed"
  done
  exec env FL_BENCH_INSIDE=1 unshare -m -n --propagation private bash "$0" "$BUILD"
fi

work=$(mktemp -d /tmp/fl-bench.XXXXXX)
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
  { rm -rf "$work"; skip "overlay mount failed"; }
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  cd /
  umount /etc 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
ip link set lo up
# The tunnel probe's host, reached through the proxy: a listener that accepts.
echo "127.0.0.1 www.baidu.com" >>/etc/hosts
python3 -c 'import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443))
s.listen(64)
while True:
    s.accept()[0].close()' &
pids+=($!)
say() { echo "$*" >&2; }

free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
kib() { awk -v k="$1" 'BEGIN { printf "%.1f KiB", k }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }
private_dirty() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

g++ -O2 -o baseline "$SRC/bench/tools/baseline.cpp" -Wl,--no-as-needed -lcurl -lssl -lcrypto -lyaml ||
  skip "cannot build the baseline program"

# --- stripped binary
strip -o ferrolane.stripped "$BIN"
size=$(($(stat -c %s ferrolane.stripped) / 1024))
verdict=met
((size <= 1536)) || verdict="missed: larger than 1.5 MiB"
echo "| daemon | binary, stripped | $(mib "$size") | - | - | ≤ 1.5 MiB | $verdict |"

# --- the world around the daemon
SOCKS=$(free_port 19080)
microsocks -i 127.0.0.1 -p "$SOCKS" -u u -P p >/dev/null 2>&1 &
pids+=($!)
{
  printf '{"agents": ['
  for i in $(seq 0 49); do
    ((i > 0)) && printf ','
    printf '{"api_key": "key-%d", "api_secret": "secret-%d", "agent_id": "agent-%d"}' "$i" "$i" "$i"
  done
  printf ']}\n'
} >agents.json
printf '[{"host": "127.0.0.1", "port": %d, "user": "u", "pass": "p"}]\n' "$SOCKS" >pool.json
"$CC" -listen 127.0.0.1 -port 0 -port-file cc.port -plain-http 1 -agents agents.json -pool pool.json >cc.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [[ -s cc.port ]] && break
  sleep 0.05
done
[[ -s cc.port ]] || skip "ferrolane-cc did not start"
CCURL=http://127.0.0.1:$(cat cc.port)

D=/etc/ferrolane
mkdir -p "$D/scripts"
for s in "$SRC"/scripts/router/*.sh; do
  name=$(basename "$s")
  out=""
  case $name in
    check-arp.sh) out="echo ACTIVE" ;;
    check-interface-up.sh) out="echo UP" ;;
    check-redsocks-alive.sh) out="echo ALIVE" ;;
  esac
  printf '#!/bin/sh\necho "%s" >> %s\n%s\nexit 0\n' "$name" "$work/calls" "$out" >"$D/scripts/$name"
done

# state_file N: N devices, each of its own agent, on leases without expiry
state_file() {
  local i mac
  {
    printf '{'
    for ((i = 0; i < $1; i++)); do
      ((i > 0)) && printf ','
      mac=$(printf '02:00:00:00:00:%02X' "$i")
      printf '"%s": {"MAC": "%s", "Credential": {"api_key": "key-%d", "api_secret": "secret-%d", "agent_id": "agent-%d", "agent_name": ""}, ' \
        "$mac" "$mac" "$i" "$i" "$i"
      printf '"ProxyConfig": {"proxy_id": "p%d", "protocol": "socks5", "server_ip": "127.0.0.1", "port": %d, "user": "u", "pass": "p", "expire_at": 0}, ' \
        "$i" "$SOCKS"
      printf '"LastSeenAt": %d, "Renewing": false, "slot": %d, "mark_id": %d, "redsocks_port": %d}' \
        "$(date +%s)" "$i" $((i + 1)) $((12301 + i))
    done
    printf '}\n'
  } >"$work/state.json"
}
cat >"$D/config.yaml" <<YAML
gateway_name: bench-gw
network:
  lan_interface: lo
  upstream_interface: lo
  max_devices: 250
control_center:
  api_url: $CCURL
state:
  file: $work/state.json  # its running copy lands in $work/tmp, not in the machine's /tmp
allowed_agents:
  - api_key: key-0
    api_secret: secret-0
    agent_id: agent-0
YAML

# run_daemon N: starts the daemon over N restored devices; its pid in $gw
run_daemon() {
  state_file "$1"
  rm -f "$work/calls"
  "$BIN" -config "$D/config.yaml" -port "$(free_port 18300)" >/dev/null 2>"$work/daemon-$1.log" &
  gw=$!
  pids+=("$gw")
}
stop_daemon() {
  kill -TERM "$gw" 2>/dev/null
  wait "$gw" 2>/dev/null
}

# --- memory: do-nothing program, daemon with 0 and with 50 devices
./baseline idle &
base=$!
pids+=("$base")
sleep 2
base_pd=$(private_dirty "$base")
kill "$base"

say "memory with 0 devices"
run_daemon 0
sleep 25  # past the first check cycle and the first upstream checks
pd0=$(private_dirty "$gw")
stop_daemon
say "memory and idle CPU with 50 devices (${IDLE}s window)"
run_daemon 50
sleep 25
pd50=$(private_dirty "$gw")

extra=$((pd0 - base_pd))
verdict=met
((extra <= 1536)) || verdict="missed: $(kib "$extra") above the do-nothing program"
echo "| daemon | private dirty at rest, no device | $(mib "$pd0") | $(mib "$base_pd") (do-nothing program) | $(awk -v a="$pd0" -v b="$base_pd" 'BEGIN { printf "%.2f", a / b }') | ≤ baseline + 1.5 MiB | $verdict |"
per=$(awk -v a="$pd50" -v b="$pd0" 'BEGIN { printf "%.1f", (a - b) / 50 }')
verdict=met
awk -v p="$per" 'BEGIN { exit !(p <= 8) }' || verdict="missed: above 8 KiB"
echo "| daemon | private dirty growth per device, 0 → 50 | $per KiB | - | - | ≤ 8 KiB | $verdict |"

# --- idle CPU over the window, 50 devices
hz=$(getconf CLK_TCK)
calls0=$(wc -l <"$work/calls")
req0=$(wc -l <cc.log)
t0=$(own_ticks "$gw")
if [[ -n ${FL_BENCH_PERF:-} ]]; then  # a profile of the window, for perf report -i
  perf record -g -p "$gw" -o "$FL_BENCH_PERF" -- sleep "$IDLE" >/dev/null 2>&1
else
  sleep "$IDLE"
fi
t1=$(own_ticks "$gw")
calls=$(($(wc -l <"$work/calls") - calls0))
reqs=$(($(wc -l <cc.log) - req0))
stop_daemon
spawn_us=$(./baseline spawn 200)
post_us=$(./baseline post "$CCURL/api/ledger" 200)
cpu_pct=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$IDLE" 'BEGIN { printf "%.3f", 100 * t / hz / s }')
base_pct=$(awk -v c="$calls" -v r="$reqs" -v su="$spawn_us" -v pu="$post_us" -v s="$IDLE" \
  'BEGIN { printf "%.3f", 100 * (c * su + r * pu) / 1e6 / s }')
ratio=$(awk -v a="$cpu_pct" -v b="$base_pct" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')
verdict=met
awk -v p="$cpu_pct" 'BEGIN { exit !(p <= 0.5) }' || verdict="missed: above 0.5% of a core"
echo "| daemon | idle CPU, 50 devices, ${IDLE} s | ${cpu_pct}% of a core | ${base_pct}% ($calls script runs × ${spawn_us} µs, $reqs centre requests × ${post_us} µs) | $ratio | ≤ 0.5% | $verdict |"
