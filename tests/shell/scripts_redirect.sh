#!/usr/bin/env bash
# End to end through the router scripts with real packets: a LAN client, a
# router and an upstream side, each in a network namespace of its own. The
# upstream side runs a SOCKS5 proxy with a password and a web page that
# answers with the caller's address, so each fetch tells whether it went
# directly (192.168.50.2) or through the proxy (10.99.0.2), and a DNS server
# that logs the address each query comes from. The upstream side is a
# private range, as behind another NAT router. IPv6 is routed end to end
# (fd50::/64 on the LAN, fd99::/64 upstream), without NAT: a fetch over
# IPv6 comes from fd50::2 directly and from the proxy's fd99::2 through it.
set -u
SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
S=$SRC/scripts/router
BIN=${FL_BINARY_DIR:-$SRC/build}

[ "$(id -u)" = 0 ] || { echo "needs root: skipped"; exit 77; }
for c in nft microsocks busybox curl dash conntrack python3; do
	command -v $c >/dev/null || { echo "no $c: skipped"; exit 77; }
done
[ -x "$BIN/ferrolane-relay" ] || { echo "no $BIN/ferrolane-relay: skipped"; exit 77; }
# The scripts start the relay themselves, and a foreign binary cannot be
# started without binfmt_misc; the native trees run this test.
[ -z "${FL_EXEC_PREFIX:-}" ] || { echo "relay of a cross build: skipped"; exit 77; }

T=$(mktemp -d)
R=flr$$ L=fll$$ W=flw$$
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
	for id in p1 p2 p3 p4; do ip netns exec $R env FERROLANE_RUN_DIR="$T/run" dash "$S/stop-redsocks.sh" $id 2>/dev/null; done
	ip netns del $R 2>/dev/null
	ip netns del $L 2>/dev/null
	ip netns del $W 2>/dev/null
	rm -rf "$T"
}
trap cleanup EXIT
ip netns add $R 2>/dev/null || { echo "cannot create network namespaces: skipped"; exit 77; }
ip netns add $L && ip netns add $W || exit 1

# LAN client L -- br-lan [router R] wan0 -- eth0 upstream W
ip link add br-lan netns $R type veth peer name eth0 netns $L
ip link add wan0 netns $R type veth peer name eth0 netns $W
ip -n $L link set eth0 address 02:00:00:00:50:02
ip -n $R addr add 192.168.50.1/24 dev br-lan
ip -n $R addr add 10.99.0.1/24 dev wan0
ip -n $L addr add 192.168.50.2/24 dev eth0
ip -n $W addr add 10.99.0.2/24 dev eth0
for ns in $R $L $W; do ip -n $ns link set lo up; done
ip -n $R link set br-lan up && ip -n $R link set wan0 up
ip -n $L link set eth0 up && ip -n $W link set eth0 up
ip -n $L route add default via 192.168.50.1
ip -n $R addr add fd50::1/64 dev br-lan nodad
ip -n $L addr add fd50::2/64 dev eth0 nodad
ip -n $W route add 192.168.50.0/24 via 10.99.0.1
# The interface test takes wan0 down and up again, which would drop its IPv6
# address.
ip netns exec $R sysctl -qw net.ipv6.conf.wan0.keep_addr_on_down=1
ip -n $R addr add fd99::1/64 dev wan0 nodad
ip -n $W addr add fd99::2/64 dev eth0 nodad
ip -n $L route add default via fd50::1
ip -n $W route add fd50::/64 via fd99::1
ip netns exec $R sysctl -qw net.ipv4.ip_forward=1
ip netns exec $R sysctl -qw net.ipv6.conf.all.forwarding=1
# Refusals are ICMP errors: none may be held back by the rate limit.
ip netns exec $R sysctl -qw net.ipv4.icmp_ratelimit=0
ip netns exec $R sysctl -qw net.ipv6.icmp.ratelimit=0
ip netns exec $L sysctl -qw net.ipv4.ping_group_range="0 0"

mkdir -p "$T/www/cgi-bin" "$T/bin"
printf '#!/bin/sh\necho "Content-Type: text/plain"\necho\necho "$REMOTE_ADDR"\n' >"$T/www/cgi-bin/who"
chmod +x "$T/www/cgi-bin/who"
# The whitelist resolves through this table instead of DNS.
printf '#!/bin/sh\n[ -e "%s/hosts.$2" ] && cat "%s/hosts.$2" || exit 2\n' "$T" "$T" >"$T/bin/getent"
chmod +x "$T/bin/getent"

