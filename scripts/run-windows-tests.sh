#!/usr/bin/env bash
# The Windows leg: installs the cross toolchain and Wine of both widths, builds
# the 64-bit and 32-bit DLLs and filter-host.exe, and runs every test of both
# trees under Wine. A tree whose tests cannot run fails at its configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh windows
cmake --workflow --preset windows-x64
cmake --workflow --preset windows-x86
