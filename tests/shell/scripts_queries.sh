#!/usr/bin/env bash
# Output tokens and grammars of the router scripts, against stub commands
# that print canned tables and record how they were called. Each case runs
# under dash and under busybox sh.
set -u
source "$(dirname "$0")/lib/scripts.sh"
bg=()
trap 'kill "${bg[@]}" 2>/dev/null; rm -rf "$T"' EXIT
FX=$T/fx
mkdir -p "$FX" "$T/bin" "$T/opt/getent" "$T/opt/iwinfo" "$T/opt/ubus" "$T/opt/nslookup"
export FX CALLS=$T/calls FERROLANE_RUN_DIR=$T/run

stub "$T/bin" ip '
case "$1 $2" in
"neigh show") cat "$FX/neigh" ;;
"link show") [ -e "$FX/link.$4" ] && cat "$FX/link.$4" || { echo "Device \"$4\" does not exist." >&2; exit 1; } ;;
esac'
stub "$T/bin" conntrack '
case $1 in
-L) [ -e "$FX/ct-broken" ] && { echo "conntrack v1.4.7 (conntrack-tools): Operation failed: Permission denied" >&2; exit 1; }
    cat "$FX/conntrack"; echo "conntrack v1.4.7 (conntrack-tools): 9 flow entries have been shown." >&2 ;;
-D) echo "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted." >&2; exit 1 ;;
esac'
stub "$T/bin" nft '
[ "$1" = -f ] && cat >>"$FX/nft.in"
[ "$*" = "list tables inet" ] && [ ! -e "$FX/no-table" ] && echo "table inet ferrolane"
exit 0'
stub "$T/bin" ping ''
stub "$T/opt/getent" getent '[ -e "$FX/hosts.$2" ] && cat "$FX/hosts.$2" || exit 2'
stub "$T/opt/nslookup" nslookup '[ -e "$FX/ns.$1" ] && cat "$FX/ns.$1" || exit 1'
stub "$T/opt/iwinfo" iwinfo '[ $# = 0 ] && cat "$FX/iwinfo"; [ "$2" = assoclist ] && cat "$FX/assoc.$1"; exit 0'
stub "$T/opt/ubus" ubus '[ -e "$FX/ubus.$2" ] && cat "$FX/ubus.$2" || { echo "Command failed: Not found" >&2; exit 4; }'
BASE=$T/bin:/usr/bin:/bin
export PATH=$T/bin:$T/opt/getent:$T/opt/iwinfo:/usr/bin:/bin

pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }

# expect NAME WANT_RC WANT_STDOUT SCRIPT ARGS...: for every shell.
expect() {
	local name=$1 want_rc=$2 want=$3
	shift 3
	local sh out rc
	for sh in "${shells[@]}"; do
		out=$($sh "$S/$@" 2>"$T/err")
		rc=$?
		if [ "$rc" != "$want_rc" ]; then
			bad "[$sh] $name: exit $rc, want $want_rc ($(cat "$T/err"))"
		elif [ "$out" != "$want" ]; then
			bad "[$sh] $name: got $(printf '%q' "$out"), want $(printf '%q' "$want")"
		else
			ok
		fi
	done
}

# --- neighbour table ---------------------------------------------------------
cat >"$FX/neigh" <<'EOF'
192.168.1.10 dev br-lan lladdr aa:bb:cc:00:00:01 REACHABLE
192.168.1.11 dev br-lan lladdr aa:bb:cc:00:00:02 STALE
192.168.1.12 dev br-lan FAILED
fe80::1 dev br-lan lladdr aa:bb:cc:00:00:04 router DELAY
192.168.1.1 dev br-lan lladdr aa:bb:cc:00:00:05 PERMANENT
192.168.1.13 dev br-lan lladdr aa:bb:cc:00:00:07 PROBE
192.168.1.20 dev br-lan lladdr AA:BB:CC:00:00:0B REACHABLE
203.0.113.1 dev wan lladdr aa:bb:cc:00:00:09 INCOMPLETE
EOF
for c in "aa:bb:cc:00:00:01 ACTIVE" "AA:BB:CC:00:00:01 ACTIVE" "aa:bb:cc:00:00:04 ACTIVE" \
	"aa:bb:cc:00:00:05 ACTIVE" "aa:bb:cc:00:00:07 ACTIVE" "aa:bb:cc:00:00:0b ACTIVE" \
	"aa:bb:cc:00:00:09 INACTIVE" "aa:bb:cc:00:00:99 INACTIVE"; do
	set -- $c
	expect "check-arp $1" 0 "$2" check-arp.sh "$1"
