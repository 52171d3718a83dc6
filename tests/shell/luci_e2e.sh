#!/usr/bin/env bash
# The LuCI app end to end: the real rpcd exec plugin and the daemon's client
# mode against the real daemon and the reference control centre, then the
# pages in a real browser (chromium) through a stand-in of uhttpd and rpcd
# that checks the session and the app's ACL on every call.
#
# Runs in a private mount and network namespace like the other end-to-end
# tests; /usr/sbin gets an overlay with stand-ins for `ferrolane` (the real
# binary on the test's port), `logread` and /etc/init.d/ferrolane.
# FL_LUCI_SCREENSHOTS=DIR writes a screenshot of each page there
# (docs/img holds the ones shown in the README).
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
for tool in python3 chromium chromedriver; do
  command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
# Debian's python3-selenium belongs to Debian's python3, whatever else is
# first on the search path.
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3
"$PY" -c 'import selenium' 2>/dev/null || { echo "skip: python3-selenium not installed"; exit 77; }
hn_enter -- "$@"

LIB=$SRC/tests/shell/lib/luci
APP=$SRC/openwrt/luci-app-ferrolane
PLUGIN=$APP/root/usr/libexec/rpcd/luci.ferrolane
TOKEN=lab-operator-token
MAC0=02:fe:00:00:00:0a
sa_pid=""

hn_centre '{"agents": [
  {"api_key": "lab-key-1", "api_secret": "lab-secret-1", "agent_id": "lab-agent-1"},
  {"api_key": "lab-key-2", "api_secret": "lab-secret-2", "agent_id": "lab-agent-2"},
  {"api_key": "lab-key-3b", "api_secret": "lab-secret-3b", "agent_id": "lab-agent-3"}]}' \
  '[{"host": "127.0.0.1", "port": 9, "user": "u", "pass": "p", "province": "Guangdong", "city": "Shenzhen", "public_ip": "10.77.2.11"},
    {"host": "127.0.0.1", "port": 7, "user": "u", "pass": "p", "province": "Zhejiang", "city": "Hangzhou", "public_ip": "10.77.2.12"}]'
hn_config comment="# Lab gateway" name='"Lab Gateway"' gateway_ip=127.0.0.1 indent=4 \
  agents_comment="# agents of the lab" \
  "lab-key-1|lab-secret-1|lab-agent-1|Lab agent 1" "lab-key-2|lab-secret-2|lab-agent-2|Lab agent 2"
echo "$TOKEN" >"$D/operator-token"
hn_scripts "$MAC0"
hn_script get-router-connected-devices.sh 'echo "10.77.1.10 dev br-lan lladdr 02:fe:00:00:00:0a REACHABLE"
echo "10.77.1.11 dev br-lan lladdr 02:fe:00:00:00:0b STALE"'
hn_script get-dhcp-leases.sh 'echo "1781553600 02:fe:00:00:00:0a 10.77.1.10 laptop"
echo "1781553600 02:fe:00:00:00:0b 10.77.1.11 phone"'
hn_script get-wifi-clients.sh 'echo "02:fe:00:00:00:0b -52 dBm / -95 dBm"'

# The router's commands, as the plugin and the client mode find them.
mkdir -p "$T/sbin"
mount -t tmpfs tmpfs "$T/sbin" || { echo "skip: tmpfs mount failed"; exit 77; }
mkdir -p "$T/sbin/upper" "$T/sbin/work"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$T/sbin/upper,workdir=$T/sbin/work" /usr/sbin ||
  { echo "skip: overlay over /usr/sbin failed"; exit 77; }
