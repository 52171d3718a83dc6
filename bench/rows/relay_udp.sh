#!/usr/bin/env bash
# Benchmark rows: a device's UDP through ferrolane-relay (TPROXY, one UDP
# association of a SOCKS5 server, dante) against the same traffic sent
# straight to that server's UDP relay. The echo target sits in a network
# namespace of its own behind a veth, so the relay can answer from its
# address; the client's datagrams are marked on output and looped back
# through lo, where TPROXY takes them as it would a device's. Prints table
# rows on standard output, progress on standard error.
set -euo pipefail
SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=SCRIPTDIR/../lib/dante.sh
. "$SRC/bench/lib/dante.sh"
BIN=${FL_BINARY_DIR:-$SRC/build}
RELAY=$BIN/ferrolane-relay

say() { printf '[relay udp bench] %s\n' "$*" >&2; }
row() { printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

if [[ ${FL_BENCH_INSIDE:-} != 1 ]]; then
	missing=
	for c in danted nft g++ setpriv unshare; do command -v $c >/dev/null || missing="$missing $c"; done
	[[ -x $RELAY ]] || missing="$missing ferrolane-relay"
	[[ $(id -u) = 0 ]] || missing="$missing root"
	if [[ -n $missing ]]; then
		say "skipped, missing:$missing"
		row relay "UDP through the relay against the proxy's UDP relay directly" "not measured" - - - "missed: missing$missing"
		exit 0
	fi
	exec env FL_BENCH_INSIDE=1 unshare -n -m bash "$0" "$@"
fi

T=$(mktemp -d)
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$T"
}
trap cleanup EXIT
chmod 755 "$T"

g++ -std=c++20 -O2 -pthread -o "$T/load" "$SRC/bench/relay_load.cpp"
ip link set lo up
TARGET=10.201.0.2
ip link add ub0 type veth peer name ub1
ip addr add 10.201.0.1/24 dev ub0
ip link set ub0 up

# The echo target, in a namespace of its own: it waits for its end of the
# veth, then serves.
unshare -n bash -c 'while ! ip link show ub1 >/dev/null 2>&1; do sleep 0.05; done
	ip link set lo up; ip link set ub1 up; ip addr add '$TARGET'/24 dev ub1; exec "$0" userve 9001' "$T/load" &
srv=$!
pids+=($srv)
for _ in $(seq 100); do [[ $(readlink /proc/$srv/ns/net) != $(readlink /proc/self/ns/net) ]] && break; sleep 0.05; done
ip link set ub1 netns "$srv"

dante_start "$T" 1080 ub0 connect udpassociate udpreply
"$RELAY" -name bu -port 12101 -upstream 127.0.0.1:1080 -dns off -udp -stats "$T/stats.sock" -pidfile "$T/relay.pid" 2>"$T/relay.log" &
pids+=($!)
# An idle instance of the same kind, for its memory.
"$RELAY" -name bi -port 12102 -upstream 127.0.0.1:1080 -dns off -udp -stats "$T/stats-idle.sock" -pidfile "$T/idle.pid" 2>/dev/null &
pids+=($!)

ip rule add fwmark 1 lookup 100
ip route add local 0.0.0.0/0 dev lo table 100
# Only the benchmark client (uid 4242) goes through the relay; dante's own
# datagrams (uid nobody) go straight to the target.
nft -f - <<EOF
table ip bench {
	chain out {
		type route hook output priority mangle;
		meta skuid 4242 ip daddr $TARGET udp dport 9001 meta mark set 1
	}
	chain pre {
		type filter hook prerouting priority mangle;
		iif lo meta mark 1 udp dport 9001 tproxy to :12101
	}
}
EOF
client() { setpriv --reuid=4242 --regid=4242 --clear-groups "$T/load" "$@"; }

listening() { ss -Htln "sport = :$1" | grep -q .; }
for _ in $(seq 100); do listening 1080 && listening 12101 && break; sleep 0.05; done
listening 1080 || { say "danted never listened"; row relay "UDP through the relay" "not measured" - - - "missed: danted did not start"; exit 0; }

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 > a + 0 ? b : a) }'; }
declare -A dps mbs
for size in 100 1200; do
	for round in 1 2 3; do
		for who in direct relay; do
			say "size $size, round $round: $who"
			if [[ $who == direct ]]; then
				out=$(client udp-socks $TARGET 9001 2 $size 1080 || echo "0 0")
			else
				out=$(client udp $TARGET 9001 2 $size || echo "0 0")
			fi
			read -r d m <<<"$out"
			dps[$who$size]=$(best "${dps[$who$size]:-}" "$d")
			mbs[$who$size]=$(best "${mbs[$who$size]:-}" "$m")
		done
	done
done

# Private dirty memory, from smaps_rollup, in KiB.
dirty() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$(cat "$1")/smaps_rollup"; }
idle=$(dirty "$T/idle.pid")
say "memory: 50 open UDP associations"
exec {hold_in}> >(client uhold $TARGET 9001 50 >"$T/hold.out")
for _ in $(seq 200); do grep -q ready "$T/hold.out" 2>/dev/null && break; sleep 0.05; done
if grep -q ready "$T/hold.out"; then held=$(dirty "$T/relay.pid"); else held=-; say "hold failed"; fi
exec {hold_in}>&-
# The same instance before and after 30,000-byte echoes: the pages a large
# datagram touches past the 16 KiB scratch buffer go back; that buffer's own
# pages, which any copied bytes may touch, stay.
before=$(dirty "$T/relay.pid")
say "memory: 30,000-byte datagrams"
read -r big_dps _ <<<"$(client udp $TARGET 9001 1 30000 || echo "0 0")"
after=$(dirty "$T/relay.pid")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a / b >= 0.7) print "met"; else print "missed: below 0.7×" }'; }
for size in 100 1200; do
	row relay "UDP datagrams/s, $size-byte echoes, 64 in flight" "${dps[relay$size]}" "${dps[direct$size]} (dante's UDP relay directly)" \
		"$(ratio "${dps[relay$size]}" "${dps[direct$size]}")" "≥ 0.7×" "$(verdict "${dps[relay$size]}" "${dps[direct$size]}")"
	row relay "UDP MB/s, $size-byte echoes, 64 in flight" "${mbs[relay$size]}" "${mbs[direct$size]} (dante's UDP relay directly)" \
		"$(ratio "${mbs[relay$size]}" "${mbs[direct$size]}")" "≥ 0.7×" "$(verdict "${mbs[relay$size]}" "${mbs[direct$size]}")"
done
row relay "private dirty of an idle instance carrying UDP (KiB)" "$idle" - - "≤ 64 KiB" "$( ((idle <= 64)) && echo met || echo "missed: above 64 KiB")"
row relay "private dirty of an instance with 50 open UDP associations (KiB)" "$held" "$idle (idle)" "$(ratio "$held" "$idle")" "-" "-"
row relay "private dirty once 30,000-byte datagrams have passed, $big_dps echoes/s (KiB)" "$after" "$before (before them)" \
	"$(ratio "$after" "$before")" "≤ before + 16 KiB" "$( ((big_dps > 0 && after <= before + 16)) && echo met || echo "missed: not carried or memory kept")"
