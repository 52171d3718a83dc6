#!/usr/bin/env bash
# Ferrolane developer entry point.
#   ./dev.sh demo   install what is missing, build, run the network-namespace demo
#   ./dev.sh test   install what is missing, build (plain, ASan+UBSan, TSan, aarch64), run every test
#   ./dev.sh build  build only
#   ./dev.sh deps   install what is missing (Debian's packages), nothing else
#   ./dev.sh aarch64  cross-build everything for aarch64 and run the tests under qemu-user
#   ./dev.sh bench  build, run every bench/rows/*.sh, write docs/performance.md
#   ./dev.sh fuzz [SECONDS [TARGET...]]  run each fuzz target (all by default) for SECONDS (60)
#   ./dev.sh soak [EPISODES] [--seed S]  chaos episodes against the real gateway (1000); replay: soak 1 --seed S
set -euo pipefail
cd "$(dirname "$0")"

# Units that use a precompiled header are cached only with this sloppiness
# (GCC's -fpch-preprocess is set by CMake); the PCH itself is cached too.
# Paths inside the tree are hashed relative to it, so the packaging test's
# staged copy (and a moved clone) hit the same cache entries.
export CCACHE_BASEDIR=$PWD
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime

# phase NAME COMMAND...: runs a step of the test command and notes its wall
# time. The table is printed when the command ends; a step that fails ends
# it (set -e), and shows as failed.
PHASES=()
PHASE_NOW=""
PHASE_START=0
phase() {
  PHASE_NOW=$1
  PHASE_START=$(date +%s)
  shift
  echo "== $PHASE_NOW" >&2
  "$@"
  PHASES+=("$PHASE_NOW|$(($(date +%s) - PHASE_START))|ok")
  PHASE_NOW=""
}
phase_table() {
  local rc=$? row name secs status total=0
  [[ -n $PHASE_NOW ]] && PHASES+=("$PHASE_NOW|$(($(date +%s) - PHASE_START))|FAILED (status $rc)")
  if ((${#PHASES[@]})); then
    printf '\n%-32s %8s  %s\n' phase "wall" status
    for row in "${PHASES[@]}"; do
      IFS='|' read -r name secs status <<<"$row"
      total=$((total + secs))
      printf '%-32s %5d:%02d  %s\n' "$name" $((secs / 60)) $((secs % 60)) "$status"
    done
    printf '%-32s %5d:%02d\n' total $((total / 60)) $((total % 60))
  fi
  exit $rc
}

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  ccache libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-dev
  libcpp-httplib-dev  # tests, benchmarks and the reference control centre only; the daemon does not link it
  nftables conntrack redsocks microsocks dante-server busybox dash
  iproute2 iputils-ping curl openssl ca-certificates wrk util-linux procps psmisc python3
  chromium chromium-driver python3-selenium  # the LuCI pages' browser tests (tests/shell/luci_e2e.sh)
)

deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The aarch64 tree: Debian's cross compiler, arm64 multiarch libraries and
# qemu-user to run what it builds.
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static)
ARM64_PACKAGES=(libcurl4-openssl-dev libssl-dev libyaml-dev libgtest-dev libgmock-dev libcpp-httplib-dev)

cross_deps() {
  local sudo="" missing=() p
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  for p in "${CROSS_PACKAGES[@]}" "${ARM64_PACKAGES[@]/%/:arm64}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

aarch64_tree() {
  phase "aarch64: packages" cross_deps
  # The packaging test builds the install again beside this tree; without
  # the directory in the hash, its compiles are cache hits.
  export CCACHE_NOHASHDIR=1
  # No benchmarks: they are not run under emulation.
  phase "aarch64: build" \
    build_tree build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DFL_BUILD_BENCH=OFF
  # The network-namespace lab stays with the native tree. qemu-user now and
  # then deadlocks a child forked while other threads run (the concurrent
  # script runner test): a test that hangs gets one more run. The native
  # trees still catch a real hang.
  phase "aarch64: tests (qemu-user)" run_tests build-aarch64 -LE lab --timeout 300 --repeat after-timeout:2
}

jobs() { nproc 2>/dev/null || echo 2; }

build_tree() {  # build_tree DIR [cmake args...]
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  ninja -C "$dir" -j "$(jobs)"
}

run_tests() {  # run_tests DIR [ctest args...]
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure -j "$(jobs)" "$@"
}

# The tests whose code runs threads, under ThreadSanitizer: only their
# binaries are built, so the tree costs minutes, not a whole build. A race or
# a lock-order inversion fails the test; tests/tsan.supp lists what is
# suppressed, each entry with its reason.
TSAN_TESTS=(test_pkg test_core test_health test_api test_app fuzz_http_front)
tsan_build() {
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-tsan -G Ninja "${launcher[@]}" -DFL_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
  ninja -C build-tsan -j "$(jobs)" "${TSAN_TESTS[@]}"
}
tsan_tree() {
  phase "TSan: build" tsan_build
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
  phase "TSan: tests" run_tests build-tsan -L '^(pkg|core|health|api|app)$'
  phase "TSan: fuzz replay" run_tests build-tsan -R '^fuzz[.]http_front$'
}

# Builds the libFuzzer tree (clang, ASan+UBSan) and runs each target for the
# given time from its seed corpus. New inputs go to build-fuzz/corpus/<target>,
# crashes to build-fuzz/crashes/<run>/<target>; one line of figures per target.
fuzz() {
  local seconds=${1:-60}
  shift || true
  local fuzz_packages=(clang libclang-rt-14-dev)
  PACKAGES+=("${fuzz_packages[@]}")
  deps
  local cxx=clang++ launcher=()
  command -v clang++ >/dev/null || cxx=clang++-14
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  flags+=" -include $PWD/fuzz/source_location_compat.h"
  local targets=() t
  if (($#)); then
    targets=("$@")
  else
    for t in fuzz/corpus/*/; do targets+=("$(basename "$t")"); done
  fi
  # Two targets go through files: a memory file system keeps them fast.
  local scratch_base=${TMPDIR:-/tmp} scratch
  [[ -d /dev/shm && -w /dev/shm ]] && scratch_base=/dev/shm
  cmake -S . -B build-fuzz -G Ninja "${launcher[@]}" -DFL_FUZZ=ON -DFL_BUILD_TESTS=OFF -DFL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
  ninja -C build-fuzz -j "$(jobs)" "${targets[@]/#/fuzz_}"
  local run
  run=$(date -u +%Y%m%dT%H%M%S)
  local total_execs=0 total_crashes=0 failed=0
  printf '%-18s %14s %8s %8s\n' target executions exec/s crashes
  for t in "${targets[@]}"; do
    local work=build-fuzz/corpus/$t crashes=build-fuzz/crashes/$run/$t log=build-fuzz/logs/$run/$t.log
    mkdir -p "$work" "$crashes" "${log%/*}"
    local rc=0
    scratch=$(mktemp -d "$scratch_base/ferrolane-fuzz.XXXXXX")
    TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      nice -n 10 "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
    rm -rf "$scratch"
    local execs rate n
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    n=$(find "$crashes" -type f | wc -l)
    printf '%-18s %14s %8s %8s\n' "$t" "${execs:-0}" "${rate:-0}" "$n"
    total_execs=$((total_execs + ${execs:-0}))
    total_crashes=$((total_crashes + n))
    ((rc == 0)) || { failed=1; echo "  $t stopped with status $rc: see $log" >&2; }
  done
  printf '%-18s %14s %8s %8s\n' total "$total_execs" "" "$total_crashes"
  ((failed == 0 && total_crashes == 0))
}

# Chaos episodes (tests/chaos/chaos.py) against the plain tree's daemon and
# control centre; prints each episode's seed and the run's figures.
soak() {
  local episodes=1000
  if [[ ${1:-} =~ ^[0-9]+$ ]]; then
    episodes=$1
    shift
  fi
  deps
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -G Ninja "${launcher[@]}" >/dev/null
  ninja -C build -j "$(jobs)" ferrolane ferrolane-cc
  python3 tests/chaos/chaos.py --build build --episodes "$episodes" "$@"
}

case "${1:-}" in
  deps)
    deps
    ;;
  build)
    deps
    build_tree build
    ;;
  test)
    trap phase_table EXIT
    phase packages deps
    # Benchmarks are built and run by ./dev.sh bench, not here.
    phase "plain: build" build_tree build -DFL_BUILD_BENCH=OFF
    phase "plain: tests" run_tests build
    # The same suite under AddressSanitizer and UndefinedBehaviorSanitizer;
    # the network-namespace lab runs once, in the plain build.
    phase "ASan+UBSan: build" build_tree build-asan -DFL_SANITIZE=ON -DFL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      phase "ASan+UBSan: tests" run_tests build-asan -LE lab
    tsan_tree
    aarch64_tree
    ;;
  aarch64)
    deps
    aarch64_tree
    ;;
  bench)
    deps
    exec bash bench/run.sh
    ;;
  fuzz)
    shift
    fuzz "$@"
    ;;
  soak)
    shift
    soak "$@"
    ;;
  demo)
    deps
    build_tree build
    exec bash lab/demo.sh
    ;;
  *)
    sed -n '2,10p' "$0"
    exit 2
    ;;
esac
