# shellcheck shell=bash
# The world around the daemon for the bench rows, sourced by a row script
# after it sets AREA (the table's area for a row that cannot run):
#   world_enter [TOOL...]  re-runs the script in private mount and network
#                      namespaces (after checking TOOLs) with an overlay over /etc, in a work
#                      directory $work that goes at exit
#   world_centre N     one local microsocks ($SOCKS) and ferrolane-cc over
#                      plain HTTP ($CCURL) with agents key-I/secret-I/agent-I
#   world_scripts      recording stand-ins for the router scripts; each run
#                      appends "name args" to $work/calls
#   world_config N     /etc/ferrolane/config.yaml allowing the first N agents
#   state_file N       a state file of N devices, each of its own agent
#   run_daemon LOG, stop_daemon   the daemon ($gw) on $PORT
# The tunnel probe's host resolves to a local listener that answers.

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=$BUILD/ferrolane
CC=$BUILD/ferrolane-cc
D=/etc/ferrolane

skip() {
  echo "| $AREA | (all rows) | - | - | - | - | missed: $1 |"
  exit 0
}
say() { echo "$*" >&2; }

world_enter() {
  if [[ ${FL_BENCH_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || skip "needs root for a private mount namespace"
    [[ -x $BIN && -x $CC ]] || skip "ferrolane and ferrolane-cc not built"
    for tool in microsocks g++ unshare strip curl ip python3 "$@"; do
      command -v "$tool" >/dev/null || skip "$tool not installed"
    done
    exec env FL_BENCH_INSIDE=1 unshare -m -n --propagation private bash "$0" "$BUILD"
  fi
  work=$(mktemp -d /tmp/fl-bench.XXXXXX)
  mkdir -p "$work/etc-upper" "$work/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
    { rm -rf "$work"; skip "overlay mount failed"; }
  pids=()
  trap world_cleanup EXIT
  cd "$work" || exit 1
  ip link set lo up
  # A listener that answers the tunnel probe's first bytes with a TLS alert,
  # as a real server would. One that only closed would fail every probe, and
  # the sweeps would replace every lease instead of resting.
  echo "127.0.0.1 www.baidu.com" >>/etc/hosts
  python3 -c 'import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443))
s.listen(64)
while True:
    c = s.accept()[0]
    c.settimeout(2)
    try:
        c.recv(64)
        c.sendall(bytes([0x15, 3, 1, 0, 2, 2, 40]))
    except OSError:
        pass
    c.close()' &
  pids+=($!)
  g++ -O2 -o baseline "$SRC/bench/tools/baseline.cpp" -Wl,--no-as-needed -lcurl -lssl -lcrypto -lyaml ||
    skip "cannot build the baseline program"
}

world_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  cd /
  umount /etc 2>/dev/null
  if [[ -n ${FL_BENCH_KEEP:-} ]]; then  # the logs of the run, for a look afterwards
    mkdir -p "$FL_BENCH_KEEP"
    cp "$work"/*.log "$work/calls" "$FL_BENCH_KEEP/" 2>/dev/null
  fi
  rm -rf "$work"
}

free_port() {
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

world_centre() {
  local i
  SOCKS=$(free_port 19080)
  microsocks -i 127.0.0.1 -p "$SOCKS" -u u -P p >/dev/null 2>&1 &
  pids+=($!)
  {
    printf '{"agents": ['
    for ((i = 0; i < $1; i++)); do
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
}

world_scripts() {
  local s name out
  mkdir -p "$D/scripts"
  for s in "$SRC"/scripts/router/*.sh; do
    name=$(basename "$s")
    out=""
    case $name in
      check-arp.sh) out="echo ACTIVE" ;;
      check-interface-up.sh) out="echo UP" ;;
      check-redsocks-alive.sh) out="echo ALIVE" ;;
      count-stale-connections.sh) out="echo 0" ;;
    esac
    printf '#!/bin/sh\necho "%s $*" >> %s\n%s\nexit 0\n' "$name" "$work/calls" "$out" >"$D/scripts/$name"
  done
}

world_config() {
  local i
  {
    cat <<YAML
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
YAML
    for ((i = 0; i < $1; i++)); do
      printf '  - api_key: key-%d\n    api_secret: secret-%d\n    agent_id: agent-%d\n' "$i" "$i" "$i"
    done
  } >"$D/config.yaml"
}

mac_of() { printf '02:00:00:00:%02X:%02X' $(($1 / 256)) $(($1 % 256)); }

state_file() {
  local i mac
  {
    printf '{'
    for ((i = 0; i < $1; i++)); do
      ((i > 0)) && printf ','
      mac=$(mac_of "$i")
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

run_daemon() {  # run_daemon NAME: logs in $work/NAME.out and NAME.log
  PORT=$(free_port 18300)
  API=http://127.0.0.1:$PORT
  "$BIN" -config "$D/config.yaml" -port "$PORT" >"$work/$1.out" 2>"$work/$1.log" &
  gw=$!
  pids+=("$gw")
}
# A start-up restoring many devices on a busy machine takes minutes. The
# tries start no process (bash's /dev/tcp, and a read that times out on a
# fifo nobody writes): a curl and a sleep every few milliseconds would take
# a good part of a core from the start-up being timed.
wait_api() {
  local end=$((SECONDS + 300)) tick probe
  [[ -p $work/tick ]] || mkfifo "$work/tick"
  exec {tick}<>"$work/tick"
  while ((SECONDS < end)); do
    if { exec {probe}<>"/dev/tcp/127.0.0.1/$PORT"; } 2>/dev/null; then
      exec {probe}>&-
      if curl -s -o /dev/null "$API/status"; then
        exec {tick}>&-
        return 0
      fi
    fi
    read -r -t 0.005 -u "$tick"
  done
  exec {tick}>&-
  return 1
}
stop_daemon() {
  kill -TERM "$gw" 2>/dev/null
  wait "$gw" 2>/dev/null
}
