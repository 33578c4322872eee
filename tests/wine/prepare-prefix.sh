#!/usr/bin/env bash
# Prepares a Wine prefix for headless test runs: created once, then reused.
# A crash must end the program at once with a failing status, so the crash
# dialog and the automatic debugger are switched off. Then it starts the
# prefix's Wine server for the tests that follow, kept for half a minute after
# the last program ends: a server that Wine starts for each program holds
# that test's output open for seconds after the program is gone.
# Usage: prepare-prefix.sh <prefix directory>
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY

keep_server_running() {
    wineserver -p30 </dev/null >/dev/null 2>&1 || true  # one already running serves as well
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1  # its half minute starts after a first client
}

if [[ -f $prefix/.ready ]]; then
    keep_server_running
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
keep_server_running
