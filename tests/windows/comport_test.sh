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
#   comport_test.sh <velmora-flash.exe> <fake_esptool.exe> <write_test_bundle.exe>
#
# VELMORA_COMPORT_PREFIX names the prefix (made on first use). Its wineserver is this test's own
# and is restarted to take up the port mapping, so that no other test's server is touched.
set -uo pipefail
: "${VELMORA_COMPORT_PREFIX:?set it to the Wine prefix to use}"
flash=$(realpath "$1")
tool=$(realpath "$2")
bundle_writer=$(realpath "$3")
. "$(dirname "$0")/../../scripts/wine-xvfb.sh"
velmora_wine_env "$VELMORA_COMPORT_PREFIX"
work=$(mktemp -d)
log=$WINEPREFIX.log
lines=$WINEPREFIX-lines # fixed paths: the mapping in the prefix stays valid from run to run
background=()
passed=0 failed=0

check() { # description, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
contains() { grep -qxF -- "$2" "$1"; } # file, whole line
has() { grep -qF -- "$2" "$1"; }        # file, text
# Whether stty's listing in the file shows the setting, one of its words ("115200", "-cstopb").
shows() { tr ' ;' '\n\n' <"$1" | grep -qxF -- "$2"; }

cleanup() {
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

(cd "$run" && wine "$run/velmora-flash.exe" flash bundle.zip --port COM10 --port COM11 --port COM12 </dev/null \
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

echo "$passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  for f in bundle.log out err stty10 stty12; do
    echo "--- $f"
    cat "$work/$f" 2>/dev/null
  done
  exit 1
fi
