#!/usr/bin/env bash
# An agent's life against the real daemon and the reference control centre
# over TLS: register (MAC resolved from the peer address), list, heartbeat,
# SIGTERM (state kept, instances stopped, lease kept), start again (device
# back before the first request is served), unregister (lease released in the
# centre's ledger).
#
# Runs in a private mount namespace with an overlay over /etc (the test CA
# becomes the system bundle there) and a tmpfs on /tmp; router scripts are
# stand-ins that record their calls.
set -uo pipefail

SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${FL_BINARY_DIR:-$SRC/build}
BIN=$BUILD/ferrolane
CC=$BUILD/ferrolane-cc
RUN=${FL_EXEC_PREFIX:-}  # the emulator of a cross build
SLOW=1  # emulated start-up is slow on a busy machine: waits last longer
[[ -n $RUN ]] && SLOW=4
BUNDLE=/etc/ssl/certs/ca-certificates.crt

if [[ ${FL_API_E2E_INSIDE:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "skip: needs root"; exit 77; }
  for f in "$BIN" "$CC"; do
    [[ -x $f ]] || { echo "skip: $f not built"; exit 77; }
  done
  for tool in curl openssl unshare mount; do
    command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
  done
  unshare -m true 2>/dev/null || { echo "skip: mount namespaces not permitted"; exit 77; }
  exec env FL_API_E2E_INSIDE=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/fl-api-e2e.XXXXXX)
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc ||
  { echo "skip: overlay mount failed"; rm -rf "$work"; exit 77; }
# A private /tmp that still shows what is there (the tree may be built under
# /tmp): an overlay whose writes, like the daemon's running state copy, stay
# in this namespace.
tmpwork=$(mktemp -d /var/tmp/fl-tmp.XXXXXX)
mkdir -p "$tmpwork/upper" "$tmpwork/work"
mount -t overlay overlay -o "lowerdir=/tmp,upperdir=$tmpwork/upper,workdir=$tmpwork/work" /tmp
gw_pid=""
cc_pid=""
cleanup() {
  [[ -n $gw_pid ]] && kill -KILL "$gw_pid" 2>/dev/null
  [[ -n $cc_pid ]] && kill "$cc_pid" 2>/dev/null
  wait 2>/dev/null
  cd /
  umount "$BUNDLE" 2>/dev/null  # it comes from /tmp, which it would keep busy
  umount /tmp 2>/dev/null
  umount /etc 2>/dev/null
  rm -rf "$work" "$tmpwork"
}
trap cleanup EXIT

D=/etc/ferrolane
T=/tmp/e2e
CALLS=$T/calls.log
mkdir -p "$D/scripts" "$T"
PASS=0
FAIL=0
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
finish() {
  echo "--- daemon log"
  cat "$T"/gw*.log 2>/dev/null
  echo "--- control centre log"
  cat "$T/cc.log" 2>/dev/null
  echo "$PASS passed, $FAIL failed"
  [[ $FAIL -eq 0 ]]
  exit $?
}

# --- The control centre, with a test CA that only this namespace trusts.
cd "$T"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout ca.key -out ca.crt -subj "/CN=Ferrolane E2E CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.crt 2>/dev/null
cp ca.crt bundle.pem
mount --bind bundle.pem "$BUNDLE" || { echo "skip: cannot bind the test CA over $BUNDLE"; exit 77; }

KEY=e2e-key
SECRET=e2e-secret-$(openssl rand -hex 8)
MAC=aa:bb:cc:dd:ee:01
UMAC=AA:BB:CC:DD:EE:01
cat >agents.json <<JSON
{"agents": [{"api_key": "$KEY", "api_secret": "$SECRET", "agent_id": "agent-e2e", "agent_name": "E2E"}]}
JSON
cat >pool.json <<'JSON'
[{"host": "192.0.2.10", "port": 1080, "user": "u1", "pass": "pool-pass-1", "province": "Zhejiang", "city": "Hangzhou", "public_ip": "198.51.100.10"}]
JSON
$RUN "$CC" -listen 127.0.0.1 -port 0 -port-file cc.port -cert server.crt -key server.key \
  -agents agents.json -pool pool.json >cc.log 2>&1 &
cc_pid=$!
for _ in $(seq $((200 * SLOW))); do
  [[ -s cc.port ]] && break
  sleep 0.05
done
[[ -s cc.port ]] || { echo "FAIL: ferrolane-cc did not start"; cat cc.log; exit 1; }
CCURL=https://127.0.0.1:$(cat cc.port)
leases() { curl -s --cacert ca.crt "$CCURL/api/ledger" | grep -o '"lease_id"' | wc -l; }

# --- The gateway's files: configuration and recording router scripts.
free_port() {
  local p
  for p in $(seq 18080 18180); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
PORT=$(free_port)
API=http://127.0.0.1:$PORT
cat >"$D/config.yaml" <<YAML
# end-to-end test gateway
gateway_name: e2e-gw
network:
  lan_interface: lo
  gateway_ip: 127.0.0.1
  upstream_interface: lo
  max_devices: 4
control_center:
  api_url: $CCURL
state:
  file: $D/state.json
allowed_agents:
  - api_key: $KEY
    api_secret: $SECRET
    agent_id: agent-e2e
    agent_name: E2E
YAML
for s in "$SRC"/scripts/router/*.sh; do
  name=$(basename "$s")
  out=""
  case $name in
    resolve-mac.sh) out="echo $MAC" ;;
    check-arp.sh) out="echo ACTIVE" ;;
    check-interface-up.sh) out="echo UP" ;;
    check-redsocks-alive.sh) out="echo ALIVE" ;;
  esac
  printf '#!/bin/sh\necho "%s $*" >> %s\n%s\nexit 0\n' "$name" "$CALLS" "$out" >"$D/scripts/$name"
done

start_gateway() {  # start_gateway LOG
  $RUN "$BIN" -config "$D/config.yaml" -port "$PORT" >/dev/null 2>"$T/$1" &
  gw_pid=$!
}
api() {  # api METHOD PATH [BODY] -> "STATUS BODY"
  curl -s -o "$T/body" -w '%{http_code}' -X "$1" ${3:+-H 'Content-Type: application/json' --data-binary "$3"} \
    "$API$2" >"$T/status"
  echo "$(cat "$T/status") $(cat "$T/body")"
}
stop_gateway() {
  kill -TERM "$gw_pid"
  wait "$gw_pid"
  local status=$?
  gw_pid=""
  return $status
}

# --- First run: register, list, heartbeat.
start_gateway gw1.log
for _ in $(seq $((100 * SLOW))); do
  curl -s -o /dev/null "$API/status" && break
  sleep 0.1
done
check "serves /status" grep -q '^200 ' <(api GET /status)

reply=$(api POST /register "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\"}")
check "register answers 200" grep -q '^200 .*注册成功，代理已就绪' <<<"$reply"
check "MAC resolved from the peer address" grep -q "\"device_mac\":\"$UMAC\"" <<<"$reply"
check "resolve-mac.sh asked for the peer" grep -qx "resolve-mac.sh 127.0.0.1" "$CALLS"
check "no proxy password in the answer" lacks pool-pass <<<"$reply"
PROXY=$(sed -n 's/.*"proxy_id":"\([^"]*\)".*/\1/p' <<<"$reply")
check "redsocks started for the lease" grep -q "^start-redsocks.sh $PROXY " "$CALLS"
check "traffic redirected" grep -q "^add-device-proxy.sh $UMAC " "$CALLS"
check "centre holds one lease" test "$(leases)" -eq 1

check "device listed" grep -q "^200 .*\"mac\":\"$UMAC\"" <(api GET /devices)
check "heartbeat answers 200" grep -q '^200 .*心跳成功' \
  <(api POST /heartbeat "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\"}")

# --- Orderly shutdown: state kept, instances stopped, the lease stays.
: >"$CALLS"
check "SIGTERM exits 0" stop_gateway
check "persistent state holds the device" grep -q "$UMAC" "$D/state.json"
check "instance stopped" grep -q "^stop-redsocks.sh $PROXY" "$CALLS"
check "redirection cleared" grep -q "^remove-device-proxy.sh $UMAC" "$CALLS"
check "lease kept at the centre" test "$(leases)" -eq 1

# --- Second run: the device is back before the first request is answered.
: >"$CALLS"
start_gateway gw2.log
first=""
for _ in $(seq $((100 * SLOW))); do
  first=$(api GET /devices) && [[ $first == 200* ]] && break
  sleep 0.1
done
check "first answer lists the restored device" grep -q "\"mac\":\"$UMAC\".*\"proxy_id\":\"$PROXY\"" <<<"$first"
check "instance started again" grep -q "^start-redsocks.sh $PROXY " "$CALLS"
check "traffic redirected again" grep -q "^add-device-proxy.sh $UMAC " "$CALLS"

reply=$(api POST /unregister "{\"api_key\":\"$KEY\",\"api_secret\":\"$SECRET\",\"mac\":\"$MAC\"}")
check "unregister answers 200" grep -q '^200 .*离线成功，网络恢复直连' <<<"$reply"
check "lease released at the centre" test "$(leases)" -eq 0
check "device gone" grep -q '"result":\[\]' <(api GET /devices)
check "second SIGTERM exits 0" stop_gateway
finish
