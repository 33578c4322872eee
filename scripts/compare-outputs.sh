#!/usr/bin/env bash
# Runs two builds of filter-host over the same pictures with the same options
# and compares what each wrote, printed and returned, byte for byte.
#
#   scripts/compare-outputs.sh OLD_DIR NEW_DIR [WORK_DIR]
#
# OLD_DIR and NEW_DIR each hold a filter-host (or filter-host.exe) with its
# module beside it. The pictures: Go's image test data (PNG suite, JPEG,
# GIF and the rest; package golang-1.19-src), samples/ and pictures drawn by
# make-sample-picture, with BMP and JPEG copies made by OLD_DIR's host. With
# COMPARE_EMULATOR set (e.g. "tests/wine/run.sh"), both hosts run through
# it. Ends with one line: files x option sets, and how many runs differ;
# exits 1 when any does.
set -euo pipefail

if (($# < 2 || $# > 3)); then
    echo "usage: $0 OLD_DIR NEW_DIR [WORK_DIR]" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
old_dir=$(cd "$1" && pwd)
new_dir=$(cd "$2" && pwd)
work=${3:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
read -r -a emulator <<<"${COMPARE_EMULATOR:-}"

host_in() {
    if [[ -x $1/filter-host.exe ]]; then
        echo "$1/filter-host.exe"
    else
        echo "$1/filter-host"
    fi
}
old_host=$(host_in "$old_dir")
new_host=$(host_in "$new_dir")

go_images=/usr/share/go-1.19/src/image
if [[ ! -d $go_images/png/testdata/pngsuite ]]; then
    echo "$0: $go_images is missing: install golang-1.19-src (scripts/install-dependencies.sh)" >&2
    exit 1
fi

# The pictures, flat in one folder under names without spaces.
inputs=$work/inputs
rm -rf "$inputs"
mkdir -p "$inputs"
for file in "$go_images"/png/testdata/*.png "$go_images"/png/testdata/pngsuite/*.png; do
    cp "$file" "$inputs/png-$(basename "$file")"
done
for file in "$go_images"/testdata/*; do
    cp "$file" "$inputs/go-$(basename "$file")"
done
cp "$root"/samples/*.png "$inputs/"
draw=$(ls "$old_dir"/make-sample-picture* 2>/dev/null | head -n 1 || true)
if [[ -n $draw ]]; then
    for size in "1 1" "2 3" "17 9" "64 64" "333 201" "1000 17"; do
        read -r width height <<<"$size"
        "${emulator[@]}" "$draw" "$inputs/drawn-${width}x${height}.png" "$width" "$height" >/dev/null
    done
fi
(
    cd "$inputs"
    for picture in sample.png drawn-333x201.png png-basn2c08.png png-basn0g08.png; do
        [[ -f $picture ]] || continue
        "${emulator[@]}" "$old_host" --format bmp "$picture" "copy-${picture%.png}.bmp" 2>/dev/null || true
        "${emulator[@]}" "$old_host" --format jpg "$picture" "copy-${picture%.png}.jpg" 2>/dev/null || true
    done
)
mapfile -t files < <(cd "$inputs" && ls)

# One option set a line: the options, then the output's extension.
option_sets=(
    "|png" "|jpg" "|bmp" "|same"
    "--format png|out" "--format jpg|out" "--format bmp|out"
    "--strip|same" "--auto-orient|same" "--strip --auto-orient|jpg"
    "--png-compression 0|png" "--png-compression 1|png" "--png-compression 9|png"
    "--quality 1|jpg" "--quality 50|jpg" "--quality 100|jpg" "--sampling 420|jpg" "--sampling 422 --quality 80|jpg"
    "--threads 1|png" "--threads 7|png" "--threads 1|same" "--threads 16|same"
)

# Runs one host in its own folder, where inputs/ leads to the pictures, so
# that both print the same names. Records exit status and standard error.
run_side() {
    local side=$1 host=$2 key=$3
    shift 3
    local folder=$work/$side
    local status=0
    (cd "$folder" && "${emulator[@]}" "$host" "$@" >"out/$key.stdout" 2>"out/$key.stderr") || status=$?
    echo "$status" >"$folder/out/$key.status"
}

both() {
    run_side old "$old_host" "$@"
    run_side new "$new_host" "$@"
}

for side in old new; do
    rm -rf "${work:?}/$side"
    mkdir -p "$work/$side/out"
    ln -s "$inputs" "$work/$side/inputs"
done

runs=0
set_number=0
for set in "${option_sets[@]}"; do
    set_number=$((set_number + 1))
    options=${set%|*}
    extension=${set##*|}
    read -r -a option_words <<<"$options"
    for file in "${files[@]}"; do
        stem=${file%.*}
        case $extension in
        same) output_extension=${file##*.} ;;
        *) output_extension=$extension ;;
        esac
        key="s${set_number}-${stem}"
        both "$key" "${option_words[@]}" "inputs/$file" "out/$key.$output_extension"
        runs=$((runs + 1))
    done
done

# Standard input to standard output, and batches.
for file in "${files[@]}"; do
    for format in png jpg bmp; do
        key="stdio-$format-${file%.*}"
        for side in old new; do
            host=$old_host
            [[ $side == new ]] && host=$new_host
            status=0
            (cd "$work/$side" && "${emulator[@]}" "$host" --format "$format" - - <"inputs/$file" \
                >"out/$key.stdout" 2>"out/$key.stderr") || status=$?
            echo "$status" >"$work/$side/out/$key.status"
        done
        runs=$((runs + 1))
    done
done
# A batch names its outputs after its inputs: only names it can write, and
# with --format only one input of each stem.
batch_inputs=()
format_batch_inputs=()
for file in "${files[@]}"; do
    case $file in
    *.png | *.jpg | *.jpeg | *.bmp) batch_inputs+=("inputs/$file") ;;
    esac
    case $file in
    png-*.png) format_batch_inputs+=("inputs/$file") ;;
    esac
done
# Files of a batch run at once finish in any order, so what a batch of
# several at once prints is compared as a set of lines.
for batch in "-j 1" "-j 4 --threads 4" "-j 1 --format jpg" "-j 1 --format bmp --strip" "-j 1 --threads 1"; do
    read -r -a batch_words <<<"$batch"
    key="batch-$(echo "$batch" | tr -c 'a-z0-9\n' '_')"
    for side in old new; do
        mkdir -p "$work/$side/out/$key"
    done
    if [[ $batch == *--format* ]]; then
        both "$key" "${batch_words[@]}" -o "out/$key" "${format_batch_inputs[@]}"
    else
        both "$key" "${batch_words[@]}" -o "out/$key" "${batch_inputs[@]}"
    fi
    if [[ $batch != "-j 1"* ]]; then
        for side in old new; do
            sort -o "$work/$side/out/$key.stderr" "$work/$side/out/$key.stderr"
        done
    fi
    runs=$((runs + 1))
done

differences=$(diff -r "$work/old/out" "$work/new/out" | grep -c '^\(Only in\|Binary files\|diff \)' || true)
if ((differences > 0)); then
    { diff -rq "$work/old/out" "$work/new/out" || true; } | head -n 40 >&2
fi
echo "${#files[@]} files x ${#option_sets[@]} option sets, plus 3 standard-stream formats each and 5 batches:" \
     "$runs runs, $differences differing (outputs in $work)"
((differences == 0))
