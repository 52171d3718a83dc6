#!/usr/bin/env bash
# End-to-end data path in the namespace lab, with ferrolane-relay on a router
# without redsocks: registration moves a client's traffic and DNS into its
# proxy, unregistration takes it out again, a dead SOCKS5
# server is reported once and its device moves to a working one, an upstream
# link flap restarts every instance, and a restart restores devices without a
# new registration. At the end the control centre holds exactly the leases
# the daemon holds. Dual-stack: a device on a proxy that carries UDP and
# IPv6 has both carried; on one that carries neither they are refused at
# once; nothing a proxied device sends leaves the router directly, through
# the failover and the link flap either. Checks named "[relay UDP]" need a
# relay that carries UDP (-udp).
set -uo pipefail
source "$(dirname "$0")/../../lab/lib.sh"
lab_enter "$@"

finish() {
  if ((FAIL > 0)); then
    echo "--- daemon stdout"; tail -n 60 "$LAB_WORK/daemon.out"
    echo "--- daemon stderr"; tail -n 30 "$LAB_WORK/daemon.err"
    echo "--- control centre"; tail -n 30 "$LAB_WORK/cc.log"
  fi
  echo "$PASS passed, $FAIL failed"
  ((FAIL == 0))
}
seen_is() { [[ $(lab_seen_by_target "$1") == "$2" ]]; }
wait_seen() {  # wait_seen CLIENT ADDRESS SECONDS
  local i
  for ((i = 0; i < $3; i++)); do
    seen_is "$1" "$2" && return 0
    sleep 1
  done
  return 1
}
wait_line() {  # wait_line PATTERN SECONDS: wait for a daemon stdout line
  local i
  for ((i = 0; i < $2; i++)); do
    grep -q -- "$1" "$LAB_WORK/daemon.out" && return 0
    sleep 1
  done
  return 1
}
count_lines() { grep -c -- "$1" "$LAB_WORK/daemon.out" || true; }
device_proxy_ids() { lab_api 0 GET /devices | python3 -c 'import json,sys; print(" ".join(sorted(d.get("proxy_id","") for d in json.load(sys.stdin)["result"])))'; }
ledger_proxy_ids() { lab_ledger | python3 -c 'import json,sys; print(" ".join(sorted(x["lease_id"] for x in json.load(sys.stdin)["leases"])))'; }
ledger_fault_count() { lab_ledger | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["faults"]))'; }

lab_up

check "client goes out directly before registration" seen_is 0 "$ROUTER_WAN_IP"
reg=$(lab_register 0)
check "registration answers success" grep -q '"success":true' <<<"$reg"
proxy_ip=$(lab_seen_by_target 0)
check "registered client leaves through a proxy" test "$proxy_ip" = "$SOCKS_A_IP" -o "$proxy_ip" = "$SOCKS_B_IP"
check "router's own traffic is not proxied" test "$(in_rtr curl -s --max-time 10 http://$WEB_IP/)" = "$ROUTER_WAN_IP"
check "redsocks is not on the router's PATH" test -z "$(PATH=$LAB_PATH command -v redsocks)"
check "the instance is ferrolane-relay" test "$(cat /proc/"$(cat "$LAB_WORK"/run/relay-*.pid)"/comm)" = ferrolane-relay
check "no process shows the proxy password" test -z "$(ps -eo args | grep -F -- "$SOCKS_PASS" | grep -v grep)"

# DNS: whichever resolver the device asks, over UDP or TCP, the answer comes
# from the proxies' resolver, which sees the proxy's address; nothing of it
# leaves the router's uplink as DNS. The router's own lookups stay direct.
dns_before=$(lab_dns_out)
check "device DNS to the router is answered through its proxy" test "$(lab_dns_ask 0 $ROUTER_LAN_IP dev-a.example)" = "$PROXY_DNS_IP"
check "device DNS to an outside resolver over TCP too" test "$(lab_dns_ask 0 192.0.2.53 dev-b.example tcp)" = "$PROXY_DNS_IP"
check "the resolver saw the proxy's address" grep -qx "$proxy_ip dev-a.example tcp" "$LAB_WORK/proxy-dns.queries"
check "the router's uplink carried no DNS query of the device" test "$(lab_dns_out)" = "$dns_before"
check "the router's resolver never heard of the device's names" test -z "$(grep dev- "$LAB_WORK/router-dns.queries" 2>/dev/null)"
check "the router's own lookups go to its own resolver" test "$(in_rtr getent ahostsv4 own.example | awk 'NR == 1 { print $1 }')" = "$ROUTER_DNS_IP"
check "the router's resolver saw the router" grep -qx "$ROUTER_WAN_IP own.example udp" "$LAB_WORK/router-dns.queries"
# A whitelisted name resolves where the whitelist's addresses came from: the
# router's own resolver, asked by the router.
asked_before=$(grep -c "^$ROUTER_WAN_IP direct.lab.test " "$LAB_WORK/router-dns.queries")
check "a whitelisted name is answered by the router's resolver" test "$(lab_dns_ask 0 $ROUTER_LAN_IP direct.lab.test)" = "$ROUTER_DNS_IP"
check "which the router asked itself" test "$(grep -c "^$ROUTER_WAN_IP direct.lab.test " "$LAB_WORK/router-dns.queries")" -gt "$asked_before"
check "and the proxies' resolver never saw it" test -z "$(grep direct.lab.test "$LAB_WORK/proxy-dns.queries")"
check "an unregistered client's DNS is left alone" test "$(lab_dns_ask 1 $ROUTER_DNS_IP other.example)" = "$ROUTER_DNS_IP"
check "unregistered client is not affected" seen_is 1 "$ROUTER_WAN_IP"

