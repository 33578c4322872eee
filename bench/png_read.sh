#!/usr/bin/env bash
# Reads a 4096 x 4096 picture of the project's sample (or SIDE x SIDE) as
# PNG with our reader, with libpng, and inflates its image data alone
# (bench/png_read_bench.cpp), printing each one's median of five runs.
#
#   bench/png_read.sh
#   SIDE=8192 bench/png_read.sh
set -euo pipefail
cd "$(dirname "$0")/.."

side=${SIDE:-4096}
cmake --preset release >/dev/null
cmake --build build/release --target png_read_bench make-sample-picture >/dev/null
mkdir -p build/bench
picture=build/bench/read-$side.png
build/release/bin/make-sample-picture "$picture" "$side" "$side"
echo "$(stat -c %s "$picture") bytes; $(nproc) cores; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
build/release/bench/png_read_bench "$picture" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_display_aggregates_only=true 2>&1 | grep -E "^Benchmark|_median"
