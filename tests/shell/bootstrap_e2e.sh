#!/usr/bin/env bash
# Start-up and shutdown of the real daemon against stand-in router scripts
# that only record their calls: the console record layout, the firewall
# scripts around the run, the dev-default fallback without a configuration,
# orderly exit on SIGTERM and SIGINT (a second signal during the shutdown is
# absorbed), and the command-line exit statuses.
#
# Runs in private mount and network namespaces (lib/harness.sh), so nothing
# reaches the machine's own /etc/ferrolane or /tmp/ferrolane.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
hn_enter -- "$@"
CALLS=$D/calls.log

# Every router script records "name args" and succeeds; a script can be given
# a body of its own.
fake_scripts() {
  rm -f "$D"/scripts/*.sh "$CALLS"
  local s
  for s in "$SRC"/scripts/router/*.sh "$D"/scripts/init-firewall.sh "$D"/scripts/clean-firewall.sh; do
    hn_script "$(basename "$s")" ""
  done
}

wait_for() {  # wait_for FILE FIXED-TEXT SECONDS
  local i
  for ((i = 0; i < $3 * 10 * SLOW; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

exited_with() {  # exited_with PID STATUS SECONDS
  local i
  for ((i = 0; i < $3 * 10 * SLOW; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1"
    wait "$1"
    return 1
  fi
  wait "$1"
  local rc=$?
  [[ $rc -eq $2 ]] || { echo "  exit status $rc, want $2"; return 1; }
}

TAB=$'\t'
LINE_RE="^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{4})${TAB}(INFO|WARN|FATAL)${TAB}[^${TAB}]+/[^${TAB}/]+:[0-9]+${TAB}[^${TAB}]*(${TAB}\{\".*\})?\$"

every_line_is_a_record() {
  local l bad=0
  while IFS= read -r l; do
    [[ $l =~ $LINE_RE ]] || { echo "  not a record: $l"; bad=1; }
  done <"$1"
  ((bad == 0))
}
has_record() {  # has_record FILE LEVEL MESSAGE [FIELDS-PREFIX]
  local l
  while IFS= read -r l; do
    IFS=$TAB read -r _ level _ msg fields <<<"$l"
    [[ $level == "$2" && $msg == "$3" ]] || continue
    [[ -z ${4:-} || $fields == "$4"* ]] && return 0
  done <"$1"
  echo "  no $2 record \"$3\" ${4:-}"
  return 1
}
# The messages of the file's records, in order, one per line.
messages() { cut -f4 "$1"; }
in_order() {  # in_order FILE MESSAGE...: the messages occur in this order
  local file=$1 pos=0 n
  shift
  local m
  for m in "$@"; do
    n=$(messages "$file" | grep -nxF -- "$m" | head -n1 | cut -d: -f1)
    [[ -n $n && $n -gt $pos ]] || { echo "  out of order or missing: $m"; return 1; }
    pos=$n
  done
}
first_call() { head -n1 "$CALLS" | cut -d' ' -f1; }
last_call() { tail -n1 "$CALLS" | cut -d' ' -f1; }
not_called() { ! grep -q "^$1" "$CALLS"; }

INIT="Initializing Ferrolane Firewall (Default DROP / REDIRECT chains)..."
NOCONF="Config file not loaded, using dev defaults"
SIGMSG="SIGINT Triggered: Commencing graceful shutdown protocol..."
SCRUB="Scrubbing OpenWrt iptables intercepts..."
BYE="System safely decommissioned. Goodbye."

# --- run 1: no configuration, failing init-firewall.sh, SIGTERM
fake_scripts
hn_script init-firewall.sh 'echo "nft: table busy"; exit 1'
$RUN "$BIN" -port 0 >"$D/run1.out" 2>"$D/run1.err" &
pid=$!
check "run 1: falls back to dev defaults" wait_for "$D/run1.err" "$NOCONF" 10
kill -TERM "$pid"
check "run 1: SIGTERM ends the daemon with status 0" exited_with "$pid" 0 15
check "run 1: every stderr line is a console record" every_line_is_a_record "$D/run1.err"
check "run 1: firewall record" has_record "$D/run1.err" INFO "$INIT"
check "run 1: init-firewall failure is a warning with its error" \
  has_record "$D/run1.err" WARN "InitFirewall encountered execution warning" '{"error": "'
check "run 1: missing config warning with path and read error" \
  has_record "$D/run1.err" WARN "$NOCONF" '{"path": "/etc/ferrolane/config.yaml", "error": "read config file: '
check "run 1: shutdown records" has_record "$D/run1.err" WARN "$SIGMSG"
check "run 1: record order" in_order "$D/run1.err" "$INIT" "InitFirewall encountered execution warning" \
  "$NOCONF" "$SIGMSG" "$SCRUB" "$BYE"
check "run 1: goodbye is the last record" test "$(messages "$D/run1.err" | tail -n1)" = "$BYE"
check "run 1: init-firewall.sh ran first" test "$(first_call)" = init-firewall.sh
check "run 1: clean-firewall.sh ran last" test "$(last_call)" = clean-firewall.sh
check "run 1: no whitelist script without a configuration" not_called setup-domain-whitelist.sh

# --- run 2: SIGINT, and a second SIGINT while clean-firewall.sh is running
fake_scripts
hn_script clean-firewall.sh 'sleep 1; echo "clean-firewall.sh done" >> '"$CALLS"
$RUN "$BIN" -port 0 -config "$D/absent.yaml" >"$D/run2.out" 2>"$D/run2.err" &
pid=$!
wait_for "$D/run2.err" "$NOCONF" 10
kill -INT "$pid"
wait_for "$CALLS" "clean-firewall.sh" 10
kill -INT "$pid"
check "run 2: second SIGINT is absorbed, status 0" exited_with "$pid" 0 15
check "run 2: clean-firewall.sh finished" grep -q "clean-firewall.sh done" "$CALLS"
check "run 2: goodbye after the second signal" has_record "$D/run2.err" INFO "$BYE"
check "run 2: config path from the flag" has_record "$D/run2.err" WARN "$NOCONF" "{\"path\": \"$D/absent.yaml\""
check "run 2: one shutdown" test "$(messages "$D/run2.err" | grep -cxF "$SIGMSG")" = 1

# --- run 3: a port and a LAN interface of its own; the real firewall script,
# over stand-ins for nft and ip, guards those, and every script is told them
fake_scripts
cp "$SRC/scripts/router/lib.sh" "$SRC/scripts/router/init-firewall.sh" "$D/scripts/"
mkdir -p "$D/bin"
printf '#!/bin/sh\ncat >> %s\n' "$D/nft.in" >"$D/bin/nft"
printf '#!/bin/sh\nexit 0\n' >"$D/bin/ip"
chmod +x "$D/bin/nft" "$D/bin/ip"
hn_script check-interface-up.sh 'echo "env $FERROLANE_API_PORT $FERROLANE_LAN_IFACE dev-key=${FERROLANE_DEV_API_KEY-unset} dev-secret=${FERROLANE_DEV_API_SECRET-unset}" >> '"$CALLS"'; echo UP'
cat >"$D/guard.yaml" <<YAML
network:
  lan_interface: br-guard
allowed_agents:
  - api_key: k
    api_secret: s
    agent_id: a
YAML
rm -f "$D/nft.in"
FERROLANE_DEV_API_KEY=dk FERROLANE_DEV_API_SECRET=ds \
  FERROLANE_RUN_DIR="$D/run" PATH="$D/bin:$PATH" $RUN "$BIN" -port 18193 -config "$D/guard.yaml" >"$D/run3.out" 2>"$D/run3.err" &
pid=$!
check "run 3: config loaded" wait_for "$D/run3.err" "Config loaded successfully" 10
check "run 3: the firewall guards the daemon's port on its LAN interface" \
  grep -qF 'tcp dport 18193 iifname != { "lo", "br-guard" } drop' "$D/nft.in"
check "run 3: later scripts are told the same, and not the daemon's credential" \
  wait_for "$CALLS" "env 18193 br-guard dev-key=unset dev-secret=unset" 20
kill -TERM "$pid"
check "run 3: SIGTERM ends the daemon with status 0" exited_with "$pid" 0 15

# --- command line
rm -f "$CALLS"
$RUN "$BIN" -h >"$D/h.out" 2>"$D/h.err"
check "-h exits 0" test $? = 0
check "-h prints the usage" grep -q -- "-port int" "$D/h.out"
$RUN "$BIN" -port abc >"$D/bad.out" 2>"$D/bad.err"
check "-port abc exits 2" test $? = 2
check "-port abc names the problem" grep -qF 'invalid value "abc" for flag -port' "$D/bad.err"
check "-port abc prints the usage" grep -q -- "-config string" "$D/bad.err"
$RUN "$BIN" -nope >/dev/null 2>"$D/unknown.err"
check "unknown flag exits 2" test $? = 2
check "no script runs before the command line parses" test ! -e "$CALLS"

if ((FAIL > 0)); then
  for f in run1.err run2.err run3.err calls.log; do
    echo "--- $f"
    tail -n 40 "$D/$f"
  done
fi
hn_finish
