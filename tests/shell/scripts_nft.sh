#!/usr/bin/env bash
# The firewall scripts against the real nft, inside a network namespace of
# their own (the host's ruleset is never touched): the table appears and
# goes, map elements are added, replaced and removed atomically, and
# concurrent runs for different devices all land.
set -u

if [ -z "${FL_IN_NETNS:-}" ]; then
	[ "$(id -u)" = 0 ] || { echo "needs root: skipped"; exit 77; }
	command -v nft >/dev/null || { echo "no nft: skipped"; exit 77; }
	unshare -n true 2>/dev/null || { echo "cannot create a network namespace: skipped"; exit 77; }
	exec unshare -n env FL_IN_NETNS=1 bash "$0" "$@"
fi

source "$(dirname "$0")/lib/scripts.sh"
trap 'rm -rf "$T"' EXIT
mkdir "$T/bin"
# Name resolution from a table, so that the whitelist does not need DNS.
printf '#!/bin/sh\n[ -e "%s/hosts.$2" ] && cat "%s/hosts.$2" || exit 2\n' "$T" "$T" >"$T/bin/getent"
chmod +x "$T/bin/getent"
export PATH="$T/bin:$PATH"
ip link set lo up
# nft without TPROXY, and ip that cannot add IPv6 rules, when asked to.
mkdir "$T/fake"
real_nft=$(command -v nft) real_ip=$(command -v ip)
cat >"$T/fake/nft" <<EOF
#!/bin/sh
if [ -n "\${FAKE_NO_TPROXY:-}" ] && [ "\$*" = "-f -" ]; then
	in=\$(cat)
	case \$in in *tproxy*) echo "Error: Could not process rule: No such file or directory (tproxy)" >&2; exit 1 ;; esac
	printf '%s\n' "\$in" | exec $real_nft "\$@"
fi
exec $real_nft "\$@"
EOF
cat >"$T/fake/ip" <<EOF
#!/bin/sh
[ -n "\${FAKE_NO_IP6_RULE:-}" ] && [ "\$1 \$2 \$3" = "-6 rule add" ] && { echo "RTNETLINK answers: Address family not supported by protocol" >&2; exit 2; }
exec $real_ip "\$@"
EOF
chmod +x "$T/fake/nft" "$T/fake/ip"

pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
is() { # is NAME GOT WANT
	[ "$2" = "$3" ] && ok || bad "$1: got $(printf '%q' "$2"), want $(printf '%q' "$3")"
}

# Elements of a set or map of our table, one a line, sorted.
elements() {
	nft list "$1" inet ferrolane "$2" 2>/dev/null | tr -s ' \n\t' ' ' |
		sed -n 's/.*elements = { \([^}]*\) }.*/\1/p' | sed 's/, /\n/g' | sort
}
has_table() { nft list tables inet | grep -qx 'table inet ferrolane'; }

