#!/usr/bin/env bash
# The real daemon under a crowd of slow clients: 150 connections that never
# finish their request do not hold up /status, and SIGTERM still suspends
# every device and exits 0; when a suspend script hangs, the budget runs out,
# the exit status is non-zero and the last log line names what was undone.
#
# Runs in private mount and network namespaces (lib/harness.sh);
# router scripts are stand-ins that record their calls. No control centre:
# the devices come back from a persisted state file.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
hn_enter -- "$@"
crowd_pid=""
hn_on_exit() { [[ -n $crowd_pid ]] && kill "$crowd_pid" 2>/dev/null; }
# Only what this test writes: no token or credentials of the machine's own.
rm -rf "$D"
mkdir -p "$D/scripts"

hn_config name=front-e2e gateway_ip=127.0.0.1 url=http://127.0.0.1:1 "k|s|a"

# stand_ins HANG: every script records its call; stop-redsocks.sh takes a
# moment, or hangs when HANG is 1.
stand_ins() {
  hn_scripts ""
  if [[ $1 == 1 ]]; then hn_script stop-redsocks.sh "sleep 60"; else hn_script stop-redsocks.sh "sleep 0.2"; fi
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

# 150 connections sending a request head a byte at a time and never
# finishing it.
start_crowd() {
  python3 "$SRC/tests/shell/lib/slow_clients.py" "$PORT" "$T/crowd.ready" &
  crowd_pid=$!
  for _ in $(seq $((200 * SLOW))); do
    [[ -e $T/crowd.ready ]] && break
    sleep 0.05
  done
}

start_gateway() {  # start_gateway LOG
  hn_start "$1"
  hn_wait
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
hn_stop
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

# --- A request in progress at SIGTERM finishes while the budget allows: its
# script takes 3 s, the signal comes 0.5 s into it.
stand_ins 0
hn_script get-router-connected-devices.sh "sleep 3; echo '192.0.2.7 dev lo lladdr aa:bb:cc:00:00:07 REACHABLE'"
check "daemon starts for the slow request" start_gateway gw3.log
: >"$CALLS"
curl -s -o "$T/slow.body" -w '%{http_code}' -m 15 "$API/router/devices" >"$T/slow.status" &
slow_pid=$!
for _ in $(seq $((100 * SLOW))); do
  grep -q "^get-router-connected-devices.sh" "$CALLS" && break
  sleep 0.05
done
sleep 0.5
hn_stop
status=$?
wait "$slow_pid"
check "the request in progress is answered 200" test "$(cat "$T/slow.status")" = 200
check "with the router's clients" grep -qi "aa:bb:cc:00:00:07" "$T/slow.body"
check "SIGTERM during the request exits 0" test "$status" -eq 0
for i in 1 2 3; do
  check "instance px$i still stopped" grep -q "^stop-redsocks.sh px$i" "$CALLS"
done

# --- A suspend script that hangs: the budget runs out.
stand_ins 1
check "daemon starts again" start_gateway gw2.log
: >"$CALLS"
hn_stop
status=$?
check "SIGTERM over budget exits non-zero" test "$status" -ne 0
check "firewall still cleaned" grep -q "^clean-firewall.sh" "$CALLS"
check "last line names what was left undone" \
  grep -q "Shutdown ran out of time.*suspending local proxy services" <(tail -n 1 "$T/gw2.log")

hn_finish
