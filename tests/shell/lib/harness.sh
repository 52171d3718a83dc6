# shellcheck shell=bash
# The harness of everything that runs the real daemon: the end-to-end tests,
# the bench rows and the lab. Source it from a bash script, then:
#
#   hn_enter [TOOL...] -- ARGS   re-run the script with ARGS in a private mount
#                        namespace (and a network namespace of its own unless
#                        HN_NETNS=0) with an overlay over /etc and, unless
#                        HN_TMP=0, over /tmp; a work folder $HN_WORK (in
#                        HN_WORK_IN, /tmp by default) that goes at exit.
#                        TOOLs are checked first.
#   hn_test_ca [CN SAN]  in the current folder, a throw-away CA (ca.crt) and a
#                        server certificate it signed (server.crt, server.key);
#                        by default for IP:127.0.0.1
#   hn_trust_ca CA [add] CA becomes the system bundle in this namespace, bound
#                        over it (or, with add, appended to the overlay's copy)
#   hn_centre AGENTS POOL [FLAGS...]  ferrolane-cc with the two JSON documents
#                        and FLAGS, over TLS with the test CA (trusted when
#                        inside hn_enter, unless hn_trust_ca was called
#                        already), or plain HTTP with "-plain-http 1";
#                        sets CCURL. HN_CC_LISTEN and HN_CC_PORT choose where
#                        it listens, HN_CC_HOST the name in CCURL, HN_CC_EXEC
#                        a prefix for its command (a namespace, say).
#   hn_scripts MAC       recording stand-ins for every router script in
#                        $D/scripts; resolve-mac.sh answers MAC
#   hn_script NAME BODY  one stand-in that appends "NAME args" to $CALLS,
#                        then runs BODY
#   hn_config [KEY=VALUE...] [AGENT...]  writes $D/config.yaml (see there)
#   hn_start [-a] ERRLOG [OUTLOG], hn_wait [SECONDS], hn_stop   the daemon on
#                        $PORT ($API), its logs appended to with -a; hn_stop
#                        sends SIGTERM and returns its status. HN_EXEC is a
#                        prefix for its command, HN_WAIT_EXEC for hn_wait's
#                        curl (a namespace, an environment).
#   hn_free_port FROM    the first port from FROM on that nobody listens on
#   check NAME CMD...    counts a result; hn_finish prints logs and the tally
#
# Hooks a script may define: hn_on_exit (runs first at exit), hn_skip MESSAGE
# (default: print it, exit 77) and hn_die MESSAGE (default: print it, exit 1).
# Background processes put in HN_PIDS are ended at exit; HN_KEEP=1 keeps
# the work folder (and the folder that stood in for /tmp).

SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
BUILD=${FL_BINARY_DIR:-$SRC/build}
BIN=$BUILD/ferrolane
CC=$BUILD/ferrolane-cc
RUN=${FL_EXEC_PREFIX:-}  # the emulator of a cross build
SLOW=1                   # emulated start-up is slow on a busy machine: waits last longer
[[ -n $RUN ]] && SLOW=4
BUNDLE=/etc/ssl/certs/ca-certificates.crt
D=/etc/ferrolane
PASS=0
FAIL=0
HN_PIDS=()
HN_EXEC=()     # a prefix for the daemon's command, such as "ip netns exec NS env ..."
HN_CC_EXEC=()  # the same for the control centre's
HN_WAIT_EXEC=()
hn_pid=""
cc_pid=""
HN_WORK=""

declare -F hn_skip >/dev/null || hn_skip() { echo "skip: $1"; exit 77; }
declare -F hn_die >/dev/null || hn_die() { echo "FAIL: $1"; exit 1; }

