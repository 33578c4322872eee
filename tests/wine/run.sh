#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, headless and quiet;
# the program's exit status is this script's.
# Usage: run.sh <prefix directory> <program> [arguments...]
set -euo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
shift
exec wine "$@"