PASS='p;a}s s//#x'"'"'$y'
ip netns exec $W busybox httpd -f -p 10.99.0.2:8000 -h "$T/www" &
pids+=($!)
ip netns exec $W busybox httpd -f -p '[fd99::2]:8006' -h "$T/www" &
pids+=($!)
ip netns exec $W microsocks -i 10.99.0.2 -p 1080 -u user -P "$PASS" >/dev/null 2>&1 &
pids+=($!)
ip netns exec $W python3 "$SRC/lab/dns_server.py" serve 10.99.0.2 53 10.99.0.53 "$T/dns.log" &
pids+=($!)
ip netns exec $R busybox httpd -f -p 0.0.0.0:8080 -h "$T/www" &
pids+=($!)
ip netns exec $W nft -f - <<'EOF'
table inet count {
	counter udp9999 {}
	counter udp53 {}
	chain input {
		type filter hook input priority 0;
		udp dport 9999 counter name udp9999
		udp dport 53 counter name udp53
	}
}
EOF

# fw4's input chain, as on a router: the LAN zone's input is accepted, after
# the gateway's own chain has seen it. Written again as "fw4 reload" does.
fw4_table() {
	ip netns exec $R nft -f - <<'EOF'
table inet fw4 {}
delete table inet fw4
table inet fw4 {
	chain input {
		type filter hook input priority filter; policy accept;
		ct state established,related accept
		iifname "br-lan" accept
	}
}
EOF
}
fw4_table

pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
is() { [ "$2" = "$3" ] && ok || bad "$1: got $(printf '%q' "$2"), want $(printf '%q' "$3")"; }