done
# A stale entry counts, and is nudged so that the next check knows better.
rm -f "$CALLS"
expect "check-arp stale" 0 ACTIVE check-arp.sh aa:bb:cc:00:00:02
for _ in $(seq 50); do grep -q "^ping .*192.168.1.11" "$CALLS" && break; sleep 0.1; done
grep -q "^ping .*192.168.1.11" "$CALLS" && ok || bad "stale entry was not pinged"
# The exact token, one line feed and nothing else.
out=$(dash "$S/check-arp.sh" aa:bb:cc:00:00:01 | od -An -c | tr -s ' ')
[ "$out" = " A C T I V E \n" ] && ok || bad "check-arp output bytes: $out"

for c in "192.168.1.10 aa:bb:cc:00:00:01" "192.168.1.1 aa:bb:cc:00:00:05" \
	"192.168.1.20 AA:BB:CC:00:00:0B" "fe80::1 aa:bb:cc:00:00:04" \
	"192.168.1.12 NOT_FOUND" "203.0.113.1 NOT_FOUND" "10.9.9.9 NOT_FOUND"; do
	set -- $c
	expect "resolve-mac $1" 0 "$2" resolve-mac.sh "$1"
done

expect "connected devices" 0 "$(cat "$FX/neigh")" get-router-connected-devices.sh

# --- interface state ---------------------------------------------------------
cat >"$FX/link.wan" <<'EOF'
2: wan: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group default qlen 1000
    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff
EOF
cat >"$FX/link.wan2" <<'EOF'
3: wan2: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc fq_codel state DOWN mode DEFAULT group default qlen 1000
EOF
cat >"$FX/link.wwan0" <<'EOF'
4: wwan0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UNKNOWN mode DEFAULT group default qlen 1000
EOF
cat >"$FX/link.tun0" <<'EOF'
5: tun0: <POINTOPOINT,MULTICAST,NOARP,UP> mtu 1500 qdisc fq_codel state UNKNOWN mode DEFAULT group default qlen 500
EOF
cat >"$FX/link.eth1" <<'EOF'
6: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc pfifo_fast qlen 1000
EOF
cat >"$FX/link.eth2" <<'EOF'
7: eth2: <BROADCAST,MULTICAST> mtu 1500 qdisc noop qlen 1000
EOF
for c in "wan UP" "wan2 DOWN" "wwan0 UP" "tun0 DOWN" "eth1 UP" "eth2 DOWN"; do
	set -- $c
	expect "interface $1" 0 "$2" check-interface-up.sh "$1"
done
expect "missing interface" 1 "" check-interface-up.sh wwan2
printf '{\n\t"up": true,\n\t"pending": false\n}\n' >"$FX/ubus.network.interface.wwan"
printf '{\n\t"up": false,\n\t"pending": true\n}\n' >"$FX/ubus.network.interface.lte"
PATH=$T/opt/ubus:$PATH expect "logical interface up" 0 UP check-interface-up.sh wwan
PATH=$T/opt/ubus:$PATH expect "logical interface down" 0 DOWN check-interface-up.sh lte
PATH=$T/opt/ubus:$PATH expect "unknown logical interface" 1 "" check-interface-up.sh wwan2

