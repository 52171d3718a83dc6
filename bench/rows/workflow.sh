#!/usr/bin/env bash
# The daemon's request paths against the parts they cannot do without, each
# measured alone in the same run:
# - "/register": the median answer time against the sum of the medians of a
#   signed lease request to the control centre, the two script runs that
#   start the instance and redirect the device (run bare, each right after
#   the registration that made it), and one synced write of the state file;
# - state writes per "/heartbeat", counted as renames onto the state file;
#   the heartbeats go to devices restored from a state file;
# - start-up with 250 devices restored from the state file, until the API
#   answers, against the same script runs done bare one after another.
# The world is the one of bench/rows/daemon.sh (bench/lib/world.sh).
#
#   bench/rows/workflow.sh [BUILD_DIR]   (FL_BENCH_KEEP=DIR keeps the logs)
set -uo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
BUILD=$(cd "$BUILD" && pwd)
AREA=workflow
# shellcheck source=SCRIPTDIR/../lib/world.sh
. "$(dirname "$0")/../lib/world.sh"

REGISTRATIONS=30
HEARTBEATS=200
RESTORED=250
STARTUP_ROUNDS=3

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.1f ms", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# verdict RATIO GOAL REASON
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { exit !(r != "-" && r <= g) }' && echo met || echo "missed: $3"; }
now_us() { echo $(($(date +%s%N) / 1000)); }

world_enter strace openssl
world_centre $((RESTORED + 10))
world_scripts
world_config $((RESTORED + 10))

# --- "/register": each registration is followed at once by its parts done
# bare (a lease request for another agent, then the two script runs it just
# made), so that a drift in the machine's speed over the row weighs on both
# sides alike.
say "registrations"
state_file 0
run_daemon register
wait_api || skip "the daemon did not answer"
: >reg.times
: >acq.times
: >start.times
: >redirect.times
# One bare runner for the whole row, fed a line at a time, so that no run
# pays for a new process's first steps.
coproc BARE { exec ./baseline run /dev/stdin; }
pids+=("$BARE_PID")
bare_runs() {  # bare_runs SCRIPT: the wall time in µs of each run of SCRIPT in calls, done again bare
  local line t lines
  # Read whole first: the bare runs append to calls too.
  mapfile -t lines < <(grep -E "^$1 " calls)
  for line in "${lines[@]}"; do
    echo "$D/scripts/$line" >&"${BARE[1]}"
    read -r t <&"${BARE[0]}" && echo "$t"
  done
}
for ((i = 0; i < REGISTRATIONS; i++)); do
  : >calls
  out=$(curl -s -o reg.body -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
    --data-binary "{\"api_key\": \"key-$i\", \"api_secret\": \"secret-$i\", \"mac\": \"$(mac_of "$i")\"}" "$API/register")
  [[ ${out%% *} == 200 ]] || skip "a registration failed: $out $(cat reg.body)"
  awk -v s="${out#* }" 'BEGIN { printf "%.0f\n", s * 1e6 }' >>reg.times
  sleep 0.05  # lets the state write that follows the answer end first

  # The lease request alone, signed as the daemon signs it.
  a=$((REGISTRATIONS + i))
  body="{\"session_id\":\"$(mac_of "$a")\"}"
  ts=$(($(date +%s%N) / 1000000))
  sig=$(printf '%s\n%s' "$body" "$ts" | openssl dgst -sha256 -hmac "secret-$a" -binary | base64)
  out=$(curl -s -o acq.body -w '%{http_code} %{time_total}' -X POST -H 'Content-Type: application/json' \
    -H "X-Api-Key: key-$a" -H "X-Api-Signature: $sig" -H "X-Timestamp: $ts" \
    -H "X-Nonce: $(cat /proc/sys/kernel/random/uuid)" --data-binary "$body" "$CCURL/api/proxy/acquire")
  grep -q '"success": *true' acq.body || skip "a bare lease request failed: $out $(cat acq.body)"
  awk -v s="${out#* }" 'BEGIN { printf "%.0f\n", s * 1e6 }' >>acq.times

  # This registration's own script runs, again, bare.
  bare_runs start-redsocks.sh >>start.times
  bare_runs add-device-proxy.sh >>redirect.times
