#!/bin/sh
# flush-conntrack.sh all|IP: drops every tracked connection, or those from
# or to one address.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "all|IP"
if [ "$1" = all ]; then
	if have conntrack; then
		conntrack -F >/dev/null 2>&1 || die "conntrack -F failed"
	elif [ -w /proc/net/nf_conntrack ]; then
		# OpenWrt's kernel flushes the table on this write.
		echo f >/proc/net/nf_conntrack || die "cannot flush /proc/net/nf_conntrack"
	else
		die "conntrack is not installed"
	fi
	exit 0
fi
need is_ip "$1" "target (all or an IP address)"
have conntrack || die "conntrack is not installed"
# conntrack -D fails when nothing matched; only a real error counts.
for dir in --orig-src --orig-dst; do
	out=$(conntrack -D "$dir" "$1" 2>&1) ||
		case $out in *"0 flow entries"*) ;; *) printf '%s\n' "$out" >&2; die "conntrack -D $dir $1 failed" ;; esac
done
