#!/usr/bin/env bash
# Size of the stripped aarch64 daemon, the router's flash being the limit.
# Baseline: the stripped x86-64 daemon of the plain tree, when it is built.
set -euo pipefail
cd "$(dirname "$0")/../.."

goal=$((3 * 1024 * 1024 / 2))
dir=build-aarch64
if [[ ! -x $dir/ferrolane ]]; then
  echo "building the aarch64 daemon in $dir" >&2
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DFL_BUILD_BENCH=OFF "${launcher[@]}" >&2
  ninja -C "$dir" -j 2 ferrolane >&2
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
aarch64-linux-gnu-strip -o "$tmp/arm" "$dir/ferrolane"
size=$(stat -c %s "$tmp/arm")
mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

baseline="n/a" ratio="n/a"
if [[ -x build/ferrolane ]]; then
  strip -o "$tmp/x86" build/ferrolane
  base=$(stat -c %s "$tmp/x86")
  baseline="$(mib "$base") (x86-64)"
  ratio=$(awk -v a="$size" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
fi
verdict=met
((size <= goal)) || verdict="missed: $(mib "$size") is over the goal"
echo "| router | stripped aarch64 daemon (glibc build) | $(mib "$size") | $baseline | $ratio | ≤ 1.50 MiB | $verdict |"
