#!/bin/sh
# get-wifi-clients.sh: prints the associated Wi-Fi stations of every radio,
# one a line: MAC SIGNAL dBm / NOISE dBm ... Nothing where iwinfo is absent.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 0 $# ""
have iwinfo || exit 0
# iwinfo without arguments names each wireless interface at a line start.
ifaces=$(iwinfo 2>/dev/null | awk '/^[^ \t]/ { print $1 }')
for i in $ifaces; do
	is_iface "$i" || continue
	iwinfo "$i" assoclist 2>/dev/null
done | awk '
	BEGIN { h = "[0-9A-Fa-f][0-9A-Fa-f]"; re = "^" h ":" h ":" h ":" h ":" h ":" h "$" }
	$1 ~ re { sub(/^[ \t]+/, ""); print }'
