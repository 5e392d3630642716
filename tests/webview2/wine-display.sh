#!/usr/bin/env bash
# Runs a Windows program under Wine in an X display of its own (Xvfb). Windows need Wine's
# server and its services started inside the display, so this starts them there, in the prefix
# VELMORA_WINE_DISPLAY_PREFIX (made on first use), and stops them when the program ends: they
# would otherwise hold the test's output open.
#   wine-display.sh <program.exe> [arguments...]
set -uo pipefail
: "${VELMORA_WINE_DISPLAY_PREFIX:?set it to the Wine prefix to use}"
. "$(dirname "$0")/../../scripts/wine-xvfb.sh"
if [ -z "${VELMORA_IN_DISPLAY:-}" ]; then
  export VELMORA_IN_DISPLAY=1
  velmora_xvfb_run "$0" "$@"
  exit
fi
velmora_wine_env "$VELMORA_WINE_DISPLAY_PREFIX"
log=$WINEPREFIX.log
: >"$log"
velmora_wine_start "$log"
wine "$@" </dev/null
status=$?
wineserver -k >/dev/null 2>&1
exit $status
