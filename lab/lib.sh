# shellcheck shell=bash
# Network-namespace lab: one LAN with client devices, a router running the
# real daemon with the real scripts, and an upstream network with SOCKS5
# servers, the reference control centre, a TLS probe target, a web and UDP
# target that echoes the address it sees and two DNS servers that log who
# asks. The LAN and the upstream network are dual-stack. Two of the SOCKS5
# servers (microsocks) carry TCP to IPv4 only; the third (dante) carries
# UDP and IPv6 too. Everything lives in namespaces this file creates and
# removes; only addresses inside them are used.
#
# Source it from a script that runs as root. lab_enter re-executes the caller
# in a private mount namespace whose /etc is an overlay, so the lab's
# /etc/ferrolane, hosts entries and test CA never reach the machine's /etc.
# The namespace, the test CA, the control centre, the configuration and the
# daemon's start and stop come from tests/shell/lib/harness.sh, and so do
# check, PASS and FAIL.

lab_log() { printf '[lab] %s\n' "$*" >&2; }
lab_die() { lab_log "FATAL: $*"; exit 1; }
hn_skip() { lab_log "$1"; exit 77; }
hn_die() { lab_die "$1"; }
HN_NETNS=0           # the lab makes its own network namespaces
HN_WORK_IN=/var/tmp  # FL_LAB_KEEP=1 keeps the work folder with its logs
HN_KEEP=${FL_LAB_KEEP:-${HN_KEEP:-}}
# shellcheck source=SCRIPTDIR/../tests/shell/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/shell/lib/harness.sh"

LAN_NET=10.77.1
UP_NET=10.77.2
ROUTER_LAN_IP=$LAN_NET.1
ROUTER_WAN_IP=$UP_NET.1
SOCKS_A_IP=$UP_NET.11
SOCKS_B_IP=$UP_NET.12
SOCKS_C_IP=$UP_NET.13
CC_IP=$UP_NET.20
PROBE_IP=$UP_NET.30
WEB_IP=$UP_NET.40
# DNS: one resolver the proxied devices reach through their proxies only, and
# the router's own resolver, reached directly. Each answers every name with
# its own address, so an answer tells who gave it.
PROXY_DNS_IP=$UP_NET.53
ROUTER_DNS_IP=$UP_NET.54
# IPv6: the same hosts, the same last numbers.
LAN_NET6=fd77:1:
UP_NET6=fd77:2:
ROUTER_LAN_IP6=$LAN_NET6:1
ROUTER_WAN_IP6=$UP_NET6:1
SOCKS_C_IP6=$UP_NET6:13
WEB_IP6=$UP_NET6:40
# The target's UDP ports: any, and QUIC's.
UDP_PORT=9999
QUIC_PORT=443
API_PORT=8080
PORT=$API_PORT
API=http://$ROUTER_LAN_IP:$API_PORT
SOCKS_USER=labuser
SOCKS_PASS=labpass-s3cret
CLIENT_MACS=(02:fe:00:00:00:0a 02:fe:00:00:00:0b 02:fe:00:00:00:0c)
CLIENT_IPS=($LAN_NET.10 $LAN_NET.11 $LAN_NET.12)
CLIENT_IPS6=($LAN_NET6:10 $LAN_NET6:11 $LAN_NET6:12)
AGENT_KEYS=(lab-key-1 lab-key-2 lab-key-3)
AGENT_SECRETS=(lab-secret-1 lab-secret-2 lab-secret-3)
AGENT_IDS=(lab-agent-1 lab-agent-2 lab-agent-3)
# Where the SOCKS5 server that carries UDP and IPv6 is: a device that asks
# for this province at registration gets it.
UDP_PROXY_PROVINCE=Sichuan

