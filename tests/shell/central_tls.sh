#!/usr/bin/env bash
# The control-centre client against ferrolane-cc over real TLS. The client
# trusts only the system bundle, so the test CA is bind-mounted over it in a
# private mount namespace; the machine's trust store is never touched.
set -euo pipefail
source "$(dirname "$0")/lib/harness.sh"

BIN=${FL_BINARY_DIR:?FL_BINARY_DIR is not set}
CC=$BIN/ferrolane-cc
TESTS=$BIN/tests/test_central
BUNDLE_PATH=/etc/ssl/certs/ca-certificates.crt
RUN=${FL_EXEC_PREFIX:-}  # the emulator of a cross build

for tool in openssl unshare mount; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit 77; }
done
[[ -x $CC && -x $TESTS ]] || { echo "FAIL: build ferrolane-cc and test_central first"; exit 1; }
[[ -f $BUNDLE_PATH ]] || { echo "SKIP: no $BUNDLE_PATH"; exit 77; }

work=$(mktemp -d)
cc_pid=""
cleanup() {
  [[ -n $cc_pid ]] && kill "$cc_pid" 2>/dev/null && wait "$cc_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A private mount namespace: as root, or through a user namespace.
ns=""
for candidate in "unshare -m" "unshare -rm"; do
  if $candidate sh -c "mount --make-rprivate / && mount --bind /dev/null $BUNDLE_PATH" 2>/dev/null; then
    ns=$candidate
    break
  fi
done
[[ -n $ns ]] || { echo "SKIP: cannot bind-mount in a private mount namespace"; exit 77; }

cd "$work"
hn_test_ca
cp ca.crt bundle.pem

key="tls-agent-key"
secret="tls-agent-$(openssl rand -hex 16)"
cat > agents.json <<JSON
{"agents": [{"api_key": "$key", "api_secret": "$secret", "agent_id": "tls-agent", "agent_name": "TLS test"}]}
JSON
cat > pool.json <<'JSON'
[
  {"host": "192.0.2.1", "port": 1080, "user": "u1", "pass": "pool-pass-1", "province": "Guangdong", "city": "Shenzhen", "public_ip": "198.51.100.1"},
  {"host": "192.0.2.2", "port": 1080, "user": "u2", "pass": "pool-pass-2", "province": "Beijing", "city": "Beijing", "public_ip": "198.51.100.2"},
  {"host": "192.0.2.3", "port": 1080, "user": "u3", "pass": "pool-pass-3", "province": "Beijing", "city": "Beijing", "public_ip": "198.51.100.3"}
]
JSON

hn_centre "$(cat agents.json)" "$(cat pool.json)" -vouch-self-keyed 1

export FL_CC_URL=$CCURL
export FL_CC_API_KEY=$key
export FL_CC_API_SECRET=$secret
status=0
$ns sh -c 'mount --make-rprivate / && mount --bind "$1" "$2" && exec $4 "$3" --gtest_filter="TLSIntegration.*"' \
  sh "$work/bundle.pem" "$BUNDLE_PATH" "$TESTS" "$RUN" >gtest.log 2>&1 || status=$?
cat gtest.log
if grep -q SKIPPED gtest.log; then
  echo "FAIL: the TLS cases were skipped"
  status=1
fi
if grep -qE "$secret|pool-pass|gw_192-168-1-50" cc.log; then
  echo "FAIL: the control centre's log shows a secret or a password"
  status=1
fi
echo "--- ferrolane-cc log"
cat cc.log
exit $status
