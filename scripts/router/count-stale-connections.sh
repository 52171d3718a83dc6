#!/bin/sh
# count-stale-connections.sh SERVER PORT: prints how many tracked TCP
# connections towards the endpoint are stale (see FL_STALE_STATES).
. "$(dirname "$0")/lib.sh" || exit 1
nargs 2 $# "SERVER PORT"
states=$(endpoint_states "$1" "$2") || exit $?
printf '%s\n' "$states" | awk -v stale="$FL_STALE_STATES" '
	BEGIN { split(stale, s, " "); for (i in s) is[s[i]] = 1 }
	is[$1] { n++ }
	END { print n + 0 }'
