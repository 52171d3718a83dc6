#!/bin/sh
# check-redsocks-alive.sh PROXY_ID: prints ALIVE, or DEAD and a reason with
# exit status 1.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "PROXY_ID"
need is_proxy_id "$1" "proxy ID"
if rs_pid "$1" >/dev/null; then
	echo ALIVE
	exit 0
fi
if rs_pidfile_exists "$1"; then
	echo "DEAD (process gone)"
else
	echo "DEAD (not started)"
fi
exit 1
