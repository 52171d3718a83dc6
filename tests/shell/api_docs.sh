#!/usr/bin/env bash
# Every curl example of docs/api.md against the real daemon and the reference
# control centre over TLS, in the order the manual gives them, so that the
# manual cannot drift from the binary. An example is a ```sh block right after
# a line "<!-- example: STATUS TEXT -->": it must answer STATUS with a body
# that contains TEXT. The daemon is set up like the demo's (its agents, its
# address rewritten to 127.0.0.1 and a free port). A line
# "<!-- example config: YAML -->" adds YAML to the configuration and restarts
# the daemon before the examples that follow.
set -uo pipefail
source "$(dirname "$0")/lib/harness.sh"
DOC=$SRC/docs/api.md
[[ -f $DOC ]] || { echo "skip: $DOC missing"; exit 77; }
hn_enter -- "$@"

DEMO=http://10.77.1.1:8080
MAC0=02:fe:00:00:00:0a
hn_centre '{"agents": [
  {"api_key": "lab-key-1", "api_secret": "lab-secret-1", "agent_id": "lab-agent-1"},
  {"api_key": "lab-key-2", "api_secret": "lab-secret-2", "agent_id": "lab-agent-2"}]}' \
  '[{"host": "127.0.0.1", "port": 9, "user": "u", "pass": "p", "province": "Guangdong", "city": "Shenzhen", "public_ip": "10.77.2.11"},
    {"host": "127.0.0.1", "port": 7, "user": "u", "pass": "p", "province": "Zhejiang", "city": "Hangzhou", "public_ip": "10.77.2.12"}]'
hn_config comment="# Lab gateway" name='"Lab Gateway"' gateway_ip=127.0.0.1 indent=4 \
  "lab-key-1|lab-secret-1|lab-agent-1|Lab agent 0" "lab-key-2|lab-secret-2|lab-agent-2|Lab agent 1"
hn_scripts "$MAC0"
# The examples start without an operator token.
rm -f "$D/operator-token"
hn_start gw.log
check "daemon answers" hn_wait

# The examples as "STATUS<TAB>TEXT<TAB>COMMAND" records, NUL-separated.
extract() {
  awk '
    /^<!-- example config: .* -->$/ {
      line = $0; sub(/^<!-- example config: /, "", line); sub(/ -->$/, "", line)
      printf "config\t%s\t%c", line, 0; next
    }
    /^<!-- example: [0-9]+ .* -->$/ {
      line = $0; sub(/^<!-- example: /, "", line); sub(/ -->$/, "", line)
      status = line; sub(/ .*/, "", status)
      text = line; sub(/^[0-9]+ /, "", text)
      want = 1; next
    }
    want && /^```sh$/ { inblock = 1; cmd = ""; next }
    inblock && /^```$/ { printf "%s\t%s\t%s%c", status, text, cmd, 0; inblock = 0; want = 0; next }
    inblock { cmd = cmd $0 "\n"; next }
  ' "$DOC"
}

# Answers with the status on a last line of its own.
curl() { command curl -sS --max-time 30 -w '\n%{http_code}' "$@"; }

n=0
restarts=0
while IFS=$'\t' read -r -d '' status text cmd; do
  if [[ $status == config ]]; then
    restarts=$((restarts + 1))
    check "restart $restarts stops the daemon" hn_stop
    printf '%s\n' "$text" >>"$D/config.yaml"
    hn_start "gw-$restarts.log"
    hn_wait >/dev/null
    check "restart $restarts answers with: $text" test $? = 0
    continue
  fi
  n=$((n + 1))
  # The expected text is written as a JSON-ish string in the manual.
  text=${text#\"}
  text=${text%\"}
  text=${text//\\\"/\"}
  cmd=${cmd//$DEMO/$API}
  out=$(eval "$cmd")
  got=${out##*$'\n'}
  body=${out%$'\n'*}
  first=$(head -n1 <<<"$cmd" | cut -c1-70)
  check "example $n goes to the daemon" test "$cmd" != "${cmd//$API/}"
  check "example $n answers $status: $first" test "$got" = "$status"
  check "example $n contains $text" grep -qF -- "$text" <<<"$body"
  [[ $got == "$status" ]] || echo "  body: $body"
done < <(extract)
check "the manual has examples" test "$n" -ge 15
hn_finish
