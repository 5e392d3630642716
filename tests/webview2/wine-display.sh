#!/usr/bin/env bash
# Runs a Windows program under Wine in an X display of its own (Xvfb). Windows need Wine's
# server and its services started inside the display, so this starts them there, in the prefix
# VELMORA_WINE_DISPLAY_PREFIX (made on first use), and stops them when the program ends: they
# would otherwise hold the test's output open.
#   wine-display.sh <program.exe> [arguments...]
set -uo pipefail
: "${VELMORA_WINE_DISPLAY_PREFIX:?set it to the Wine prefix to use}"
if [ -z "${VELMORA_IN_DISPLAY:-}" ]; then
  VELMORA_IN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$@"
fi
export WINEPREFIX=$VELMORA_WINE_DISPLAY_PREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
log=$WINEPREFIX.log
wineserver -p >"$log" 2>&1 </dev/null
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >>"$log" 2>&1 </dev/null
wine cmd /c exit >>"$log" 2>&1 </dev/null
wine "$@" </dev/null
status=$?
wineserver -k >/dev/null 2>&1
exit $status