# --- connection tracking -----------------------------------------------------
ct() { # ct STATE: one tracked connection towards 203.0.113.5:1080
	printf 'tcp      6 100 %s src=10.0.0.2 dst=203.0.113.5 sport=40000 dport=1080 src=203.0.113.5 dst=10.0.0.2 sport=1080 dport=40000 mark=0 use=1\n' "$1"
}
for s in ESTABLISHED ESTABLISHED SYN_SENT CLOSE_WAIT FIN_WAIT LAST_ACK TIME_WAIT SYN_RECV CLOSE; do ct $s; done >"$FX/conntrack"
stats="total=9
established=2
syn_sent=1
close_wait=1
fin_wait1=1
last_ack=1
time_wait=1
other=2
stale=5"
rm -f "$CALLS"
expect "tcp stats" 0 "$stats" tcp-connection-stats.sh 203.0.113.5 1080
grep -qx "conntrack -L -p tcp --dst 203.0.113.5 --dport 1080" "$CALLS" && ok || bad "conntrack call: $(cat "$CALLS")"
expect "stale count" 0 5 count-stale-connections.sh 203.0.113.5 1080
printf '203.0.113.5     STREAM proxy.example\n203.0.113.6     STREAM\n' >"$FX/hosts.proxy.example"
expect "stale count by host name" 0 10 count-stale-connections.sh proxy.example 1080
: >"$FX/conntrack"
expect "tcp stats, none" 0 "$(printf '%s\n' "$stats" | sed 's/=.*/=0/')" tcp-connection-stats.sh 203.0.113.5 1080
expect "stale count, none" 0 0 count-stale-connections.sh 203.0.113.5 1080
touch "$FX/ct-broken"
expect "stale count, conntrack fails" 1 "" count-stale-connections.sh 203.0.113.5 1080
expect "tcp stats, conntrack fails" 1 "" tcp-connection-stats.sh 203.0.113.5 1080
rm "$FX/ct-broken"
expect "stale count, unresolvable host" 1 "" count-stale-connections.sh nowhere.example 1080