# Dual-stack. The unproxied client and the router itself go out directly,
# over IPv6 and UDP too.
check "unregistered client's IPv6 goes out directly" test "$(lab_seen_by_target6 1)" = "$ROUTER_WAN_IP6"
check "unregistered client's UDP goes out directly" test "$(lab_udp_ask 1 $WEB_IP $UDP_PORT)" = "$ROUTER_WAN_IP"
check "unregistered client's IPv6 UDP goes out directly" test "$(lab_udp_ask 1 $WEB_IP6 $UDP_PORT)" = "$ROUTER_WAN_IP6"
check "router's own IPv6 is not proxied" test "$(in_rtr curl -s --max-time 10 "http://[$WEB_IP6]/")" = "$ROUTER_WAN_IP6"
check "router's own UDP is not proxied" test "$(lab_udp_ask router $WEB_IP $UDP_PORT)" = "$ROUTER_WAN_IP"
check "router's own IPv6 UDP is not proxied" test "$(lab_udp_ask router $WEB_IP6 $UDP_PORT)" = "$ROUTER_WAN_IP6"
# Client 0's proxy (microsocks) carries neither UDP nor IPv6: both are
# refused at once (each within a 1 s timeout), never sent directly.
sent=$(lab_sent_direct 0)
ended=$(lab_tcp_end 0 $WEB_IP6 80 1)
check "IPv6 TCP through a proxy without IPv6 is reset at once" grep -qx -e reset -e refused <<<"$ended"
[[ $ended == reset || $ended == refused ]] || lab_log "IPv6 TCP through a proxy without IPv6: $ended"
check "UDP through a proxy without UDP is refused at once" test "$(lab_udp_ask 0 $WEB_IP $UDP_PORT - 1 1)" = refused
check "IPv6 UDP through a proxy without UDP is refused at once" test "$(lab_udp_ask 0 $WEB_IP6 $UDP_PORT - 1 1)" = refused
check "QUIC-shaped UDP through a proxy without UDP is refused at once" \
  test "$(lab_udp_ask 0 $WEB_IP $QUIC_PORT quic 1 1)" = refused
check "none of it left the router directly" test "$(lab_sent_direct 0)" = "$sent"

unreg=$(lab_api 0 POST /unregister "{\"api_key\":\"${AGENT_KEYS[0]}\",\"api_secret\":\"${AGENT_SECRETS[0]}\"}")
check "unregister answers success" grep -q '"success":true' <<<"$unreg"
check "after unregistration the client goes out directly" wait_seen 0 "$ROUTER_WAN_IP" 5
check "no lease left after unregistration" test -z "$(ledger_proxy_ids)"

# Client 2 asks for the proxy that carries UDP and IPv6 (dante): its IPv6
# TCP, UDP and QUIC-shaped UDP of both families exit there.
reg=$(lab_register 2 $UDP_PROXY_PROVINCE)
check "a client asking for the UDP proxy's province is registered" grep -q '"success":true' <<<"$reg"
check "its TCP exits at its proxy" seen_is 2 "$SOCKS_C_IP"
check "its IPv6 TCP exits at its proxy" test "$(lab_seen_by_target6 2)" = "$SOCKS_C_IP6"
check "[relay UDP] its UDP exits at its proxy" test "$(lab_udp_ask 2 $WEB_IP $UDP_PORT)" = "$SOCKS_C_IP"
check "[relay UDP] its IPv6 UDP exits at its proxy" test "$(lab_udp_ask 2 $WEB_IP6 $UDP_PORT)" = "$SOCKS_C_IP6"
check "[relay UDP] its QUIC-shaped UDP exits at its proxy" test "$(lab_udp_ask 2 $WEB_IP $QUIC_PORT quic)" = "$SOCKS_C_IP"
check "[relay UDP] its QUIC-shaped IPv6 UDP exits at its proxy" \
  test "$(lab_udp_ask 2 $WEB_IP6 $QUIC_PORT quic)" = "$SOCKS_C_IP6"
check "[relay UDP] the target logged the proxy as the source" \
  grep -qx "$SOCKS_C_IP6 $QUIC_PORT 1200" "$LAB_WORK/udp-target.seen"
