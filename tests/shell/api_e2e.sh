#!/usr/bin/env bash
# An agent's life against the real daemon and the reference control centre
# over TLS: register (MAC resolved from the peer address), list, heartbeat,
# SIGTERM (state kept, instances stopped, lease kept), start again (device
# back before the first request is served), unregister (lease released in the
# centre's ledger).
#
# Runs in a private mount namespace with an overlay over /etc (the test CA
# becomes the system bundle there) and a tmpfs on /tmp; router scripts are
# stand-ins that record their calls.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
hn_enter -- "$@"

KEY=e2e-key
SECRET=e2e-secret-$(openssl rand -hex 8)
MAC=aa:bb:cc:dd:ee:01
UMAC=AA:BB:CC:DD:EE:01
hn_centre "{\"agents\": [{\"api_key\": \"$KEY\", \"api_secret\": \"$SECRET\", \"agent_id\": \"agent-e2e\", \"agent_name\": \"E2E\"}]}" \
  '[{"host": "192.0.2.10", "port": 1080, "user": "u1", "pass": "pool-pass-1", "province": "Zhejiang", "city": "Hangzhou", "public_ip": "198.51.100.10"}]'
leases() { hn_leases; }

# --- The gateway's files: configuration and recording router scripts.
hn_config comment="# end-to-end test gateway" name=e2e-gw gateway_ip=127.0.0.1 max=4 \
  "$KEY|$SECRET|agent-e2e|E2E"
hn_scripts "$MAC"

start_gateway() { hn_start "$1"; }
stop_gateway() { hn_stop; }

# --- First run: register, list, heartbeat.
start_gateway gw1.log
for _ in $(seq $((100 * SLOW))); do
  curl -s -o /dev/null "$API/status" && break
  sleep 0.1
done
check "serves /status" grep -q '^200 ' <(api GET /status)

reply=$(api POST /register "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\"}")
check "register answers 200" grep -q '^200 .*注册成功，代理已就绪' <<<"$reply"
check "MAC resolved from the peer address" grep -q "\"device_mac\":\"$UMAC\"" <<<"$reply"
check "resolve-mac.sh asked for the peer" grep -qx "resolve-mac.sh 127.0.0.1" "$CALLS"
check "no proxy password in the answer" lacks pool-pass <<<"$reply"
PROXY=$(sed -n 's/.*"proxy_id":"\([^"]*\)".*/\1/p' <<<"$reply")
check "redsocks started for the lease" grep -q "^start-redsocks.sh $PROXY " "$CALLS"
check "traffic redirected" grep -q "^add-device-proxy.sh $UMAC " "$CALLS"
check "centre holds one lease" test "$(leases)" -eq 1

check "device listed" grep -q "^200 .*\"mac\":\"$UMAC\"" <(api GET /devices)
check "heartbeat answers 200" grep -q '^200 .*心跳成功' \
  <(api POST /heartbeat "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\"}")

# --- Orderly shutdown: state kept, instances stopped, the lease stays.
: >"$CALLS"
check "SIGTERM exits 0" stop_gateway
check "persistent state holds the device" grep -q "$UMAC" "$D/state.json"
check "instance stopped" grep -q "^stop-redsocks.sh $PROXY" "$CALLS"
check "redirection cleared" grep -q "^remove-device-proxy.sh $UMAC" "$CALLS"
check "lease kept at the centre" test "$(leases)" -eq 1

# --- Second run: the device is back before the first request is answered.
: >"$CALLS"
start_gateway gw2.log
first=""
for _ in $(seq $((100 * SLOW))); do
  first=$(api GET /devices) && [[ $first == 200* ]] && break
  sleep 0.1
done
check "first answer lists the restored device" grep -q "\"mac\":\"$UMAC\".*\"proxy_id\":\"$PROXY\"" <<<"$first"
check "instance started again" grep -q "^start-redsocks.sh $PROXY " "$CALLS"
check "traffic redirected again" grep -q "^add-device-proxy.sh $UMAC " "$CALLS"

reply=$(api POST /unregister "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\",\"mac\":\"$MAC\"}")
check "unregister answers 200" grep -q '^200 .*离线成功，网络恢复直连' <<<"$reply"
check "lease released at the centre" test "$(leases)" -eq 0
check "device gone" grep -q '"result":\[\]' <(api GET /devices)
check "second SIGTERM exits 0" stop_gateway
hn_finish
