# Stages of a test run, each run to its end whatever the others did, and a
# summary of them all: sourced by run-all-tests.sh (and by its own test).
#
#   run_stage NAME COMMAND...   runs COMMAND, its output shown as it comes,
#                               and notes its status and any CTest results
#   print_stage_summary         one line per stage, the CTest counts over
#                               every stage, a verdict; returns 1 when any
#                               stage failed, else 0

stage_names=()
stage_lines=()
stage_failures=()
total_passed=0
total_failed=0
total_skipped=0

# Counts from every CTest summary in a log: "N% tests passed, F tests failed
# out of T" gives the total and the failures; the tests CTest lists as not
# run (skipped or disabled) are counted apart from the ones that passed.
ctest_counts() {
    local log=$1
    awk '
        / tests passed, [0-9]+ tests? failed out of [0-9]+/ {
            summaries++
            for (i = 1; i <= NF; i++) {
                if ($i == "failed" && $(i + 1) == "out" && $(i + 2) == "of") { total += $(i + 3); failed += $(i - 2) }
            }
            listing = 0
        }
        /^The following tests did not run:/ { listing = 1; next }
        /^The following tests FAILED:/ { listing = 0 }
        listing && /\((Skipped|Disabled)\)[[:space:]]*$/ { skipped++ }
        END { printf "%d %d %d %d\n", summaries, total - failed - skipped, failed, skipped }
    ' "$log"
}

run_stage() {
    local name=$1
    shift
    local log
    log=$(mktemp)
    echo "=== stage $name: $*"
    "$@" 2>&1 | tee "$log"
    local status=${PIPESTATUS[0]}
    local summaries passed failed skipped
    read -r summaries passed failed skipped < <(ctest_counts "$log")
    rm -f "$log"
    local outcome="ok"
    if [[ $status -ne 0 ]]; then
        outcome="FAILED (exit status $status)"
        stage_failures+=("$name")
    fi
    local detail
    if [[ $summaries -gt 0 ]]; then
        detail="built; tests: $passed passed, $failed failed, $skipped skipped"
        total_passed=$((total_passed + passed))
        total_failed=$((total_failed + failed))
        total_skipped=$((total_skipped + skipped))
    elif [[ $status -eq 0 ]]; then
        detail="done; no CTest tests"
    else
        detail="stopped before any CTest result"
    fi
    stage_names+=("$name")
    stage_lines+=("$outcome: $detail")
}

print_stage_summary() {
    echo
    echo "=== summary"
    local i
    for i in "${!stage_names[@]}"; do
        printf 'stage %-10s %s\n' "${stage_names[$i]}" "${stage_lines[$i]}"
    done
    echo "ctest, all stages: $total_passed passed, $total_failed failed, $total_skipped skipped"
    if [[ ${#stage_failures[@]} -eq 0 ]]; then
        echo "verdict: PASSED, every stage succeeded"
        return 0
    fi
    echo "verdict: FAILED in ${stage_failures[*]}"
    return 1
}
