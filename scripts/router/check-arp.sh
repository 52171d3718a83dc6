#!/bin/sh
# check-arp.sh MAC: prints ACTIVE when the device has a live neighbour entry,
# INACTIVE otherwise.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "MAC"
need is_mac "$1" "MAC"
have ip || die "ip is not installed"
neigh=$(ip neigh show 2>&1) || { printf '%s\n' "$neigh" >&2; die "ip neigh failed"; }
mac=$(lower "$1")

# Per entry: address and state of the entries with this MAC.
entries=$(printf '%s\n' "$neigh" | awk -v mac="$mac" '
	{ for (i = 2; i < NF; i++) if ($i == "lladdr" && tolower($(i + 1)) == mac) { print $1, $NF; break } }')

state_of() { printf '%s\n' "$entries" | awk -v s="$1" '$2 == s { print $1 }'; }
for s in REACHABLE DELAY PROBE PERMANENT; do
	[ -z "$(state_of $s)" ] || { echo ACTIVE; exit 0; }
done
# A STALE entry outlives a device that has left, until something is sent to
# it. Counted as present now; one ping makes the kernel confirm or fail the
# entry before the next check.
stale=$(state_of STALE)
if [ -n "$stale" ]; then
	if have ping; then
		for a in $stale; do
			if is_ipv4 "$a"; then ping -c 1 -W 1 "$a" </dev/null >/dev/null 2>&1 & fi
		done
	fi
	echo ACTIVE
	exit 0
fi
echo INACTIVE
