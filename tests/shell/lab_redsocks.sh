#!/usr/bin/env bash
# A short pass of the namespace lab with redsocks as the local instance, where
# it is installed: a registered client's traffic leaves through its proxy, the
# router's does not, its UDP and IPv6 are refused, and unregistration takes
# the client out again.
set -uo pipefail
export LAB_RELAY=redsocks LAB_PROXY_DNS=off
source "$(dirname "$0")/../../lab/lib.sh"
lab_enter "$@"

seen_is() { [[ $(lab_seen_by_target "$1") == "$2" ]]; }

lab_up
check "client goes out directly before registration" seen_is 0 "$ROUTER_WAN_IP"
lab_register 0 >/dev/null
proxy_ip=$(lab_seen_by_target 0)
check "registered client leaves through a proxy" test "$proxy_ip" = "$SOCKS_A_IP" -o "$proxy_ip" = "$SOCKS_B_IP"
check "the instance is redsocks" test "$(cat /proc/"$(cat "$LAB_WORK"/run/redsocks-*.pid)"/comm)" = redsocks
check "router's own traffic is not proxied" test "$(in_rtr curl -s --max-time 10 http://$WEB_IP/)" = "$ROUTER_WAN_IP"
# redsocks carries TCP over IPv4 only: the device's UDP and IPv6 are refused
# at once (1 s timeouts that must not run out), never sent directly.
sent=$(lab_sent_direct 0)
check "UDP refused at once with redsocks" test "$(lab_udp_ask 0 $WEB_IP $UDP_PORT - 1 1)" = refused
check "IPv6 UDP refused at once with redsocks" test "$(lab_udp_ask 0 $WEB_IP6 $QUIC_PORT quic 1 1)" = refused
check "IPv6 TCP refused at once with redsocks" grep -qx -e reset -e refused <<<"$(lab_tcp_end 0 $WEB_IP6 80 1)"
check "none of it left the router directly" test "$(lab_sent_direct 0)" = "$sent"
lab_api 0 POST /unregister "{\"api_key\":\"${AGENT_KEYS[0]}\",\"api_secret\":\"${AGENT_SECRETS[0]}\"}" >/dev/null
for _ in 1 2 3 4 5; do seen_is 0 "$ROUTER_WAN_IP" && break; sleep 1; done
check "after unregistration the client goes out directly" seen_is 0 "$ROUTER_WAN_IP"
if ((FAIL > 0)); then
  echo "--- daemon stdout"; tail -n 40 "$LAB_WORK/daemon.out"
fi
echo "$PASS passed, $FAIL failed"
((FAIL == 0))
