# Network-namespace lab: one LAN with client devices, a router running the
# real daemon with the real scripts, and an upstream network with SOCKS5
# servers, the reference control centre, a TLS probe target, a web target
# that echoes the address it sees and two DNS servers that log who asks. Everything lives in namespaces this file
# creates and removes; only addresses inside them are used.
#
# Source it from a script that runs as root. lab_enter re-executes the caller
# in a private mount namespace whose /etc is an overlay, so the lab's
# /etc/ferrolane, hosts entries and test CA never reach the machine's /etc.

LAB_SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
LAB_BIN=${FL_BINARY_DIR:-$LAB_SRC/build}

LAN_NET=10.77.1
UP_NET=10.77.2
ROUTER_LAN_IP=$LAN_NET.1
ROUTER_WAN_IP=$UP_NET.1
SOCKS_A_IP=$UP_NET.11
SOCKS_B_IP=$UP_NET.12
CC_IP=$UP_NET.20
PROBE_IP=$UP_NET.30
WEB_IP=$UP_NET.40
# DNS: one resolver the proxied devices reach through their proxies only, and
# the router's own resolver, reached directly. Each answers every name with
# its own address, so an answer tells who gave it.
PROXY_DNS_IP=$UP_NET.53
ROUTER_DNS_IP=$UP_NET.54
API_PORT=8080
SOCKS_USER=labuser
SOCKS_PASS=labpass-s3cret
CLIENT_MACS=(02:fe:00:00:00:0a 02:fe:00:00:00:0b)
CLIENT_IPS=($LAN_NET.10 $LAN_NET.11)
AGENT_KEYS=(lab-key-1 lab-key-2)
AGENT_SECRETS=(lab-secret-1 lab-secret-2)
AGENT_IDS=(lab-agent-1 lab-agent-2)

# Test checks: each prints one line; PASS and FAIL count them.
PASS=0
FAIL=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then
    PASS=$((PASS + 1))
    echo "ok   $name"
  else
    FAIL=$((FAIL + 1))
    echo "FAIL $name"
  fi
}

lab_log() { printf '[lab] %s\n' "$*" >&2; }
lab_die() { lab_log "FATAL: $*"; exit 1; }

