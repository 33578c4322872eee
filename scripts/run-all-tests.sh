#!/usr/bin/env bash
# Builds and runs every test: the optimised build (with the module's lifecycle
# under valgrind), the whole suite again under AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# each fuzz target for a bounded time (FUZZ_SECONDS, default 60 each), and the
# Windows leg (the DLLs cross-built with MinGW-w64, their tests under Wine),
# and the Debian packages, held to lintian and Debian's layout.
# Exits non-zero as soon as any step, test or fuzz target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --workflow --preset release
cmake --workflow --preset asan
cmake --workflow --preset tsan
cmake --workflow --preset fuzz
scripts/run-fuzzers.sh "${FUZZ_SECONDS:-60}"
scripts/run-windows-tests.sh
scripts/build-packages.sh
