#!/usr/bin/env bash
# No agent secret, operator token or proxy password leaves the daemon where
# others can read it. A full life against the real daemon, the reference
# control centre over TLS and the real relay scripts with ferrolane-relay:
# register, a proxy sweep (lease renewed; the unreachable endpoint reported
# and replaced), agent-list edits through the API, shutdown, restart and
# restore, unregister. Meanwhile every process's argument list and
# environment is sampled; afterwards the daemon's output, every API answer
# (the log ring's included) are searched; files holding secrets must be 0600.
#
# Runs in a private mount and network namespace (tests/shell/lib/harness.sh);
# router scripts other than the instance scripts are recording stand-ins.
set -uo pipefail
# The instance scripts start ferrolane-relay themselves, not through an emulator.
[[ -z ${FL_EXEC_PREFIX:-} ]] || { echo "skip: relay of a cross build"; exit 77; }
source "$(dirname "$0")/lib/harness.sh"
hn_enter -- "$@"
RELAY=$BUILD/ferrolane-relay
[[ -x $RELAY ]] || { echo "skip: $RELAY not built"; exit 77; }

rnd() { openssl rand -hex 12; }
KEY_A=agent-a-key
SECRET_A=sa-$(rnd)
KEY_B=agent-b-key
SECRET_B=sb-$(rnd)
SECRET_B2=sb2-$(rnd)
TOKEN=tok-$(rnd)
P1=pp1-$(rnd)
P2=pp2-$(rnd)
P3=pp3-$(rnd)
MAC=aa:bb:cc:dd:ee:07
UMAC=AA:BB:CC:DD:EE:07
SECRETS=$T/secrets
printf '%s\n' "$SECRET_A" "$SECRET_B" "$SECRET_B2" "$TOKEN" "$P1" "$P2" "$P3" >"$SECRETS"

