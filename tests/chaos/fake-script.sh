#!/bin/sh
# Stand-in for every router script during chaos runs, installed under each
# script's name. It keeps the router's effects as files under @STATE@:
# inst/PROXY_ID holds the local port of a running instance, redir/MAC the
# port the device is redirected to. @STATE@/script-faults holds lines
# "NAME MODE PERCENT [SECONDS]" (NAME "*" for any script; MODE fail, hang
# or slow): a hung script sleeps and then fails, a slow one sleeps and then
# does its work.
S=@STATE@
name=${0##*/}
echo $$ >"$S/run/$$"
trap 'rm -f "$S/run/$$"' EXIT
echo "$name $*" >>"$S/calls.log"

if [ -s "$S/script-faults" ]; then
  draw=$(od -An -N1 -tu1 /dev/urandom | tr -d ' ')
  draw=$((draw * 100 / 256))
  while read -r sname mode pct secs; do
    [ "$sname" = "$name" ] || [ "$sname" = "*" ] || continue
    if [ "$draw" -lt "$pct" ]; then
      echo "FAULT $name $mode" >>"$S/calls.log"
      # The sleeper must not hold the runner's output pipe once the script
      # itself is killed.
      case $mode in
        fail) echo "injected failure" >&2; exit 1 ;;
        hang) sleep "${secs:-12}" >/dev/null 2>&1; exit 1 ;;
        slow) sleep "${secs:-1}" >/dev/null 2>&1 ;;
      esac
      break
    fi
    draw=$((draw - pct))
  done <"$S/script-faults"
fi

case $name in
  start-redsocks.sh)
    # As on the router: a port held by another instance cannot be taken.
    for f in "$S"/inst/*; do
      [ -f "$f" ] && [ "${f##*/}" != "$1" ] && [ "$(cat "$f")" = "$7" ] && { echo "local port $7 is already in use" >&2; exit 1; }
    done
    echo "$7" >"$S/inst/$1" ;;
  stop-redsocks.sh) rm -f "$S/inst/$1" ;;
  update-device-proxy.sh) rm -f "$S/inst/$1"; echo "$8" >"$S/inst/$2" ;;
  add-device-proxy.sh) echo "$2" >"$S/redir/$1" ;;
  remove-device-proxy.sh) rm -f "$S/redir/$1" ;;
  # The start of a daemon also stops the instances a killed one left behind.
  init-firewall.sh) rm -f "$S"/redir/* "$S"/inst/* ;;
  clean-firewall.sh) rm -f "$S"/redir/* ;;
  check-redsocks-alive.sh) if [ -f "$S/inst/$1" ]; then echo ALIVE; else echo DEAD; fi ;;
  check-arp.sh) echo ACTIVE ;;
  check-interface-up.sh) echo UP ;;
  resolve-mac.sh) echo NOT_FOUND ;;
  count-stale-connections.sh) echo 0 ;;
esac
exit 0
