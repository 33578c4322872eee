#!/usr/bin/env bash
# Builds and runs every test: the optimised build, then the whole suite again
# under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, then the
# Windows leg (the DLLs cross-built with MinGW-w64, their tests under Wine).
# Exits non-zero as soon as any step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake --workflow --preset release
cmake --workflow --preset asan
scripts/run-windows-tests.sh