check "nothing of client 2 left the router directly" test "$(lab_sent_direct 2)" = 0
# Its instance's figures in /devices: bytes both ways, nothing held open now
# but the UDP associations of the asks above.
traffic2=$(lab_api 0 GET /devices | python3 -c '
import json, sys
t = [d.get("traffic") for d in json.load(sys.stdin)["result"] if d["mac"] == sys.argv[1].upper()][0]
print("ok" if t and t["bytes_out"] > 0 and t["bytes_in"] > 0 and t["connections"] >= 0 else t)' "${CLIENT_MACS[2]}")
check "[relay UDP] /devices shows the traffic its instance carried" test "$traffic2" = ok

# Register again and kill the SOCKS5 server the client uses. From here on
# both proxied clients keep sending TCP and UDP of both families: none of it
# may leave the router directly.
lab_register 0 >/dev/null
proxy_ip=$(lab_seen_by_target 0)
sent0=$(lab_sent_direct 0) sent2=$(lab_sent_direct 2)
lab_traffic 0
lab_traffic 2
if [[ $proxy_ip == "$SOCKS_A_IP" ]]; then dead=socks_a other=$SOCKS_B_IP; else dead=socks_b other=$SOCKS_A_IP; fi
pid_var=PID_$dead
kill "${!pid_var}"
check "the next proxy sweep reports the dead endpoint" wait_line "Proxy endpoint $proxy_ip:1080 failed" 120
check "the device moves to a working proxy and traffic flows" wait_seen 0 "$other" 60
check "the fault is reported once" test "$(count_lines "Proxy endpoint $proxy_ip:1080 failed")" -eq 1 -a "$(ledger_fault_count)" -eq 1
check "nothing of client 0 left directly through the failover" test "$(lab_sent_direct 0)" = "$sent0"
check "nothing of client 2 left directly through the failover" test "$(lab_sent_direct 2)" = "$sent2"
sent0=$(lab_sent_direct 0) sent2=$(lab_sent_direct 2)

# Upstream link flap: every instance restarts once the link is back.
in_rtr ip link set wan0 down
check "the daemon notices the upstream link going down" wait_line "Upstream interface wan0 is down" 20
in_rtr ip link set wan0 up
in_rtr ip route replace default via $UP_NET.2
check "recovery restarts every instance" wait_line "Upstream interface wan0 recovered; restarted 2 redsocks instance(s)" 30
check "traffic flows after the recovery" wait_seen 0 "$other" 20
check "DNS flows through the new proxy" test "$(lab_dns_ask 0 $ROUTER_LAN_IP dev-c.example)" = "$PROXY_DNS_IP"
check "the resolver saw the new proxy's address" grep -qx "$other dev-c.example tcp" "$LAB_WORK/proxy-dns.queries"
check "[relay UDP] UDP flows through the UDP proxy after the recovery" \
  test "$(lab_udp_ask 2 $WEB_IP6 $UDP_PORT)" = "$SOCKS_C_IP6"
check "nothing of client 0 left directly through the link flap" test "$(lab_sent_direct 0)" = "$sent0"
check "nothing of client 2 left directly through the link flap" test "$(lab_sent_direct 2)" = "$sent2"

# Restart: the device comes back from the state file without a new registration.
down0=$(lab_sent_direct 0)
lab_daemon_stop
check "orderly shutdown exits 0" test $? -eq 0
check "persistent state written at shutdown" test -s /etc/ferrolane/state.json
lab_daemon_start
check "restored device's traffic flows without registering again" wait_seen 0 "$other" 20
check "the UDP proxy's device is restored too" wait_seen 2 "$SOCKS_C_IP" 20
# The daemon takes its rules away while it is stopped, and has them back
# for a device once it is restored: what the device sent in between left
# directly. Said here, not checked.
lab_log "client 0 packets that left directly while the daemon restarted: $(($(lab_sent_direct 0) - down0))"
sent0=$(lab_sent_direct 0) sent2=$(lab_sent_direct 2)
udp2=$(lab_udp_ask 2 $WEB_IP $UDP_PORT)
check "[relay UDP] UDP flows through the UDP proxy after the restart" test "$udp2" = "$SOCKS_C_IP"
[[ $udp2 == "$SOCKS_C_IP" ]] || lab_log "client 2's UDP after the restart: $udp2"
check "UDP is still refused at once on a proxy without it" test "$(lab_udp_ask 0 $WEB_IP $UDP_PORT - 1 1)" = refused
sleep 2
lab_traffic_stop
check "nothing of client 0 left directly after the restart" test "$(lab_sent_direct 0)" = "$sent0"
check "nothing of client 2 left directly after the restart" test "$(lab_sent_direct 2)" = "$sent2"
check "the control centre holds exactly the daemon's leases" test "$(device_proxy_ids)" = "$(ledger_proxy_ids)"

finish
