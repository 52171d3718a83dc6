# shellcheck shell=bash
# The world around the daemon for the bench rows, sourced by a row script
# after it sets AREA (the table's area for a row that cannot run) and BUILD;
# the namespaces, the control centre, the stand-in scripts, the configuration
# and the daemon come from tests/shell/lib/harness.sh:
#   world_enter [TOOL...]  re-runs the script in private mount and network
#                      namespaces (after checking TOOLs) with an overlay over
#                      /etc, in a work directory $work that goes at exit
#   world_centre N     one local microsocks ($SOCKS) and ferrolane-cc over
#                      plain HTTP ($CCURL) with agents key-I/secret-I/agent-I
#   world_scripts      recording stand-ins for the router scripts; each run
#                      appends "name args" to $work/calls
#   world_config N     /etc/ferrolane/config.yaml allowing the first N agents
#   state_file N       a state file of N devices, each of its own agent
#   run_daemon LOG, wait_api, stop_daemon   the daemon ($gw) on $PORT
# The tunnel probe's host resolves to a local listener that answers.

skip() {
  echo "| $AREA | (all rows) | - | - | - | - | missed: $1 |"
  exit 0
}
hn_skip() { skip "$1"; }
hn_die() { skip "$1"; }
say() { echo "$*" >&2; }
FL_BINARY_DIR=$BUILD
HN_TMP=0  # the bench's files stay on the machine's /tmp, as the daemon's would
# shellcheck source=SCRIPTDIR/../../tests/shell/lib/harness.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/shell/lib/harness.sh"
pids=()

hn_on_exit() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  if [[ -n ${FL_BENCH_KEEP:-} ]]; then  # the logs of the run, for a look afterwards
    mkdir -p "$FL_BENCH_KEEP"
    cp "$work"/*.log "$work/calls" "$FL_BENCH_KEEP/" 2>/dev/null
  fi
}

world_enter() {
  [[ -x $BIN && -x $CC ]] || skip "ferrolane and ferrolane-cc not built"
  hn_enter microsocks g++ strip curl python3 "$@" -- "$BUILD"
  work=$HN_WORK
  CALLS=$work/calls
  # A listener that answers the tunnel probe's first bytes with a TLS alert,
  # as a real server would. One that only closed would fail every probe, and
  # the sweeps would replace every lease instead of resting.
  echo "127.0.0.1 www.baidu.com" >>/etc/hosts
  python3 -c 'import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443))
s.listen(64)
while True:
    c = s.accept()[0]
    c.settimeout(2)
    try:
        c.recv(64)
        c.sendall(bytes([0x15, 3, 1, 0, 2, 2, 40]))
    except OSError:
        pass
    c.close()' &
  pids+=($!)
  g++ -O2 -o baseline "$SRC/bench/tools/baseline.cpp" -Wl,--no-as-needed -lcurl -lssl -lcrypto -lyaml ||
    skip "cannot build the baseline program"
}

world_centre() {
  local i
  SOCKS=$(hn_free_port 19080)
  microsocks -i 127.0.0.1 -p "$SOCKS" -u u -P p >/dev/null 2>&1 &
  pids+=($!)
  hn_centre "$(
    printf '{"agents": ['
    for ((i = 0; i < $1; i++)); do
      ((i > 0)) && printf ','
      printf '{"api_key": "key-%d", "api_secret": "secret-%d", "agent_id": "agent-%d"}' "$i" "$i" "$i"
    done
    printf ']}'
  )" "$(printf '[{"host": "127.0.0.1", "port": %d, "user": "u", "pass": "p"}]' "$SOCKS")" -plain-http 1
}

world_scripts() {
  hn_scripts ""
  hn_script count-stale-connections.sh "echo 0"
}

world_config() {
  local i agents=()
  for ((i = 0; i < $1; i++)); do agents+=("key-$i|secret-$i|agent-$i"); done
  # The state file's running copy lands in $work/tmp, not in the machine's /tmp.
  hn_config name=bench-gw max=250 state="$work/state.json" "${agents[@]}"
}

mac_of() { printf '02:00:00:00:%02X:%02X' $(($1 / 256)) $(($1 % 256)); }

state_file() {
  local i mac
  {
    printf '{'
    for ((i = 0; i < $1; i++)); do
      ((i > 0)) && printf ','
      mac=$(mac_of "$i")
      printf '"%s": {"MAC": "%s", "Credential": {"api_key": "key-%d", "api_secret": "secret-%d", "agent_id": "agent-%d", "agent_name": ""}, ' \
        "$mac" "$mac" "$i" "$i" "$i"
      printf '"ProxyConfig": {"proxy_id": "p%d", "protocol": "socks5", "server_ip": "127.0.0.1", "port": %d, "user": "u", "pass": "p", "expire_at": 0}, ' \
        "$i" "$SOCKS"
      printf '"LastSeenAt": %d, "Renewing": false, "slot": %d, "mark_id": %d, "redsocks_port": %d}' \
        "$(date +%s)" "$i" $((i + 1)) $((12301 + i))
    done
    printf '}\n'
  } >"$work/state.json"
}

run_daemon() {  # run_daemon NAME: logs in $work/NAME.out and NAME.log
  PORT=$(hn_free_port 18300)
  API=http://127.0.0.1:$PORT
  hn_start "$work/$1.log" "$work/$1.out"
  gw=$hn_pid
}
# A start-up restoring many devices on a busy machine takes minutes.
wait_api() { hn_wait 300; }
stop_daemon() { hn_stop 2>/dev/null; }
