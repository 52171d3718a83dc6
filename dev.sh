#!/usr/bin/env bash
# Ferrolane developer entry point.
#   ./dev.sh demo   install what is missing, build, run the network-namespace demo
#   ./dev.sh test   install what is missing, build (plain, ASan+UBSan, aarch64), run every test
#   ./dev.sh build  build only
#   ./dev.sh aarch64  cross-build everything for aarch64 and run the tests under qemu-user
#   ./dev.sh bench  build, run every bench/rows/*.sh, write docs/performance.md
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  ccache libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-dev
  libcpp-httplib-dev  # tests, benchmarks and the reference control centre only; the daemon does not link it
  nftables conntrack redsocks microsocks dante-server busybox dash
  iproute2 iputils-ping curl openssl ca-certificates wrk util-linux procps psmisc python3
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
  cross_deps
  # Benchmarks only when their arm64 library is there; they are not run
  # under emulation anyway.
  local bench=OFF
  dpkg-query -W -f='${Status}' libbenchmark-dev:arm64 2>/dev/null | grep -q 'install ok installed' && bench=ON
  # The packaging test builds the install again beside this tree; without
  # the directory in the hash, its compiles are cache hits.
  export CCACHE_NOHASHDIR=1
  build_tree build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DFL_BUILD_BENCH=$bench
  # The network-namespace lab stays with the native tree. qemu-user now and
  # then deadlocks a child forked while other threads run (the concurrent
  # script runner test): a test that hangs gets one more run. The native
  # trees still catch a real hang.
  run_tests build-aarch64 -LE lab --timeout 300 --repeat after-timeout:2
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

case "${1:-}" in
  build)
    deps
    build_tree build
    ;;
  test)
    deps
    build_tree build
    run_tests build
    # The same suite under AddressSanitizer and UndefinedBehaviorSanitizer;
    # the network-namespace lab runs once, in the plain build.
    build_tree build-asan -DFL_SANITIZE=ON -DFL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_tests build-asan -LE lab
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
  demo)
    deps
    build_tree build
    exec bash lab/demo.sh
    ;;
  *)
    sed -n '2,6p' "$0"
    exit 2
    ;;
esac
