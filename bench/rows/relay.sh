#!/usr/bin/env bash
# Benchmark rows: ferrolane-relay against redsocks on the same upstream SOCKS5
# server (microsocks), on loopback inside a private network namespace with an
# nft redirect, as the router redirects a device. The same transfers made by a
# client that asks the SOCKS5 server itself, with no relay at all, are the
# limit any relay can reach; one bulk transfer is also measured through
# dante, whose own copying is fast enough to show the relays' cost. Prints
# table rows on standard output, progress on standard error.
set -euo pipefail
SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=SCRIPTDIR/../lib/dante.sh
. "$SRC/bench/lib/dante.sh"
BIN=${FL_BINARY_DIR:-$SRC/build}
RELAY=$BIN/ferrolane-relay

say() { printf '[relay bench] %s\n' "$*" >&2; }
row() { printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

if [[ ${FL_BENCH_INSIDE:-} != 1 ]]; then
	missing=
	for c in redsocks microsocks danted nft g++ setpriv; do command -v $c >/dev/null || missing="$missing $c"; done
	[[ -x $RELAY ]] || missing="$missing ferrolane-relay"
	[[ $(id -u) = 0 ]] || missing="$missing root"
	if [[ -n $missing ]]; then
		say "skipped, missing:$missing"
		row relay "relay against redsocks" "not measured" - - - "missed: missing$missing"
		exit 0
	fi
	exec env FL_BENCH_INSIDE=1 unshare -n bash "$0" "$@"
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
TARGET=10.200.0.1
ip addr add $TARGET/32 dev lo
microsocks -i 127.0.0.1 -p 1080 -u bench -P bench-pass >/dev/null 2>&1 &
pids+=($!)
dante_start "$T" 1081 lo connect
"$T/load" serve 9000 &
pids+=($!)
printf 'bench\nbench-pass\n' >"$T/cred"
chmod 600 "$T/cred"

start_relay() { # start_relay PORT [dante]
	local upstream=(-upstream 127.0.0.1:1080 -credentials "$T/cred")
	[[ ${2:-} == dante ]] && upstream=(-upstream 127.0.0.1:1081)
	"$RELAY" -name "b$1" -port "$1" "${upstream[@]}" -dns off -pidfile "$T/relay-$1.pid" 2>/dev/null &
	pids+=($!)
}
start_redsocks() { # start_redsocks PORT [dante]
	local upstream='port = 1080; type = socks5; login = "bench"; password = "bench-pass";'
	[[ ${2:-} == dante ]] && upstream='port = 1081; type = socks5;'
	cat >"$T/redsocks-$1.conf" <<EOF
base { log_debug = off; log_info = off; log = "stderr"; daemon = off; redirector = iptables; }
redsocks { local_ip = 0.0.0.0; local_port = $1; ip = 127.0.0.1; $upstream }
EOF
	redsocks -c "$T/redsocks-$1.conf" -p "$T/redsocks-$1.pid" >/dev/null 2>&1 &
	pids+=($!)
}
listening() { ss -Htln "sport = :$1" | grep -q .; }
wait_listen() { for _ in $(seq 100); do listening "$1" && return 0; sleep 0.05; done; say "port $1 never listened"; exit 1; }

# Only the benchmark client (uid 4242) is redirected; the proxies (microsocks
# as root, dante as nobody) reach the target directly.
aim() { # aim PORT, or aim direct
	nft delete table ip bench 2>/dev/null || true
	[[ $1 == direct ]] && return 0
	nft -f - <<EOF
table ip bench {
	chain out {
		type nat hook output priority -100;
		meta skuid 4242 ip daddr $TARGET tcp dport 9000 redirect to :$1
	}
}
EOF
}
client() { setpriv --reuid=4242 --regid=4242 --clear-groups "$T/load" "$@"; }

start_relay 12001
start_redsocks 12002
start_relay 12011 dante
start_redsocks 12012 dante
for p in 12001 12002 12011 12012 9000 1080 1081; do wait_listen $p; done

declare -A bulk rate1 rate100 lat dbulk
best() { # best CURRENT NEW HIGHER_IS_BETTER
	if [[ -z $1 ]]; then echo "$2"; elif (($3)); then awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; else awk -v a="$1" -v b="$2" 'BEGIN { print (b < a ? b : a) }'; fi
}
# Best of three rounds: the machine is shared, and noise only ever slows a run.
# socks: the client asks the SOCKS5 server itself, with no redirect.
for round in 1 2 3; do
	for who in direct socks relay redsocks; do
		via=
		case $who in direct) aim direct ;; socks) aim direct; via=127.0.0.1:1080:bench:bench-pass ;; relay) aim 12001 ;; redsocks) aim 12002 ;; esac
		say "round $round: $who"
		bulk[$who]=$(best "${bulk[$who]:-}" "$(FL_LOAD_SOCKS=$via client bulk $TARGET 9000 500000000)" 1)
		rate1[$who]=$(best "${rate1[$who]:-}" "$(FL_LOAD_SOCKS=$via client rate $TARGET 9000 1 3)" 1)
		rate100[$who]=$(best "${rate100[$who]:-}" "$(FL_LOAD_SOCKS=$via client rate $TARGET 9000 100 3)" 1)
		lat[$who]=$(best "${lat[$who]:-}" "$(FL_LOAD_SOCKS=$via client latency $TARGET 9000 300)" 0)
	done
	for who in socks relay redsocks; do
		via=
		case $who in socks) aim direct; via=127.0.0.1:1081 ;; relay) aim 12011 ;; redsocks) aim 12012 ;; esac
		say "round $round: $who, through dante"
		dbulk[$who]=$(best "${dbulk[$who]:-}" "$(FL_LOAD_SOCKS=$via client bulk $TARGET 9000 1000000000)" 1)
	done