# The probe host the daemon's tunnel test resolves; the lab points it at its
# own TLS listener.
lab_probe_host() {
  sed -n 's/.*kProbeHost[^"]*"\([^"]*\)".*/\1/p' "$SRC"/src/infra/system/*.h "$SRC"/src/infra/system/*.cpp 2>/dev/null | head -n1
}

# Re-executes "$0 $@" in a private mount namespace with overlays over /etc
# and /tmp (the daemon keeps its running state copy under /tmp), in the work
# folder $LAB_WORK; exits 77 (skipped) unless this machine can run the lab.
lab_enter() {
  local tools=(ip nft conntrack microsocks danted useradd chpasswd openssl curl python3 nsenter getent)
  if [[ ${LAB_RELAY:-relay} == redsocks ]]; then tools+=(redsocks); fi
  [[ -x $CC && -x $BUILD/ferrolane-relay ]] || hn_skip "build first ($BUILD)"
  hn_enter "${tools[@]}" -- "$@"
  unshare -n true 2>/dev/null || hn_skip "network namespaces not permitted"
  LAB_WORK=$HN_WORK
  LAB_ID=fl$$
  NS_RTR=$LAB_ID-rtr
  NS_UP=$LAB_ID-up
  NS_CLIENTS=($LAB_ID-c0 $LAB_ID-c1 $LAB_ID-c2)
  trap 'exit 130' INT TERM
}

in_rtr() { ip netns exec "$NS_RTR" "$@"; }
in_up() { ip netns exec "$NS_UP" "$@"; }
in_client() { local i=$1; shift; ip netns exec "${NS_CLIENTS[$i]}" "$@"; }
# in_host WHO CMD...: WHO is a client's number, or "router".
in_host() {
  local who=$1
  shift
  if [[ $who == router ]]; then in_rtr "$@"; else in_client "$who" "$@"; fi
}

lab_bg() {  # lab_bg NAME NS CMD...: start a background service, output to $LAB_WORK/NAME.log
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$LAB_WORK/$name.log" 2>&1 &
  HN_PIDS+=($!)
  eval "PID_${name//-/_}=$!"
}

lab_network() {
  ip netns add "$NS_RTR"
  ip netns add "$NS_UP"
  local ns
  for ns in "$NS_RTR" "$NS_UP" "${NS_CLIENTS[@]}"; do
    [[ $ns == "$NS_RTR" || $ns == "$NS_UP" ]] || ip netns add "$ns"
    ip netns exec "$ns" ip link set lo up
  done

  # Router: a LAN bridge with one port per client, and the upstream link.
  in_rtr ip link add br-lan type bridge
  # As on OpenWrt, bridged frames do not go through the IP hooks a second
  # time (this machine may have br_netfilter loaded, which turns that on in
  # every new namespace): a socket TPROXY gave a datagram to would be lost.
  in_rtr sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0 2>/dev/null || true
  in_rtr ip addr add $ROUTER_LAN_IP/24 dev br-lan
  in_rtr ip addr add $ROUTER_LAN_IP6/64 dev br-lan nodad
  in_rtr ip link set br-lan up
  local i
  for i in "${!NS_CLIENTS[@]}"; do
    ip link add "lan$i" netns "$NS_RTR" type veth peer name eth0 netns "${NS_CLIENTS[$i]}"
    in_rtr ip link set "lan$i" master br-lan up
    in_client "$i" ip link set eth0 address "${CLIENT_MACS[$i]}"
    in_client "$i" ip addr add "${CLIENT_IPS[$i]}/24" dev eth0
    in_client "$i" ip addr add "${CLIENT_IPS6[$i]}/64" dev eth0 nodad
    in_client "$i" ip link set eth0 up
    in_client "$i" ip route add default via $ROUTER_LAN_IP
    in_client "$i" ip -6 route add default via $ROUTER_LAN_IP6
  done
  ip link add wan0 netns "$NS_RTR" type veth peer name eth0 netns "$NS_UP"
  in_rtr ip addr add $ROUTER_WAN_IP/24 dev wan0
  # The link flap takes wan0 down, which would drop its IPv6 address.
  in_rtr sysctl -qw net.ipv6.conf.wan0.keep_addr_on_down=1
  in_rtr ip addr add $ROUTER_WAN_IP6/64 dev wan0 nodad
  in_rtr ip link set wan0 up
  in_rtr ip route add default via $UP_NET.2
  in_rtr ip -6 route add default via $UP_NET6:2
  in_rtr sysctl -qw net.ipv4.ip_forward=1
  in_rtr sysctl -qw net.ipv6.conf.all.forwarding=1
  # Refusals are ICMP errors: none may be held back by the rate limit.
  in_rtr sysctl -qw net.ipv4.icmp_ratelimit=0
  in_rtr sysctl -qw net.ipv6.icmp.ratelimit=0
  # What OpenWrt's own firewall does for direct traffic: masquerade to the
  # upstream (IPv6 too, so that the target sees the router for either).
  in_rtr nft -f - <<NFT
table inet lab_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan0" masquerade; }
}
NFT

  in_up ip addr add $UP_NET.2/24 dev eth0
  for ip in $SOCKS_A_IP $SOCKS_B_IP $SOCKS_C_IP $CC_IP $PROBE_IP $WEB_IP $PROXY_DNS_IP $ROUTER_DNS_IP; do
    in_up ip addr add "$ip/24" dev eth0
    in_up ip addr add "$UP_NET6:${ip##*.}/64" dev eth0 nodad
  done
  in_up ip addr add $UP_NET6:2/64 dev eth0 nodad
  in_up ip link set eth0 up
  # The proxied devices' resolver answers the proxies only. Only dante has
  # IPv6 reach: a new IPv6 connection made in the upstream network from any
  # other address (microsocks') is refused.
  in_up nft -f - <<NFT
table inet lab_dns {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr $PROXY_DNS_IP th dport 53 ip saddr != { $SOCKS_A_IP, $SOCKS_B_IP, $SOCKS_C_IP } drop
  }
  chain output {
    type filter hook output priority filter; policy accept;
    meta l4proto tcp ct state new ip6 saddr != $SOCKS_C_IP6 reject with tcp reset
  }
}
NFT
  # Counts the DNS queries leaving the router's uplink, and what leaves it
  # that a device sent itself (the relays' traffic is the router's own).
  in_rtr nft -f - <<NFT
table inet lab_count {
  counter dns_out {}
  counter from_c0 {}
  counter from_c2 {}
  chain out {
    type filter hook postrouting priority filter;
    oifname "wan0" meta l4proto { tcp, udp } th dport 53 counter name dns_out
    oifname "wan0" ct original ip saddr ${CLIENT_IPS[0]} counter name from_c0
    oifname "wan0" ct original ip6 saddr ${CLIENT_IPS6[0]} counter name from_c0
    oifname "wan0" ct original ip saddr ${CLIENT_IPS[2]} counter name from_c2
    oifname "wan0" ct original ip6 saddr ${CLIENT_IPS6[2]} counter name from_c2
  }
}
NFT
}

# The test CA and the certificate of the control centre and the probe
# target, in $LAB_WORK (where lab_enter leaves the lab), the CA added to the
# bundle of the lab's /etc overlay.
lab_pki() {
  local probe
  probe=$(lab_probe_host)
  [[ -n $probe ]] || lab_die "cannot find the probe host constant"
  hn_test_ca cc.lab.test "DNS:cc.lab.test,DNS:$probe"
  hn_trust_ca ca.crt add
  printf '%s cc.lab.test\n%s %s\n' "$CC_IP" "$PROBE_IP" "$probe" >>/etc/hosts
  # The router's own resolver, inside the overlay too.
  rm -f /etc/resolv.conf
  printf 'nameserver %s\n' "$ROUTER_DNS_IP" >/etc/resolv.conf
}

lab_upstream() {
  lab_bg socks-a "$NS_UP" microsocks -i $SOCKS_A_IP -p 1080 -u $SOCKS_USER -P "$SOCKS_PASS" -b $SOCKS_A_IP
  lab_bg socks-b "$NS_UP" microsocks -i $SOCKS_B_IP -p 1080 -u $SOCKS_USER -P "$SOCKS_PASS" -b $SOCKS_B_IP
  lab_bg probe-tls "$NS_UP" openssl s_server -quiet -accept "$PROBE_IP:443" \
    -cert "$LAB_WORK/server.crt" -key "$LAB_WORK/server.key"
  lab_bg web "$NS_UP" python3 "$SRC/lab/echo_ip.py" $WEB_IP 80
  lab_bg web6 "$NS_UP" python3 "$SRC/lab/echo_ip.py" $WEB_IP6 80
  lab_bg udp-target "$NS_UP" python3 "$SRC/lab/echo_ip.py" udp "$LAB_WORK/udp-target.seen" \
    $WEB_IP $UDP_PORT $WEB_IP $QUIC_PORT $WEB_IP6 $UDP_PORT $WEB_IP6 $QUIC_PORT
  lab_dante
  lab_bg proxy-dns "$NS_UP" python3 "$SRC/lab/dns_server.py" serve $PROXY_DNS_IP 53 $PROXY_DNS_IP "$LAB_WORK/proxy-dns.queries"
  lab_bg router-dns "$NS_UP" python3 "$SRC/lab/dns_server.py" serve $ROUTER_DNS_IP 53 $ROUTER_DNS_IP "$LAB_WORK/router-dns.queries"

  local i agents pool
  agents=$(
    echo '['
    for i in "${!AGENT_KEYS[@]}"; do
      ((i > 0)) && echo ','
      printf '{"api_key":"%s","api_secret":"%s","agent_id":"%s"}' "${AGENT_KEYS[$i]}" "${AGENT_SECRETS[$i]}" "${AGENT_IDS[$i]}"
    done
    echo ']'
  )
  pool=$(cat <<JSON
[
  {"host":"$SOCKS_A_IP","port":1080,"user":"$SOCKS_USER","pass":"$SOCKS_PASS","public_ip":"$SOCKS_A_IP","province":"Guangdong","city":"Shenzhen"},
  {"host":"$SOCKS_B_IP","port":1080,"user":"$SOCKS_USER","pass":"$SOCKS_PASS","public_ip":"$SOCKS_B_IP","province":"Zhejiang","city":"Hangzhou"},
  {"host":"$SOCKS_C_IP","port":1080,"user":"$SOCKS_USER","pass":"$SOCKS_PASS","public_ip":"$SOCKS_C_IP","province":"$UDP_PROXY_PROVINCE","city":"Chengdu"}
]
JSON
  )
  # In the upstream namespace, at https://cc.lab.test:8443 ($CCURL); its log
  # is $LAB_WORK/cc.log.
  HN_CC_EXEC=(ip netns exec "$NS_UP")
  HN_CC_LISTEN=$CC_IP
  HN_CC_PORT=8443
  HN_CC_HOST=cc.lab.test
  hn_centre "$agents" "$pool"
  lab_wait "control centre" in_up curl -sf -o /dev/null --cacert "$LAB_WORK/ca.crt" "$CCURL/api/ledger"
  lab_wait "web target" in_up curl -sf -o /dev/null http://$WEB_IP/
  lab_wait "IPv6 web target" in_rtr curl -sf -o /dev/null "http://[$WEB_IP6]/"
  lab_wait "dante" in_up curl -sf -o /dev/null -x "socks5://$SOCKS_USER:$SOCKS_PASS@$SOCKS_C_IP:1080" "http://[$WEB_IP6]/"
}

# The SOCKS5 server that carries UDP (UDP ASSOCIATE) and IPv6: dante, with a
# user of the lab's /etc overlay, leaving from its own addresses.
lab_dante() {
  useradd -M -N -s /usr/sbin/nologin $SOCKS_USER 2>/dev/null
  printf '%s:%s\n' $SOCKS_USER "$SOCKS_PASS" | chpasswd || lab_die "cannot set the dante user's password"
  cat >"$LAB_WORK/danted.conf" <<CONF
logoutput: $LAB_WORK/danted.log
internal: $SOCKS_C_IP port = 1080
external: $SOCKS_C_IP
external: $SOCKS_C_IP6
socksmethod: username
user.privileged: root
user.unprivileged: nobody
client pass { from: 0/0 to: 0/0 }
socks pass { from: 0/0 to: 0/0 command: connect udpassociate udpreply }
CONF
  lab_bg socks-c "$NS_UP" danted -f "$LAB_WORK/danted.conf" -p "$LAB_WORK/danted.pid"
}

lab_router_files() {
  mkdir -p /etc/ferrolane/scripts "$LAB_WORK/run" "$LAB_WORK/sbin"
  cp "$SRC"/scripts/router/* /etc/ferrolane/scripts/
  # The router's tools without redsocks, as on a router that has none; the
  # relay from the build tree.
  local f
  for f in /usr/sbin/* /usr/local/sbin/*; do
    [[ -e $f && ${f##*/} != redsocks ]] && ln -sf "$f" "$LAB_WORK/sbin/"
  done
  ln -sf "$BUILD/ferrolane-relay" "$LAB_WORK/sbin/"
  LAB_PATH=$LAB_WORK/sbin:/usr/local/bin:/usr/bin:/bin
  [[ ${LAB_RELAY:-relay} != redsocks ]] || LAB_PATH=$LAB_PATH:/usr/sbin
  : >"$LAB_WORK/dhcp.leases"
  local i agents=()
  for i in "${!AGENT_KEYS[@]}"; do
    agents+=("${AGENT_KEYS[$i]}|${AGENT_SECRETS[$i]}|${AGENT_IDS[$i]}|Lab agent $i")
  done
  hn_config comment="# Lab gateway" name='"Lab Gateway"' lan=br-lan gateway_ip=$ROUTER_LAN_IP upstream=wan0 \
    state=- indent=4 extra="whitelist_domains: [direct.lab.test]" "${agents[@]}"
}