rsh() { # rsh SHELL SCRIPT ARGS...: a router script, run on the router
	local sh=$1
	shift
	ip netns exec $R env PATH="$T/bin:$BIN:$PATH" FERROLANE_RUN_DIR="$T/run" FERROLANE_PROXY_DNS=10.99.0.2:53 $sh "$S/$@"
}
who() { ip netns exec $L curl -s --max-time 3 http://10.99.0.2:8000/cgi-bin/who; }
who6() { ip netns exec $L curl -s --max-time 3 'http://[fd99::2]:8006/cgi-bin/who'; }
# How a TCP connection from the device to ADDR PORT ends: "data" (an answer
# came), "closed", "reset", "refused" or "timeout".
tcp_end() {
	ip netns exec $L python3 -c '
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    print("data" if s.recv(100) else "closed")
except ConnectionResetError:
    print("reset")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")' "$@"
}
# How a datagram from the device to ADDR PORT (or an ICMP echo, for port
# "ping") is answered: "answered", "refused" (port unreachable),
# "unreachable" (an ICMP error of another kind) or "silent".
dgram_end() {
	ip netns exec $L python3 -c '
import errno, socket, sys
v6 = ":" in sys.argv[1]
fam = socket.AF_INET6 if v6 else socket.AF_INET
if sys.argv[2] == "ping":
    s = socket.socket(fam, socket.SOCK_DGRAM, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
    s.connect((sys.argv[1], 0))
    s.send(bytes([128 if v6 else 8, 0, 0, 0, 0, 0, 0, 1]))
else:
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.connect((sys.argv[1], int(sys.argv[2])))
    s.send(b"x")
s.settimeout(3)
try:
    s.recv(512)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("silent")
except OSError as e:
    print("unreachable" if e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH, errno.EACCES, errno.EPERM) else e.strerror)' "$@"
}
udp_count() { ip netns exec $W nft list counter inet count "udp$1" | awk '/packets/ { print $2 }'; }
send_udp() { ip netns exec $L bash -c "echo x >/dev/udp/10.99.0.2/$1"; }
# Sends one datagram and reports whether it arrived.
udp_passes() {
	local before after
	before=$(udp_count "$1")
	send_udp "$1"
	for _ in 1 2 3 4 5 6 7 8 9 10; do
		after=$(udp_count "$1")
		[ "$after" != "$before" ] && { echo yes; return; }
		sleep 0.1
	done
	echo no
}

for _ in $(seq 50); do [ "$(who)" = 192.168.50.2 ] && break; sleep 0.1; done
is "direct before any rule" "$(who)" 192.168.50.2
for _ in $(seq 50); do [ "$(who6)" = "[fd50::2]" ] && break; sleep 0.1; done
is "direct over IPv6 before any rule" "$(who6)" "[fd50::2]"

rsh dash init-firewall.sh
is "init" $? 0
# The daemon passes the password as "-" and its line on standard input.
printf '%s\n' "$PASS" | rsh dash start-redsocks.sh p1 10.99.0.2 1080 socks5 user - 12301
is "start" $? 0
is "credentials mode" "$(stat -c %a "$T/run/relay-p1.cred")" 600
# The relay is asked to carry the device's UDP and to serve its figures.
grep -q ' -udp$' "$T/run/relay-p1.args" && ok || bad "relay started without -udp: $(cat "$T/run/relay-p1.args")"
tr '\0' '\n' <"/proc/$(cat "$T/run/relay-p1.pid")/cmdline" | grep -A1 -x -- -stats | grep -qx "$T/run/relay-p1.stats" &&
	ok || bad "relay started without -stats $T/run/relay-p1.stats"
is "alive" "$(rsh dash check-redsocks-alive.sh p1)" ALIVE
pid=$(cat "$T/run/relay-p1.pid")
for f in cmdline environ; do
	tr '\0' '\n' <"/proc/$pid/$f" | grep -qF "$PASS" && bad "password in /proc/$pid/$f" || ok
done
# A connection the device opened before the redirect cannot be carried: it
# is reset as soon as it sends again.
coproc early { ip netns exec $L python3 -c '
import socket, sys
s = socket.create_connection(("10.99.0.2", 8000), timeout=5)
print("open", flush=True)
sys.stdin.readline()
try:
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    print("data" if s.recv(100) else "closed", flush=True)
except ConnectionResetError:
    print("reset", flush=True)
except socket.timeout:
    print("timeout", flush=True)'; }
read -r -t 5 line <&"${early[0]}"
is "connection before the redirect" "$line" open
rsh busybox\ sh add-device-proxy.sh 02:00:00:00:50:02 12301
is "redirect" $? 0
echo go >&"${early[1]}"
read -r -t 10 line <&"${early[0]}"
is "connection from before the redirect reset" "$line" reset
is "through the proxy" "$(who)" 10.99.0.2
# IPv6 goes through the same instance, which asks the proxy for the IPv6
# address; a destination the proxy cannot reach resets the device's
# connection at once instead of leaving it to time out.
is "IPv6 through the proxy" "$(who6)" "[fd99::2]"
is "IPv6 destination the proxy cannot reach" "$(tcp_end fd99::2 8007)" reset
is "IPv4 destination the proxy cannot reach" "$(tcp_end 10.99.0.2 8007)" reset
is "UDP other than DNS kept in" "$(udp_passes 9999)" no
# What cannot be carried is refused at once, not left to time out.
is "UDP other than DNS refused" "$(dgram_end 10.99.0.2 9999)" refused
is "IPv6 UDP other than DNS refused" "$(dgram_end fd99::2 9999)" refused
is "ICMP refused" "$(dgram_end 10.99.0.2 ping)" unreachable
is "ICMPv6 refused" "$(dgram_end fd99::2 ping)" unreachable
# The device's DNS, whichever resolver it asks and over UDP or TCP, is
# answered through its proxy; the upstream side sees no query from the
# device or the router.
ask() { ip netns exec $L python3 "$SRC/lab/dns_server.py" ask "$@"; }
is "DNS to the router" "$(ask 192.168.50.1 53 a.example)" 10.99.0.53
is "DNS to an outside resolver" "$(ask 9.9.9.9 53 b.example)" 10.99.0.53
is "DNS over TCP" "$(ask 9.9.9.9 53 c.example tcp)" 10.99.0.53
is "DNS to the router over IPv6" "$(ask fd50::1 53 d.example)" 10.99.0.53
is "DNS to an outside resolver over IPv6" "$(ask 2001:db8::53 53 e.example)" 10.99.0.53
is "DNS over TCP and IPv6" "$(ask 2001:db8::53 53 f.example tcp)" 10.99.0.53
is "DNS sources" "$(awk '{ print $1, $2 }' "$T/dns.log" | sort | tr '\n' ' ')" "10.99.0.2 a.example 10.99.0.2 b.example 10.99.0.2 c.example 10.99.0.2 d.example 10.99.0.2 e.example 10.99.0.2 f.example "
is "no DNS datagram reached the upstream side" "$(udp_count 53)" 0

# The instance's port answers only what was redirected into it: a query
# sent to it directly, which would use the device's proxy as an open
# resolver, gets nothing, over IPv4 or IPv6; nor does a direct connection.
# The table drops them; without that rule, the relay itself refuses them.
probe() { # probe ADDR PORT: "answered" or "silent" within a second
	ip netns exec $L python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
s.sendto(bytes.fromhex("4242010000010000000000000570726f6265076578616d706c650000010001"), (sys.argv[1], int(sys.argv[2])))
try:
    s.recv(512)
    print("answered")
except socket.timeout:
    print("silent")
except OSError:
    print("refused")' "$@"
}
relay_ports() {
	ip netns exec $R nft list set inet ferrolane relay_ports | tr -s ' \n\t' ' ' |
		sed -n 's/.*elements = { \([^}]*\) }.*/\1/p'
}
guarded() {
	is "$1: guarded ports" "$(relay_ports)" "$2"
	is "$1: redirected query" "$(probe 192.168.50.1 53)" answered
	is "$1: direct query" "$(probe 192.168.50.1 12301)" silent
	is "$1: direct query over IPv6" "$(probe fd50::1 12301)" silent
}
guarded "started" 12301
ip netns exec $L curl -s --max-time 1 -o /dev/null http://192.168.50.1:12301/
is "direct connection to the instance dropped (curl times out)" $? 28
# The rule alone, on a port whose listener answers anything.
ip netns exec $R python3 -c '
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 9999))
while True:
    data, peer = s.recvfrom(512)
    s.sendto(data, peer)' &
