#!/usr/bin/env bash
# Runs the test command the way CI meets it: a fresh Debian 12 root
# (debootstrap, minbase), a clone of this repository's HEAD inside it, nothing
# installed, no compiler cache, and `./dev.sh test` timed from outside (wall
# time and the CPU time of everything it ran). Run as root on the machine to
# measure; the machine's own /etc and packages are not touched.
#
#   .ci/fresh-root.sh [COMMAND...]     (default: ./dev.sh test)
#
# FL_FRESH_ROOT   where the root is made (default /var/tmp/ferrolane-fresh-root);
#                 it is made anew on every run unless FL_FRESH_REUSE=1
# FL_DEBIAN_MIRROR  the mirror debootstrap uses (default: the one this machine's apt uses)
#
# Only committed work is measured: the clone is of HEAD. The log goes to
# $FL_FRESH_ROOT.log; its end is dev.sh's table of phases, then the totals.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
ROOT=${FL_FRESH_ROOT:-/var/tmp/ferrolane-fresh-root}
# The Debian mirror this machine's apt uses, unless FL_DEBIAN_MIRROR names one.
host_mirror() {
  { sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources
    sed -n 's/^deb  *\(http[^ ]*\) .*/\1/p' /etc/apt/sources.list; } 2>/dev/null | grep -v -- '-security' | head -n 1 || true
}
MIRROR=${FL_DEBIAN_MIRROR:-$(host_mirror)}
[[ -n $MIRROR ]] || { echo "fresh-root: no Debian mirror in this machine's apt sources; set FL_DEBIAN_MIRROR" >&2; exit 2; }
LOG=$ROOT.log
(($#)) || set -- ./dev.sh test

[[ $(id -u) -eq 0 ]] || { echo "fresh-root: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }
command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

if [[ ${FL_FRESH_REUSE:-} != 1 || ! -e $ROOT/etc/debian_version ]]; then
  rm -rf --one-file-system "$ROOT"
  echo "fresh-root: debootstrap bookworm into $ROOT" >&2
  debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR" >"$ROOT.debootstrap.log" 2>&1 || {
    tail -n 20 "$ROOT.debootstrap.log" >&2
    exit 1
  }
  # As this Debian 12 machine has it: its own Debian sources (updates and
  # security fixes included), and nothing else.
  rm -f "$ROOT/etc/apt/sources.list"
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [[ -f $f ]]; then cp "$f" "$ROOT$f"; fi
  done
fi
# The clone, as a newcomer makes it (dev.sh installs git itself; the clone
# is made from outside so that the root starts with nothing but Debian).
rm -rf "$ROOT/work"
mkdir -p "$ROOT/work"
git clone -q --no-local "$SRC" "$ROOT/work/ferrolane"
# What a Debian 12 machine has beside its packages: a resolver and a hosts
# file (debootstrap makes neither; "localhost" resolves through the latter).
cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp -L /etc/hosts "$ROOT/etc/hosts"

# A private mount and PID namespace: the root's /proc, /sys, /dev, /run and
# /tmp are its own, the machine's mounts are not touched, and nothing the
# run started outlives it.
inner() {
  set -euo pipefail
  mount --make-rprivate /
  # The root a mount point of its own, as a machine's root is: the tests'
  # own mount namespaces change its propagation.
  mount --bind "$ROOT" "$ROOT"
  mount -t proc proc "$ROOT/proc"
  mount -t sysfs sysfs "$ROOT/sys"
  mount --rbind /dev "$ROOT/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/dev/shm"
  mount -t tmpfs tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  chroot "$ROOT" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c 'cd /work/ferrolane && exec "$@"' sh "$@"
}
export ROOT
echo "fresh-root: $* in $ROOT/work/ferrolane (log: $LOG)" >&2
rc=0
/usr/bin/time -f 'fresh-root: wall %e s, user %U s, sys %S s (every process of the run)' -o "$LOG.time" \
  unshare --mount --pid --fork bash -c "$(declare -f inner); inner \"\$@\"" sh "$@" 2>&1 |
  tee "$LOG" || rc=$?
cat "$LOG.time" | tee -a "$LOG"
awk '/^fresh-root: wall/ { printf "fresh-root: %.1f min wall, %.1f min CPU\n", $3 / 60, ($6 + $9) / 60 }' "$LOG.time" |
  tee -a "$LOG"
exit $rc
