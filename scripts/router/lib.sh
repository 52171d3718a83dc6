# Shared helpers for the router scripts; sourced, never run.
# Exit statuses: 0 done, 1 failed, 2 invalid arguments.

LC_ALL=C
export LC_ALL
# Unquoted expansions below split words on purpose; none is a file pattern.
set -f

FL_NAME=${0##*/}
FL_TABLE="inet ferrolane"
FL_RUN_DIR=${FERROLANE_RUN_DIR:-/var/run/ferrolane}
FL_LAN_IFACE=${FERROLANE_LAN_IFACE:-br-lan}
FL_API_PORT=${FERROLANE_API_PORT:-8080}
# What runs the local instances: our own relay, or redsocks where installed.
FL_RELAY=${FERROLANE_RELAY:-relay}
# Where proxied devices' DNS queries go through their proxy, or off.
FL_PROXY_DNS=${FERROLANE_PROXY_DNS:-1.1.1.1:53}
# Whether proxied devices' UDP other than DNS goes through their instances
# (on), or is refused at once (off).
FL_PROXY_UDP=${FERROLANE_PROXY_UDP:-on}
# UDP handed to an instance by TPROXY keeps its foreign destination; this
# mark routes it to the router itself, through a rule and a table of its own.
FL_UDP_MARK=0x464c0000
FL_UDP_MASK=0xffff0000
FL_UDP_TABLE=17996
# The rule comes before the policy routing of other tools (mwan3's from 1001,
# netifd's from 10000), which could send the packets elsewhere.
FL_UDP_PREF=900
FL_WHITELIST_NAMES=$FL_RUN_DIR/whitelist-domains

case $FL_RUN_DIR in
/*) ;;
*) printf '%s: FERROLANE_RUN_DIR must be an absolute path\n' "$FL_NAME" >&2; exit 2 ;;
esac
case $FL_RUN_DIR in *[[:cntrl:]]*) printf '%s: bad FERROLANE_RUN_DIR\n' "$FL_NAME" >&2; exit 2 ;; esac

warn() { printf '%s: %s\n' "$FL_NAME" "$*" >&2; }
die() { warn "$*"; exit 1; }
usage() { warn "$*"; exit 2; }

have() { command -v "$1" >/dev/null 2>&1; }

# --- validation: each returns 0 when the value is acceptable -------------

is_uint() {
	case $1 in '' | *[!0-9]*) return 1 ;; esac
}

is_port() {
	is_uint "$1" || return 1
	case $1 in 0*) return 1 ;; esac
	[ ${#1} -le 5 ] && [ "$1" -le 65535 ]
}

is_mac() {
	case $1 in
	[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]:[0-9A-Fa-f][0-9A-Fa-f]) return 0 ;;
	esac
	return 1
}

# Dotted quad without leading zeros (which some tools read as octal).
is_ipv4() {
	case $1 in *[!0-9.]* | .* | *. | *..*) return 1 ;; esac
	set -- $(IFS=.; printf '%s ' $1)
	[ $# -eq 4 ] || return 1
	for o; do
		[ ${#o} -le 3 ] || return 1
		case $o in 0?*) return 1 ;; esac
		[ "$o" -le 255 ] || return 1
	done
}

# Loose form check: the character set is what keeps it harmless; the tools
# that receive it reject what is not a real address.
is_ipv6() {
	case $1 in *:*) ;; *) return 1 ;; esac
	case $1 in *[!0-9A-Fa-f:.]* | *:::* | *::*::*) return 1 ;; esac
	[ ${#1} -ge 2 ] && [ ${#1} -le 45 ]
}

is_ip() { is_ipv4 "$1" || is_ipv6 "$1"; }

# IPv4:PORT
is_endpoint() {
	case $1 in *:*) ;; *) return 1 ;; esac
	is_ipv4 "${1%:*}" && is_port "${1##*:}"
}

is_proxy_dns() { [ "$1" = off ] || is_endpoint "$1"; }
is_relay_kind() { [ "$1" = relay ] || [ "$1" = redsocks ]; }
is_on_off() { [ "$1" = on ] || [ "$1" = off ]; }

is_hostname() {
	[ ${#1} -ge 1 ] && [ ${#1} -le 253 ] || return 1
	case $1 in
	*[!A-Za-z0-9._-]* | [.-]* | *..* | *.-* | *-.* | *-) return 1 ;;
	esac
}

# Names a file in the run directory: no separators, no hidden files.
is_proxy_id() {
	[ ${#1} -ge 1 ] && [ ${#1} -le 128 ] || return 1
	case $1 in *[!A-Za-z0-9._-]* | [.-]*) return 1 ;; esac
}

is_iface() {
	[ ${#1} -ge 1 ] && [ ${#1} -le 15 ] || return 1
	case $1 in *[!A-Za-z0-9_.:@-]* | [.-]*) return 1 ;; esac
}

# Goes between double quotes in a redsocks config: nothing may end the
# string or the line early.
is_secret() {
	case $1 in *[[:cntrl:]\"\\]*) return 1 ;; esac
	[ "$(printf '%s' "$1" | wc -c)" -le 255 ]
}

need() { # need CHECK VALUE WHAT
	"$1" "$2" || usage "invalid $3: '$(printf '%s' "$2" | tr '\n' '?' | sed 's/[^[:print:]]/?/g')'"
}

nargs() { # nargs WANT HAVE USAGE
	[ "$1" -eq "$2" ] || usage "usage: $FL_NAME $3"
}

lower() { printf '%s' "$1" | tr 'A-F' 'a-f'; }

# --- firewall --------------------------------------------------------------

fw_table_exists() {
	nft list tables inet 2>/dev/null | grep -qx 'table inet ferrolane'
}

# Policy routing for the UDP the instances take over: packets with the mark
# are delivered locally, whatever their destination. Both families; a kernel
# without IPv6 has only the IPv4 half.
have_ipv6() { [ -d /proc/sys/net/ipv6 ]; }

udp_routing_down() {
	for _fam in -4 -6; do
		[ "$_fam" = -4 ] || have_ipv6 || continue
		# Every copy goes, however many earlier runs left.
		_n=0
		while [ $_n -lt 32 ] && ip $_fam rule del fwmark $FL_UDP_MARK/$FL_UDP_MASK lookup $FL_UDP_TABLE 2>/dev/null; do
			_n=$((_n + 1))
		done
		ip $_fam route del local default dev lo table $FL_UDP_TABLE 2>/dev/null
	done
	return 0
}

# udp_routing_up FAMILY (-4 or -6): fails, leaving nothing behind, when the
# family's rule or route cannot be added.
udp_routing_up() {
	if ip $1 route replace local default dev lo table $FL_UDP_TABLE &&
		ip $1 rule add fwmark $FL_UDP_MARK/$FL_UDP_MASK lookup $FL_UDP_TABLE pref $FL_UDP_PREF; then
		return 0
	fi
	ip $1 rule del fwmark $FL_UDP_MARK/$FL_UDP_MASK lookup $FL_UDP_TABLE 2>/dev/null
	ip $1 route del local default dev lo table $FL_UDP_TABLE 2>/dev/null
	return 1
}

# --- name resolution -------------------------------------------------------

# Prints the IPv4 addresses of a host name, one a line; only well-formed
# addresses get through.
resolve_v4() {
	if is_ipv4 "$1"; then
		echo "$1"
		return 0
	fi
	_out=
	if have getent; then
		_out=$(getent ahostsv4 "$1" 2>/dev/null | awk '{ print $1 }')
	fi
	if [ -z "$_out" ] && have nslookup; then
		_out=$(nslookup "$1" 2>/dev/null | awk '
			/^Name:/ { named = 1; next }
			named && /^Address/ {
				for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/) { print $i; break }
			}')
	fi
	_found=1
	for _a in $(printf '%s\n' "$_out" | sort -u); do
		is_ipv4 "$_a" || continue
		echo "$_a"
		_found=0
	done
	return $_found
}

# --- conntrack -------------------------------------------------------------

# Prints the state of every tracked TCP connection towards IP:PORT, one a
# line (SYN_SENT, ESTABLISHED, ...).
tcp_states_to() {
	if have conntrack; then
		_ct=$(conntrack -L -p tcp --dst "$1" --dport "$2" 2>&1) || {
			printf '%s\n' "$_ct" >&2
			return 1
		}
		printf '%s\n' "$_ct" | awk '{ for (i = 1; i <= NF - 3; i++) if ($i == "tcp") { print $(i + 3); break } }'
	elif [ -r /proc/net/nf_conntrack ]; then
		awk -v ip="$1" -v port="$2" '
			{
				state = ""; dst = ""; dport = ""
				for (i = 1; i <= NF; i++) {
					if ($i == "tcp" && i + 3 <= NF) state = $(i + 3)
					else if (dst == "" && substr($i, 1, 4) == "dst=") dst = substr($i, 5)
					else if (dport == "" && substr($i, 1, 6) == "dport=") dport = substr($i, 7)
				}
				if (state != "" && dst == ip && dport == port) print state
			}' /proc/net/nf_conntrack
	else
		warn "neither conntrack nor /proc/net/nf_conntrack is available"
		return 1
	fi
}

# The upstream may be named by host name; conntrack needs addresses.
server_addrs() {
	if is_ip "$1"; then
		echo "$1"
	else
		resolve_v4 "$1" || { warn "cannot resolve $1"; return 1; }
	fi
}

# --- local instances ---------------------------------------------------------
# An instance is ferrolane-relay or redsocks; stop and check find either, so
# changing FERROLANE_RELAY never strands a running one.

rs_conf() { echo "$FL_RUN_DIR/redsocks-$1.conf"; }
rs_pidfile() { echo "$FL_RUN_DIR/redsocks-$1.pid"; }
rl_cred() { echo "$FL_RUN_DIR/relay-$1.cred"; }
rl_args() { echo "$FL_RUN_DIR/relay-$1.args"; }
rl_pidfile() { echo "$FL_RUN_DIR/relay-$1.pid"; }
rl_stats() { echo "$FL_RUN_DIR/relay-$1.stats"; }

# True while process $1 exists and is not a zombie.
proc_running() {
	[ -r "/proc/$1/stat" ] || return 1
	_st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
	[ -n "$_st" ] && [ "$_st" != Z ]
}

# pid_of PIDFILE COMM ARG: the pid in PIDFILE when it is a live COMM whose
# arguments include ARG, so a recycled pid is never taken for the instance.
pid_of() {
	[ -r "$1" ] || return 1
	read -r _pid <"$1" 2>/dev/null || return 1
	is_uint "$_pid" && proc_running "$_pid" || return 1
	[ "$(cat "/proc/$_pid/comm" 2>/dev/null)" = "$2" ] || return 1
	tr '\0' '\n' <"/proc/$_pid/cmdline" 2>/dev/null | grep -qxF "$3" || return 1
	echo "$_pid"
}

relay_pid() { pid_of "$(rl_pidfile "$1")" ferrolane-relay "$(rl_pidfile "$1")"; }
redsocks_pid() { pid_of "$(rs_pidfile "$1")" redsocks "$(rs_conf "$1")"; }

# Prints the pid of the running instance of proxy ID $1; fails when there is
# none.
rs_pid() { relay_pid "$1" || redsocks_pid "$1"; }

# Whether the instance left a pid file, running or not.
rs_pidfile_exists() { [ -e "$(rs_pidfile "$1")" ] || [ -e "$(rl_pidfile "$1")" ]; }

port_listening() {
	_hex=$(printf '%04X' "$1")
	cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
		awk -v p=":$_hex" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }'
}

# Fractional sleeps where the sleep command has them.
nap_init() {
	if sleep 0.1 2>/dev/null; then
		NAP=0.1 NAPS_PER_SEC=10
	else
		NAP=1 NAPS_PER_SEC=1
	fi
}

# wait_gone PID SECONDS: true once the process has ended.
wait_gone() {
	_n=$(($2 * NAPS_PER_SEC))
	while proc_running "$1"; do
		[ $_n -gt 0 ] || return 1
		sleep $NAP
		_n=$((_n - 1))
	done
}

# Stops the instance of proxy ID $1 (TERM, then KILL) and removes its files.
rs_stop() {
	if _spid=$(rs_pid "$1"); then
		nap_init
		kill -TERM "$_spid" 2>/dev/null
		if ! wait_gone "$_spid" 3; then
			kill -KILL "$_spid" 2>/dev/null
			wait_gone "$_spid" 2 || return 1
		fi
	fi
	unguard_port "$1"
	rm -f "$(rs_pidfile "$1")" "$(rs_conf "$1")" "$(rl_pidfile "$1")" "$(rl_cred "$1")" "$(rl_args "$1")" \
		"$(rl_stats "$1")"
}

# Stops every instance that left files in the run directory and removes
# them, half-written ones too. Meant for start-up, when any instance is one a
# killed daemon left behind: it holds the local port of a slot the daemon
# hands out again, and its files hold a proxy password.
rs_stop_all() {
	set +f
	set -- "$FL_RUN_DIR"/relay-* "$FL_RUN_DIR"/redsocks-*
	set -f
	for _f; do
		[ -e "$_f" ] || continue
		case $_f in *.tmp.*)
			rm -f "$_f"
			continue
			;;
		esac
		_id=${_f##*/}
		_id=${_id#relay-}
		_id=${_id#redsocks-}
		_id=${_id%.*}
		is_proxy_id "$_id" || continue
		rs_stop "$_id" || warn "cannot stop the instance of $_id"
	done
}

# The table's relay_ports holds the ports the instances listen on: the input
# chain drops what reaches them without having been redirected, so that no
# host uses a device's instance, and its proxy, directly. Without the table
# nothing is redirected to them either, and the relay itself refuses what
# was not.
guard_port() {
	have nft && fw_table_exists || return 0
	nft add element $FL_TABLE relay_ports "{ $1 }" || warn "cannot guard local port $1"
}

# The local port of instance $1, from its files.
rs_port() {
	sed -n 's/.* -port \([0-9][0-9]*\) .*/\1/p' "$(rl_args "$1")" 2>/dev/null
	sed -n 's/^[[:space:]]*local_port = \([0-9][0-9]*\);$/\1/p' "$(rs_conf "$1")" 2>/dev/null
}

# Takes the port of instance $1 out of relay_ports, unless another
# instance's files name it: update-device-proxy.sh starts the new instance
# on the port before it stops the old one.
unguard_port() {
	_uport=$(rs_port "$1" | head -n 1)
	[ -n "$_uport" ] && have nft && fw_table_exists || return 0
	_uargs=$(rl_args "$1") _uconf=$(rs_conf "$1")
	set +f
	set -- "$FL_RUN_DIR"/relay-*.args "$FL_RUN_DIR"/redsocks-*.conf
	set -f
	for _uf; do
		case $_uf in "$_uargs" | "$_uconf" | *.tmp.*) continue ;; esac
		grep -q -e " -port $_uport " -e "^[[:space:]]*local_port = $_uport;\$" "$_uf" 2>/dev/null && return 0
	done
	# Adding first makes the deletion safe when the port is not there.
	printf 'add element %s relay_ports { %s }\ndelete element %s relay_ports { %s }\n' \
		"$FL_TABLE" "$_uport" "$FL_TABLE" "$_uport" | nft -f - || warn "cannot release local port $_uport"
}