echo9999=$!
pids+=($echo9999)
ip netns exec $R nft add element inet ferrolane relay_ports '{ 9999 }'
is "echo on a guarded port" "$(probe 192.168.50.1 9999)" silent
is "echo on a guarded port over IPv6" "$(probe fd50::1 9999)" silent
ip netns exec $R nft delete element inet ferrolane relay_ports '{ 9999 }'
is "echo on a port no longer guarded" "$(probe 192.168.50.1 9999)" answered
is "echo on a port no longer guarded over IPv6" "$(probe fd50::1 9999)" answered
kill $echo9999
handle=$(ip netns exec $R nft -a list chain inet ferrolane input | sed -n 's/.*@relay_ports drop # handle \([0-9]*\)$/\1/p')
ip netns exec $R nft delete rule inet ferrolane input handle "$handle"
is "without the rule: redirected query" "$(probe 192.168.50.1 53)" answered
is "without the rule: direct query" "$(probe 192.168.50.1 12301)" silent
is "without the rule: direct query over IPv6" "$(probe fd50::1 12301)" silent
# The firewall's reload path: "fw4 reload" writes only fw4's table again;
# "fw4 restart" flushes the whole ruleset, and the include restarts the
# daemon, which creates the table again and restores every device.
fw4_table
ip netns exec $R nft flush ruleset
fw4_table
rsh dash init-firewall.sh
printf '%s\n' "$PASS" | rsh dash start-redsocks.sh p1 10.99.0.2 1080 socks5 user - 12301
rsh dash add-device-proxy.sh 02:00:00:00:50:02 12301
guarded "after a firewall restart" 12301
# The UDP takeover's policy routing is set up with the table, once however
# often init runs.
udp_rules() { ip -n $R "$1" rule | grep -c "fwmark 0x464c0000/0xffff0000 lookup 17996"; }
udp_routes() { ip -n $R "$1" route show table 17996 | grep -c '^local default dev lo'; }
for fam in -4 -6; do
	is "policy routing after a firewall restart ($fam)" "$(udp_rules $fam) $(udp_routes $fam)" "1 1"
done

# The router's own addresses are never redirected; its API port answers the
# LAN side only.
is "API from the LAN" "$(ip netns exec $L curl -s --max-time 3 http://192.168.50.1:8080/cgi-bin/who)" 192.168.50.2
ip netns exec $W curl -s --max-time 1 -o /dev/null http://10.99.0.1:8080/cgi-bin/who
is "API from upstream dropped (curl times out)" $? 28

printf '10.99.0.2 STREAM direct.example\n' >"$T/hosts.direct.example"
rsh dash setup-domain-whitelist.sh direct.example
is "whitelist" $? 0
is "whitelisted address goes directly" "$(who)" 192.168.50.2
printf '10.99.0.99 STREAM direct.example\n' >"$T/hosts.direct.example"
rsh dash refresh-domain-whitelist.sh direct.example
is "refresh" $? 0
is "proxied again once the name moved" "$(who)" 10.99.0.2

