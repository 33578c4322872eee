#!/usr/bin/env bash
# Builds and runs every test: the optimised build (with the module's lifecycle
# under valgrind), the whole suite again under AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# each fuzz target for a bounded time (FUZZ_SECONDS, default 60 each), and the
# Windows leg (the DLLs cross-built with MinGW-w64, their tests under Wine),
# and the Debian packages, held to lintian and Debian's layout.
# Every stage runs even when one before it failed, so that one run shows all
# that is wrong; the run ends with one line per stage, the CTest counts over
# all stages and a verdict, and exits non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-stages.sh

# Without the tools no stage can say anything.
scripts/install-dependencies.sh || exit 1
run_stage release cmake --workflow --preset release
run_stage asan cmake --workflow --preset asan
run_stage tsan cmake --workflow --preset tsan
run_stage fuzz-build cmake --workflow --preset fuzz
run_stage fuzzers scripts/run-fuzzers.sh "${FUZZ_SECONDS:-60}"
run_stage windows scripts/run-windows-tests.sh
run_stage packages scripts/build-packages.sh
print_stage_summary
