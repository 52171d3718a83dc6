#!/bin/sh
# check-interface-up.sh IFACE: prints UP or DOWN. IFACE is a network device
# or, on OpenWrt, a logical interface known to netifd. An interface that
# does not exist is an error, not DOWN.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 1 $# "IFACE"
need is_iface "$1" "interface name"
sys=/sys/class/net/$1
if [ -d "$sys" ]; then
	case $(cat "$sys/operstate" 2>/dev/null) in
	up) echo UP ;;
	# Point-to-point and modem devices often report no operational state.
	unknown)
		flags=$(cat "$sys/flags" 2>/dev/null)
		carrier=$(cat "$sys/carrier" 2>/dev/null)
		if [ -n "$flags" ] && [ $((flags & 1)) -eq 1 ] && [ "$carrier" = 1 ]; then
			echo UP
		else
			echo DOWN
		fi
		;;
	*) echo DOWN ;;
	esac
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