stats=$(rsh dash tcp-connection-stats.sh 10.99.0.2 1080)
is "stats keys" "$(printf '%s\n' "$stats" | sed 's/=.*//' | tr '\n' ' ')" "total established syn_sent close_wait fin_wait1 last_ack time_wait other stale "
total=$(printf '%s\n' "$stats" | sed -n 's/^total=//p')
[ "${total:-0}" -ge 1 ] && ok || bad "no tracked connection towards the proxy: $stats"
is "stale count" "$(rsh dash count-stale-connections.sh 10.99.0.2 1080)" 0

is "check-arp" "$(rsh dash check-arp.sh 02:00:00:00:50:02)" ACTIVE
is "resolve-mac" "$(rsh dash resolve-mac.sh 192.168.50.2)" 02:00:00:00:50:02
is "interface up" "$(rsh dash check-interface-up.sh br-lan)" UP
ip -n $R link set wan0 down
is "interface down" "$(rsh dash check-interface-up.sh wan0)" DOWN
ip -n $R link set wan0 up
rsh dash get-router-connected-devices.sh | grep -q '^192.168.50.2 dev br-lan lladdr 02:00:00:00:50:02 ' && ok ||
	bad "neighbour table: $(rsh dash get-router-connected-devices.sh)"

# A new lease on the same port: the redirection stays, the instance changes.
printf '%s\n' "$PASS" | rsh busybox\ sh update-device-proxy.sh p1 p2 10.99.0.2 1080 socks5 user - 12301
is "update" $? 0
is "old instance gone" "$(rsh dash check-redsocks-alive.sh p1)" "DEAD (not started)"
[ ! -e "$T/run/relay-p1.cred" ] && ok || bad "old credentials left behind"
is "new instance alive" "$(rsh dash check-redsocks-alive.sh p2)" ALIVE
is "port still guarded after the update" "$(relay_ports)" 12301
for _ in $(seq 30); do [ "$(who)" = 10.99.0.2 ] && break; sleep 0.1; done
is "through the new instance" "$(who)" 10.99.0.2
# The same password given literally: the same settings, so the instance stays.
pid=$(cat "$T/run/relay-p2.pid")
rsh busybox\ sh start-redsocks.sh p2 10.99.0.2 1080 socks5 user "$PASS" 12301 </dev/null
is "literal password" $? 0
is "instance kept for the same password" "$(cat "$T/run/relay-p2.pid")" "$pid"

# With the instance gone and the redirection still in place nothing leaks.
rsh dash stop-redsocks.sh p2
is "stop" $? 0
is "not alive after stop" "$(rsh dash check-redsocks-alive.sh p2)" "DEAD (not started)"
is "port released after stop" "$(relay_ports)" ""
left=$(ls -A "$T/run" | grep -vx whitelist-domains)
[ -z "$left" ] && ok || bad "files left after stop: $left"
who >/dev/null
is "refused while redirected to nothing" $? 7
who6 >/dev/null
is "IPv6 refused while redirected to nothing" $? 7

# A proxied device's UDP but DNS is handed, original destination and all, to
# the transparent socket on its port, over IPv4 and IPv6, and answered from
# that destination; where no instance holds such a socket it is refused at
# once. A stand-in listens here as the relay does.
udp_ask() { # udp_ask ADDR PORT: the answer, "refused" or "silent"
	ip netns exec $L python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], int(sys.argv[2])))
s.settimeout(3)
s.send(b"x")
try:
    print(s.recv(512).decode())
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("silent")' "$@"
}
ip netns exec $R python3 "$SRC/tests/shell/lib/tproxy_echo.py" 12301 &
tproxy_echo=$!
pids+=($tproxy_echo)
for _ in $(seq 50); do [ "$(udp_ask 10.99.0.2 9999)" = "10.99.0.2 9999" ] && break; sleep 0.1; done
before=$(udp_count 9999)
# The last one's port number is an instance's: the input guard lets it by.
ip netns exec $R nft add element inet ferrolane relay_ports '{ 12301 }'
for dst in "10.99.0.2 9999" "fd99::2 9999" "10.99.0.2 443" "fd99::2 443" "10.99.0.2 12301"; do
	is "UDP to $dst taken over" "$(udp_ask $dst)" "$dst"
