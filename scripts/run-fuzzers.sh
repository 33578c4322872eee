#!/usr/bin/env bash
# Runs each fuzz target of the fuzz preset's build for a bounded time, starting
# from its seed corpus and regression cases, and prints each target's
# executions and coverage. Fails when any target finds a crash, a leak, a
# mismatch or a hang; the input that shows it is left in build/fuzz/runs/<target>/.
# A mismatch includes fuzz_png_against_libpng finding a file that our PNG
# reader and libpng read differently.
#
# Usage: scripts/run-fuzzers.sh [seconds-per-target] [target...]
# (build first: cmake --preset fuzz && cmake --build --preset fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
wanted=("$@")
manifest=build/fuzz/fuzzers.tsv
if [[ ! -f $manifest ]]; then
    echo "no $manifest: run cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

is_wanted() {
    ((${#wanted[@]} == 0)) && return 0
    local name
    for name in "${wanted[@]}"; do
        [[ $name == "$1" ]] && return 0
    done
    return 1
}

failed=()
summary=()
while IFS=$'\t' read -r -a fields; do
    executable=${fields[0]}
    name=$(basename "$executable")
    is_wanted "$name" || continue
    corpora=()
    for folder in "${fields[@]:1}"; do
        [[ -d $folder ]] && corpora+=("$folder")
    done
    # New inputs go to a corpus of the run's own; the committed folders are
    # only read.
    run=build/fuzz/runs/$name
    mkdir -p "$run/corpus"
    echo "== $name: ${seconds} s"
    status=0
    "$executable" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$run/" "$run/corpus" "${corpora[@]}" >"$run/log.txt" 2>&1 || status=$?

    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$run/log.txt" | tail -1 || true)
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log.txt" | tail -1)
    coverage=$(sed -nE 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [^ ]+).*/\1/p' <<<"$done_line")
    line="$name: ${executions:-?} executions, ${coverage:-no final coverage line}"
    if ((status != 0)); then
        line+=" -- FAILED (exit $status)"
        failed+=("$name")
        tail -n 60 "$run/log.txt"
        ls "$run"/crash-* "$run"/leak-* "$run"/timeout-* "$run"/oom-* 2>/dev/null || true
    fi
    echo "$line"
    summary+=("$line")
done <"$manifest"

echo "== fuzzing summary (${seconds} s each)"
printf '%s\n' "${summary[@]}"
if ((${#summary[@]} == 0)); then
    echo "no fuzz target ran" >&2
    exit 1
fi
if ((${#failed[@]} > 0)); then
    echo "fuzz targets with findings: ${failed[*]}" >&2
    exit 1
fi
