#!/bin/sh
# tcp-connection-stats.sh SERVER PORT: prints key=count lines for the tracked
# TCP connections towards the endpoint.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 2 $# "SERVER PORT"
states=$(endpoint_states "$1" "$2") || exit $?
printf '%s\n' "$states" | awk -v stale="$FL_STALE_STATES" '
	BEGIN {
		split(stale, s, " "); for (i in s) is[s[i]] = 1
		key["ESTABLISHED"] = "established"; key["SYN_SENT"] = "syn_sent"
		key["CLOSE_WAIT"] = "close_wait"; key["FIN_WAIT"] = "fin_wait1"
		key["LAST_ACK"] = "last_ack"; key["TIME_WAIT"] = "time_wait"
		split("established syn_sent close_wait fin_wait1 last_ack time_wait other", order, " ")
		for (i in order) n[order[i]] = 0
	}
	NF {
		total++
		k = ($1 in key) ? key[$1] : "other"
		n[k]++
		if (is[$1]) st++
	}
	END {
		print "total=" total + 0
		for (i = 1; i <= 7; i++) print order[i] "=" n[order[i]]
		print "stale=" st + 0
	}'
