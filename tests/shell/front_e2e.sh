#!/usr/bin/env bash
# The real daemon under a crowd of slow clients: 150 connections that never
# finish their request do not hold up /status, and SIGTERM still suspends
# every device and exits 0; when a suspend script hangs, the budget runs out,
# the exit status is non-zero and the last log line names what was undone.
#
# Runs in a private mount namespace with an overlay over /etc and /tmp;
# router scripts are stand-ins that record their calls. No control centre:
# the devices come back from a persisted state file.
set -uo pipefail

SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${FL_BINARY_DIR:-$SRC/build}
BIN=$BUILD/ferrolane

if [[ ${FL_FRONT_E2E_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "skip: needs root"; exit 77; }
  [[ -x $BIN ]] || { echo "skip: $BIN not built"; exit 77; }
  for tool in curl python3 unshare mount; do
    command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
  done
  unshare -m true 2>/dev/null || { echo "skip: mount namespaces not permitted"; exit 77; }
  exec env FL_FRONT_E2E_INSIDE=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/fl-front-e2e.XXXXXX)
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
  { echo "skip: overlay mount failed"; rm -rf "$work"; exit 77; }
tmpwork=$(mktemp -d /var/tmp/fl-tmp.XXXXXX)
mkdir -p "$tmpwork/upper" "$tmpwork/work"
mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$tmpwork/upper,workdir=$tmpwork/work" /tmp
gw_pid=""
crowd_pid=""
cleanup() {
  [[ -n $gw_pid ]] && kill -KILL "$gw_pid" 2>/dev/null
  [[ -n $crowd_pid ]] && kill "$crowd_pid" 2>/dev/null
  wait 2>/dev/null
  cd /
  umount /tmp 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$work" "$tmpwork"
}
trap cleanup EXIT

D=/etc/ferrolane
T=/tmp/front-e2e
# A running state copy another run left in the shared /tmp would add devices.
rm -rf /tmp/ferrolane
CALLS=$T/calls.log
rm -rf "$D"
mkdir -p "$D/scripts" "$T"
PASS=0
FAIL=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    PASS=$((PASS + 1))
    echo "ok   $name"
  else
    FAIL=$((FAIL + 1))
    echo "FAIL $name"
  fi
}

free_port() {
  local p
  for p in $(seq 18280 18380); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
PORT=$(free_port)
API=http://127.0.0.1:$PORT
cat >"$D/config.yaml" <<YAML
gateway_name: front-e2e
network:
  lan_interface: lo
  gateway_ip: 127.0.0.1
  upstream_interface: lo
  max_devices: 8
control_center:
  api_url: http://127.0.0.1:1
state:
  file: $D/state.json
allowed_agents:
  - api_key: k
    api_secret: s
    agent_id: a
YAML

# stand_ins HANG: every script records its call; stop-redsocks.sh takes a
# moment, or hangs when HANG is 1.
stand_ins() {
  local s name extra
  for s in "$SRC"/scripts/router/*.sh; do
    name=$(basename "$s")
    extra=""
    case $name in
      check-arp.sh) extra="echo ACTIVE" ;;
      check-interface-up.sh) extra="echo UP" ;;
      check-redsocks-alive.sh) extra="echo ALIVE" ;;
      stop-redsocks.sh) if [[ $1 == 1 ]]; then extra="sleep 60"; else extra="sleep 0.2"; fi ;;
    esac
    printf '#!/bin/sh\necho "%s $*" >> %s\n%s\nexit 0\n' "$name" "$CALLS" "$extra" >"$D/scripts/$name"
    chmod +x "$D/scripts/$name"
  done
}

# Three devices held at the last shutdown.
persisted_state() {
  python3 - "$D/state.json" <<'PY'
import json, sys
devs = {}
for i in range(1, 4):
    mac = "AA:BB:CC:00:00:0%d" % i
    devs[mac] = {"MAC": mac, "Credential": {"api_key": "k", "api_secret": "s", "agent_id": "a%d" % i},
                 "ProxyConfig": {"proxy_id": "px%d" % i, "protocol": "socks5", "server_ip": "192.0.2.1",
                                 "port": 1080, "expire_at": 4000000000},
                 "LastSeenAt": 0, "Renewing": False, "slot": i - 1, "mark_id": i, "redsocks_port": 12300 + i}
json.dump(devs, open(sys.argv[1], "w"))
PY
}

# 150 connections from several loopback addresses, each sending a request
# head a byte at a time and never finishing it.
start_crowd() {
  python3 - "$PORT" "$T/crowd.ready" <<'PY' &
import socket, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
socks = []
for i in range(150):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 10), 0))
    s.connect(("127.0.0.1", port))
    s.send(b"GET /status HTTP/1.1\r\n")
    socks.append(s)
open(ready, "w").close()
while True:
    for s in socks:
        try:
            s.send(b"X")
        except OSError:
            pass
    time.sleep(1)
PY
  crowd_pid=$!
  for _ in $(seq 200); do
    [[ -e $T/crowd.ready ]] && break
    sleep 0.05
  done
}

start_gateway() {  # start_gateway LOG
  ${FL_EXEC_PREFIX:-} "$BIN" -config "$D/config.yaml" -port "$PORT" >/dev/null 2>"$T/$1" &
  gw_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "$API/status" && return 0
    sleep 0.1
  done
  return 1
}

stop_gateway() {  # stop_gateway -> the exit status
  kill -TERM "$gw_pid"
  wait "$gw_pid"
  local status=$?
  gw_pid=""
  return $status
}

finish() {
  echo "--- daemon logs"
  cat "$T"/gw*.log 2>/dev/null
  echo "$PASS passed, $FAIL failed"
  [[ $FAIL -eq 0 ]]
  exit $?
}

# --- A crowd of slow clients, then SIGTERM.
stand_ins 0
persisted_state
check "daemon starts" start_gateway gw1.log
check "devices restored" grep -q "start-redsocks.sh.*px3" "$CALLS"
start_crowd
check "/status answers while 150 slow clients hold connections" \
  curl -s -f -m 5 -o /dev/null "$API/status"
: >"$CALLS"
stop_gateway
status=$?
check "SIGTERM exits 0" test "$status" -eq 0
for i in 1 2 3; do
  check "instance px$i stopped" grep -q "^stop-redsocks.sh px$i" "$CALLS"
  check "redirection of device $i cleared" grep -q "^remove-device-proxy.sh AA:BB:CC:00:00:0$i" "$CALLS"
done
check "firewall cleaned" grep -q "^clean-firewall.sh" "$CALLS"
check "last line says goodbye" grep -q "System safely decommissioned" <(tail -n 1 "$T/gw1.log")
kill "$crowd_pid" 2>/dev/null
wait "$crowd_pid" 2>/dev/null
crowd_pid=""

# --- A suspend script that hangs: the budget runs out.
stand_ins 1
check "daemon starts again" start_gateway gw2.log
: >"$CALLS"
stop_gateway
status=$?
check "SIGTERM over budget exits non-zero" test "$status" -ne 0
check "firewall still cleaned" grep -q "^clean-firewall.sh" "$CALLS"
check "last line names what was left undone" \
  grep -q "Shutdown ran out of time.*suspending local proxy services" <(tail -n 1 "$T/gw2.log")

finish