rm -f "$CALLS"
expect "flush all" 0 "" flush-conntrack.sh all
grep -qx "conntrack -F" "$CALLS" && ok || bad "flush all called: $(cat "$CALLS")"
rm -f "$CALLS"
expect "flush one address, nothing tracked" 0 "" flush-conntrack.sh 10.0.0.2
[ "$(grep -c '^conntrack -D --orig-src 10.0.0.2$\|^conntrack -D --orig-dst 10.0.0.2$' "$CALLS")" = $((2 * ${#shells[@]})) ] && ok ||
	bad "flush one address called: $(cat "$CALLS")"

# --- DHCP leases and Wi-Fi stations -------------------------------------------
cat >"$T/leases" <<'EOF'
1700000000 aa:bb:cc:00:00:01 192.168.1.10 phone 01:aa:bb:cc:00:00:01
1700000001 AA:BB:CC:00:00:02 192.168.1.11 * *
duid 00:01:00:01:2a:3b:4c:5d:aa:bb:cc:00:00:01
1700000002 1234567 fd00::10 laptop 00:01:00:01:2a:3b:4c:5d
EOF
FERROLANE_DHCP_LEASES=$T/leases expect "leases" 0 "$(head -2 "$T/leases")" get-dhcp-leases.sh
FERROLANE_DHCP_LEASES=$T/none expect "no lease file" 0 "" get-dhcp-leases.sh

cat >"$FX/iwinfo" <<'EOF'
wlan0     ESSID: "OpenWrt"
          Access Point: 02:00:00:00:00:10
          Mode: Master  Channel: 36 (5.180 GHz)

wlan1     ESSID: "OpenWrt-2G"
          Access Point: 02:00:00:00:00:11
EOF
cat >"$FX/assoc.wlan0" <<'EOF'
11:22:33:44:55:66  -45 dBm / -95 dBm (SNR 50)  10 ms ago
	RX: 866.7 MBit/s, VHT-MCS 9, 80MHz, VHT-NSS 2      1234 Pkts.
	TX: 780.0 MBit/s, VHT-MCS 8, 80MHz, VHT-NSS 2       567 Pkts.
	expected throughput: unknown

EOF
cat >"$FX/assoc.wlan1" <<'EOF'
aa:bb:cc:dd:ee:77  -70 dBm / -90 dBm (SNR 20)  1200 ms ago
	RX: 65.0 MBit/s, MCS 7, 20MHz      12 Pkts.
EOF
expect "wifi stations" 0 "11:22:33:44:55:66  -45 dBm / -95 dBm (SNR 50)  10 ms ago
aa:bb:cc:dd:ee:77  -70 dBm / -90 dBm (SNR 20)  1200 ms ago" get-wifi-clients.sh
PATH=$BASE expect "no iwinfo" 0 "" get-wifi-clients.sh

# --- domain whitelist ----------------------------------------------------------
printf '1.1.1.1         STREAM a.example\n1.1.1.1         DGRAM\n' >"$FX/hosts.a.example"
printf '2.2.2.2         STREAM b.example\n1.1.1.1         STREAM\n1.2.3.999       STREAM\n' >"$FX/hosts.b.example"
whitelist() { # whitelist WANT_RC WANT_BATCH [PATH] -- DOMAINS...
	local want_rc=$1 want=$2 path=$3 sh rc
	shift 4
	for sh in "${shells[@]}"; do
		rm -f "$FX/nft.in"
		PATH=$path $sh "$S/setup-domain-whitelist.sh" "$@" 2>"$T/err"
		rc=$?
		got=$(cat "$FX/nft.in" 2>/dev/null)
		[ $rc = "$want_rc" ] && [ "$got" = "$want" ] && ok ||
			bad "[$sh] whitelist $*: exit $rc, batch $(printf '%q' "$got") ($(cat "$T/err"))"
	done
}
whitelist 0 "flush set inet ferrolane whitelist_v4
add element inet ferrolane whitelist_v4 { 1.1.1.1,2.2.2.2 }" "$PATH" -- a.example b.example
# One name that does not resolve keeps the addresses already in the set.
whitelist 1 "add element inet ferrolane whitelist_v4 { 1.1.1.1 }" "$PATH" -- a.example gone.example
printf 'Server:\t\t127.0.0.1\nAddress:\t127.0.0.1:53\n\nNon-authoritative answer:\nName:\tc.example\nAddress: 3.3.3.3\n\nName:\tc.example\nAddress: 2001:db8::3\n' >"$FX/ns.c.example"
printf 'Server:    127.0.0.1\nAddress 1: 127.0.0.1 localhost\n\nName:      d.example\nAddress 1: 4.4.4.4 d.example\nAddress 2: 2001:db8::4\n' >"$FX/ns.d.example"
whitelist 0 "flush set inet ferrolane whitelist_v4
add element inet ferrolane whitelist_v4 { 3.3.3.3,4.4.4.4 }" "$T/opt/nslookup:$BASE" -- c.example d.example
touch "$FX/no-table"
whitelist 1 "" "$PATH" -- a.example
rm "$FX/no-table"

# --- redsocks liveness ---------------------------------------------------------
# A pid file whose process is something else (a recycled pid) is not alive.
mkdir -p "$T/run" "$T/fake"
cp "$(command -v sleep)" "$T/fake/redsocks"
"$T/fake/redsocks" 60 &
bg+=($!)
echo $! >"$T/run/redsocks-p1.pid"
sleep 60 &
bg+=($!)
echo $! >"$T/run/redsocks-p2.pid"
expect "alive, foreign redsocks" 1 "DEAD (process gone)" check-redsocks-alive.sh p1
expect "alive, recycled pid" 1 "DEAD (process gone)" check-redsocks-alive.sh p2
expect "alive, never started" 1 "DEAD (not started)" check-redsocks-alive.sh p3
expect "stop leaves a foreign process alone" 0 "" stop-redsocks.sh p1
kill -0 "${bg[0]}" 2>/dev/null && ok || bad "stop-redsocks killed a process that was not its instance"

echo "$pass passed, $fail failed"
[ $fail = 0 ]
