#!/usr/bin/env bash
# Times filter-host beside other tools doing the same file work, side by side
# in one run: for each format (PNG, JPEG, BMP) and size, filter-host on one
# thread and on every core (for JPEG, keeping the input's coded blocks and,
# with --quality 92, coding it in full), ImageMagick's convert and libvips' `vips copy`
# (plain conversions, no effect), and cp of the same file, each with the size
# of the file it wrote; PNG reading alone (PNG to BMP, beside vips copying a
# PNG to its own format); then batch mode over many PNGs with -j 1, 2, 4, 8.
#
#   bench/host_vs_convert.sh
#   RUNS=5 SIZES="1920x1080 4096x4096 8192x8192" FORMATS="png jpg bmp" \
#       BATCH=16 BATCH_SIDE=2048 BASELINE=path/to/filter-host bench/host_vs_convert.sh
#
# BASELINE adds rows for another build of filter-host (an earlier commit's,
# with its module beside it), for figures before and after a change.
# Each figure is the median wall-clock time of RUNS runs (default 5). "our
# settings" asks vips for what filter-host writes: PNG at zlib level 6 with
# every row filter tried, JPEG at quality 92 without chroma subsampling.
# Installs ImageMagick and libvips' tools (Debian's imagemagick and
# libvips-tools) when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
sizes=${SIZES:-1920x1080 4096x4096 8192x8192}
formats=${FORMATS:-png jpg bmp}
batch=${BATCH:-16}
batch_side=${BATCH_SIDE:-2048}
build=build/release
work=build/bench
convert=/usr/bin/convert
vips=/usr/bin/vips

ensure_tools() {
    local missing=()
    "$convert" -version 2>/dev/null | grep -q ImageMagick || missing+=(imagemagick)
    [[ -x $vips ]] || missing+=(libvips-tools)
    if ((${#missing[@]} == 0)); then
        return
    fi
    echo "installing ${missing[*]}" >&2
    local as_root=()
    [[ $(id -u) -eq 0 ]] || as_root=(sudo)
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

seconds_now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Median wall-clock seconds of $runs runs of the command.
median_of() {
    local times=() start end
    for ((i = 0; i < runs; ++i)); do
        start=$(seconds_now)
        "$@" >/dev/null 2>&1
        end=$(seconds_now)
        times+=("$(calc "$end - $start")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END {
        printf "%.3f", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

megabytes() { calc "$(stat -c %s "$1") / 1000000" | xargs printf '%.2f'; }

# vips' options for "our settings" in this format, or nothing where it has none.
vips_our_settings() {
    case $1 in
    png) echo "[compression=6,filter=all]" ;;
    jpg) echo "[Q=92,subsample-mode=off]" ;;
    *) echo "" ;;
    esac
}

# One row of the table: the tool's name, then "seconds s, megabytes MB" for
# each size. The command is given with IN and OUT standing for the files;
# OUT_SUFFIX, when set, is put after OUT's name (.bmp: a PNG read into a BMP).
table_row() {
    local name=$1 format=$2
    shift 2
    local cells="| $name |"
    for size in $sizes; do
        local input=$work/picture-$size.$format output=$work/out.$format${OUT_SUFFIX:-}
        local command=()
        for word in "$@"; do
            word=${word//IN/$input}
            command+=("${word//OUT/$output}")
        done
        rm -f "$output"
        # One run first, to warm the caches and to see that the tool can do it
        # at all (vips writes BMP through ImageMagick, whose resource policy
        # refuses the largest pictures).
        if ! "${command[@]}" >/dev/null 2>&1; then
            cells+=" fails |"
            continue
        fi
        local seconds
        seconds=$(median_of "${command[@]}")
        cells+=" $seconds s, $(megabytes "$output") MB |"
    done
    echo "$cells"
}

ensure_tools
cmake --preset release >/dev/null
cmake --build "$build" --target filter-host oval_fade make-sample-picture >/dev/null
host=$build/bin/filter-host
cores=$(nproc)
mkdir -p "$work"
rm -rf "$work"/out* "$work"/batch
for size in $sizes; do
    for format in $formats; do
        "$build/bin/make-sample-picture" "$work/picture-$size.$format" "${size%x*}" "${size#*x}"
    done
done

echo "filter-host $("$host" --version | cut -d' ' -f2), $("$convert" -version | head -1 | cut -d' ' -f2,3)," \
    "$("$vips" --version); $cores cores; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
echo "median of $runs runs, whole process, input and output in $work; file sizes in MB of 10^6 bytes"
for format in $formats; do
    echo
    header="| $format |"
    rule="| --- |"
    for size in $sizes; do
        header+=" $size |"
        rule+=" --- |"
    done
    echo "$header"
    echo "$rule"
    if [[ -n ${BASELINE:-} ]]; then
        table_row "baseline filter-host" "$format" "$BASELINE" IN OUT
    fi
    table_row "filter-host, 1 thread" "$format" "$host" --threads 1 IN OUT
    table_row "filter-host, $cores threads" "$format" "$host" IN OUT
    if [[ $format == jpg ]]; then
        # The rows above keep the input's coded blocks; these code it in full.
        table_row "filter-host --quality 92 (coded in full), 1 thread" "$format" "$host" --threads 1 --quality 92 IN OUT
        table_row "filter-host --quality 92 (coded in full), $cores threads" "$format" "$host" --quality 92 IN OUT
    fi
    table_row "convert (no effect)" "$format" "$convert" IN OUT
    table_row "vips copy, its defaults" "$format" "$vips" copy IN OUT
    if [[ -n $(vips_our_settings "$format") ]]; then
        table_row "vips copy, our settings" "$format" "$vips" copy IN "OUT$(vips_our_settings "$format")"
    fi
    table_row "cp" "$format" cp IN OUT
done

if [[ " $formats " == *" png "* ]]; then
    echo
    echo "| png read | ${sizes// / | } |"
    echo "| --- |$(for size in $sizes; do printf ' --- |'; done)"
    OUT_SUFFIX=.bmp table_row "filter-host, PNG to BMP, 1 thread" png "$host" --threads 1 IN OUT
    OUT_SUFFIX=.bmp table_row "filter-host, PNG to BMP, $cores threads" png "$host" IN OUT
    OUT_SUFFIX=.v table_row "vips copy to its own format" png "$vips" copy IN OUT
fi

mkdir -p "$work/batch/in" "$work/batch/out"
"$build/bin/make-sample-picture" "$work/batch-picture.png" "$batch_side" "$batch_side"
for ((i = 0; i < batch; ++i)); do
    cp "$work/batch-picture.png" "$work/batch/in/picture-$i.png"
done
runs=$((runs < 3 ? runs : 3))
echo
echo "batch: $batch PNG files of ${batch_side}x${batch_side}, $cores threads shared, median of $runs runs"
echo
echo "| -j | seconds | speedup |"
echo "| --- | --- | --- |"
single=""
for jobs in 1 2 4 8; do
    seconds=$(median_of "$host" -j "$jobs" -o "$work/batch/out" "$work"/batch/in/*.png)
    single=${single:-$seconds}
    echo "| $jobs | $seconds s | $(calc "$single / $seconds" | xargs printf '%.2f')x |"
done
