#!/bin/sh
# Run once as the daemon starts. Stops the instances a killed daemon left
# behind, and creates the gateway's own table, replacing any earlier copy in
# the same transaction, with the policy routing its UDP takeover needs. Devices are redirected by MAC through the
# device_ports map; add-device-proxy.sh and remove-device-proxy.sh edit its
# elements.
. "$(dirname "$0")/lib.sh" || exit 1
nargs 0 $# ""
need is_iface "$FL_LAN_IFACE" "FERROLANE_LAN_IFACE"
need is_port "$FL_API_PORT" "FERROLANE_API_PORT"
need is_proxy_dns "$FL_PROXY_DNS" "FERROLANE_PROXY_DNS"
need is_on_off "$FL_PROXY_UDP" "FERROLANE_PROXY_UDP"
have nft || die "nft is not installed"

# Instances running now were left by a daemon that was killed: the devices
# it had recorded are started again by the restore that follows.
rs_stop_all

# Without the LAN interface there is no way to tell the LAN side from the
# upstream side; guarding the API port then would only lock its clients out.
api_guard=
if ip link show dev "$FL_LAN_IFACE" >/dev/null 2>&1; then
	api_guard="tcp dport $FL_API_PORT iifname != { \"lo\", \"$FL_LAN_IFACE\" } drop"
else
	warn "LAN interface $FL_LAN_IFACE not found; API port $FL_API_PORT left unguarded"
fi

# A proxied device's DNS, whichever resolver it asks and over IPv4 or IPv6,
# goes to its own instance, which sends it through the device's proxy.
dns_udp= dns_tcp=
if [ "$FL_PROXY_DNS" != off ]; then
	dns_udp="udp dport 53 ether saddr @proxied_macs redirect to : ether saddr map @device_ports"
	dns_tcp="tcp dport 53 redirect to : ether saddr map @device_ports"
fi

# A proxied device's UDP other than DNS goes to its instance by TPROXY, for
# each family whose policy routing is in place: without it the taken-over
# packets would be dropped rather than delivered. Where no instance takes it
# (redsocks, a relay without UDP, none at all), the forward chain refuses it.
# A family left out is refused too, and the script fails once the table is
# in place, so that the daemon logs it.
udp_v4= udp_v6= degraded=
! have ip || udp_routing_down
if [ "$FL_PROXY_UDP" = on ]; then
	if ! have ip; then
		warn "ip is not installed; proxied devices' UDP is refused"
		degraded=1
	else
		if udp_routing_up -4; then
			udp_v4="meta l4proto udp tproxy ip to : ether saddr map @device_ports meta mark set $FL_UDP_MARK accept"
		else
			warn "cannot route marked IPv4 UDP locally; proxied devices' IPv4 UDP is refused"
			degraded=1
		fi
		if have_ipv6; then
			if udp_routing_up -6; then
				udp_v6="meta l4proto udp tproxy ip6 to : ether saddr map @device_ports meta mark set $FL_UDP_MARK accept"
			else
				warn "cannot route marked IPv6 UDP locally; proxied devices' IPv6 UDP is refused"
				degraded=1
			fi
		fi
	fi
fi

ruleset() {
	cat <<NFT
table $FL_TABLE {}
delete table $FL_TABLE
table $FL_TABLE {
	# Never redirected: ranges that are not routed on the Internet. Private
	# ranges are: the upstream side may well be one (double NAT).
	set bypass_v4 {
		type ipv4_addr
		flags interval
		elements = { 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 240.0.0.0/4 }
	}
	set bypass_v6 {
		type ipv6_addr
		flags interval
		elements = { ::/127, ::ffff:0:0/96, fe80::/10, ff00::/8 }
	}
	# Addresses of the whitelisted domains: reached directly.
	set whitelist_v4 {
		type ipv4_addr
	}
	# Source MACs of proxied devices, kept in step with device_ports.
	set proxied_macs {
		type ether_addr
	}
	map device_ports {
		type ether_addr : inet_service
	}
	# Local ports of the running instances, kept by the scripts that start
	# and stop them.
	set relay_ports {
		type inet_service
	}

	chain prerouting {
		type nat hook prerouting priority dstnat - 10; policy accept;
		meta l4proto tcp ether saddr @proxied_macs jump proxied_tcp
		$dns_udp
	}
	# IPv4 and IPv6 alike: the instance takes the original destination of
	# either family and asks the proxy for it by address.
	chain proxied_tcp {
		$dns_tcp
		fib daddr type { local, broadcast, multicast } return
		fib daddr oifname "$FL_LAN_IFACE" return
		ip daddr @bypass_v4 return
		ip6 daddr @bypass_v6 return
		ip daddr @whitelist_v4 return
		meta l4proto tcp redirect to : ether saddr map @device_ports
	}

	# UDP other than DNS, IPv4 and IPv6 alike, to the instance's transparent
	# socket on the device's port, keeping its original destination. When
	# the instance has no such socket the rule does not match.
	chain mangle_prerouting {
		type filter hook prerouting priority mangle; policy accept;
		meta l4proto udp ether saddr @proxied_macs jump proxied_udp
	}
	chain proxied_udp {
		udp dport 53 return
		fib daddr type { local, broadcast, multicast } return
		fib daddr oifname "$FL_LAN_IFACE" return
		ip daddr @bypass_v4 return
		ip6 daddr @bypass_v6 return
		ip daddr @whitelist_v4 return
		$udp_v4
		$udp_v6
	}

	# What a proxied device sends around the proxy never leaves: connections
	# that predate the redirect, UDP other than DNS, ICMP. It is refused
	# rather than dropped, so that the device gives up or falls back at once
	# instead of waiting out its own timers.
	chain forward {
		type filter hook forward priority filter - 10; policy accept;
		ether saddr @proxied_macs jump proxied_forward
	}
	chain proxied_forward {
		ct direction reply return
		ip daddr @bypass_v4 return
		ip6 daddr @bypass_v6 return
		ip daddr @whitelist_v4 return
		udp dport 53 return
		meta l4proto tcp reject with tcp reset
		meta l4proto udp reject with icmpx port-unreachable
		reject with icmpx admin-prohibited
	}

	chain input {
		type filter hook input priority filter - 10; policy accept;
		$api_guard
		ct status dnat accept
		meta mark & $FL_UDP_MASK == $FL_UDP_MARK accept
		# An instance's port takes only what was redirected into it: a host
		# reaching it directly would use a device's proxy, for DNS as an
		# open resolver. Replies to the router's own connections pass.
		meta l4proto { tcp, udp } th dport @relay_ports ct direction reply accept
		meta l4proto { tcp, udp } th dport @relay_ports drop
	}
}
NFT
}

# A kernel without TPROXY (kmod-nft-tproxy) refuses the whole ruleset: the
# table then goes in without the takeover, so the rest still works and the
# device's UDP is refused.
if ! err=$(ruleset | nft -f - 2>&1); then
	if [ -z "$udp_v4$udp_v6" ]; then
		printf '%s\n' "$err" >&2
		die "cannot create table $FL_TABLE"
	fi
	udp_v4= udp_v6=
	udp_routing_down
	if ! ruleset | nft -f -; then
		printf '%s\n' "$err" >&2
		die "cannot create table $FL_TABLE"
	fi
	printf '%s\n' "$err" >&2
	die "cannot take proxied devices' UDP over (is kmod-nft-tproxy installed?); it is refused"
fi
[ -z "$degraded" ] || exit 1