# Starts the daemon in the router namespace; its stdout and stderr go to
# $LAB_WORK/daemon.out and daemon.err (appended across restarts); it is
# ready once client 0 has an answer from /status.
lab_daemon_start() {
  HN_EXEC=(ip netns exec "$NS_RTR" env PATH="$LAB_PATH" FERROLANE_RUN_DIR="$LAB_WORK/run"
    FERROLANE_DHCP_LEASES="$LAB_WORK/dhcp.leases" FERROLANE_LAN_IFACE=br-lan FERROLANE_API_PORT="$API_PORT"
    FERROLANE_RELAY="${LAB_RELAY:-relay}" FERROLANE_PROXY_DNS="${LAB_PROXY_DNS:-$PROXY_DNS_IP:53}")
  HN_WAIT_EXEC=(ip netns exec "${NS_CLIENTS[0]}")
  hn_start -a daemon.err daemon.out
  hn_wait 20 || lab_die "timed out waiting for daemon API"
}

# SIGTERM; returns the daemon's exit status.
lab_daemon_stop() { hn_stop; }

lab_wait() {  # lab_wait WHAT CMD...: retry CMD for up to 20 s
  local what=$1 i
  shift
  for i in $(seq 1 100); do
    "$@" 2>/dev/null && return 0
    sleep 0.2
  done
  lab_die "timed out waiting for $what"
}

