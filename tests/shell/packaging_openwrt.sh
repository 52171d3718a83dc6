#!/usr/bin/env bash
# The OpenWrt package without an SDK: the init script under recording
# stand-ins for procd's helpers, the fw4 include, the first-install defaults,
# and the package Makefile evaluated against stand-in OpenWrt includes (its
# version, its files, its dependencies). Every shell file must parse under
# dash and busybox ash, as on the router.
set -u
SRC=${FL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
PKG=$SRC/openwrt/ferrolane
F=$PKG/files

command -v busybox >/dev/null || { echo "skip: no busybox"; exit 77; }
command -v dash >/dev/null || { echo "skip: no dash"; exit 77; }
command -v make >/dev/null || { echo "skip: no make"; exit 77; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
pass=0 fail=0
ok() { pass=$((pass + 1)); }
bad() { fail=$((fail + 1)); echo "FAIL: $*"; }
check() { # check NAME COMMAND...
	local name=$1
	shift
	if "$@"; then ok; else bad "$name"; fi
}
is() { [ "$2" = "$3" ] && ok || bad "$1: got $(printf '%q' "$2"), want $(printf '%q' "$3")"; }
not() { ! "$@"; }

# --- every shell file parses as the router's shell reads it
for f in "$F"/*; do
	check "dash -n $(basename "$f")" dash -n "$f"
	check "busybox ash -n $(basename "$f")" busybox ash -n "$f"
done

# --- stand-ins for the router's tools
mkdir -p "$T/bin" "$T/scripts"
export CALLS=$T/calls.log
# ubus answers from $T/pid: the instance's pid when it runs.
cat >"$T/bin/ubus" <<EOF
#!/bin/sh
echo "ubus \$*" >>"\$CALLS"
pid=\$(cat "$T/pid" 2>/dev/null)
[ -n "\$pid" ] && kill -0 "\$pid" 2>/dev/null || { echo '{}'; exit 0; }
printf '{"ferrolane":{"instances":{"main":{"running":true,"pid":%s}}}}\n' "\$pid"
EOF
# Just the two lookups the package's scripts make.
cat >"$T/bin/jsonfilter" <<'EOF'
#!/bin/sh
in=$(cat)
for a; do expr=$a; done
case $expr in
*.pid) printf '%s\n' "$in" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p' ;;
*.running) printf '%s\n' "$in" | sed -n 's/.*"running":\([a-z]*\).*/\1/p' ;;
esac
EOF
# nft records what it is fed; "list table" answers from $T/table.
cat >"$T/bin/nft" <<EOF
#!/bin/sh
if [ "\$1" = list ]; then [ -e "$T/table" ]; exit; fi
echo "nft \$*" >>"\$CALLS"
[ "\$1" = -f ] && sed 's/^/nft< /' >>"\$CALLS"
exit 0
EOF
chmod +x "$T"/bin/*
cp "$SRC"/scripts/router/clean-firewall.sh "$SRC"/scripts/router/lib.sh "$T/scripts/"
# The daemon: "-check" answers from $T/config-ok; a run records its end.
cat >"$T/ferrolane" <<EOF
#!/bin/sh
if [ "\$1" = -check ]; then echo "check \$*" >>"\$CALLS"; [ -e "$T/config-ok" ]; exit; fi
trap 'sleep 1; echo "daemon exited" >>"\$CALLS"; exit 0' TERM
while :; do sleep 1; done
EOF
cat >"$T/stubborn" <<'EOF'
#!/bin/sh
trap '' TERM
while :; do sleep 1; done
EOF
chmod +x "$T/ferrolane" "$T/stubborn"

# The procd helpers record their calls. procd_kill stands in for procd:
# TERM, then KILL when the process outlives the term timeout.
cat >"$T/procd.sh" <<'EOF'
procd_open_instance() { echo "open_instance $*" >>"$CALLS"; }
procd_set_param() { echo "param $*" >>"$CALLS"; }
procd_close_instance() { echo "close_instance" >>"$CALLS"; }
procd_kill() {
	echo "procd_kill $*" >>"$CALLS"
	local pid
	pid=$(cat "$STATE/pid" 2>/dev/null) || return 0
	kill -TERM "$pid" 2>/dev/null || return 0
	( sleep 2; kill -KILL "$pid" 2>/dev/null && echo "daemon killed" >>"$CALLS" ) &
}
EOF
# rc.common's order: its defaults, the init script, then procd's own start,
# stop and reload; the action last.
init() { # init ACTION: runs the init script's ACTION with dash
	STATE=$T PATH="$T/bin:$PATH" dash -c '
		. "$1"
		start() { return 0; }
		stop() { return 0; }
		restart() { trap "" TERM; stop; start; }
		. "$2"
		PROG=$3/ferrolane CONF=$3/config.yaml SCRIPTS=$3/scripts RUN_DIR=$3/run TERM_TIMEOUT=4
		start() { start_service "$@"; }
		stop() { stop_service "$@"; procd_kill ferrolane "$1"; }
		reload() { reload_service "$@"; }
		shift 3
		"$@"' sh "$T/procd.sh" "$F/ferrolane.init" "$T" "$@"
}
calls() { cat "$CALLS" 2>/dev/null; }
reset() { rm -f "$CALLS" "$T/pid" "$T/config-ok" "$T/table"; }
daemon() { # daemon PROGRAM: a running instance, as procd would have it
	("$1" </dev/null >/dev/null 2>&1 & echo $! >"$T/pid")
}

# start: the instance procd is given.
reset
init start_service
want="open_instance main
param command $T/ferrolane -config $T/config.yaml
param respawn 3600 5 5
param term_timeout 4
param stdout 1
param stderr 1
param env FERROLANE_RUN_DIR=$T/run
close_instance"
is "start: instance parameters" "$(calls)" "$want"
check "start: run directory made" test -d "$T/run"
# The shipped timeout, not the harness's shortened one.
tt=$(sed -n 's/^TERM_TIMEOUT=\([0-9]*\)$/\1/p' "$F/ferrolane.init")
check "term timeout ($tt s) above the daemon's 10 s shutdown" test "${tt:-0}" -gt 10
check "runtime files under /var/run" grep -q '^RUN_DIR=/var/run/' "$F/ferrolane.init"

# stop: the table goes only after the daemon has gone, whether it ended on
# TERM or had to be killed; a stop with nothing running still cleans up.
for program in ferrolane stubborn none; do
	reset
	[ $program = none ] || daemon "$T/$program"
	init stop
	last=$(calls | grep -v '^ubus' | grep -n 'nft -f' | tail -n1 | cut -d: -f1)
	check "stop ($program): table deleted" grep -q '^nft< delete table inet ferrolane$' "$CALLS"
	case $program in
	ferrolane) gone="daemon exited" ;;
	stubborn) gone="daemon killed" ;;
	none) gone="" ;;
	esac
	if [ -n "$gone" ]; then
		at=$(calls | grep -v '^ubus' | grep -n "^$gone\$" | cut -d: -f1)
		check "stop ($program): $gone before the table is deleted" test "${at:-99}" -lt "${last:-0}"
	fi
done

# restart and reload refuse a configuration the daemon refuses, leaving the
# running instance alone; with a good one, restart is a full stop then start.
reset
daemon "$T/ferrolane"
init restart
status=$?
check "restart, bad config: refused" test $status -ne 0
is "restart, bad config: nothing but the check" "$(calls | grep -v '^ubus')" "check -check -config $T/config.yaml"
check "restart, bad config: daemon untouched" kill -0 "$(cat "$T/pid")"
: >"$CALLS"
init reload
is "reload, bad config: nothing but the check" "$(calls | grep -v '^ubus')" "check -check -config $T/config.yaml"
touch "$T/config-ok"
: >"$CALLS"
init restart
order=$(calls | grep -E '^(check|procd_kill|daemon exited|open_instance)' | tr '\n' '|')
is "restart: check, stop, daemon gone, start" "$order" "check -check -config $T/config.yaml|procd_kill ferrolane main|daemon exited|procd_kill ferrolane |open_instance main|"
: >"$CALLS"
init reload
# The daemon rewrites config.yaml itself (agent-list edits through the API):
# procd must not restart it for that, so the file is not watched.
check "reload: instance sent again" grep -q '^open_instance main$' "$CALLS"
check "reload: daemon not stopped" not grep -q '^procd_kill' "$CALLS"
check "instance does not watch config.yaml" not grep -q 'procd_set_param file' "$F/ferrolane.init"
kill -KILL "$(cat "$T/pid")" 2>/dev/null

# --- the fw4 include: a flushed ruleset brings a restart while the service runs
sed "s#/etc/init.d/ferrolane#$T/init.d-ferrolane#" "$F/firewall.include" >"$T/firewall.include"
printf '#!/bin/sh\necho "init.d $*" >>"$CALLS"\n' >"$T/init.d-ferrolane"
chmod +x "$T/init.d-ferrolane"
while IFS='|' read -r name table running want; do
	reset
	[ "$table" = yes ] && touch "$T/table"
	[ "$running" = yes ] && daemon "$T/stubborn"
	for sh in dash "busybox sh"; do
		: >"$CALLS"
		PATH="$T/bin:$PATH" $sh "$T/firewall.include"
		check "fw4 include ($name, $sh) exits 0" test $? = 0
		sleep 0.3
		is "fw4 include ($name, $sh)" "$(calls | grep '^init.d')" "$want"
	done
	[ "$running" = yes ] && kill -KILL "$(cat "$T/pid")"
done <<'EOF'
table there, service running|yes|yes|
table flushed, service running|no|yes|init.d restart
table flushed, service stopped|no|no|
EOF

# --- uci-defaults: per-router secrets, 0600, never overwritten
cat >"$T/bin/uci" <<EOF
#!/bin/sh
echo "uci \$*" >>"\$CALLS"
[ "\$2" = get ] && { [ -e "$T/uci-include" ]; exit; }
[ "\$2" = batch ] && { cat >>"\$CALLS"; touch "$T/uci-include"; }
exit 0
EOF
chmod +x "$T/bin/uci"
for sh in dash "busybox sh"; do
	E=$T/etc-$(echo $sh | tr ' ' -)
	rm -f "$CALLS" "$T/uci-include"
	FERROLANE_ETC=$E PATH="$T/bin:$PATH" $sh "$F/ferrolane.uci-defaults"
	check "uci-defaults ($sh) exits 0" test $? = 0
	for f in dev-credentials operator-token; do
		is "uci-defaults ($sh): $f mode" "$(stat -c %a "$E/$f" 2>/dev/null)" 600
	done
	key=$(sed -n 's/^api_key=//p' "$E/dev-credentials")
	secret=$(sed -n 's/^api_secret=//p' "$E/dev-credentials")
	check "uci-defaults ($sh): api_key is 32 hex digits" grep -qxE '[0-9a-f]{32}' <<<"$key"
	check "uci-defaults ($sh): api_secret is 64 hex digits" grep -qxE '[0-9a-f]{64}' <<<"$secret"
	check "uci-defaults ($sh): token is 64 hex digits" grep -qxE '[0-9a-f]{64}' "$E/operator-token"
	check "uci-defaults ($sh): fw4 include path" grep -qx 'set firewall.ferrolane.path=/usr/share/ferrolane/firewall.include' "$CALLS"
	check "uci-defaults ($sh): fw4 include committed" grep -qx 'commit firewall' "$CALLS"
	check "uci-defaults ($sh): no temporary file left" test -z "$(find "$E" -name '*.new.*')"
	# A second run (an upgrade) and a user's own values change nothing.
	printf 'my-token\n' >"$E/operator-token"
	chmod 640 "$E/operator-token"
	before=$(cat "$E/dev-credentials")
	rm -f "$CALLS"
	FERROLANE_ETC=$E PATH="$T/bin:$PATH" $sh "$F/ferrolane.uci-defaults"
	is "uci-defaults ($sh) rerun: credentials kept" "$(cat "$E/dev-credentials")" "$before"
	is "uci-defaults ($sh) rerun: user's token kept" "$(cat "$E/operator-token"):$(stat -c %a "$E/operator-token")" "my-token:640"
	check "uci-defaults ($sh) rerun: include not added twice" not grep -q batch "$CALLS"
done
# Two routers never share a secret.
check "uci-defaults: secrets differ per run" test "$(cat "$T/etc-dash/dev-credentials")" != "$(cat "$T/etc-busybox-sh/dev-credentials")"

# --- the package Makefile against stand-in OpenWrt includes
mkdir -p "$T/top/include"
: >"$T/top/rules.mk"
: >"$T/top/include/cmake.mk"
cat >"$T/top/include/package.mk" <<'EOF'
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
define BuildPackage
$(eval $(Package/$(1)))
print-%: ; @echo '$$($$*)'
conffiles: ; @printf '%s\n' $$(strip $$(Package/$(1)/conffiles))
install: ; $$(call Package/$(1)/install,$$(DEST))
prepare: ; $$(call Build/Prepare)
endef
EOF
pkgmake() { make -s --no-print-directory -C "$PKG" TOPDIR="$T/top" INCLUDE_DIR="$T/top/include" "$@"; }
want_version=$(sed -n 's/^set(FL_VERSION "v\{0,1\}\([^"]*\)")$/\1/p' "$SRC/CMakeLists.txt")
is "Makefile: version from the project" "$(pkgmake print-PKG_VERSION)" "$want_version"
deps=" $(pkgmake print-DEPENDS) "
for d in +libstdcpp +libcurl +libopenssl +libyaml +nftables +kmod-nft-nat +kmod-nft-tproxy +conntrack +ip; do
	check "Makefile: depends on $d" grep -qF -- " $d " <<<"$deps"
done

# Every package name the Makefile uses, as the OpenWrt feeds spell it, and
# where that was checked (repository: file that defines the package, or
# whose PROVIDES it is).
feed_names="libstdcpp|openwrt/openwrt: package/libs/toolchain/Makefile (define Package/libstdcpp)
libcurl|openwrt/packages: net/curl/Makefile (path seen in the feed; define Package/libcurl not re-read)
libopenssl|openwrt/openwrt: package/libs/openssl/Makefile (path seen; define Package/libopenssl not re-read)
libyaml|openwrt/packages: libs/libyaml/Makefile (path seen; define Package/libyaml not re-read)
nftables|openwrt/openwrt: package/network/utils/nftables/Makefile (PROVIDES:=nftables of nftables-json/-nojson)
kmod-nft-core|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (KernelPackage/nft-core; not re-read)
kmod-nft-fib|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (define KernelPackage/nft-fib)
kmod-nft-nat|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (define KernelPackage/nft-nat)
kmod-nft-tproxy|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (define KernelPackage/nft-tproxy; DEPENDS:=+kmod-nft-core +kmod-nf-tproxy +kmod-nf-conntrack)
kmod-nf-conntrack|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (KernelPackage/nf-conntrack; not re-read)
kmod-nf-conntrack6|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (define KernelPackage/nf-conntrack6; DEPENDS:=@IPV6 +kmod-nf-conntrack)
kmod-nf-conntrack-netlink|openwrt/openwrt: package/kernel/linux/modules/netfilter.mk (define KernelPackage/nf-conntrack-netlink)
conntrack|openwrt/packages: net/conntrack-tools/Makefile (Package/conntrack; conntrackmon DEPENDS:=+conntrack)
ip|openwrt/openwrt: package/network/utils/iproute2/Makefile (PROVIDES:=ip of ip-tiny/ip-full)
nlohmannjson|openwrt/packages: libs/nlohmannjson/Makefile (PKG_NAME:=nlohmannjson; BUILDONLY; stages json.hpp and nlohmann_json.pc)"
known=$(cut -d'|' -f1 <<<"$feed_names")
for d in $(pkgmake print-DEPENDS) $(pkgmake print-PKG_BUILD_DEPENDS); do
	name=${d#+}
	name=${name#@}
	name=${name##*:}  # +IPV6:pkg: the package after its condition
	check "Makefile: $d is a package of the OpenWrt feeds" grep -qx -- "$name" <<<"$known"
done
is "Makefile: builds against the feed's nlohmann/json" "$(pkgmake print-PKG_BUILD_DEPENDS)" nlohmannjson
check "Makefile: maintainer named" test -n "$(pkgmake print-PKG_MAINTAINER)"
for d in src scripts CMakeLists.txt cmake; do
	check "Makefile: an edit under $d rebuilds (PKG_FILE_DEPENDS)" \
		grep -qE "(^| )$SRC/$d( |$)" <<<" $(pkgmake print-PKG_FILE_DEPENDS) "
done
# The packages feed wants a licence; the project has to choose one first.
lic=$(cd "$SRC" && ls LICENSE* COPYING* 2>/dev/null | head -n1)
if [[ -n $lic ]]; then
	check "Makefile: PKG_LICENSE set" test -n "$(pkgmake print-PKG_LICENSE)"
	is "Makefile: PKG_LICENSE_FILES" "$(pkgmake print-PKG_LICENSE_FILES)" "$lic"
else
	echo "note: the tree has no licence file, so the Makefile has no PKG_LICENSE"
fi
[[ -n $(pkgmake print-URL) ]] || echo "note: the Makefile has no URL"
check "Makefile: no cpp-httplib (not in the OpenWrt feed)" not grep -qi httplib "$PKG/Makefile"
check "Makefile: tests, benchmarks and the control centre off" \
	grep -q -- '-DFL_BUILD_TESTS=OFF -DFL_BUILD_BENCH=OFF -DFL_BUILD_TOOLS=OFF' "$PKG/Makefile"
conffiles=$(pkgmake conffiles)
check "Makefile: configuration is a conffile" grep -qx /etc/ferrolane/config.yaml <<<"$conffiles"
for f in dev-credentials operator-token; do
	check "Makefile: $f is a conffile" grep -qx "/etc/ferrolane/$f" <<<"$conffiles"
done

# Its install step: the staged tree as it is, then exactly the service
# files, each from files/ (none missing, none left over).
mkdir -p "$T/staged/usr/sbin" "$T/root"
install -m 0755 /dev/null "$T/staged/usr/sbin/ferrolane"
pkgmake install DEST="$T/root" PKG_INSTALL_DIR="$T/staged"
check "Makefile: install step runs" test $? = 0
got=$(cd "$T/root" && find . -type f -printf '%P %m\n' | sort)
want="etc/init.d/ferrolane 755
etc/uci-defaults/90-ferrolane 755
usr/sbin/ferrolane 755
usr/share/ferrolane/firewall.include 755"
is "Makefile: service files installed" "$got" "$want"
used=$(grep -o '\./files/[^ ]*' "$PKG/Makefile" | sort -u)
have=$(cd "$PKG" && find ./files -type f | sort)
is "Makefile: every file in files/ is installed" "$used" "$have"
check "fw4 include installed where uci-defaults points" grep -q "path=/usr/share/ferrolane/firewall.include" "$F/ferrolane.uci-defaults"

# --- the package built as an OpenWrt SDK builds it: the tree its
# Build/Prepare stages, with only what the feeds provide (no cpp-httplib, no
# GoogleTest, nlohmann/json as headers and a .pc file without its CMake
# package), configured as cmake.mk does with the Makefile's options, built
# and installed to a staging directory; that install must be what the
# package ships. In the cross tree only (an SDK cross-compiles), in a private
# mount namespace that hides the rest.
hide_non_feed() {  # run inside the namespace
	local empty=$T/empty d n=0 f
	mkdir -p "$empty"
	printf '#error "cpp-httplib is not in the OpenWrt feeds"\n' >"$T/httplib.h"
	mount --bind "$T/httplib.h" /usr/include/httplib.h 2>/dev/null
	for d in /usr/include/gtest /usr/include/gmock /usr/share/cmake/nlohmann_json /usr/lib/*/cmake/GTest \
		/usr/lib/*/cmake/nlohmann_json /usr/lib/*/cmake/httplib; do
		[ -d "$d" ] && { mount --bind "$empty" "$d" || return 1; }
	done
	for d in /usr/lib/*/pkgconfig /usr/share/pkgconfig; do
		[ -d "$d" ] || continue
		n=$((n + 1))
		cp -a "$d" "$T/pc$n" || return 1
		for f in cpp-httplib gtest gtest_main gmock gmock_main; do rm -f "$T/pc$n/$f.pc"; done
		mount --bind "$T/pc$n" "$d" || return 1
	done
}
feed_build() {
	local P=${FL_BINARY_DIR}-stage
	rm -rf "$P" && mkdir -p "$P"
	pkgmake prepare PKG_BUILD_DIR="$P/tree" || return 1
	local launcher=() toolchain=$SRC/cmake/aarch64-linux-gnu.cmake
	command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	# Laid out like the tree under test (build-x beside src/), so that with
	# the tree as ccache's base directory (as dev.sh sets it) the compiles
	# are the cross tree's again.
	export CCACHE_BASEDIR=$SRC
	T=$T P=$P TOOLCHAIN=$toolchain OPTS="$(pkgmake print-CMAKE_OPTIONS)" LAUNCHER="${launcher[*]}" \
		unshare -m --propagation private bash -c "$(declare -f hide_non_feed)"'
		set -e
		hide_non_feed
		eval "$(sed -n "s/^set(ENV{\(PKG_CONFIG_LIBDIR\)} \(.*\))$/export \1=\2/p" "$TOOLCHAIN")"
		if pkg-config --exists cpp-httplib || ! pkg-config --exists nlohmann_json; then
			echo "the namespace does not look like the feeds"; exit 1
		fi
		cmake -S "$P/tree" -B "$P/tree/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
			-DCMAKE_INSTALL_PREFIX=/usr $OPTS $LAUNCHER
		ninja -C "$P/tree/build" -j 2
		DESTDIR="$P/install" cmake --install "$P/tree/build"' >"$T/stage.log" 2>&1
}
if [[ -n ${FL_EXEC_PREFIX:-} && -n ${FL_BINARY_DIR:-} ]] && ! unshare -m --propagation private true 2>/dev/null; then
	echo "note: the feed build needs a private mount namespace (root)"
elif [[ -n ${FL_EXEC_PREFIX:-} && -n ${FL_BINARY_DIR:-} ]]; then
	feed_build
	st=$?
	check "feed build: staged, configured, built and installed" test $st = 0
	((st == 0)) || tail -n 40 "$T/stage.log"
	check "feed build: staged like Build/Prepare (no tests, tools, benchmarks)" \
		test ! -e "${FL_BINARY_DIR}-stage/tree/tests" -a ! -e "${FL_BINARY_DIR}-stage/tree/tools" -a -e "${FL_BINARY_DIR}-stage/tree/src"
	check "feed build: nlohmann/json through pkg-config" grep -q 'Checking for module .nlohmann_json' "$T/stage.log"
	S=${FL_BINARY_DIR}-stage/install
	# What the tree says must be there: the programs, every router script
	# (lib.sh is sourced, not run), the configuration readable by root only.
	want=$(
		echo "usr/sbin/ferrolane 755"
		[ -e "$FL_BINARY_DIR/ferrolane-relay" ] && echo "usr/sbin/ferrolane-relay 755"
		for s in "$SRC"/scripts/router/*.sh; do
			n=$(basename "$s")
			[ "$n" = lib.sh ] && echo "etc/ferrolane/scripts/$n 644" || echo "etc/ferrolane/scripts/$n 755"
		done
		[ -e "$SRC/config.example.yaml" ] && echo "etc/ferrolane/config.yaml 600"
	)
	got=$(cd "$S" 2>/dev/null && find . -type f -printf '%P %m\n')
	is "staged install: files and modes" "$(sort <<<"$got")" "$(sort <<<"$want")"
	check "staged install: the daemon is an aarch64 program" \
		grep -q 'Machine:.*AArch64' <(readelf -h "$S/usr/sbin/ferrolane" 2>&1)
	$FL_EXEC_PREFIX "$S/usr/sbin/ferrolane" -h >/dev/null 2>&1
	check "staged install: the daemon runs (-h)" test $? = 0

	# The package is that tree plus the service files, modes kept.
	rm -rf "$T/root" && mkdir "$T/root"
	pkgmake install DEST="$T/root" PKG_INSTALL_DIR="$S"
	pkg=$(cd "$T/root" && find . -type f -printf '%P %m\n' | sort)
	want_pkg=$( (echo "$got"; echo "etc/init.d/ferrolane 755"; echo "etc/uci-defaults/90-ferrolane 755"
		echo "usr/share/ferrolane/firewall.include 755") | sort)
	is "package contents: the staged install and the service files" "$pkg" "$want_pkg"

	# Every library the daemon loads comes from a package it depends on.
	for lib in $(readelf -d "$S/usr/sbin/ferrolane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		case $lib in
		libc.so* | libm.so* | libpthread.so* | libdl.so* | ld-linux* | libgcc_s.so*) continue ;;
		libstdc++.so*) dep=+libstdcpp ;;
		libcurl.so*) dep=+libcurl ;;
		libcrypto.so* | libssl.so*) dep=+libopenssl ;;
		libyaml-0.so*) dep=+libyaml ;;
		*) dep="(no OpenWrt package known for $lib)" ;;
		esac
		check "daemon needs $lib: package depends on $dep" grep -qF -- " $dep " <<<"$deps"
	done
else
	echo "note: the feed build runs in the cross tree (./dev.sh aarch64)"
fi

echo "$pass passed, $fail failed"
((fail == 0))
