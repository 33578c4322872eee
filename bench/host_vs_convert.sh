#!/usr/bin/env bash
# Times filter-host against ImageMagick's convert doing a plain conversion of
# the same file, side by side in one run, on one 4096x4096 picture saved as
# BMP and as PNG; then batch mode over many smaller PNGs with -j 1, 2, 4, 8.
#
#   bench/host_vs_convert.sh    (RUNS=5 SIDE=4096 BATCH=16 BATCH_SIDE=2048 to change)
#
# Each figure is the best wall-clock time of RUNS runs (at most 3 for
# batches). Needs ImageMagick (Debian's imagemagick); installs it when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
side=${SIDE:-4096}
batch=${BATCH:-16}
batch_side=${BATCH_SIDE:-2048}
build=build/release
work=build/bench
convert=/usr/bin/convert

ensure_imagemagick() {
    if "$convert" -version 2>/dev/null | grep -q ImageMagick; then
        return
    fi
    echo "ImageMagick's convert is missing from $convert: installing the Debian package imagemagick" >&2
    local as_root=()
    [[ $(id -u) -eq 0 ]] || as_root=(sudo)
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends imagemagick >&2
}

seconds_now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Best wall-clock seconds of $runs runs of the command.
best_of() {
    local best="" start end elapsed
    for ((i = 0; i < runs; ++i)); do
        start=$(seconds_now)
        "$@" >/dev/null
        end=$(seconds_now)
        elapsed=$(calc "$end - $start")
        if [[ -z $best ]] || (($(calc "$elapsed < $best"))); then
            best=$elapsed
        fi
    done
    printf '%.3f' "$best"
}

ensure_imagemagick
cmake --preset release >/dev/null
cmake --build "$build" --target filter-host oval_fade make-sample-picture >/dev/null
host=$build/bin/filter-host
mkdir -p "$work"
rm -rf "$work"/out* "$work"/batch
for format in bmp png; do
    "$build/bin/make-sample-picture" "$work/picture.$format" "$side" "$side"
done
"$build/bin/make-sample-picture" "$work/batch-picture.png" "$batch_side" "$batch_side"

echo "filter-host $("$host" --version | cut -d' ' -f2) against $("$convert" -version | head -1 | cut -d' ' -f2,3)"
echo "one ${side}x${side} picture, best of $runs runs, $(nproc) cores"
printf '%-6s %14s %14s %8s %12s %12s\n' format filter-host convert ratio "host bytes" "convert bytes"
for format in bmp png; do
    input=$work/picture.$format
    host_seconds=$(best_of "$host" "$input" "$work/out-host.$format")
    convert_seconds=$(best_of "$convert" "$input" "$work/out-convert.$format")
    ratio=$(calc "$convert_seconds / $host_seconds")
    printf '%-6s %13ss %13ss %7.2fx %12d %12d\n' "$format" "$host_seconds" "$convert_seconds" "$ratio" \
        "$(stat -c %s "$work/out-host.$format")" "$(stat -c %s "$work/out-convert.$format")"
done
echo "(ratio: convert's time over filter-host's; above 1 means filter-host is faster)"

mkdir -p "$work/batch/in" "$work/batch/out"
for ((i = 0; i < batch; ++i)); do
    cp "$work/batch-picture.png" "$work/batch/in/picture-$i.png"
done
runs=$((runs < 3 ? runs : 3))
echo
echo "batch: $batch PNG files of ${batch_side}x${batch_side}, best of $runs runs"
printf '%-4s %10s %10s\n' -j seconds speedup
single=""
for jobs in 1 2 4 8; do
    seconds=$(best_of "$host" -j "$jobs" -o "$work/batch/out" "$work"/batch/in/*.png)
    single=${single:-$seconds}
    printf '%-4s %9ss %9.2fx\n' "$jobs" "$seconds" "$(calc "$single / $seconds")"
done
