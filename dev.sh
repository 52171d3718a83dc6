#!/usr/bin/env bash
# Ferrolane developer entry point.
#   ./dev.sh demo   install what is missing, build, run the network-namespace demo
#   ./dev.sh test   install what is missing, build (plain and ASan+UBSan), run every test
#   ./dev.sh build  build only
#   ./dev.sh bench  build, run every bench/rows/*.sh, write docs/performance.md
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  ccache libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-dev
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