# The probe host the daemon's tunnel test resolves; the lab points it at its
# own TLS listener.
lab_probe_host() {
  sed -n 's/.*kProbeHost[^"]*"\([^"]*\)".*/\1/p' "$LAB_SRC"/src/infra/system/*.h "$LAB_SRC"/src/infra/system/*.cpp 2>/dev/null | head -n1
}

# Exit 77 (skipped) unless this machine can run the lab.
lab_require() {
  [[ $(id -u) -eq 0 ]] || { lab_log "needs root"; exit 77; }
  local t
  for t in unshare ip nft conntrack microsocks openssl curl python3 nsenter getent; do
    command -v "$t" >/dev/null || { lab_log "missing $t"; exit 77; }
  done
  if [[ ${LAB_RELAY:-relay} == redsocks ]]; then
    command -v redsocks >/dev/null || { lab_log "missing redsocks"; exit 77; }
  fi
  [[ -x $LAB_BIN/ferrolane && -x $LAB_BIN/ferrolane-cc && -x $LAB_BIN/ferrolane-relay ]] || { lab_log "build first ($LAB_BIN)"; exit 77; }
  unshare -m -n true 2>/dev/null || { lab_log "namespaces not permitted"; exit 77; }
}

# Re-executes "$0 $@" in a private mount namespace with an overlay over /etc.
lab_enter() {
  if [[ ${FL_LAB_INSIDE:-} != 1 ]]; then
    exec env FL_LAB_INSIDE=1 unshare -m --propagation private bash "$0" "$@"
  fi
  LAB_WORK=$(mktemp -d /var/tmp/fl-lab.XXXXXX)
  mkdir -p "$LAB_WORK"/etc-upper "$LAB_WORK"/etc-work
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$LAB_WORK/etc-upper,workdir=$LAB_WORK/etc-work" /etc
  # The daemon keeps its running state copy under /tmp: give the lab its own,
  # still showing what is there (the tree may be built under /tmp).
  mkdir -p "$LAB_WORK"/tmp-upper "$LAB_WORK"/tmp-work
  mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$LAB_WORK/tmp-upper,workdir=$LAB_WORK/tmp-work" /tmp
  LAB_ID=fl$$
  NS_RTR=$LAB_ID-rtr
  NS_UP=$LAB_ID-up
  NS_CLIENTS=($LAB_ID-c0 $LAB_ID-c1)
  LAB_PIDS=()
  trap lab_down EXIT
  trap 'exit 130' INT TERM
}

in_rtr() { ip netns exec "$NS_RTR" "$@"; }
in_up() { ip netns exec "$NS_UP" "$@"; }
in_client() { local i=$1; shift; ip netns exec "${NS_CLIENTS[$i]}" "$@"; }

lab_bg() {  # lab_bg NAME NS CMD...: start a background service, output to $LAB_WORK/NAME.log
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$LAB_WORK/$name.log" 2>&1 &
  LAB_PIDS+=($!)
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
  in_rtr ip addr add $ROUTER_LAN_IP/24 dev br-lan
  in_rtr ip link set br-lan up
  local i
  for i in "${!NS_CLIENTS[@]}"; do
    ip link add "lan$i" netns "$NS_RTR" type veth peer name eth0 netns "${NS_CLIENTS[$i]}"
    in_rtr ip link set "lan$i" master br-lan up
    in_client "$i" ip link set eth0 address "${CLIENT_MACS[$i]}"
    in_client "$i" ip addr add "${CLIENT_IPS[$i]}/24" dev eth0
    in_client "$i" ip link set eth0 up
    in_client "$i" ip route add default via $ROUTER_LAN_IP
  done
  ip link add wan0 netns "$NS_RTR" type veth peer name eth0 netns "$NS_UP"
  in_rtr ip addr add $ROUTER_WAN_IP/24 dev wan0
  in_rtr ip link set wan0 up
  in_rtr ip route add default via $UP_NET.2
  in_rtr sysctl -qw net.ipv4.ip_forward=1
  # What OpenWrt's own firewall does for direct traffic: masquerade to the upstream.
  in_rtr nft -f - <<NFT
table ip lab_nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan0" masquerade; }
}
NFT

  in_up ip addr add $UP_NET.2/24 dev eth0
  for ip in $SOCKS_A_IP $SOCKS_B_IP $CC_IP $PROBE_IP $WEB_IP $PROXY_DNS_IP $ROUTER_DNS_IP; do
    in_up ip addr add "$ip/24" dev eth0
  done
  in_up ip link set eth0 up
  # The proxied devices' resolver answers the proxies only.
  in_up nft -f - <<NFT
table inet lab_dns {
  chain input {
    type filter hook input priority filter; policy accept;
    ip daddr $PROXY_DNS_IP th dport 53 ip saddr != { $SOCKS_A_IP, $SOCKS_B_IP } drop
  }
}
NFT
  # Counts the DNS queries leaving the router's uplink.
  in_rtr nft -f - <<NFT
table inet lab_count {
  counter dns_out {}
  chain out {
    type filter hook postrouting priority filter;
    oifname "wan0" meta l4proto { tcp, udp } th dport 53 counter name dns_out
  }
}
NFT
}

lab_pki() {
  local d=$LAB_WORK/pki probe
  probe=$(lab_probe_host)
  [[ -n $probe ]] || lab_die "cannot find the probe host constant"
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Ferrolane Lab CA" \
    -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=cc.lab.test" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:cc.lab.test,DNS:%s\n' "$probe" >"$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/ext" -out "$d/server.crt" 2>/dev/null
  # Trusted only inside the lab's /etc overlay.
  cat "$d/ca.crt" >>/etc/ssl/certs/ca-certificates.crt
  printf '%s cc.lab.test\n%s %s\n' "$CC_IP" "$PROBE_IP" "$probe" >>/etc/hosts
  # The router's own resolver, inside the overlay too.
  rm -f /etc/resolv.conf
  printf 'nameserver %s\n' "$ROUTER_DNS_IP" >/etc/resolv.conf
}

lab_upstream() {
  lab_bg socks-a "$NS_UP" microsocks -i $SOCKS_A_IP -p 1080 -u $SOCKS_USER -P "$SOCKS_PASS" -b $SOCKS_A_IP
  lab_bg socks-b "$NS_UP" microsocks -i $SOCKS_B_IP -p 1080 -u $SOCKS_USER -P "$SOCKS_PASS" -b $SOCKS_B_IP
  lab_bg probe-tls "$NS_UP" openssl s_server -quiet -accept "$PROBE_IP:443" \
    -cert "$LAB_WORK/pki/server.crt" -key "$LAB_WORK/pki/server.key"
  lab_bg web "$NS_UP" python3 "$LAB_SRC/lab/echo_ip.py" $WEB_IP 80
  lab_bg proxy-dns "$NS_UP" python3 "$LAB_SRC/lab/dns_server.py" serve $PROXY_DNS_IP 53 $PROXY_DNS_IP "$LAB_WORK/proxy-dns.queries"
  lab_bg router-dns "$NS_UP" python3 "$LAB_SRC/lab/dns_server.py" serve $ROUTER_DNS_IP 53 $ROUTER_DNS_IP "$LAB_WORK/router-dns.queries"

  local i agents=$LAB_WORK/cc-agents.json
  {
    echo '['
    for i in "${!AGENT_KEYS[@]}"; do
      ((i > 0)) && echo ','
      printf '{"api_key":"%s","api_secret":"%s","agent_id":"%s"}' "${AGENT_KEYS[$i]}" "${AGENT_SECRETS[$i]}" "${AGENT_IDS[$i]}"
    done
    echo ']'
  } >"$agents"
  cat >"$LAB_WORK/cc-pool.json" <<JSON
[
  {"host":"$SOCKS_A_IP","port":1080,"user":"$SOCKS_USER","pass":"$SOCKS_PASS","public_ip":"$SOCKS_A_IP","province":"Guangdong","city":"Shenzhen"},
  {"host":"$SOCKS_B_IP","port":1080,"user":"$SOCKS_USER","pass":"$SOCKS_PASS","public_ip":"$SOCKS_B_IP","province":"Zhejiang","city":"Hangzhou"}
]
JSON
  lab_bg cc "$NS_UP" "$LAB_BIN/ferrolane-cc" -listen "$CC_IP" -port 8443 \
    -cert "$LAB_WORK/pki/server.crt" -key "$LAB_WORK/pki/server.key" \
    -agents "$agents" -pool "$LAB_WORK/cc-pool.json"
  lab_wait "control centre" in_up curl -sf -o /dev/null --cacert "$LAB_WORK/pki/ca.crt" https://cc.lab.test:8443/api/ledger
  lab_wait "web target" in_up curl -sf -o /dev/null http://$WEB_IP/
}

lab_router_files() {
  mkdir -p /etc/ferrolane/scripts "$LAB_WORK/run" "$LAB_WORK/sbin"
  cp "$LAB_SRC"/scripts/router/* /etc/ferrolane/scripts/
  # The router's tools without redsocks, as on a router that has none; the
  # relay from the build tree.
  local f
  for f in /usr/sbin/* /usr/local/sbin/*; do
    [[ -e $f && ${f##*/} != redsocks ]] && ln -sf "$f" "$LAB_WORK/sbin/"
  done
  ln -sf "$LAB_BIN/ferrolane-relay" "$LAB_WORK/sbin/"
  LAB_PATH=$LAB_WORK/sbin:/usr/local/bin:/usr/bin:/bin
  [[ ${LAB_RELAY:-relay} != redsocks ]] || LAB_PATH=$LAB_PATH:/usr/sbin
  : >"$LAB_WORK/dhcp.leases"
  local i
  {
    cat <<YAML
# Lab gateway
gateway_name: "Lab Gateway"
whitelist_domains: [direct.lab.test]
network:
    lan_interface: br-lan
    gateway_ip: $ROUTER_LAN_IP
    upstream_interface: wan0
    max_devices: 8
control_center:
    api_url: https://cc.lab.test:8443
allowed_agents:
YAML
    for i in "${!AGENT_KEYS[@]}"; do
      printf '    - api_key: %s\n      api_secret: %s\n      agent_id: %s\n      agent_name: Lab agent %d\n' \
        "${AGENT_KEYS[$i]}" "${AGENT_SECRETS[$i]}" "${AGENT_IDS[$i]}" "$i"
    done
  } >/etc/ferrolane/config.yaml
}

