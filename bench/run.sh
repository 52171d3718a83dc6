#!/usr/bin/env bash
# Builds the plain tree, runs every executable bench/rows/*.sh in name order
# and gathers the table rows they print into one table of ratios, printed
# and written to docs/performance.md with the date and the machine.
#
#   bench/run.sh [BUILD_DIR]
# Each row script gets BUILD_DIR as $1 and prints markdown rows
#   | area | measure | value | baseline | ratio | goal | verdict |
# on standard output, progress on standard error.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
OUT=$SRC/docs/performance.md

# FL_BENCH_NO_BUILD=1 runs the rows on the tree as it is.
if [[ -z ${FL_BENCH_NO_BUILD:-} ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Benchmarks on, whatever an earlier configure of the tree (the test
  # command turns them off) left in its cache.
  cmake -S "$SRC" -B "$BUILD" -G Ninja "${launcher[@]}" -DFL_BUILD_BENCH=ON >/dev/null
  ninja -C "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" >&2
fi

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for row in "$SRC"/bench/rows/*.sh; do
  [[ -x $row ]] || continue
  echo "== $(basename "$row")" >&2
  if ! "$row" "$BUILD" >>"$rows"; then
    echo "| $(basename "$row" .sh) | (row script) | - | - | - | - | missed: the script failed |" >>"$rows"
  fi
done

mkdir -p "$(dirname "$OUT")"
cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Performance"
  echo
  echo "Written by \`./dev.sh bench\` on $(date -u '+%Y-%m-%d %H:%M UTC'), on $(uname -m) ($cpu, $(nproc) cores),"
  echo "kernel $(uname -r). Each ratio is the value over a baseline measured in the same run."
  echo
  echo "| area | measure | value | baseline | ratio | goal | verdict |"
  echo "|---|---|---|---|---|---|---|"
  grep '^|' "$rows"
} >"$OUT.tmp"
mv "$OUT.tmp" "$OUT"
cat "$OUT"
