#!/bin/sh
# stop-redsocks.sh PROXY_ID: stops the instance and removes its files.
# Succeeds when no such instance runs.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "PROXY_ID"
need is_proxy_id "$1" "proxy ID"
rs_stop "$1" || die "redsocks for $1 did not stop"
