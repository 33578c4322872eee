#!/usr/bin/env bash
# The summary of run-all-tests.sh, held to CTest's own results: stages made
# of real CTest runs over tests whose outcomes are known (two that pass; one
# that passes, one that fails, one that is skipped) and of plain commands.
set -uo pipefail
stages_script=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
problems=0
expect() {  # expect DESCRIPTION TEXT PATTERN
    if ! grep -qxE -- "$3" <<<"$2"; then
        echo "missing: $1 (a line matching '$3')"
        problems=$((problems + 1))
    fi
}

mkdir "$scratch/passing" "$scratch/mixed"
cat >"$scratch/passing/CTestTestfile.cmake" <<'CTEST'
add_test(first "true")
add_test(second "true")
CTEST
cat >"$scratch/mixed/CTestTestfile.cmake" <<'CTEST'
add_test(passes "true")
add_test(fails "false")
add_test(skipped "sh" "-c" "exit 77")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77)
CTEST

failing_run=$(
    source "$stages_script"
    run_stage good ctest --test-dir "$scratch/passing" >/dev/null
    run_stage mixed ctest --test-dir "$scratch/mixed" >/dev/null
    run_stage plain true >/dev/null
    run_stage broken false >/dev/null
    print_stage_summary
    echo "status $?"
)
summary=$(sed -n '/^=== summary/,$p' <<<"$failing_run")
expect "a passing CTest stage" "$summary" "stage good +ok: built; tests: 2 passed, 0 failed, 0 skipped"
expect "a failing CTest stage" "$summary" "stage mixed +FAILED \(exit status 8\): built; tests: 1 passed, 1 failed, 1 skipped"
expect "a stage without tests" "$summary" "stage plain +ok: done; no CTest tests"
expect "a stage that fails before any test" "$summary" "stage broken +FAILED \(exit status 1\): stopped before any CTest result"
expect "the counts over all stages" "$summary" "ctest, all stages: 3 passed, 1 failed, 1 skipped"
expect "the verdict" "$summary" "verdict: FAILED in mixed broken"
expect "a failing status" "$summary" "status 1"
[[ $(grep -c . <<<"$summary") -eq 8 ]] || { echo "the summary has lines of its own only: $summary"; problems=$((problems + 1)); }

passing_run=$(
    source "$stages_script"
    run_stage good ctest --test-dir "$scratch/passing" >/dev/null
    run_stage plain true >/dev/null
    print_stage_summary
    echo "status $?"
)
expect "the verdict of a clean run" "$passing_run" "verdict: PASSED, every stage succeeded"
expect "a clean run's status" "$passing_run" "status 0"
expect "a clean run's counts" "$passing_run" "ctest, all stages: 2 passed, 0 failed, 0 skipped"

# The stage's own output is shown as it comes, not swallowed.
shown=$(source "$stages_script"; run_stage talk echo "said by the stage")
expect "the stage's output" "$shown" "said by the stage"

if [[ $problems -ne 0 ]]; then
    echo "--- the failing run printed:"
    echo "$failing_run"
    exit 1
fi
echo "the stage summary matches CTest's results"