# Unreachable endpoints (only lo is up here): the first proxy sweep reports
# the device's and leases a replacement.
hn_centre "{\"agents\": [{\"api_key\": \"$KEY_A\", \"api_secret\": \"$SECRET_A\", \"agent_id\": \"agent-a\", \"agent_name\": \"A\"}]}" \
  "[{\"host\": \"192.0.2.11\", \"port\": 1080, \"user\": \"u1\", \"pass\": \"$P1\", \"province\": \"Zhejiang\", \"city\": \"Hangzhou\", \"public_ip\": \"198.51.100.11\"},
    {\"host\": \"192.0.2.12\", \"port\": 1080, \"user\": \"u2\", \"pass\": \"$P2\", \"province\": \"Zhejiang\", \"city\": \"Hangzhou\", \"public_ip\": \"198.51.100.12\"},
    {\"host\": \"192.0.2.13\", \"port\": 1080, \"user\": \"u3\", \"pass\": \"$P3\", \"province\": \"Zhejiang\", \"city\": \"Hangzhou\", \"public_ip\": \"198.51.100.13\"}]"

(umask 077 && hn_config name=secrets-gw gateway_ip=127.0.0.1 max=4 "$KEY_A|$SECRET_A|agent-a|A")
(umask 077 && echo "$TOKEN" >"$D/operator-token")
hn_scripts "$MAC"
for s in lib.sh start-redsocks.sh stop-redsocks.sh update-device-proxy.sh check-redsocks-alive.sh; do
  cp "$SRC/scripts/router/$s" "$D/scripts/$s"
done
export PATH=$BUILD:$PATH FERROLANE_RUN_DIR=$T/run FERROLANE_PROXY_DNS=off

# --- Sampling every process's argument list and environment.
# A hit in an argument list is kept as the argument list itself: the process
# may be gone by the time anyone looks.
sampler() {
  local f pid
  while :; do
    {
      grep -a -H -F -f "$SECRETS" /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' '
      grep -l -a -F -f "$SECRETS" /proc/[0-9]*/environ 2>/dev/null | while read -r f; do
        pid=${f#/proc/}
        pid=${pid%%/*}
        printf '%s: %s\n' "$f" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
      done
    } >>"$T/proc-hits"
    sleep 0.05
  done
}
: >"$T/proc-hits"
sampler &
sampler_pid=$!

# --- API calls: bodies and the token travel in files, never on curl's own
# command line; every answer is kept.
printf 'Authorization: Bearer %s\n' "$TOKEN" >"$T/auth"
call() {  # call METHOD PATH [BODY] -> "STATUS BODY"
  local data=()
  if [[ $# -ge 3 ]]; then
    printf '%s' "$3" >"$T/req"
    data=(-H 'Content-Type: application/json' --data-binary "@$T/req")
  fi
  curl -s -o "$T/body" -w '%{http_code}' -X "$1" -H "@$T/auth" "${data[@]}" "$API$2" >"$T/status"
  { echo "== $1 $2"; cat "$T/body"; echo; } >>"$T/answers"
  echo "$(cat "$T/status") $(cat "$T/body")"
}
lacks_any() { ! grep -q -F -f "$SECRETS" "$1"; }
body() { printf '{"api_key":"%s","api_secret":"%s","device_mac":"%s"}' "$1" "$2" "$MAC"; }
proxy_id() { call GET /devices | grep -o '"proxy_id":"[^"]*"' | head -n1; }
start() {
  hn_start "err$1.log" "out$1.log"
  hn_wait
}
# private WANT...: every file here that holds a secret is 0600, and each
# WANT is one of them.
private() {
  local f held bad=0
  held=$(grep -rlF -f "$SECRETS" "$D" /tmp/ferrolane "$T/run" 2>/dev/null)
  for f in "$@"; do
    grep -qx -- "$f" <<<"$held" || { echo "  $f holds no secret"; bad=1; }
  done
  for f in $held; do
    [[ $(stat -c %a "$f") == 600 ]] || { echo "  $f is $(stat -c %a "$f")"; bad=1; }
  done
  ((bad == 0))
}
relays() { pgrep -f "^ferrolane-relay .*$T/run" || true; }

# --- First run: register, one proxy sweep, agent-list edits.
start 1
check "registers" grep -q '^200 ' <(call POST /register "$(body "$KEY_A" "$SECRET_A")")
check "a wrong secret is refused" grep -qv '^200 ' <(call POST /register "$(body "$KEY_A" "x$SECRET_A")")
check "a relay serves the device" test -n "$(relays)"
first=$(proxy_id)
for _ in $(seq $((120 * SLOW))); do
  [[ $(proxy_id) != "$first" ]] && grep -q "Renewed TTL" "$T/out1.log" && break
  sleep 1
done
check "the sweep renewed the lease" grep -q "Renewed TTL" "$T/out1.log"
check "the sweep replaced the unreachable endpoint" test "$(proxy_id)" != "$first"
check "heartbeat" grep -q '^200 ' <(call POST /heartbeat "$(body "$KEY_A" "$SECRET_A")")
for path in /status /devices /auth_status /router/devices /router/diagnostics; do
  call GET "$path" >/dev/null
done
check "agent added" grep -q '^200 ' \
  <(call POST /config/agents "{\"api_key\":\"$KEY_B\",\"api_secret\":\"$SECRET_B\",\"agent_id\":\"agent-b\"}")
check "agent list replaced" grep -q '^200 ' <(call PUT /config/agents \
  "[{\"api_key\":\"$KEY_A\",\"api_secret\":\"$SECRET_A\",\"agent_id\":\"agent-a\"},{\"api_key\":\"$KEY_B\",\"api_secret\":\"$SECRET_B2\",\"agent_id\":\"agent-b\"}]")
check "agent list read" grep -q '^200 ' <(call GET /config/agents)
check "agent removed" grep -q '^200 ' <(call DELETE "/config/agents?agent_id=agent-b")
printf 'Authorization: Bearer x%s\n' "$TOKEN" >"$T/auth"
check "a wrong token is refused" grep -qv '^200 ' <(call GET /config/agents)
printf 'Authorization: Bearer %s\n' "$TOKEN" >"$T/auth"
check "the log ring answers" grep -q '^200 ' <(call GET "/logs?lines=1000")
check "relays run with no secret in their arguments or environment" bash -c '
  pids=$(pgrep -f "^ferrolane-relay .*$1/run") && [[ -n $pids ]] || exit 1
  for p in $pids; do
    ! grep -a -q -F -f "$2" "/proc/$p/cmdline" "/proc/$p/environ" || exit 1
  done' _ "$T" "$SECRETS"
check "the relay's credentials and the saved agent list are private" \
  private "$T/run/relay-$(proxy_id | cut -d'"' -f4).cred" "$D/config.yaml"
check "SIGTERM exits 0" hn_stop
check "instances stopped" test -z "$(relays)"
check "the state file is private" private "$D/state.json"

# --- Second run: restored from the state file, then unregistered.
start 2
for _ in $(seq $((50 * SLOW))); do
  [[ -n $(relays) ]] && break
  sleep 0.1
done
check "the device's relay is back" test -n "$(relays)"
check "unregisters" grep -q '^200 ' <(call POST /unregister "$(body "$KEY_A" "$SECRET_A")")
check "SIGTERM exits 0 again" hn_stop
kill "$sampler_pid" 2>/dev/null
wait "$sampler_pid" 2>/dev/null

# --- What was written.
# The instance scripts read the password from their standard input.
check "no secret in any process's arguments or environment" test ! -s "$T/proc-hits"
head -n 5 "$T/proc-hits"
echo "note: $(wc -l <"$T/proc-hits") samples caught a secret in a process's arguments or environment"
for f in "$T"/out*.log "$T"/err*.log "$T/answers"; do
  check "no secret in $(basename "$f")" lacks_any "$f"
done
check "the agent list was saved" bash -c 'grep -q agent-a "$1" && ! grep -q agent-b "$1"' _ "$D/config.yaml"
((FAIL == 0)) || tail -n 30 "$T"/err*.log "$T"/out*.log
hn_finish