# What the web target sees as the client address of client i.
lab_seen_by_target() { in_client "$1" curl -s --max-time 10 http://$WEB_IP/ || echo "unreachable"; }

lab_api() {  # lab_api CLIENT METHOD PATH [BODY]
  local i=$1 method=$2 path=$3 body=${4:-}
  if [[ -n $body ]]; then
    in_client "$i" curl -s --max-time 30 -X "$method" -H 'Content-Type: application/json' -d "$body" "http://$ROUTER_LAN_IP:$API_PORT$path"
  else
    in_client "$i" curl -s --max-time 30 -X "$method" "http://$ROUTER_LAN_IP:$API_PORT$path"
  fi
}

lab_register() {  # lab_register CLIENT [PROVINCE]: registers client i with its own agent credential
  local i=$1 wish=
  [[ -z ${2:-} ]] || wish=",\"province\":\"$2\""
  lab_api "$i" POST /register "{\"api_key\":\"${AGENT_KEYS[$i]}\",\"api_secret\":\"${AGENT_SECRETS[$i]}\"$wish}"
}

# What the web target sees as the IPv6 client address of client i.
lab_seen_by_target6() { in_client "$1" curl -s --max-time 10 "http://[$WEB_IP6]/" || echo "unreachable"; }

# Sends datagrams from client i (or "router") to ADDR PORT until one is
# answered (3 tries of 2 s by default); prints the answer, the source
# address the target saw, or how it ended: "refused" (ICMP port unreachable
# or administratively prohibited) or "silent". With "quic" the datagram is
# shaped as a QUIC Initial.
lab_udp_ask() {  # lab_udp_ask WHO ADDR PORT [quic|-] [TRIES] [TIMEOUT]
  in_host "$1" python3 - "${@:2}" <<'PY'
import errno, socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
quic = len(sys.argv) > 3 and sys.argv[3] == "quic"
tries = int(sys.argv[4]) if len(sys.argv) > 4 else 3
timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 2
# A QUIC long-header Initial, version 1, padded to 1200 bytes as clients do.
payload = bytes([0xC3, 0, 0, 0, 1, 8]) + bytes(8) + bytes(1186) if quic else b"lab"
s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
s.connect((addr, port))
s.settimeout(timeout)
result = "silent"
for _ in range(tries):
    try:
        s.send(payload)
        result = s.recv(512).decode()
        break
    except ConnectionRefusedError:
        result = "refused"
        break
    except OSError as e:
        if e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH, errno.EACCES, errno.EPERM):
            result = "refused"
            break
        if not isinstance(e, socket.timeout):
            result = e.strerror
            break
print(result)
PY
}