hn_enter() {  # hn_enter [TOOL...] -- ARGS...
  local tools=(unshare mount) tool
  while (($#)) && [[ $1 != -- ]]; do tools+=("$1"); shift; done
  [[ ${1:-} == -- ]] && shift
  if [[ ${FL_HN_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || hn_skip "needs root"
    [[ -x $BIN ]] || hn_skip "$BIN not built"
    [[ ${HN_NETNS:-1} == 1 ]] && tools+=(ip)
    for tool in "${tools[@]}"; do
      command -v "$tool" >/dev/null || hn_skip "$tool not installed"
    done
    local ns=(-m)
    # A network namespace of its own: runs side by side never meet on a port.
    [[ ${HN_NETNS:-1} == 1 ]] && ns+=(-n)
    unshare "${ns[@]}" true 2>/dev/null || hn_skip "mount and network namespaces not permitted"
    exec env FL_HN_INSIDE=1 unshare "${ns[@]}" --propagation private bash "$0" "$@"
  fi
  [[ ${HN_NETNS:-1} == 1 ]] && ip link set lo up
  # Outside /tmp (HN_WORK_IN=/var/tmp), what is written into it stays in it
  # rather than in the /tmp overlay's upper layer: a kept folder holds it all.
  HN_WORK=$(mktemp -d "${HN_WORK_IN:-/tmp}/fl-hn.XXXXXX")
  mkdir -p "$HN_WORK/etc-upper" "$HN_WORK/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$HN_WORK/etc-upper,workdir=$HN_WORK/etc-work" /etc ||
    { rm -rf "$HN_WORK"; hn_skip "overlay mount failed"; }
  trap hn_cleanup EXIT
  if [[ ${HN_TMP:-1} == 1 ]]; then
    # A private /tmp that still shows what is there (the tree may be built
    # under /tmp): an overlay whose writes, like the daemon's running state
    # copy, stay in this namespace.
    HN_TMPWORK=$(mktemp -d /var/tmp/fl-tmp.XXXXXX)
    mkdir -p "$HN_TMPWORK/upper" "$HN_TMPWORK/work"
    mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$HN_TMPWORK/upper,workdir=$HN_TMPWORK/work" /tmp
    # The running state copy of a daemon run outside this namespace must not
    # be restored here.
    rm -rf /tmp/ferrolane
  fi
  mkdir -p "$D/scripts"
  T=$HN_WORK
  CALLS=$T/calls.log
  cd "$T" || exit 1
}

hn_cleanup() {
  local rc=$? p
  set +e  # a caller's errexit would end the clean-up at the first umount that finds nothing
  declare -F hn_on_exit >/dev/null && hn_on_exit
  [[ -n $hn_pid ]] && kill -KILL "$hn_pid" 2>/dev/null
  [[ -n $cc_pid ]] && kill "$cc_pid" 2>/dev/null
  for p in "${HN_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  cd /
  umount "$BUNDLE" 2>/dev/null  # it may come from /tmp, which it would keep busy
  [[ -n ${HN_TMPWORK:-} ]] && umount /tmp 2>/dev/null
  umount /etc 2>/dev/null
  if [[ ${HN_KEEP:-} == 1 ]]; then
    echo "kept $HN_WORK${HN_TMPWORK:+ and $HN_TMPWORK, which stood in for /tmp}" >&2
  else
    rm -rf "$HN_WORK" ${HN_TMPWORK:+"$HN_TMPWORK"}
  fi
  return $rc
}

check() {  # check NAME COMMAND...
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
lacks() { ! grep -q -- "$1"; }

hn_finish() {  # the daemon's and the centre's logs (under $T), the tally, the status
  echo "--- daemon log"
  cat "$T"/gw*.log 2>/dev/null
  echo "--- control centre log"
  cat "$T/cc.log" 2>/dev/null
  echo "$PASS passed, $FAIL failed"
  [[ $FAIL -eq 0 ]]
  exit $?
}

hn_test_ca() {  # hn_test_ca [CN SAN]: valid for two days
  local cn=${1:-127.0.0.1} san=${2:-IP:127.0.0.1}
  command -v openssl >/dev/null || hn_skip "openssl not installed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout ca.key -out ca.crt -subj "/CN=Ferrolane Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server.key -out server.csr -subj "/CN=$cn" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.crt 2>/dev/null
}

hn_trust_ca() {  # hn_trust_ca CA [add]: only inside hn_enter's namespace
  if [[ ${2:-} == add ]]; then
    cat "$1" >>"$BUNDLE" || return
    HN_CA_TRUSTED=1
    return
  fi
  cp "$1" "$HN_WORK/bundle.pem"
  mount --bind "$HN_WORK/bundle.pem" "$BUNDLE" || hn_skip "cannot bind the test CA over $BUNDLE"
  HN_CA_TRUSTED=1
}

hn_centre() {  # hn_centre AGENTS-JSON POOL-JSON [FLAGS...]: in the current folder
  local tls=(-cert server.crt -key server.key) scheme=https i
  [[ -x $CC ]] || hn_skip "$CC not built"
  command -v curl >/dev/null || hn_skip "curl not installed"
  if [[ " ${*:3} " == *" -plain-http 1 "* ]]; then
    tls=()
    scheme=http
  else
    [[ -s server.crt ]] || hn_test_ca
    [[ -n $HN_WORK && -z ${HN_CA_TRUSTED:-} ]] && hn_trust_ca ca.crt
  fi
  printf '%s\n' "$1" >agents.json
  printf '%s\n' "$2" >pool.json
  rm -f cc.port
  "${HN_CC_EXEC[@]}" $RUN "$CC" -listen "${HN_CC_LISTEN:-127.0.0.1}" -port "${HN_CC_PORT:-0}" -port-file cc.port "${tls[@]}" \
    -agents agents.json -pool pool.json "${@:3}" >cc.log 2>&1 &
  cc_pid=$!
  for ((i = 0; i < 200 * SLOW; i++)); do
    [[ -s cc.port ]] && break
    kill -0 "$cc_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -s cc.port ]] || { cat cc.log; hn_die "ferrolane-cc did not start"; }
  CCURL=$scheme://${HN_CC_HOST:-${HN_CC_LISTEN:-127.0.0.1}}:$(cat cc.port)
}
hn_leases() { curl -s --cacert "$T/ca.crt" "$CCURL/api/ledger" | grep -o '"lease_id"' | wc -l; }

hn_script() {  # hn_script NAME BODY
  mkdir -p "$D/scripts"
  printf '#!/bin/sh\necho "%s $*" >> %s\n%s\nexit 0\n' "$1" "$CALLS" "$2" >"$D/scripts/$1"
  chmod +x "$D/scripts/$1"
}

hn_scripts() {  # hn_scripts MAC
  local s name out
  for s in "$SRC"/scripts/router/*.sh; do
    name=$(basename "$s")
    out=""
    case $name in
      resolve-mac.sh) [[ -n $1 ]] && out="echo $1" ;;
      check-arp.sh) out="echo ACTIVE" ;;
      check-interface-up.sh) out="echo UP" ;;
      check-redsocks-alive.sh) out="echo ALIVE" ;;
    esac
    hn_script "$name" "$out"
  done
}

# hn_config [KEY=VALUE...] [AGENT...]: $D/config.yaml, an AGENT being
# "KEY|SECRET|ID[|NAME]". KEYs, with their defaults: file ($D/config.yaml),
# comment (a first line), name (gateway_name, written as given), lan (lo),
# gateway_ip (none), upstream (lo), max (8), url ($CCURL), state
# ($D/state.json; "-" for none), indent (2), extra (YAML lines written before
# allowed_agents), agents_comment (a line right before allowed_agents).
hn_config() {
  local -A o=([file]=$D/config.yaml [name]=gw [lan]=lo [upstream]=lo [max]=8 [url]=${CCURL:-}
    [state]=$D/state.json [indent]=2)
  while (($#)) && [[ $1 == [a-z_]*=* ]]; do
    o[${1%%=*}]=${1#*=}
    shift
  done
  local i=${o[indent]} a f
  local p
  p=$(printf '%*s' "$i" '')
  {
    [[ -n ${o[comment]:-} ]] && printf '%s\n' "${o[comment]}"
    printf 'gateway_name: %s\nnetwork:\n' "${o[name]}"
    printf '%slan_interface: %s\n' "$p" "${o[lan]}"
    [[ -n ${o[gateway_ip]:-} ]] && printf '%sgateway_ip: %s\n' "$p" "${o[gateway_ip]}"
    printf '%supstream_interface: %s\n%smax_devices: %s\n' "$p" "${o[upstream]}" "$p" "${o[max]}"
    printf 'control_center:\n%sapi_url: %s\n' "$p" "${o[url]}"
    [[ ${o[state]} != - ]] && printf 'state:\n%sfile: %s\n' "$p" "${o[state]}"
    [[ -n ${o[extra]:-} ]] && printf '%s\n' "${o[extra]}"
    [[ -n ${o[agents_comment]:-} ]] && printf '%s\n' "${o[agents_comment]}"
    printf 'allowed_agents:\n'
    for a in "$@"; do
      IFS='|' read -r -a f <<<"$a"
      printf '%s- api_key: %s\n%s  api_secret: %s\n%s  agent_id: %s\n' "$p" "${f[0]}" "$p" "${f[1]}" "$p" "${f[2]}"
      # An if, not &&: the loop's status is the function's, and errexit callers
      # would end on a last agent without a name.
      if [[ -n ${f[3]:-} ]]; then printf '%s  agent_name: %s\n' "$p" "${f[3]}"; fi
    done
  } >"${o[file]}"
}

hn_free_port() {  # hn_free_port FROM
  local p
  for p in $(seq "$1" $(($1 + 200))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
PORT=$(hn_free_port 18080)
API=http://127.0.0.1:$PORT

hn_start() {  # hn_start [-a] ERRLOG [OUTLOG]: relative names are under $T
  local append=0
  [[ $1 == -a ]] && { append=1; shift; }
  local err=$1 out=${2:-/dev/null}
  [[ $err == /* ]] || err=$T/$err
  [[ $out == /* ]] || out=$T/$out
  if ((append)); then
    "${HN_EXEC[@]}" $RUN "$BIN" -config "$D/config.yaml" -port "$PORT" >>"$out" 2>>"$err" &
  else
    "${HN_EXEC[@]}" $RUN "$BIN" -config "$D/config.yaml" -port "$PORT" >"$out" 2>"$err" &
  fi
  hn_pid=$!
}
# Until the daemon answers /status, for SECONDS (10, longer under an
# emulator). A start-up restoring many devices on a busy machine takes
# minutes and may be timed: the tries start no process (bash's /dev/tcp, and
# a read that times out on a fifo nobody writes) until the port takes a
# connection.
hn_wait() {  # hn_wait [SECONDS]
  local end=$((SECONDS + ${1:-10} * SLOW)) tick probe fifo host=${API#*://}
  host=${host%%:*}
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/fl-tick.XXXXXX")
  mkfifo "$fifo"
  exec {tick}<>"$fifo"
  rm -f "$fifo"
  while ((SECONDS < end)); do
    if [[ $host != 127.0.0.1 ]] || { exec {probe}<>"/dev/tcp/127.0.0.1/$PORT"; } 2>/dev/null; then
      [[ $host == 127.0.0.1 ]] && exec {probe}>&-
      if "${HN_WAIT_EXEC[@]}" curl -s -o /dev/null "$API/status"; then
        exec {tick}>&-
        return 0
      fi
    fi
    [[ -n $hn_pid ]] && ! kill -0 "$hn_pid" 2>/dev/null && break  # it ended
    read -r -t 0.005 -u "$tick"
    [[ $host == 127.0.0.1 ]] || sleep 0.1
  done
  exec {tick}>&-
  return 1
}
hn_stop() {
  [[ -n $hn_pid ]] || return 0
  kill -TERM "$hn_pid" 2>/dev/null
  wait "$hn_pid"
  local status=$?
  hn_pid=""
  return $status
}

api() {  # api METHOD PATH [BODY] -> "STATUS BODY"
  curl -s -o "$T/body" -w '%{http_code}' -X "$1" ${3:+-H 'Content-Type: application/json' --data-binary "$3"} \
    "$API$2" >"$T/status"
  echo "$(cat "$T/status") $(cat "$T/body")"
}
