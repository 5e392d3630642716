#!/usr/bin/env bash
# A port name travels from velmora-flash.exe's command line to a real serial line.
#
# socat makes two pseudo-terminal pairs; one end of each is mapped into a Wine prefix of this
# test's own as COM10 and COM12 (COM11 stays unmapped). velmora-flash.exe flashes a real bundle
# on all three ports at once with the fake tool, which opens the port named by its --port as a
# Windows program does, sets 115200 8N1, writes a greeting and prints the reply line it reads.
# This script answers on the other end of each pair and checks the greeting that arrived, the
# line settings the tool left on its end, and what velmora-flash.exe printed.
#
# Then the built-in engine: a simulated board on a pseudo-terminal mapped as COM20 (nothing can
# reset it; it waits in its loader), and the same board over RFC 2217 on loopback (resets reach
# it), flashed by velmora-flash.exe with no tool beside it. What the board's flash holds
# afterwards is compared with what the bundle says.
#
#   comport_test.sh <velmora-flash.exe> <fake_esptool.exe> <write_test_bundle.exe> <sim_board_server>
#
# VELMORA_COMPORT_PREFIX names the prefix (made on first use). Its wineserver is this test's own
# and is restarted to take up the port mapping, so that no other test's server is touched.
set -uo pipefail
: "${VELMORA_COMPORT_PREFIX:?set it to the Wine prefix to use}"
flash=$(realpath "$1")
tool=$(realpath "$2")
bundle_writer=$(realpath "$3")
sim_server=$(realpath "$4")
. "$(dirname "$0")/../../scripts/wine-xvfb.sh"
. "$(dirname "$0")/../support/script_support.sh"
velmora_wine_env "$VELMORA_COMPORT_PREFIX"
work=$(mktemp -d)
log=$WINEPREFIX.log
lines=$WINEPREFIX-lines # fixed paths: the mapping in the prefix stays valid from run to run
background=()

# Whether stty's listing in the file shows the setting, one of its words ("115200", "-cstopb").
shows() { tr ' ;' '\n\n' <"$1" | grep -qxF -- "$2"; }

