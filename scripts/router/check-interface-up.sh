#!/bin/sh
# check-interface-up.sh IFACE: prints UP or DOWN. IFACE is a network device
# or, on OpenWrt, a logical interface known to netifd. An interface that
# does not exist is an error, not DOWN.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "IFACE"
need is_iface "$1" "interface name"
if have ip && link=$(ip link show dev "$1" 2>/dev/null) && [ -n "$link" ]; then
	printf '%s\n' "$link" | awk '
		NR == 1 {
			flags = $3; state = ""
			for (i = 4; i < NF; i++) if ($i == "state") state = $(i + 1)
		}
		END {
			# Point-to-point and modem devices often report no
			# operational state; then the flags tell.
			up = state == "UP" || ((state == "UNKNOWN" || state == "") && flags ~ /[<,]UP[,>]/ && flags ~ /[<,]LOWER_UP[,>]/)
			print up ? "UP" : "DOWN"
		}'
	exit 0
fi
if have ubus; then
	st=$(ubus call "network.interface.$1" status 2>/dev/null) || die "no interface $1"
	case $st in
	*'"up": true'*) echo UP ;;
	*) echo DOWN ;;
	esac
	exit 0
fi
die "no interface $1"
