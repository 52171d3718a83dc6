#!/usr/bin/env bash
# The daemon at rest, each figure next to a baseline of the same run:
# - the stripped binary;
# - private dirty memory with no device against a do-nothing program linked
#   to the same libraries, and its growth per device from 0 to 50 devices;
# - the daemon's own CPU (its children not counted) over an idle window with
#   50 devices, against what the script runs and control-centre requests it
#   made in that window cost a bare caller (spawn of "sh -c true", a POST on
#   a fresh connection).
# The router scripts are stand-ins that record their runs; the control centre
# is ferrolane-cc over plain HTTP, the proxies one local microsocks, the
# tunnel probe's target a local listener (bench/lib/world.sh).
#
#   bench/rows/daemon.sh [BUILD_DIR]   (FL_BENCH_IDLE_SECONDS, default 600;
#                                       FL_BENCH_PERF=FILE records a profile;
#                                       FL_BENCH_KEEP=DIR keeps the logs)
set -uo pipefail

BUILD=${1:-$(dirname "$0")/../../build}
BUILD=$(cd "$BUILD" && pwd)
AREA=daemon
# shellcheck source=SCRIPTDIR/../lib/world.sh
. "$(dirname "$0")/../lib/world.sh"
IDLE=${FL_BENCH_IDLE_SECONDS:-600}
MEM_ROUNDS=3

private_dirty() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }
own_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
kib() { awk -v k="$1" 'BEGIN { printf "%.1f KiB", k }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f MiB", k / 1024 }'; }

world_enter strip

# --- stripped binary
strip -o ferrolane.stripped "$BIN"
size=$(($(stat -c %s ferrolane.stripped) / 1024))
verdict=met
((size <= 1536)) || verdict="missed: larger than 1.5 MiB"
echo "| daemon | binary, stripped | $(mib "$size") | - | - | ≤ 1.5 MiB | $verdict |"

world_centre 50
world_scripts
world_config 1

# --- memory: do-nothing program, daemon with 0 and with 50 devices
./baseline idle &
base=$!
pids+=("$base")
sleep 2
base_pd=$(private_dirty "$base")
kill "$base"

# Rounds of a daemon with 0 devices and one with 50; the round with the
# median growth is shown. A daemon at rest differs by a few hundred KiB from
# one start to the next (which threads have run, and what the allocator kept
# for them), as much as 50 devices add. The last round's daemon stays for the
# idle window.
say "memory with 0 and 50 devices, $MEM_ROUNDS rounds"
: >mem.rounds
for ((round = 1; round <= MEM_ROUNDS; round++)); do
  state_file 0
  run_daemon "daemon-0-$round"
  sleep 25  # past the first check cycle and the first upstream checks
  p0=$(private_dirty "$gw")
  stop_daemon
  state_file 50
  rm -f "$work/calls"
  run_daemon "daemon-50-$round"
  sleep 25
  p50=$(private_dirty "$gw")
  echo "$((p50 - p0)) $p0 $p50" >>mem.rounds
  ((round == MEM_ROUNDS)) || stop_daemon
done
read -r _ pd0 pd50 < <(sort -n mem.rounds | sed -n "$(((MEM_ROUNDS + 1) / 2))p")
say "idle CPU with 50 devices (${IDLE}s window)"

extra=$((pd0 - base_pd))
verdict=met
((extra <= 1536)) || verdict="missed: $(kib "$extra") above the do-nothing program"
echo "| daemon | private dirty at rest, no device | $(mib "$pd0") | $(mib "$base_pd") (do-nothing program) | $(awk -v a="$pd0" -v b="$base_pd" 'BEGIN { printf "%.2f", a / b }') | ≤ baseline + 1.5 MiB | $verdict |"
per=$(awk -v a="$pd50" -v b="$pd0" 'BEGIN { printf "%.1f", (a - b) / 50 }')
verdict=met
awk -v p="$per" 'BEGIN { exit !(p <= 8) }' || verdict="missed: above 8 KiB"
echo "| daemon | private dirty growth per device, 0 → 50, median of $MEM_ROUNDS rounds | $per KiB | - | - | ≤ 8 KiB | $verdict |"

# --- idle CPU over the window, 50 devices
hz=$(getconf CLK_TCK)
calls0=$(wc -l <"$work/calls")
req0=$(wc -l <cc.log)
t0=$(own_ticks "$gw")
if [[ -n ${FL_BENCH_PERF:-} ]]; then  # a profile of the window, for perf report -i
  perf record -g -p "$gw" -o "$FL_BENCH_PERF" -- sleep "$IDLE" >/dev/null 2>&1
else
  sleep "$IDLE"
fi
t1=$(own_ticks "$gw")
calls=$(($(wc -l <"$work/calls") - calls0))
reqs=$(($(wc -l <cc.log) - req0))
stop_daemon
spawn_us=$(./baseline spawn 200)
post_us=$(./baseline post "$CCURL/api/ledger" 200)
cpu_pct=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$IDLE" 'BEGIN { printf "%.3f", 100 * t / hz / s }')
base_pct=$(awk -v c="$calls" -v r="$reqs" -v su="$spawn_us" -v pu="$post_us" -v s="$IDLE" \
  'BEGIN { printf "%.3f", 100 * (c * su + r * pu) / 1e6 / s }')
ratio=$(awk -v a="$cpu_pct" -v b="$base_pct" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')
verdict=met
if ! awk -v p="$cpu_pct" 'BEGIN { exit !(p <= 0.5) }'; then
  verdict="missed: above 0.5% of a core"
  awk -v b="$base_pct" 'BEGIN { exit !(b > 0.5) }' &&
    verdict="missed: the script runs and centre requests alone cost ${base_pct}%; the daemon's own share is $(awk -v a="$cpu_pct" -v b="$base_pct" 'BEGIN { printf "%.3f", a - b }')%"
fi
echo "| daemon | idle CPU, 50 devices, ${IDLE} s | ${cpu_pct}% of a core | ${base_pct}% ($calls script runs × ${spawn_us} µs, $reqs centre requests × ${post_us} µs) | $ratio | ≤ 0.5% | $verdict |"
