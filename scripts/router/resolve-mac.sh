#!/bin/sh
# resolve-mac.sh IP: prints the MAC of the LAN neighbour with that address,
# as the neighbour table writes it, or NOT_FOUND.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "IP"
need is_ip "$1" "IP address"
have ip || die "ip is not installed"
neigh=$(ip neigh show 2>&1) || { printf '%s\n' "$neigh" >&2; die "ip neigh failed"; }
mac=$(printf '%s\n' "$neigh" | awk -v ip="$1" '
	$1 == ip && $NF != "FAILED" && $NF != "INCOMPLETE" {
		for (i = 2; i < NF; i++) if ($i == "lladdr") { print $(i + 1); exit }
	}')
echo "${mac:-NOT_FOUND}"