# rs_config ID SERVER PORT TYPE USER PASS LOCAL_PORT: the instance's config.
rs_config() {
	cat <<EOF
base {
	log_debug = off;
	log_info = off;
	log = "syslog:daemon";
	daemon = off;
	redirector = iptables;
}
redsocks {
	local_ip = 0.0.0.0;
	local_port = $7;
	ip = $2;
	port = $3;
	type = $4;
EOF
	[ -z "$5" ] || printf '\tlogin = "%s";\n' "$5"
	[ -z "$6" ] || printf '\tpassword = "%s";\n' "$6"
	echo "}"
}

# Runs "$@" detached and holding none of the caller's streams: the caller
# waits until every holder of its output pipe has closed it. Sets LAUNCHED.
launch() {
	if have setsid; then
		setsid "$@" </dev/null >/dev/null 2>&1 &
	else
		"$@" </dev/null >/dev/null 2>&1 &
	fi
	LAUNCHED=$!
}

# wait_up ID LOCAL_PORT NAME: waits until the instance just launched serves.
wait_up() {
	nap_init
	_n=$((5 * NAPS_PER_SEC))
	while [ $_n -gt 0 ]; do
		rs_pid "$1" >/dev/null && port_listening "$2" && return 0
		proc_running "$LAUNCHED" || break
		sleep $NAP
		_n=$((_n - 1))
	done
	kill -KILL "$LAUNCHED" 2>/dev/null
	rs_stop "$1"
	die "$3 for $1 did not come up on port $2 (see the system log)"
}

# rs_start ID SERVER PORT TYPE USER PASS LOCAL_PORT [swap] (all validated).
# With "swap" another instance may still hold the port: the relay shares it
# until the caller stops the other, so the port never stops answering.
rs_start() {
	_kind=$FL_RELAY
	if [ "$_kind" = relay ] && [ "$4" != socks5 ]; then
		have redsocks || die "protocol $4 needs redsocks, which is not installed"
		_kind=redsocks
	fi
	if [ "$_kind" = relay ]; then
		have ferrolane-relay || die "ferrolane-relay is not installed"
	else
		have redsocks || die "redsocks is not installed"
	fi
	(umask 077 && mkdir -p "$FL_RUN_DIR") || die "cannot create $FL_RUN_DIR"
	if [ "$_kind" = relay ]; then
		relay_start "$@"
	else
		redsocks_start "$@"
	fi
}

redsocks_start() {
	_conf=$(rs_conf "$1")
	_pf=$(rs_pidfile "$1")
	_tmp="$_conf.tmp.$$"
	# Holds the proxy password: private from its first byte.
	(umask 077 && rs_config "$@" >"$_tmp") || { rm -f "$_tmp"; die "cannot write $_conf"; }

	# The same instance already running with the same settings is kept.
	if redsocks_pid "$1" >/dev/null && [ "$(cat "$_tmp")" = "$(cat "$_conf" 2>/dev/null)" ]; then
		rm -f "$_tmp"
		guard_port "$7"
		return 0
	fi
	rs_stop "$1" || { rm -f "$_tmp"; die "cannot stop the running instance of $1"; }
	if port_listening "$7"; then
		rm -f "$_tmp"
		die "local port $7 is already in use"
	fi
	mv -f "$_tmp" "$_conf" || die "cannot write $_conf"
	guard_port "$7"
	launch redsocks -c "$_conf" -p "$_pf"
	wait_up "$1" "$7" redsocks
}

relay_start() {
	_cred=$(rl_cred "$1")
	_args=$(rl_args "$1")
	_pf=$(rl_pidfile "$1")
	_tmp="$_cred.tmp.$$"
	# The relay takes addresses only; a host name is looked up here.
	_ip=$(resolve_v4 "$2" | head -n 1)
	[ -n "$_ip" ] || die "cannot resolve $2"
	# The password travels in a private file, never on a command line.
	(umask 077 && printf '%s\n%s\n' "$5" "$6" >"$_tmp") || { rm -f "$_tmp"; die "cannot write $_cred"; }
	_line="-name $1 -port $7 -upstream $_ip:$3"
	[ "$FL_PROXY_DNS" = off ] || _line="$_line -dns $FL_PROXY_DNS -whitelist $FL_WHITELIST_NAMES"
	[ "$FL_PROXY_UDP" = off ] || _line="$_line -udp"

	# The same instance already running with the same settings is kept.
	if relay_pid "$1" >/dev/null && [ "$_line" = "$(cat "$_args" 2>/dev/null)" ] &&
		[ "$(cat "$_tmp")" = "$(cat "$_cred" 2>/dev/null)" ]; then
		rm -f "$_tmp"
		guard_port "$7"
		return 0
	fi
	rs_stop "$1" || { rm -f "$_tmp"; die "cannot stop the running instance of $1"; }
	if [ "${8:-}" != swap ] && port_listening "$7"; then
		rm -f "$_tmp"
		die "local port $7 is already in use"
	fi
	{ mv -f "$_tmp" "$_cred" && echo "$_line" >"$_args"; } || { rm -f "$_tmp"; die "cannot write $_cred"; }
	guard_port "$7"
	# Every word of _line was validated: none splits further or globs.
	launch ferrolane-relay $_line -credentials "$_cred" -pidfile "$_pf" -stats "$(rl_stats "$1")" -syslog
	wait_up "$1" "$7" ferrolane-relay
}

# --- domain whitelist ------------------------------------------------------

# whitelist_apply DOMAIN...: fills whitelist_v4 with the domains' addresses.
# The set is replaced only when every domain resolved; otherwise the new
# addresses are added to the old ones, so that a failed lookup never takes
# away a domain's earlier addresses. Fails when any domain did not resolve.
whitelist_apply() {
	[ $# -gt 0 ] || usage "usage: $FL_NAME DOMAIN..."
	for d; do need is_hostname "$d" "domain"; done
	have nft || die "nft is not installed"
	fw_table_exists || die "table $FL_TABLE is missing (run init-firewall.sh)"

	_addrs='' _failed=''
	for d; do
		if _a=$(resolve_v4 "$d"); then
			_addrs="$_addrs $_a"
		else
			_failed="$_failed $d"
		fi
	done
	_elems=$(printf '%s\n' $_addrs | sort -u | tr '\n' ',' | sed 's/,$//')

	# The relays answer these names from the router's own resolver, the one
	# whose answers fill the set.
	if (umask 077 && mkdir -p "$FL_RUN_DIR") && printf '%s\n' "$@" >"$FL_WHITELIST_NAMES.tmp.$$"; then
		chmod 644 "$FL_WHITELIST_NAMES.tmp.$$"
		mv -f "$FL_WHITELIST_NAMES.tmp.$$" "$FL_WHITELIST_NAMES"
	else
		rm -f "$FL_WHITELIST_NAMES.tmp.$$"
		warn "cannot write $FL_WHITELIST_NAMES"
	fi

	{
		[ -n "$_failed" ] || echo "flush set $FL_TABLE whitelist_v4"
		[ -z "$_elems" ] || echo "add element $FL_TABLE whitelist_v4 { $_elems }"
	} | nft -f - || die "cannot update the whitelist set"
	[ -z "$_failed" ] || die "cannot resolve:$_failed"
}

# need_proxy ID SERVER PORT PROTOCOL USER PASS LOCAL_PORT: validates the
# arguments of one instance and sets RS_TYPE to the redsocks type and RS_PASS
# to the password. PASS "-" reads it from the first line of standard input,
# where no other user can see it, unlike a process's arguments.
need_proxy() {
	need is_proxy_id "$1" "proxy ID"
	need is_host "$2" "server address"
	need is_port "$3" "server port"
	case $4 in
	socks5 | socks4 | http-connect | http-relay) RS_TYPE=$4 ;;
	*) need false "$4" "protocol" ;;
	esac
	need is_secret "$5" "user name"
	RS_PASS=$6
	if [ "$6" = - ]; then
		# A last line without its newline still counts.
		IFS= read -r RS_PASS || [ -n "$RS_PASS" ] || usage "password \"-\" but none on standard input"
		# A second line would be a password cut at its line break.
		! IFS= read -r _more && [ -z "$_more" ] || usage "password on standard input spans more than one line"
	fi
	is_secret "$RS_PASS" || usage "invalid password (control characters, quotes or backslashes, or longer than 255 bytes)"
	need is_port "$7" "local port"
	need is_relay_kind "$FL_RELAY" "FERROLANE_RELAY"
	need is_proxy_dns "$FL_PROXY_DNS" "FERROLANE_PROXY_DNS"
	need is_on_off "$FL_PROXY_UDP" "FERROLANE_PROXY_UDP"
}

# Host names resolve to IPv4 addresses only.
is_host() { is_ipv4 "$1" || is_hostname "$1"; }

# Connection states that count as stale: handshakes the upstream never
# completed and connections stuck half-closed. ESTABLISHED, TIME_WAIT and
# CLOSE are normal life.
FL_STALE_STATES="SYN_SENT SYN_RECV SYN_SENT2 CLOSE_WAIT FIN_WAIT LAST_ACK"

# endpoint_states SERVER PORT: tcp_states_to over every address of SERVER.
endpoint_states() {
	need is_host_or_ip "$1" "server address"
	need is_port "$2" "port"
	_addrs=$(server_addrs "$1") || exit 1
	_all=
	for _a in $_addrs; do
		_s=$(tcp_states_to "$_a" "$2") || die "cannot read the connection table"
		_all="$_all $_s"
	done
	printf '%s\n' $_all
}

is_host_or_ip() { is_ip "$1" || is_hostname "$1"; }