for sh in "${shells[@]}"; do
	run() { $sh "$S/$1" "${@:2}"; }
	ip link del br-lan 2>/dev/null

	# Without the LAN interface the API port is left alone.
	run init-firewall.sh 2>"$T/err"
	is "[$sh] init without LAN" "$?" 0
	grep -q "left unguarded" "$T/err" && ok || bad "[$sh] no warning about the unguarded API port"
	nft list chain inet ferrolane input | grep -q "dport 8080" && bad "[$sh] API port guarded without a LAN interface" || ok

	ip link add br-lan type veth peer name lan-peer
	FERROLANE_API_PORT=9090 run init-firewall.sh
	is "[$sh] init" "$?" 0
	rule=$(nft list chain inet ferrolane input | grep "dport 9090" | sed 's/^[[:space:]]*//')
	is "[$sh] API guard" "$rule" 'tcp dport 9090 iifname != { "lo", "br-lan" } drop'
	# DNS of proxied devices goes to their instance, over UDP and TCP alike;
	# with FERROLANE_PROXY_DNS=off it is left alone.
	dns_rules() { nft list table inet ferrolane | grep -c 'dport 53 .*redirect to'; }
	is "[$sh] DNS redirected" "$(dns_rules)" 2
	FERROLANE_PROXY_DNS=off run init-firewall.sh
	is "[$sh] DNS left alone" "$(dns_rules)" 0
	FERROLANE_API_PORT=9090 run init-firewall.sh
	# A proxied device's UDP but DNS goes to its instance by TPROXY, in
	# both families, routed locally by its mark; turned off, neither the
	# rules nor the policy routing are there, and clean removes both.
	tproxy_rules() { nft list chain inet ferrolane proxied_udp | grep -c 'tproxy ip6\{0,1\} to'; }
	udp_routing() {
		echo "$(ip -4 rule | grep -c 'fwmark 0x464c0000/0xffff0000 lookup 17996')" \
			"$(ip -6 rule | grep -c 'fwmark 0x464c0000/0xffff0000 lookup 17996')" \
			"$(ip -4 route show table 17996 | grep -c '^local default dev lo')" \
			"$(ip -6 route show table 17996 | grep -c '^local default dev lo')"
	}
	is "[$sh] UDP taken over" "$(tproxy_rules) $(udp_routing)" "2 1 1 1 1"
	FERROLANE_PROXY_UDP=off run init-firewall.sh
	is "[$sh] UDP off" "$(tproxy_rules) $(udp_routing)" "0 0 0 0 0"
	FERROLANE_PROXY_UDP=on FERROLANE_API_PORT=9090 run init-firewall.sh
	is "[$sh] UDP on again" "$(tproxy_rules) $(udp_routing)" "2 1 1 1 1"
	# A kernel without TPROXY: the table still goes in, without the
	# takeover and its routing, and the script says so.
	FAKE_NO_TPROXY=1 PATH="$T/fake:$PATH" run init-firewall.sh 2>"$T/err"
	is "[$sh] init without TPROXY" "$?" 1
	grep -q "kmod-nft-tproxy" "$T/err" && ok || bad "[$sh] no word of the missing TPROXY: $(cat "$T/err")"
	is "[$sh] without TPROXY" "$(has_table && echo table) $(tproxy_rules) $(udp_routing)" "table 0 0 0 0 0"
	# Without policy routing for a family, that family is left out.
	FAKE_NO_IP6_RULE=1 PATH="$T/fake:$PATH" run init-firewall.sh 2>"$T/err"
	is "[$sh] init without IPv6 policy routing" "$?" 1
	is "[$sh] without IPv6 policy routing" "$(tproxy_rules) $(udp_routing)" "1 1 0 1 0"
	grep -q "IPv6 UDP is refused" "$T/err" && ok || bad "[$sh] no word of the IPv6 half: $(cat "$T/err")"
	FERROLANE_API_PORT=9090 run init-firewall.sh

	run add-device-proxy.sh AA:BB:CC:00:00:01 12301
	is "[$sh] add" "$?" 0
	is "[$sh] map after add" "$(elements map device_ports)" "aa:bb:cc:00:00:01 : 12301"
	is "[$sh] set after add" "$(elements set proxied_macs)" "aa:bb:cc:00:00:01"
	run add-device-proxy.sh aa:bb:cc:00:00:01 12301
	is "[$sh] add again" "$?" 0
	run add-device-proxy.sh aa:bb:cc:00:00:01 12305
	is "[$sh] move to another port" "$?" 0
	is "[$sh] map after move" "$(elements map device_ports)" "aa:bb:cc:00:00:01 : 12305"

	# Re-running init starts from an empty table.
	run init-firewall.sh 2>/dev/null
	is "[$sh] init again" "$?" 0
	is "[$sh] map after init" "$(elements map device_ports)" ""
	is "[$sh] tables after init" "$(nft list tables inet | grep -c ferrolane)" 1

	# Concurrent runs for different devices, and for the same device.
	pids=()
	for i in $(seq 10 29); do
		run add-device-proxy.sh "aa:bb:cc:00:01:$i" "123$i" &
		pids+=($!)
	done
	for p in 12400 12401 12402 12403; do
		run add-device-proxy.sh aa:bb:cc:00:00:02 "$p" &
		pids+=($!)
	done
	rcs=0
	for p in "${pids[@]}"; do wait "$p" || rcs=$((rcs + 1)); done
	is "[$sh] failed concurrent adds" "$rcs" 0
	want=$( (for i in $(seq 10 29); do echo "aa:bb:cc:00:01:$i : 123$i"; done) | sort)
	is "[$sh] concurrent adds landed" "$(elements map device_ports | grep -v 00:00:02)" "$want"
	is "[$sh] one element for a contested device" "$(elements map device_ports | grep -c 00:00:02)" 1
	is "[$sh] set follows the map" "$(elements set proxied_macs | wc -l)" 21

	pids=()
	for i in $(seq 10 19); do
		run remove-device-proxy.sh "aa:bb:cc:00:01:$i" &
		pids+=($!)
	done
	rcs=0
	for p in "${pids[@]}"; do wait "$p" || rcs=$((rcs + 1)); done
	is "[$sh] failed concurrent removes" "$rcs" 0
	is "[$sh] removed devices gone from the map" "$(elements map device_ports | grep -c '00:01:1[0-9]')" 0
	is "[$sh] removed devices gone from the set" "$(elements set proxied_macs | wc -l)" 11
	run remove-device-proxy.sh aa:bb:cc:00:01:10
	is "[$sh] remove an absent device" "$?" 0

	# Whitelist: replaced when every name resolves, merged when one fails.
	printf '198.51.100.1 STREAM a.example\n198.51.100.2 STREAM\n' >"$T/hosts.a.example"
	printf '198.51.100.3 STREAM b.example\n' >"$T/hosts.b.example"
	run setup-domain-whitelist.sh a.example b.example
	is "[$sh] whitelist" "$?" 0
	is "[$sh] whitelist set" "$(elements set whitelist_v4)" "$(printf '198.51.100.1\n198.51.100.2\n198.51.100.3')"
	printf '198.51.100.9 STREAM a.example\n' >"$T/hosts.a.example"
	run refresh-domain-whitelist.sh a.example gone.example 2>/dev/null
	is "[$sh] refresh with a failed name" "$?" 1
	is "[$sh] whitelist kept" "$(elements set whitelist_v4 | wc -l)" 4
	run refresh-domain-whitelist.sh a.example
	is "[$sh] refresh" "$?" 0
	is "[$sh] whitelist replaced" "$(elements set whitelist_v4)" "198.51.100.9"

	# An instance's port leaves relay_ports with the last instance whose
	# files name it: an update starts the new instance on the port first.
	mkdir -p "$T/run"
	echo "-name a -port 12350 -upstream 192.0.2.1:1080" >"$T/run/relay-a.args"
	echo "-name b -port 12350 -upstream 192.0.2.2:1080" >"$T/run/relay-b.args"
	printf 'redsocks {\n\tlocal_port = 12351;\n}\n' >"$T/run/redsocks-c.conf"
	nft add element inet ferrolane relay_ports '{ 12350, 12351 }'
	FERROLANE_RUN_DIR="$T/run" run stop-redsocks.sh a
	is "[$sh] port kept while another instance names it" "$(elements set relay_ports)" "$(printf '12350\n12351')"
	FERROLANE_RUN_DIR="$T/run" run stop-redsocks.sh b
	FERROLANE_RUN_DIR="$T/run" run stop-redsocks.sh c
	is "[$sh] ports released with their last instance" "$(elements set relay_ports)" ""
	is "[$sh] instance files removed" "$(ls -A "$T/run")" ""

	run clean-firewall.sh
	is "[$sh] clean" "$?" 0
	has_table && bad "[$sh] table still there after clean" || ok
	is "[$sh] policy routing gone after clean" "$(udp_routing)" "0 0 0 0"
	run clean-firewall.sh
	is "[$sh] clean again" "$?" 0
	run remove-device-proxy.sh aa:bb:cc:00:01:20
	is "[$sh] remove without the table" "$?" 0
	run add-device-proxy.sh aa:bb:cc:00:01:30 12330 2>/dev/null
	is "[$sh] add without the table" "$?" 1
done

echo "$pass passed, $fail failed"
[ $fail = 0 ]
