#!/usr/bin/env bash
# On demand: the 32-bit Windows tests under Wine, on a machine with 32-bit Wine
# (as root: dpkg --add-architecture i386 && apt-get update &&
# apt-get install wine32:i386, which upgrades many system packages).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset windows-x86 -DOVAL_FADE_RUN_UNDER_WINE=ON
cmake --build --preset windows-x86
ctest --preset windows-x86