done

# Private dirty memory, from smaps_rollup, in KiB.
dirty() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }
pid_on() { cat "$T/$1-$2.pid"; }

say "memory: 50 idle instances each"
for i in $(seq 0 49); do start_relay $((13000 + i)); start_redsocks $((14000 + i)); done
for i in $(seq 0 49); do wait_listen $((13000 + i)); wait_listen $((14000 + i)); done
sleep 0.5
sum_relay=0 sum_redsocks=0
for i in $(seq 0 49); do
	sum_relay=$((sum_relay + $(dirty "$(pid_on relay $((13000 + i)))")))
	sum_redsocks=$((sum_redsocks + $(dirty "$(pid_on redsocks $((14000 + i)))")))
done
idle_relay=$((sum_relay / 50)) idle_redsocks=$((sum_redsocks / 50))

say "memory: 100 open connections"
held() { # held PORT KIND: private dirty of the instance on PORT while 100 connections pass it
	aim "$1"
	exec {hold_in}> >(client hold $TARGET 9000 100 >"$T/hold.out")
	for _ in $(seq 200); do grep -q ready "$T/hold.out" 2>/dev/null && break; sleep 0.05; done
	grep -q ready "$T/hold.out" || { say "hold failed on $1"; echo 0; return; }
	dirty "$(pid_on "$2" "$1")"
	exec {hold_in}>&-
	sleep 0.5
	: >"$T/hold.out"
}
open_relay=$(held 12001 relay)
open_redsocks=$(held 12002 redsocks)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
verdict() { # verdict OK REASON
	if (($1)); then echo met; else echo "missed: $2"; fi
}
# within A B FACTOR ge|le: whether A ≥ FACTOR × B (ge) or A ≤ FACTOR × B (le).
within() { awk -v a="$1" -v b="$2" -v f="$3" -v op="${4:-ge}" 'BEGIN { exit !(op == "ge" ? a >= f * b : a <= f * b) }'; }
judge() { # judge A B FACTOR ge|le REASON
	verdict "$(within "$1" "$2" "$3" "$4" && echo 1 || echo 0)" "$5"
}

add_relay=$((lat[relay] - lat[direct]))
add_redsocks=$((lat[redsocks] - lat[direct]))
add_socks=$((lat[socks] - lat[direct]))
((add_redsocks > 0)) || add_redsocks=1

for proxy in microsocks dante; do
	if [[ $proxy == microsocks ]]; then r=${bulk[relay]} rs=${bulk[redsocks]} sk=${bulk[socks]}; else r=${dbulk[relay]} rs=${dbulk[redsocks]} sk=${dbulk[socks]}; fi
	row relay "one bulk connection through $proxy (MB/s)" "$r" "$rs (redsocks)" "$(ratio "$r" "$rs")" "≥ 1.3× redsocks" \
		"$(judge "$r" "$rs" 1.3 ge "below 1.3× redsocks")"
	row relay "the same against $proxy asked directly, no relay: the limit (MB/s)" "$r" "$sk (no relay)" "$(ratio "$r" "$sk")" "≥ 0.8× the limit" \
		"$(judge "$r" "$sk" 0.8 ge "below 0.8× the limit")"
done
row relay "connections/s, 1 client (no relay: ${rate1[socks]})" "${rate1[relay]}" "${rate1[redsocks]} (redsocks)" "$(ratio "${rate1[relay]}" "${rate1[redsocks]}")" "≥ 1.2× redsocks" \
	"$(judge "${rate1[relay]}" "${rate1[redsocks]}" 1.2 ge "below 1.2× redsocks")"
row relay "connections/s, 100 clients (no relay: ${rate100[socks]})" "${rate100[relay]}" "${rate100[redsocks]} (redsocks)" "$(ratio "${rate100[relay]}" "${rate100[redsocks]}")" "≥ 1.2× redsocks" \
	"$(judge "${rate100[relay]}" "${rate100[redsocks]}" 1.2 ge "below 1.2× redsocks")"
row relay "added connect-to-first-byte latency (µs, median; direct ${lat[direct]})" "$add_relay" "$add_redsocks (redsocks)" "$(ratio "$add_relay" "$add_redsocks")" "≤ 0.6× redsocks" \
	"$(judge "$add_relay" "$add_redsocks" 0.6 le "above 0.6× redsocks")"
row relay "of it, the SOCKS5 server's own handshake: the same client asking it directly (µs)" "$add_socks" "$add_redsocks (redsocks)" "$(ratio "$add_socks" "$add_redsocks")" "-" "-"
row relay "private dirty per idle instance, 50 instances (KiB)" "$idle_relay" "$idle_redsocks (redsocks)" "$(ratio "$idle_relay" "$idle_redsocks")" "≤ 64 KiB" \
	"$(verdict "$((idle_relay <= 64))" "above 64 KiB")"
row relay "private dirty of an instance with 100 open connections (KiB)" "$open_relay" "$open_redsocks (redsocks)" "$(ratio "$open_relay" "$open_redsocks")" "≤ 128 KiB" \
	"$(verdict "$((open_relay <= 128))" "above 128 KiB")"