# Starts the daemon in the router namespace; its stdout and stderr go to
# $LAB_WORK/daemon.out and daemon.err (appended across restarts).
lab_daemon_start() {
  ip netns exec "$NS_RTR" env PATH="$LAB_PATH" FERROLANE_RUN_DIR="$LAB_WORK/run" FERROLANE_DHCP_LEASES="$LAB_WORK/dhcp.leases" \
    FERROLANE_LAN_IFACE=br-lan FERROLANE_API_PORT=$API_PORT \
    FERROLANE_RELAY="${LAB_RELAY:-relay}" FERROLANE_PROXY_DNS="${LAB_PROXY_DNS:-$PROXY_DNS_IP:53}" \
    "$LAB_BIN/ferrolane" -config /etc/ferrolane/config.yaml -port $API_PORT \
    >>"$LAB_WORK/daemon.out" 2>>"$LAB_WORK/daemon.err" &
  DAEMON_PID=$!
  lab_wait "daemon API" in_client 0 curl -sf -o /dev/null http://$ROUTER_LAN_IP:$API_PORT/status
}

lab_daemon_stop() {
  [[ -n ${DAEMON_PID:-} ]] || return 0
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  local rc=0
  wait "$DAEMON_PID" || rc=$?
  DAEMON_PID=
  return $rc
}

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

