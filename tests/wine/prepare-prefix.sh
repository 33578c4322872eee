#!/usr/bin/env bash
# Prepares a Wine prefix for headless test runs: created once, then reused.
# A crash must end the program at once with a failing status, so the crash
# dialog and the automatic debugger are switched off.
# Usage: prepare-prefix.sh <prefix directory>
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
if [[ -f $prefix/.ready ]]; then
    exit 0
fi
mkdir -p "$prefix"
wineboot --init
# The prefix's default registry is still being written after wineboot
# returns; changes made before it settles can be overwritten.
wineserver --wait
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
for key in 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
           'HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
    wine reg add "$key" /v Auto /t REG_SZ /d 0 /f
    wine reg delete "$key" /v Debugger /f >/dev/null 2>&1 || true
done
wineserver --wait
touch "$prefix/.ready"
