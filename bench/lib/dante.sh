# shellcheck shell=bash
# dante_start DIR PORT EXTERNAL COMMAND...: Debian's danted on 127.0.0.1:PORT
# without authentication, leaving through the interface EXTERNAL and allowing
# the SOCKS5 COMMANDs (connect, udpassociate, udpreply). Its configuration,
# log and pid file go in DIR; its pid joins the caller's pids.
dante_start() {
	local dir=$1 port=$2 external=$3
	shift 3
	cat >"$dir/danted.conf" <<CONF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $port
external: $external
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: $* }
CONF
	danted -f "$dir/danted.conf" -p "$dir/danted.pid" >/dev/null 2>&1 &
	pids+=($!)
}
