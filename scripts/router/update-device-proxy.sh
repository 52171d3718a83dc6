#!/bin/sh
# update-device-proxy.sh OLD_ID PROXY_ID SERVER PORT PROTOCOL USER PASS LOCAL_PORT
# PASS "-": the password is the first line of standard input.
# Replaces the instance of OLD_ID by one for the new proxy on the same local
# port. The device's redirection names only the port, so it stays as it is.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 8 $# "OLD_ID PROXY_ID SERVER PORT PROTOCOL USER PASS LOCAL_PORT"
need is_proxy_id "$1" "old proxy ID"
old=$1
shift
need_proxy "$@"
if [ "$old" != "$1" ] && [ "$FL_RELAY" = relay ] && [ "$RS_TYPE" = socks5 ] && relay_pid "$old" >/dev/null; then
	# The new relay shares the port with the old one until it serves, then
	# the old one goes: new connections always find one listening.
	(rs_start "$1" "$2" "$3" "$RS_TYPE" "$5" "$RS_PASS" "$7" swap) || {
		rs_stop "$old"
		exit 1
	}
	rs_stop "$old" || die "cannot stop the instance of $old"
	exit 0
fi
rs_stop "$old" || die "cannot stop the instance of $old"
rs_start "$1" "$2" "$3" "$RS_TYPE" "$5" "$RS_PASS" "$7"
