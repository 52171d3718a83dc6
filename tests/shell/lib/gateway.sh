# The harness of the end-to-end tests that run the real daemon against the
# reference control centre over TLS. Source it from a bash test script, then:
#
#   gw_enter "$@"        re-run the script in a private mount namespace with
#                        overlays over /etc and /tmp (exit 77 when impossible)
#   gw_centre AGENTS POOL [FLAGS...]  a test CA that only this namespace
#                        trusts, and ferrolane-cc with the two JSON files and
#                        any further flags; sets CCURL
#   gw_scripts MAC       recording stand-ins for the router scripts in
#                        /etc/ferrolane/scripts; resolve-mac.sh answers MAC
#   gw_script NAME BODY  one stand-in that records its call, then runs BODY
#   gw_start LOG, gw_wait, gw_stop   the daemon on $PORT ($API) with
#                        /etc/ferrolane/config.yaml
#   check NAME CMD...    counts a result; gw_finish prints logs and the tally
#   gw_on_exit           a function the script may define: runs first at exit
#
# Router scripts append "name args" to $CALLS; the work files are under $T.

SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
source "$(dirname "${BASH_SOURCE[0]}")/test_ca.sh"
BUILD=${FL_BINARY_DIR:-$SRC/build}
BIN=$BUILD/ferrolane
CC=$BUILD/ferrolane-cc
RUN=${FL_EXEC_PREFIX:-}  # the emulator of a cross build
SLOW=1  # emulated start-up is slow on a busy machine: waits last longer
[[ -n $RUN ]] && SLOW=4
BUNDLE=/etc/ssl/certs/ca-certificates.crt
D=/etc/ferrolane
T=/tmp/e2e
CALLS=$T/calls.log
PASS=0
FAIL=0
gw_pid=""
cc_pid=""

gw_enter() {
  if [[ ${FL_GW_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "skip: needs root"; exit 77; }
    [[ -x $BIN ]] || { echo "skip: $BIN not built"; exit 77; }
    for tool in unshare mount ip; do
      command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
    done
    unshare -m -n true 2>/dev/null || { echo "skip: mount and network namespaces not permitted"; exit 77; }
    # A network namespace of its own: tests running side by side never meet
    # on a port.
    exec env FL_GW_INSIDE=1 unshare -m -n --propagation private bash "$0" "$@"
  fi
  ip link set lo up
  gw_work=$(mktemp -d /tmp/fl-api-e2e.XXXXXX)
  mkdir -p "$gw_work/etc-upper" "$gw_work/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$gw_work/etc-upper,workdir=$gw_work/etc-work" /etc ||
    { echo "skip: overlay mount failed"; rm -rf "$gw_work"; exit 77; }
  # A private /tmp that still shows what is there (the tree may be built under
  # /tmp): an overlay whose writes, like the daemon's running state copy, stay
  # in this namespace.
  gw_tmpwork=$(mktemp -d /var/tmp/fl-tmp.XXXXXX)
  mkdir -p "$gw_tmpwork/upper" "$gw_tmpwork/work"
  mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$gw_tmpwork/upper,workdir=$gw_tmpwork/work" /tmp
  # The running state copy of a daemon run outside this namespace must not
  # be restored here.
  rm -rf /tmp/ferrolane
  trap gw_cleanup EXIT
  mkdir -p "$D/scripts" "$T"
  cd "$T" || exit 1
}

gw_cleanup() {
  declare -F gw_on_exit >/dev/null && gw_on_exit
  [[ -n $gw_pid ]] && kill -KILL "$gw_pid" 2>/dev/null
  [[ -n $cc_pid ]] && kill "$cc_pid" 2>/dev/null
  wait 2>/dev/null
  cd /
  umount "$BUNDLE" 2>/dev/null  # it comes from /tmp, which it would keep busy
  umount /tmp 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$gw_work" "$gw_tmpwork"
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

gw_finish() {
  echo "--- daemon log"
  cat "$T"/gw*.log 2>/dev/null
  echo "--- control centre log"
  cat "$T/cc.log" 2>/dev/null
  echo "$PASS passed, $FAIL failed"
  [[ $FAIL -eq 0 ]]
  exit $?
}

gw_centre() {  # gw_centre AGENTS-JSON POOL-JSON [FLAGS...]
  [[ -x $CC ]] || { echo "skip: $CC not built"; exit 77; }
  for tool in curl openssl; do
    command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
  done
  test_ca
  cp ca.crt bundle.pem
  mount --bind bundle.pem "$BUNDLE" || { echo "skip: cannot bind the test CA over $BUNDLE"; exit 77; }
  printf '%s\n' "$1" >agents.json
  printf '%s\n' "$2" >pool.json
  $RUN "$CC" -listen 127.0.0.1 -port 0 -port-file cc.port -cert server.crt -key server.key \
    -agents agents.json -pool pool.json "${@:3}" >cc.log 2>&1 &
  cc_pid=$!
  for _ in $(seq $((200 * SLOW))); do
    [[ -s cc.port ]] && break
    sleep 0.05
  done
  [[ -s cc.port ]] || { echo "FAIL: ferrolane-cc did not start"; cat cc.log; exit 1; }
  CCURL=https://127.0.0.1:$(cat cc.port)
}
gw_leases() { curl -s --cacert "$T/ca.crt" "$CCURL/api/ledger" | grep -o '"lease_id"' | wc -l; }

gw_script() {  # gw_script NAME BODY
  printf '#!/bin/sh\necho "%s $*" >> %s\n%s\nexit 0\n' "$1" "$CALLS" "$2" >"$D/scripts/$1"
  chmod +x "$D/scripts/$1"
}

gw_scripts() {  # gw_scripts MAC
  local s name out
  for s in "$SRC"/scripts/router/*.sh; do
    name=$(basename "$s")
    out=""
    case $name in
      resolve-mac.sh) out="echo $1" ;;
      check-arp.sh) out="echo ACTIVE" ;;
      check-interface-up.sh) out="echo UP" ;;
      check-redsocks-alive.sh) out="echo ALIVE" ;;
    esac
    gw_script "$name" "$out"
  done
}

gw_free_port() {
  local p
  for p in $(seq 18080 18180); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
PORT=$(gw_free_port)
API=http://127.0.0.1:$PORT

gw_start() {  # gw_start LOG
  $RUN "$BIN" -config "$D/config.yaml" -port "$PORT" >/dev/null 2>"$T/$1" &
  gw_pid=$!
}
gw_wait() {  # until the daemon answers
  for _ in $(seq $((100 * SLOW))); do
    curl -s -o /dev/null "$API/status" && return 0
    sleep 0.1
  done
  return 1
}
gw_stop() {
  kill -TERM "$gw_pid"
  wait "$gw_pid"
  local status=$?
  gw_pid=""
  return $status
}

api() {  # api METHOD PATH [BODY] -> "STATUS BODY"
  curl -s -o "$T/body" -w '%{http_code}' -X "$1" ${3:+-H 'Content-Type: application/json' --data-binary "$3"} \
    "$API$2" >"$T/status"
  echo "$(cat "$T/status") $(cat "$T/body")"
}
