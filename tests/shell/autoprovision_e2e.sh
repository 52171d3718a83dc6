#!/usr/bin/env bash
# Auto-provisioning against the real daemon and the reference control centre
# over TLS, with the centre vouching only for identities signed with their own
# key: a client of the router is leased a proxy, its lease is renewed by the
# proxy sweep, survives a restart through the state file, and is released when
# the operator unregisters the device; the centre refuses nothing the gateway
# sent, and does refuse a made-up key signed with anything else.
#
# Waits for the built-in timers (provisioning every 30 s, the proxy sweep
# every 45 s), so it takes about a minute.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
hn_enter -- "$@"

MAC=aa:bb:cc:dd:ee:50
UMAC=AA:BB:CC:DD:EE:50
KEY=auto-gw_192-168-1-50_aa-bb-cc-dd-ee-50
TOKEN=op-$(openssl rand -hex 8)
hn_centre '{"agents": []}' \
  '[{"host": "192.0.2.10", "port": 1080, "user": "u1", "pass": "pool-pass-1", "province": "Zhejiang", "city": "Hangzhou"}]' \
  -vouch-self-keyed 1

hn_config name="Auto GW" lan=br-lan max=4 extra="auto_provision: true
server:
  operator_token: $TOKEN" "k|s|a"
hn_scripts "$MAC"
hn_script get-router-connected-devices.sh "echo '192.168.1.50 dev br-lan lladdr $MAC REACHABLE'"

until_line() {  # until_line FILE REGEX SECONDS
  local i
  for i in $(seq $(($3 * 10 * SLOW))); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
self_keyed_ok() { echo "POST /api/proxy/$1 200 code=0 agent=self-keyed:"; }

hn_start gw1.log
check "daemon starts" hn_wait
check "the client is provisioned" until_line "$T/cc.log" "$(self_keyed_ok acquire)" 40
check "its instance started and its traffic redirected" until_line "$CALLS" "^add-device-proxy.sh $UMAC " 5
check "the device is listed" grep -q "\"mac\":\"$UMAC\"" \
  <(curl -s -H "Authorization: Bearer $TOKEN" "$API/devices")
check "the proxy sweep renews its lease" until_line "$T/cc.log" "$(self_keyed_ok renew)" 30
check "the centre holds one lease" test "$(hn_leases)" -eq 1
check "SIGTERM exits 0" hn_stop
check "the state file marks the identity as made up" grep -q '"self_keyed": true' "$D/state.json"
check "the state file keeps a secret of its own, not the key" lacks "\"api_secret\": \"$KEY\"" <"$D/state.json"

# --- Restored from the state file, the device still speaks as its identity.
hn_start gw2.log
check "daemon starts again" hn_wait
check "the device is back" grep -q "\"mac\":\"$UMAC\"" <(curl -s -H "Authorization: Bearer $TOKEN" "$API/devices")
reply=$(curl -s -H "Authorization: Bearer $TOKEN" -d "{\"mac\":\"$MAC\"}" "$API/unregister")
check "the operator unregisters it" grep -q '离线成功' <<<"$reply"
check "its lease is released" until_line "$T/cc.log" "$(self_keyed_ok release)" 10
check "the centre holds no lease" test "$(hn_leases)" -eq 0
check "the centre refused nothing the gateway sent" lacks "refused" <"$T/cc.log"

# The centre checks such a key against itself only.
body='{"session_id":"X"}'
ts=$(($(date +%s) * 1000))
sig=$(printf '%s\n%s' "$body" "$ts" | openssl dgst -sha256 -hmac "some-other-secret" -binary | base64)
refusal=$(curl -s --cacert "$T/ca.crt" -H "X-Api-Key: $KEY" -H "X-Api-Signature: $sig" -H "X-Timestamp: $ts" \
  -H "X-Nonce: $(cat /proc/sys/kernel/random/uuid)" -H 'Content-Type: application/json' -d "$body" \
  "$CCURL/api/proxy/acquire")
check "a made-up key signed with another secret is refused" grep -q '"code":1003' <<<"$refusal"
hn_finish