done
bare_in=${BARE[1]}
exec {bare_in}>&-  # the bare runner ends
reg_us=$(median <reg.times)
acq_us=$(median <acq.times)
start_us=$(median <start.times)
redirect_us=$(median <redirect.times)
write_us=$(./baseline write "$work/tmp/state.json" "$REGISTRATIONS" || echo 0)
parts=$(awk -v a="$acq_us" -v b="$start_us" -v c="$redirect_us" -v d="$write_us" 'BEGIN { print a + b + c + d }')
r=$(ratio "$reg_us" "$parts")
echo "| workflow | \"/register\", median of $REGISTRATIONS | $(ms "$reg_us") | $(ms "$parts") (lease $(ms "$acq_us") + start $(ms "$start_us") + redirect $(ms "$redirect_us") + state write $(ms "$write_us")) | $r | ≤ 1.3 | $(verdict "$r" 1.3 "above 1.3× its parts") |"

stop_daemon

# --- state writes per heartbeat, over restored devices whose leases do not
# expire: the proxy sweep's renewals are lease changes, written at once, and
# would be counted here too.
say "heartbeats"
state_file "$REGISTRATIONS"
run_daemon heartbeat
wait_api || skip "the daemon did not answer"
strace -f -qq -e trace=rename,renameat,renameat2 -o renames.log -p "$gw" &
tracer=$!
pids+=("$tracer")
sleep 1
for ((i = 0; i < HEARTBEATS; i++)); do
  d=$((i % REGISTRATIONS))
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data-binary "{\"api_key\": \"key-$d\", \"api_secret\": \"secret-$d\", \"mac\": \"$(mac_of "$d")\"}" "$API/heartbeat"
done
sleep 2  # a write still due lands in the count
kill "$tracer" 2>/dev/null
wait "$tracer" 2>/dev/null
writes=$(grep -c 'state\.json"' renames.log)
r=$(ratio "$writes" "$HEARTBEATS")
echo "| workflow | state writes per \"/heartbeat\" | $writes writes | $HEARTBEATS heartbeats | $r | ≤ 0.1 | $(verdict "$r" 0.1 "more than 1 write per 10 heartbeats") |"
stop_daemon

# --- start-up with 250 restored devices: rounds of a start-up and the same
# script runs done bare right after it; the round with the median ratio is
# shown, as a shared machine's load drifts and spikes over the minutes this
# takes.
say "start-up with $RESTORED devices"
: >startup.rounds
for ((round = 1; round <= STARTUP_ROUNDS; round++)); do
  state_file "$RESTORED"
  rm -f calls
  t0=$(now_us)
  run_daemon "restore$round"
  wait_api || skip "the daemon did not answer after restoring $RESTORED devices"
  start_us=$(($(now_us) - t0))
  cp calls restore.calls
  stop_daemon
  sed "s|^|$D/scripts/|" restore.calls >restore.list
  bare_us=$(./baseline run restore.list | awk '{ s += $1 } END { printf "%.0f", s }')
  echo "$(ratio "$start_us" "$bare_us") $start_us $bare_us" >>startup.rounds
done
read -r r start_us bare_us < <(sort -n startup.rounds | sed -n "$(((STARTUP_ROUNDS + 1) / 2))p")
echo "| workflow | start-up, $RESTORED devices restored, median of $STARTUP_ROUNDS rounds | $(ms "$start_us") | $(ms "$bare_us") ($(wc -l <restore.list) script runs, bare) | $r | ≤ 1.2 | $(verdict "$r" 1.2 "above 1.2× its script runs") |"