lab_register() {  # lab_register CLIENT: registers client i with its own agent credential
  local i=$1
  lab_api "$i" POST /register "{\"api_key\":\"${AGENT_KEYS[$i]}\",\"api_secret\":\"${AGENT_SECRETS[$i]}\"}"
}

# Asks a DNS server from client i; prints the answer's address.
lab_dns_ask() {  # lab_dns_ask CLIENT SERVER NAME [tcp]
  local i=$1
  shift
  in_client "$i" python3 "$LAB_SRC/lab/dns_server.py" ask "$1" 53 "${@:2}" 2>/dev/null || echo "no answer"
}
lab_dns_out() { in_rtr nft list counter inet lab_count dns_out | awk '/packets/ { print $2 }'; }

lab_ledger() { in_up curl -s --cacert "$LAB_WORK/pki/ca.crt" https://cc.lab.test:8443/api/ledger; }

lab_up() {
  lab_network
  lab_pki
  lab_upstream
  lab_router_files
  lab_daemon_start
}

lab_down() {
  local rc=$?
  set +e
  lab_daemon_stop >/dev/null 2>&1
  local p
  for p in "${LAB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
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
  if [[ ${FL_LAB_KEEP:-} == 1 ]]; then
    lab_log "kept $LAB_WORK"
  else
    umount /tmp /etc 2>/dev/null
    rm -rf "$LAB_WORK"
  fi
  return $rc
}
