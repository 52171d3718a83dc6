#!/bin/sh
# start-redsocks.sh PROXY_ID SERVER PORT PROTOCOL USER PASS LOCAL_PORT
# PASS "-": the password is the first line of standard input.
# Starts the local instance of PROXY_ID on LOCAL_PORT and waits until it
# listens. An instance of the same ID with other settings is replaced.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 7 $# "PROXY_ID SERVER PORT PROTOCOL USER PASS LOCAL_PORT"
need_proxy "$@"
rs_start "$1" "$2" "$3" "$RS_TYPE" "$5" "$RS_PASS" "$7"