hn_on_exit() {
  [[ -n $sa_pid ]] && kill "$sa_pid" 2>/dev/null
  umount /usr/sbin 2>/dev/null
  umount "$T/sbin" 2>/dev/null
}
printf '#!/bin/sh\nexec %s %s -port %s "$@"\n' "$RUN" "$BIN" "$PORT" >/usr/sbin/ferrolane
printf '#!/bin/sh\nsed "s/^/daemon.err ferrolane[1]: /" %s/gw.log\n' "$T" >/usr/sbin/logread
chmod +x /usr/sbin/ferrolane /usr/sbin/logread
mkdir -p /etc/init.d
printf '#!/bin/sh\necho "$1" >> %s/service.log\n' "$T" >/etc/init.d/ferrolane
chmod +x /etc/init.d/ferrolane

hn_start gw.log
check "daemon answers" hn_wait

# --- The plugin and the client mode, as rpcd runs them.
list=$("$PLUGIN" list)
check "list names the methods with their arguments" \
  grep -q '"proxy":{"mac":"","ip":"","agent_id":"","province":"","city":""}' <<<"$list"
if command -v busybox >/dev/null; then
  check "the plugin runs under busybox ash" grep -q '"status":{}' <(busybox sh "$PLUGIN" list)
fi
call() { printf '%s' "$2" | "$PLUGIN" call "$1"; }
check "status through the plugin, with the token file's token" grep -q '"router_name":"Lab Gateway"' <(call status '{}')
check "an API refusal comes back as error and status" \
  grep -qx '{"error":"agent lab-agent-9 not found in allowed_agents","status":404}' \
  <(call proxy '{"agent_id":"lab-agent-9","mac":"02:fe:00:00:00:0c"}')
check "proxy registers the device" grep -q '"device_mac":"02:FE:00:00:00:0C"' \
  <(call proxy '{"agent_id":"lab-agent-2","mac":"02:fe:00:00:00:0c"}')
check "unregister frees it" grep -q '"status":"disconnected"' <(call unregister '{"mac":"02:fe:00:00:00:0c"}')
check "syslog reads the service's lines" grep -q 'ferrolane\[1\]: .*Config loaded successfully' <(call syslog '{"lines":50}')
check "service runs the init script" grep -q '"action":"restart"' <(call service '{"action":"restart"}')
check "bad arguments are refused" grep -q '"status":400' <(call logs '{"lines":"x"}')
check "an unreachable daemon is status 0" grep -q '"status":0' \
  <(printf '{}' | $RUN "$BIN" -rpc status -port 1 -config "$D/config.yaml")

# The pages test the views, the stand-ins and the plugin, whose code does
# not change with the daemon's architecture: under an emulator they only add
# its slowness (a page's wait ran out there), so they run in the native trees.
if [[ -n $RUN ]]; then
  echo "the browser cases run in the native trees only"
  hn_finish
fi

# --- The pages in the browser.
"$LIB/standin.py" --app "$APP" --runtime "$LIB/luci.js" --port-file "$T/standin.port" --calls "$T/ubus.log" \
  --manual-clock 2>"$T/standin.log" &
sa_pid=$!
for _ in $(seq 100); do
  [[ -s $T/standin.port ]] && break
  sleep 0.05
done
check "stand-in serves" test -s "$T/standin.port"
shots=${FL_LUCI_SCREENSHOTS:-}
[[ -n $shots ]] && mkdir -p "$shots"
mkdir -p "$T/home"
HOME=$T/home STANDIN=http://127.0.0.1:$(cat "$T/standin.port") API=$API TOKEN=$TOKEN CONFIG=$D/config.yaml \
  CALLS=$T/ubus.log VIEWS=$APP/htdocs/luci-static/resources/view/ferrolane SHOTS=$shots SLOW=$SLOW \
  "$PY" "$LIB/browser_test.py" >"$T/browser.out" 2>&1
status=$?
cat "$T/browser.out"
check "browser cases pass" test "$status" = 0
check "the page's restart reached the init script" grep -qx restart "$T/service.log"
[[ $status == 0 ]] || { echo "--- stand-in log"; tail -50 "$T/standin.log"; }
hn_finish