done
ip netns exec $R nft delete element inet ferrolane relay_ports '{ 12301 }'
is "none of it left the router" "$(udp_count 9999)" "$before"
ip netns exec $R bash -c 'echo x >/dev/udp/10.99.0.2/9999'
for _ in $(seq 20); do [ "$(udp_count 9999)" = $((before + 1)) ] && break; sleep 0.1; done
is "the router's own UDP goes out directly" "$(udp_count 9999)" $((before + 1))
# Turned off, nothing is taken over and no policy routing is left.
FERROLANE_PROXY_UDP=off rsh dash init-firewall.sh
is "init with UDP off" $? 0
rsh dash add-device-proxy.sh 02:00:00:00:50:02 12301
is "UDP off: refused" "$(udp_ask 10.99.0.2 9999)" refused
is "UDP off: IPv6 refused" "$(udp_ask fd99::2 9999)" refused
is "UDP off: no policy routing" "$(udp_rules -4) $(udp_rules -6) $(udp_routes -4) $(udp_routes -6)" "0 0 0 0"
rsh busybox\ sh init-firewall.sh
rsh dash add-device-proxy.sh 02:00:00:00:50:02 12301
is "UDP on again" "$(udp_ask 10.99.0.2 9999)" "10.99.0.2 9999"
kill $tproxy_echo
wait $tproxy_echo 2>/dev/null
is "UDP refused without a transparent socket" "$(udp_ask 10.99.0.2 9999)" refused
is "IPv6 UDP refused without a transparent socket" "$(udp_ask fd99::2 9999)" refused
is "none of it left the router then either" "$(udp_count 9999)" "$((before + 1))"

# redsocks stays selectable where it is installed.
if command -v redsocks >/dev/null; then
	FERROLANE_RELAY=redsocks rsh dash start-redsocks.sh p3 10.99.0.2 1080 socks5 user "$PASS" 12301
	is "redsocks start" $? 0
	is "redsocks config mode" "$(stat -c %a "$T/run/redsocks-p3.conf")" 600
	is "redsocks alive" "$(rsh dash check-redsocks-alive.sh p3)" ALIVE
	is "through redsocks" "$(who)" 10.99.0.2
	# redsocks takes IPv4 only: the device's IPv6 is refused, not hung.
	is "IPv6 refused with redsocks" "$(tcp_end fd99::2 8006)" refused
	# redsocks never carries UDP: the device's is refused.
	grep -q udp "$T/run/redsocks-p3.conf" && bad "redsocks configured for UDP" || ok
	is "UDP refused with redsocks" "$(dgram_end 10.99.0.2 9999)" refused
	rsh dash stop-redsocks.sh p3
	is "redsocks not alive after stop" "$(rsh dash check-redsocks-alive.sh p3)" "DEAD (not started)"
fi

rsh dash remove-device-proxy.sh 02:00:00:00:50:02
is "remove" $? 0
is "direct after remove" "$(who)" 192.168.50.2
is "direct over IPv6 after remove" "$(who6)" "[fd50::2]"
is "UDP passes after remove" "$(udp_passes 9999)" yes
is "ping answered after remove" "$(dgram_end 10.99.0.2 ping)" answered
is "ping over IPv6 answered after remove" "$(dgram_end fd99::2 ping)" answered

# A killed daemon leaves its instances running on the ports it will hand out
# again, and their files; init-firewall.sh, run as the daemon starts, stops
# them and removes the files, those of a start cut short too.
printf '%s\n' "$PASS" | rsh dash start-redsocks.sh p4 10.99.0.2 1080 socks5 user - 12302
is "leftover instance started" "$(rsh dash check-redsocks-alive.sh p4)" ALIVE
: >"$T/run/relay-p5.cred.tmp.4242"
echo 999999 >"$T/run/relay-p6.pid"
rsh dash init-firewall.sh
is "init with leftovers" $? 0
is "leftover instance stopped" "$(rsh dash check-redsocks-alive.sh p4)" "DEAD (not started)"
left=$(ls -A "$T/run" | grep -vx whitelist-domains)
[ -z "$left" ] && ok || bad "files left after init: $left"

rsh dash flush-conntrack.sh all
is "flush" $? 0
rsh dash clean-firewall.sh
is "clean" $? 0
ip netns exec $W curl -s --max-time 3 -o /dev/null http://10.99.0.1:8080/cgi-bin/who
is "API reachable from upstream after clean" $? 0

echo "$pass passed, $fail failed"
[ $fail = 0 ]