cleanup() {
  sim_board_stop /dev/null
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  velmora_wine_stop
  rm -rf "$work" "$lines"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The tool's end starts at 9600 baud with 2 stop bits, so that 115200 baud and 1 stop bit seen
# there afterwards were set by the tool through Wine. (A pseudo-terminal always keeps 8 data bits
# and no parity, so those two cannot be told apart.)
rm -rf "$lines"
mkdir -p "$lines" "$WINEPREFIX"
for n in 10 12; do
  socat "pty,raw,echo=0,b9600,cstopb=1,link=$lines/com$n" "pty,raw,echo=0,link=$lines/test$n" \
    </dev/null >>"$log" 2>&1 &
  background+=($!)
done
for _ in $(seq 100); do
  [ -e "$lines/com10" ] && [ -e "$lines/test10" ] && [ -e "$lines/com12" ] && [ -e "$lines/test12" ] && break
  sleep 0.05
done
for n in 10 12; do
  stty -F "$lines/com$n" -a >"$work/stty-before$n" 2>&1
  for setting in 9600 cstopb; do
    check "COM$n: the tool's end starts with $setting" shows "$work/stty-before$n" "$setting"
  done
done

# Wine's services read the port mapping when they start: map, then restart this prefix's server.
# Wine's output goes to a file: its services would hold the test's output open.
velmora_wine_start "$log"
for n in 10 12; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$lines/com$n" /f >>"$log" 2>&1 </dev/null
done
wine reg add 'HKLM\Software\Wine\Ports' /v COM20 /d "$lines/board20" /f >>"$log" 2>&1 </dev/null
wine reg delete 'HKLM\Software\Wine\Ports' /v COM11 /f >>"$log" 2>&1 </dev/null
velmora_wine_start "$log"

# Answers one greeting on the test's end of a pair: records it and the line settings of the
# tool's end (read while the tool holds the port open, waiting for the reply), then replies.
answer() { # number, reply
  local n=$1
  exec 3<>"$lines/test$n"
  if IFS= read -r -t 60 greeting <&3; then
    printf '%s\n' "$greeting" >"$work/greeting$n"
    stty -F "$lines/com$n" -a >"$work/stty$n" 2>&1
    printf '%s\n' "$2" >&3
  fi
  exec 3>&-
}
answer 10 "reply from the board on ten" &
background+=($!)
answer 12 "reply from the board on twelve" &
background+=($!)

run=$work/run
mkdir -p "$run/tools"
# As the Windows package lays them out: the tool in a tools folder beside velmora-flash.exe.
cp "$flash" "$run/velmora-flash.exe"
cp "$tool" "$run/tools/esptool.exe"
printf '%s\n' 'out Connecting....\n' 'port greeting on ten\n' 'progress 20' 'out Hash of data verified.\n' \
  >"$run/tools/scenario.COM10.txt"
printf '%s\n' 'out Connecting....\n' 'port greeting on twelve\n' 'progress 20' 'out Hash of data verified.\n' \
  >"$run/tools/scenario.COM12.txt"
printf '%s\n' 'out Connecting....\n' 'port greeting on a missing port\n' >"$run/tools/scenario.txt"
(cd "$run" && wine "$bundle_writer" bundle.zip </dev/null >"$work/bundle.log" 2>&1)
check "the bundle was written" test -s "$run/bundle.zip"

(cd "$run" && wine "$run/velmora-flash.exe" flash bundle.zip --port COM10 --port COM11 --port COM12 --flasher esptool </dev/null \
  >"$work/out.txt" 2>"$work/err.txt")
status=$?
# Every tool has ended with velmora-flash.exe, so an answerer still running waits for nothing.
kill "${background[-1]}" "${background[-2]}" 2>/dev/null
wait "${background[-1]}" "${background[-2]}" 2>/dev/null
tr -d '\r' <"$work/out.txt" >"$work/out"
tr -d '\r' <"$work/err.txt" >"$work/err"

check "velmora-flash.exe exits with 1: one of three ports failed (got $status)" test "$status" -eq 1
for n in 10 12; do
  word=$([ "$n" = 10 ] && echo ten || echo twelve)
  check "COM$n: the tool's greeting arrived on its own line" contains "$work/greeting$n" "greeting on $word"
  for setting in 115200 -cstopb; do
    check "COM$n: the tool set $setting" shows "$work/stty$n" "$setting"
  done
  check "COM$n: the reply reached velmora-flash.exe" contains "$work/out" "COM$n: reply from the board on $word"
  check "COM$n: the run completed" contains "$work/out" "COM$n: Flash complete."
done
check "COM11: the tool could not open the unmapped port" \
  contains "$work/out" "COM11: fake tool: could not open port COM11 (os error 2)"
check "COM11: the failure is reported" has "$work/err" "COM11: error [flash_failed]"
check "the summary counts two of three" contains "$work/out" "Flashed 2 of 3 ports; 1 failed."

# The built-in engine. velmora-flash.exe alone in its folder: "auto" finds no tool and flashes
# with its own engine, as on a machine where nothing else was installed.
bare=$work/bare
mkdir -p "$bare"
cp "$flash" "$bare/velmora-flash.exe"
cp "$run/bundle.zip" "$bare/bundle.zip"
test_bundle_flash >"$work/expected-flash"
# flash_board NAME TRANSPORT SERVER-OPTIONS... -- FLASH-OPTIONS...: one board, one flash; leaves
# NAME.out, NAME.err, NAME.status, NAME.flash and NAME.counters in $work.
flash_board() {
  local name=$1 transport=$2
  shift 2
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  sim_board_start "$sim_server" "$work/$name.flash" "$transport" "${options[@]}" || return 1
  local port=$sim_address
  [ "$transport" = pty ] && port=COM20
  (cd "$bare" && wine "$bare/velmora-flash.exe" flash bundle.zip --port "$port" "$@" </dev/null \
    >"$work/$name.out.txt" 2>"$work/$name.err.txt")
  echo $? >"$work/$name.status"
  sim_board_stop "$work/$name.counters"
  tr -d '\r' <"$work/$name.out.txt" >"$work/$name.out"
  tr -d '\r' <"$work/$name.err.txt" >"$work/$name.err"
}
status_of() { test "$(cat "$work/$1.status")" -eq "$2"; }
same_flash() { cmp -s "$work/expected-flash" "$work/$1.flash"; }
at_least() { test "$(counter "$work/$1.counters" "$2")" -ge "$3"; }
none() { test "$(counter "$work/$1.counters" "$2")" -eq 0; }

flash_board com pty --link "$lines/board20" --
check "COM20: the built-in engine flashes and velmora-flash.exe exits with 0" status_of com 0
check "COM20: with no tool, auto picks the built-in engine" contains "$work/com.out" "COM20: Flasher: built-in"
check "COM20: the stub ran" contains "$work/com.out" "COM20: Stub running..."
check "COM20: both images were checked" test "$(grep -cxF 'COM20: Hash of data verified.' "$work/com.out")" -eq 2
check "COM20: a line without modem lines cannot reset; the user is told" \
  contains "$work/com.out" "COM20: This link cannot reset the board: reset it by hand to start the new firmware."
check "COM20: the board's flash holds the bundle, byte for byte" same_flash com

flash_board mismatch pty --link "$lines/board20" --chip esp32c3 -- --flasher builtin
check "COM20, another chip: exits with 1" status_of mismatch 1
check "COM20, another chip: chip_mismatch names both" has "$work/mismatch.err" \
  "COM20: error [chip_mismatch]: This firmware is for a different chip. The bundle is for ESP32-S3; the board on COM20 is an ESP32-C3."
check "COM20, another chip: nothing was erased" none mismatch erases
check "COM20, another chip: nothing was written" none mismatch blocks

flash_board dropped pty --link "$lines/board20" --fault drop_halfway -- --flasher builtin
check "COM20, the line goes away halfway: exits with 1" status_of dropped 1
check "COM20, the line goes away halfway: unstable_connection" has "$work/dropped.err" "COM20: error [unstable_connection]"

# The test bundle's images are no firmware a board could start: the boot check is off here.
flash_board network rfc2217 -- --flasher builtin --boot-check 0
url=$(head -n 1 "$work/network.out" | sed 's/: .*//')
check "RFC 2217: the built-in engine flashes and velmora-flash.exe exits with 0" status_of network 0
check "RFC 2217: the port is the board's URL" has "$work/network.out" "rfc2217://127.0.0.1:"
check "RFC 2217: the reset put the board in its loader" at_least network boots_into_loader 1
check "RFC 2217: the hard reset started the new firmware" at_least network boots_into_firmware 1
check "RFC 2217: the log says so" contains "$work/network.out" "$url: Hard resetting via RTS pin..."
check "RFC 2217: the board's flash holds the bundle, byte for byte" same_flash network

echo "$passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  for f in bundle.log out err stty10 stty12 com.out com.err mismatch.err dropped.out dropped.err network.out \
    network.err; do
    echo "--- $f"
    cat "$work/$f" 2>/dev/null
  done
  exit 1
fi
