#!/usr/bin/env bash
# "ferrolane -check" against the real binary: exit statuses and reports for a
# good file, a YAML error, a wrong type, a missing file and the shipped
# example, and that none of them starts anything: no router script runs, no
# state is written. Then the daemon itself loads the example without a warning.
#
# Runs in a private mount namespace with an overlay over /etc and /tmp, so
# nothing reaches the machine's own /etc/ferrolane or /tmp/ferrolane.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
hn_enter -- "$@"

hn_scripts 02:00:00:00:00:01

AGENT='allowed_agents:
  - api_key: key-1
    api_secret: secret-that-stays-hidden
    agent_id: agent-1'
printf 'gateway_name: gw\nstate:\n  file: %s/state.json\n%s\n' "$D" "$AGENT" >"$D/good.yaml"
printf 'gateway_name: gw\nnetwork:\n  lan_interface: [br-lan\n%s\n' "$AGENT" >"$D/yaml-error.yaml"
printf '%s\nnetwork:\n  max_devices: fifty\n' "$AGENT" >"$D/wrong-type.yaml"

# A daemon that started would run until stopped; timeout's 124 fails every
# status check below.
run_check() {  # run_check NAME CONFIG
  timeout $((10 * SLOW)) $RUN "$BIN" -check -config "$2" -port "$PORT" >"$D/$1.out" 2>"$D/$1.err"
}

run_check good "$D/good.yaml"
check "good file exits 0" test $? = 0
check "good file: no problem reported" test ! -s "$D/good.err"
check "good file: settings printed" grep -q '^gateway_name *gw$' "$D/good.out"
check "good file: secret masked" grep -q 'api_secret: \*\*\*\*en$' "$D/good.out"
check "good file: secret never printed" bash -c "! grep -q secret-that-stays-hidden '$D/good.out'"

# Without server.operator_token the daemon takes the file's first line.
printf 'token-from-the-file-xy\n' >"$D/operator-token"
run_check token "$D/good.yaml"
check "token file: named, masked" grep -qx 'operator token *\*\*\*\*xy (/etc/ferrolane/operator-token)' "$D/token.out"
check "token file: never printed" bash -c "! grep -q token-from-the-file '$D/token.out'"
rm -f "$D/operator-token"

run_check yaml "$D/yaml-error.yaml"
check "YAML error exits 1" test $? = 1
check "YAML error names its line" grep -q '^error: parse config file: line 4, column [0-9]*: ' "$D/yaml.err"

run_check type "$D/wrong-type.yaml"
check "wrong type exits 1" test $? = 1
check "wrong type names line and key" \
  grep -qF 'error: parse config file: line 6: network.max_devices must be an integer, found "fifty"' "$D/type.err"

run_check missing "$D/absent.yaml"
check "missing file exits 1" test $? = 1
check "missing file names the read error" grep -q '^error: read config file: open ' "$D/missing.err"
check "missing file shows the development defaults" grep -q 'not loaded: development defaults' "$D/missing.out"

cp "$SRC/config.example.yaml" "$D/config.yaml"
timeout $((10 * SLOW)) $RUN "$BIN" -check >"$D/example.out" 2>"$D/example.err"
check "example at the default path exits 0" test $? = 0
check "example loads without a warning" test ! -s "$D/example.err"

check "no router script ran" test ! -e "$CALLS"
check "no state written" test ! -e "$D/state.json" -a ! -e /tmp/ferrolane

$RUN "$BIN" -check=maybe >/dev/null 2>"$D/bad.err"
check "a bad -check value exits 2" test $? = 2

# The example as the daemon itself loads it: no warning up to serving.
$RUN "$BIN" -port 0 >"$D/daemon.out" 2>"$D/daemon.err" &
pid=$!
for _ in $(seq $((100 * SLOW))); do
  grep -q "Gateway Internal HTTP Server broadcasting" "$D/daemon.err" && break
  sleep 0.1
done
kill -TERM "$pid"
wait "$pid"
check "the daemon loads the example" grep -q "Config loaded successfully" "$D/daemon.err"
check "and logs no warning before its shutdown" \
  bash -c "sed '/SIGINT Triggered/,\$d' '$D/daemon.err' | cut -f2 | grep -qvx INFO; test \$? = 1"

if ((FAIL > 0)); then
  for f in "$D"/*.out "$D"/*.err; do
    echo "--- $f"
    cat "$f"
  done
fi
echo "$PASS passed, $FAIL failed"
((FAIL == 0))
