#!/bin/sh
# get-dhcp-leases.sh: prints the DHCPv4 leases of dnsmasq, one a line:
# EXPIRY MAC IP HOSTNAME CLIENT_ID. No lease file means no leases.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 0 $# ""
file=$FERROLANE_DHCP_LEASES
if [ -z "$file" ] && have uci; then
	file=$(uci -q get 'dhcp.@dnsmasq[0].leasefile')
fi
file=${file:-/tmp/dhcp.leases}
[ -e "$file" ] || exit 0
[ -r "$file" ] || die "cannot read $file"
# DHCPv6 lines carry an IAID where the MAC stands; they are left out.
awk '
	BEGIN { h = "[0-9A-Fa-f][0-9A-Fa-f]"; re = "^" h ":" h ":" h ":" h ":" h ":" h "$" }
	NF >= 4 && $2 ~ re' "$file"
