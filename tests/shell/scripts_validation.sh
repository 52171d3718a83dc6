#!/usr/bin/env bash
# Every router script refuses malformed arguments before it runs anything or
# writes anything: under dash and under busybox sh, each case must exit 2,
# say why on stderr, leave the stub log empty and the run directory absent.
set -u
source "$(dirname "$0")/lib/scripts.sh"
trap 'rm -rf "$T"' EXIT
mkdir "$T/bin"
export CALLS=$T/calls
for c in ip nft conntrack redsocks iwinfo getent nslookup ping ubus uci setsid; do
	stub "$T/bin" "$c" ""
done
export PATH="$T/bin:/usr/bin:/bin"
export FERROLANE_RUN_DIR="$T/run"

pass=0 fail=0
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }

long_id=$(printf 'a%.0s' {1..129})
long_pass=$(printf 'p%.0s' {1..256})
nl=$'a\nb'
tab=$'a\tb'
ok7=(p1 1.2.3.4 1080 socks5 user pass 12301)

# One case a line: script, then its arguments separated by '|'.
cases=(
	"start-redsocks.sh|../x|1.2.3.4|1080|socks5|u|p|12301"
	"start-redsocks.sh|a/b|1.2.3.4|1080|socks5|u|p|12301"
	"start-redsocks.sh|.hidden|1.2.3.4|1080|socks5|u|p|12301"
	"start-redsocks.sh||1.2.3.4|1080|socks5|u|p|12301"
	"start-redsocks.sh|$long_id|1.2.3.4|1080|socks5|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4;reboot|1080|socks5|u|p|12301"
	"start-redsocks.sh|p1|bad host|1080|socks5|u|p|12301"
	"start-redsocks.sh|p1|-c|1080|socks5|u|p|12301"
	"start-redsocks.sh|p1|::1|1080|socks5|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|0|socks5|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|65536|socks5|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|080|socks5|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks6|u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080||u|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u\"x|p|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|$nl|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|$tab|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|back\\slash|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|quo\"te|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|$long_pass|12301"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|p|99999"
	"start-redsocks.sh|p1|1.2.3.4|1080|socks5|u|p"
	"update-device-proxy.sh|../old|p1|1.2.3.4|1080|socks5|u|p|12301"
	"update-device-proxy.sh|old|p1|1.2.3.4|1080|socks5|u|$nl|12301"
	"stop-redsocks.sh|../../etc/passwd"
	"stop-redsocks.sh|p1|extra"
	"check-redsocks-alive.sh|../x"
	"add-device-proxy.sh|aa:bb:cc:dd:ee|12301"
	"add-device-proxy.sh|aa:bb:cc:dd:ee:fg|12301"
	"add-device-proxy.sh|aa:bb:cc:dd:ee:ff }; flush ruleset; {|12301"
	"add-device-proxy.sh|aa-bb-cc-dd-ee-ff|12301"
	"add-device-proxy.sh|aa:bb:cc:dd:ee:ff|0"
	"add-device-proxy.sh|aa:bb:cc:dd:ee:ff|1 2"
	"remove-device-proxy.sh|x"
	"check-arp.sh|aa:bb:cc:dd:ee:ff:00"
	"resolve-mac.sh|1.2.3"
	"resolve-mac.sh|256.1.1.1"
	"resolve-mac.sh|01.2.3.4"
	"resolve-mac.sh|1.2.3.4 dev lo"
	"resolve-mac.sh|fe80::1%eth0"
	"resolve-mac.sh|"
	"flush-conntrack.sh|everything"
	"flush-conntrack.sh|-F"
	"flush-conntrack.sh|"
	"check-interface-up.sh|../x"
	"check-interface-up.sh|a b"
	"check-interface-up.sh|abcdefghijklmnop"
	"check-interface-up.sh|-x"
	"count-stale-connections.sh|1.2.3.4|0"
	"count-stale-connections.sh|1.2.3.4;x|443"
	"tcp-connection-stats.sh|bad host|443"
	"tcp-connection-stats.sh|1.2.3.4"
	"setup-domain-whitelist.sh|example.com|a b"
	"setup-domain-whitelist.sh|x;reboot"
	"setup-domain-whitelist.sh|*.example.com"
	"setup-domain-whitelist.sh|-v"
	"setup-domain-whitelist.sh"
	"refresh-domain-whitelist.sh|ok.example|\$(reboot)"
	"init-firewall.sh|extra"
	"get-dhcp-leases.sh|extra"
)

run_case() { # run_case SHELL ENV... -- SCRIPT ARGS...
	local sh=$1
	shift
	local envs=()
	while [ "$1" != -- ]; do envs+=("$1"); shift; done
	shift
	local script=$1
	shift
	rm -f "$T/calls" "$T/err"
	rm -rf "$T/run"
	printf '%s' "${IN:-}" | env "${envs[@]}" $sh "$S/$script" "$@" >/dev/null 2>"$T/err"
	local rc=$? name="[$sh] $script $(printf '%q ' "$@")${envs[*]}" f=$fail
	[ $rc = 2 ] || bad "$name: exit $rc, want 2"
	[ -s "$T/err" ] || bad "$name: no message"
	[ ! -e "$T/calls" ] || bad "$name: ran $(cat "$T/calls")"
	[ ! -e "$T/run" ] || bad "$name: created the run directory"
	[ $f != $fail ] || pass=$((pass + 1))
}

for sh in "${shells[@]}"; do
	for c in "${cases[@]}"; do
		parts=() rest=$c
		while [[ $rest == *"|"* ]]; do
			parts+=("${rest%%|*}")
			rest=${rest#*|}
		done
		parts+=("$rest")
		run_case "$sh" -- "${parts[@]}"
	done
	run_case "$sh" FERROLANE_RUN_DIR=relative/dir -- start-redsocks.sh "${ok7[@]}"
	run_case "$sh" "FERROLANE_API_PORT=80;x" -- init-firewall.sh
	run_case "$sh" "FERROLANE_LAN_IFACE=br lan" -- init-firewall.sh
	for v in "1.1.1.1" "1.1.1.1:0" "dns.example:53" "1.1.1.1:53 -x" "[::1]:53"; do
		run_case "$sh" "FERROLANE_PROXY_DNS=$v" -- init-firewall.sh
		run_case "$sh" "FERROLANE_PROXY_DNS=$v" -- start-redsocks.sh "${ok7[@]}"
	done
	for v in "yes" "ON" "on -x"; do
		run_case "$sh" "FERROLANE_PROXY_UDP=$v" -- init-firewall.sh
		run_case "$sh" "FERROLANE_PROXY_UDP=$v" -- start-redsocks.sh "${ok7[@]}"
	done
	# PASS "-": the password is the first line of standard input, checked
	# as one given literally; no line at all is no password, and a second
	# line means the password had a line break.
	for IN in "" 'quo"te'$'\n' "$long_pass"$'\n' $'a\tb\n' 'back\slash' $'pass\nword\n' $'pass\nx'; do
		run_case "$sh" -- start-redsocks.sh p1 1.2.3.4 1080 socks5 u - 12301
	done
	IN=''
	run_case "$sh" -- update-device-proxy.sh p0 p1 1.2.3.4 1080 socks5 u - 12301
	run_case "$sh" "FERROLANE_RELAY=dante" -- start-redsocks.sh "${ok7[@]}"
	run_case "$sh" "FERROLANE_RELAY=Relay" -- update-device-proxy.sh p0 "${ok7[@]}"
done

echo "$pass passed, $fail failed"
[ $fail = 0 ]
