#!/bin/sh
# get-router-connected-devices.sh: prints the neighbour table, one entry a
# line: ADDRESS dev IFACE [lladdr MAC] ... STATE.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 0 $# ""
have ip || die "ip is not installed"
out=$(ip neigh show 2>&1) || { printf '%s\n' "$out" >&2; die "ip neigh failed"; }
[ -z "$out" ] || printf '%s\n' "$out"
