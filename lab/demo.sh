#!/usr/bin/env bash
# The Ferrolane demo: builds a LAN, a router running the daemon and an
# upstream network in namespaces, registers a LAN client, and shows that its
# traffic now leaves through its own SOCKS5 proxy while the router's does not,
# and one UDP exchange through a proxy that carries UDP.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lab_enter "$@"

step() { printf '\n== %s\n' "$*"; }

step "Starting the lab (namespaces $LAB_ID-*)"
lab_up
echo "client 0: ${CLIENT_IPS[0]} (${CLIENT_MACS[0]}), router LAN $ROUTER_LAN_IP, upstream $ROUTER_WAN_IP"
echo "SOCKS5 proxies: $SOCKS_A_IP:1080, $SOCKS_B_IP:1080 (TCP to IPv4), $SOCKS_C_IP:1080 (also UDP and IPv6)"
echo "web and UDP target: $WEB_IP, $WEB_IP6"

step "Before registration the target sees the client as"
lab_seen_by_target 0

step "Client 0 registers with its agent credential (MAC found from its address)"
lab_register 0
echo

step "After registration the target sees the client as (its proxy's address)"
lab_seen_by_target 0

step "Client 0 resolves a name (asking the router); the answer comes through its proxy"
lab_dns_ask 0 $ROUTER_LAN_IP demo.example
echo "the upstream resolver's log (source address, name, transport):"
cat "$LAB_WORK/proxy-dns.queries"

step "Client 0's proxy (microsocks) carries no UDP: its datagram is refused at once"
lab_udp_ask 0 $WEB_IP $UDP_PORT - 1 1

step "Client 2 registers asking for $UDP_PROXY_PROVINCE, where the proxy (dante) carries UDP and IPv6"
lab_register 2 $UDP_PROXY_PROVINCE
echo
echo "over IPv4 the target sees it as: $(lab_seen_by_target 2)"
echo "over IPv6 the target sees it as: $(lab_seen_by_target6 2)"

step "Client 2 sends a datagram to the target's UDP port $UDP_PORT; the answer is the source address the target saw"
lab_udp_ask 2 $WEB_IP $UDP_PORT
echo "the target's log (source address, port, bytes):"
cat "$LAB_WORK/udp-target.seen"

step "The router's own traffic is not proxied; the target sees the router as"
in_rtr curl -s --max-time 10 http://$WEB_IP/

for path in /status /devices /router/diagnostics; do
  step "GET $path"
  lab_api 0 GET "$path" | python3 -m json.tool --no-ensure-ascii || true
done

step "Control centre ledger"
lab_ledger | python3 -m json.tool || true

step "Stopping the daemon (SIGTERM) and tearing the lab down"
lab_daemon_stop && echo "daemon exited 0"
