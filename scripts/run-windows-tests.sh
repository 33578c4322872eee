#!/usr/bin/env bash
# The Windows leg: installs the cross toolchain and Wine, builds the 64-bit and
# 32-bit DLLs and runs their tests. The 64-bit tests run under Wine in full;
# the 32-bit tree is built and its DLL checked, and its programs run under
# Wine only where 32-bit Wine is installed (scripts/run-windows-x86-tests.sh
# forces that run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh windows
cmake --workflow --preset windows-x64
cmake --workflow --preset windows-x86
