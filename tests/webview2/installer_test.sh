#!/usr/bin/env bash
# Installs the Windows installer silently under Wine into a fresh, temporary Wine profile, checks
# what it put where, runs the app's "no runtime" start from the installed folder, flashes a
# simulated board (over RFC 2217 on loopback) with the installed velmora-flash.exe and nothing
# else, uninstalls silently and checks that nothing of it is left.
#   installer_test.sh <setup.exe> [start_probe.exe [write_test_bundle.exe sim_board_server]]
set -uo pipefail
setup=$(realpath "$1")
probe=${2:+$(realpath "$2")}
bundle_writer=${3:+$(realpath "$3")}
sim_server=${4:+$(realpath "$4")}
work=$(mktemp -d)
. "$(dirname "$0")/../../scripts/wine-xvfb.sh"
. "$(dirname "$0")/../support/script_support.sh"
velmora_wine_env "$work/prefix"
cleanup() {
  sim_board_stop /dev/null
  wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Wine's own service processes keep output pipes open: their output goes to a file.
wineboot --init >"$work/wine.log" 2>&1 </dev/null
user=$(wine cmd /c echo %USERNAME% 2>/dev/null </dev/null | tr -d '\r')
home=$WINEPREFIX/drive_c/users/$user
dir="$home/AppData/Local/Programs/Velmora Updater"
shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velmora Updater.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.velmora.flasher'

wine "$setup" /S >>"$work/wine.log" 2>&1 </dev/null
wineserver -w
for f in velmora-updater.exe WebView2Loader.dll app-config.json velmora-flash.exe Uninstall.exe; do
  check "installed $f" test -f "$dir/$f"
done
no_debug_information() {
  local headers
  headers=$(x86_64-w64-mingw32-objdump -h "$1") && ! grep -q '\.debug_' <<<"$headers"
}
for f in velmora-updater.exe velmora-flash.exe; do
  check "$f carries no debug information" no_debug_information "$dir/$f"
done
check "the tools folder is there, empty" test -d "$dir/tools" -a -z "$(ls -A "$dir/tools" 2>/dev/null)"
for f in LICENSE NOTICE.txt; do
  check "the flashing library's $f" test -f "$dir/licenses/esp-serial-flasher/$f"
done
check "Start-menu entry" test -f "$shortcut"
check "uninstall entry names the product" \
  bash -c "wine reg query '$key' /v DisplayName 2>/dev/null </dev/null | grep -q 'Velmora Updater'"
check "nothing written for all users" test ! -e "$WINEPREFIX/drive_c/Program Files/Velmora Updater"

if [ -n "$probe" ]; then
  check "the installed app says that the WebView2 runtime is missing and ends with 1" \
    wine "$probe" "C:\\users\\$user\\AppData\\Local\\Programs\\Velmora Updater\\velmora-updater.exe" 1 \
    "WebView2 Runtime" </dev/null
fi

if [ -n "$sim_server" ]; then
  # The tools folder is empty: the default "auto" flashes with the built-in engine.
  (cd "$work" && wine "$bundle_writer" bundle.zip </dev/null >>"$work/wine.log" 2>&1)
  test_bundle_flash >"$work/expected-flash"
  if sim_board_start "$sim_server" "$work/board.flash" rfc2217; then
    # The test bundle's images are no firmware a board could start: the boot check is off here.
    (cd "$work" && wine "$dir/velmora-flash.exe" flash bundle.zip --port "$sim_address" --boot-check 0 </dev/null \
      >"$work/flash.out" 2>&1)
    status=$?
    sim_board_stop "$work/board.counters"
    tr -d '\r' <"$work/flash.out" >"$work/flash.log"
    check "the installed velmora-flash.exe flashes a board with nothing else installed (exit $status)" \
      test "$status" -eq 0
    check "it says it uses its own engine" contains "$work/flash.log" "$sim_address: Flasher: built-in"
    check "the board's flash holds the bundle, byte for byte" cmp -s "$work/expected-flash" "$work/board.flash"
    [ "$status" -eq 0 ] || cat "$work/flash.log"
  else
    check "the simulated board started" false
  fi
fi

wine "$dir/Uninstall.exe" /S >>"$work/wine.log" 2>&1 </dev/null
wineserver -w
check "the install folder is gone" test ! -e "$dir"
check "the Start-menu entry is gone" test ! -e "$shortcut"
check "the uninstall entry is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1 </dev/null"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