# How a TCP connection of client i to ADDR PORT ends within TIMEOUT
# seconds: "data", "closed", "reset", "refused" or "timeout".
lab_tcp_end() {  # lab_tcp_end CLIENT ADDR PORT TIMEOUT
  in_client "$1" python3 - "${@:2}" <<'PY'
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    print("data" if s.recv(100) else "closed")
except ConnectionResetError:
    print("reset")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
PY
}

# Starts client i sending TCP and UDP of both families to the target in the
# background until lab_traffic_stop (at most 10 minutes).
lab_traffic() {  # lab_traffic CLIENT
  rm -f "$LAB_WORK/traffic.stop"
  lab_bg "traffic-$1" "${NS_CLIENTS[$1]}" python3 "$SRC/lab/traffic.py" "$LAB_WORK/traffic.stop" 600 \
    80 $UDP_PORT $QUIC_PORT $WEB_IP $WEB_IP6
}
lab_traffic_stop() { : >"$LAB_WORK/traffic.stop"; }

# Packets that left the router's uplink as sent by client 0 or 2 itself.
lab_sent_direct() { in_rtr nft list counter inet lab_count "from_c$1" | awk '/packets/ { print $2 }'; }

# Asks a DNS server from client i; prints the answer's address.
lab_dns_ask() {  # lab_dns_ask CLIENT SERVER NAME [tcp]
  local i=$1
  shift
  in_client "$i" python3 "$SRC/lab/dns_server.py" ask "$1" 53 "${@:2}" 2>/dev/null || echo "no answer"
}
lab_dns_out() { in_rtr nft list counter inet lab_count dns_out | awk '/packets/ { print $2 }'; }

lab_ledger() { in_up curl -s --cacert "$LAB_WORK/ca.crt" "$CCURL/api/ledger"; }

lab_up() {
  lab_network
  lab_pki
  lab_upstream
  lab_router_files
  lab_daemon_start
}

# At exit, before the harness ends what is left and removes the overlays and
# the work folder.
hn_on_exit() {
  [[ -n ${LAB_ID:-} ]] || return 0
  lab_daemon_stop >/dev/null 2>&1
  local p
  for p in "${HN_PIDS[@]}" $cc_pid; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # Instances started by the scripts run detached: end them by pid file.
  for p in "$LAB_WORK"/run/*.pid; do
    [[ -f $p ]] && kill "$(cat "$p")" 2>/dev/null
  done
  local ns
  for ns in "${NS_CLIENTS[@]}" "$NS_RTR" "$NS_UP"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
}
