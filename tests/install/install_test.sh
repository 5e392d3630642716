#!/usr/bin/env bash
# The installed release: `cmake --install` with DESTDIR into a temporary folder, the desktop
# entry and metadata validated, the installed velmora-flash run from a copy of the prefix moved
# elsewhere with the source tree hidden (it also flashes the simulated board), and the installed
# app started under Xvfb.
#
#   install_test.sh <build dir> <source dir> <version> <application id>
set -euo pipefail

build=$1 source=$2 version=$3 app_id=$4
. "$source/scripts/wine-xvfb.sh"
. "$source/tests/support/script_support.sh"
work=$(mktemp -d)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  sim_board_stop /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what, got, want
  if [ "$2" != "$3" ]; then fail "$1: got [$2], want [$3]"; fi
}

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/install.log"
prefix=$work/stage/usr

echo "== layout"
expected_files=(
  bin/velmora-updater bin/velmora-flash
  share/velmora-updater/app-config.json
  share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml
  share/icons/hicolor/scalable/apps/$app_id.svg
  share/man/man1/velmora-flash.1.gz share/bash-completion/completions/velmora-flash
  share/doc/velmora-updater/esp-serial-flasher/LICENSE share/doc/velmora-updater/esp-serial-flasher/NOTICE.txt
)
for size in 16 24 32 48 64 128 256 512; do
  expected_files+=("share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for file in "${expected_files[@]}"; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -d "$prefix/share/velmora-updater/tools" ] || fail "no folder share/velmora-updater/tools"
for program in velmora-updater velmora-flash; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program cannot be run"
done
# Each PNG is drawn at the size its folder names (width and height from the IHDR chunk).
for size in 16 24 32 48 64 128 256 512; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  [ -f "$png" ] || continue
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  expect_eq "size of the ${size}x${size} icon" "$dims" "${size}x${size}"
done
svg=$prefix/share/icons/hicolor/scalable/apps/$app_id.svg
grep -q 'width="64" height="64" viewBox="640 0 64 64"' "$svg" || fail "the scalable icon does not frame the icon group"
# Rendered whole, the scalable icon is the same picture as the rendered group.
rsvg-convert -w 64 -h 64 -o "$work/scalable.png" "$svg"
rsvg-convert -i icon -w 64 -h 64 -o "$work/group.png" "$source/web/artwork/velmora.svg"
cmp -s "$work/scalable.png" "$work/group.png" || fail "the scalable icon does not show the icon group"

echo "== desktop entry and metadata"
desktop=$prefix/share/applications/$app_id.desktop
metainfo=$prefix/share/metainfo/$app_id.metainfo.xml
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate failed"
expect_eq "desktop-file-validate output" "$out" ""
out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || fail "appstreamcli: $out"
if grep -qE '^[EWI]: ' <<<"$out"; then fail "appstreamcli reports: $out"; fi
key() { sed -n "s/^$1=//p" "$desktop"; }
expect_eq "desktop Icon" "$(key Icon)" "$app_id"
expect_eq "desktop StartupWMClass" "$(key StartupWMClass)" "$app_id"
expect_eq "desktop Exec" "$(key Exec)" "velmora-updater"
expect_eq "metadata id" "$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")" "$app_id"
expect_eq "metadata launchable" "$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")" \
  "$app_id.desktop"
expect_eq "metadata release" "$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo")" "$version"
for tag in description screenshots project_license content_rating; do
  grep -q "<$tag" "$metainfo" || fail "metadata has no <$tag>"
done

echo "== manual page"
gzip -dc "$prefix/share/man/man1/velmora-flash.1.gz" >"$work/velmora-flash.1"
out=$(groff -man -ww -z "$work/velmora-flash.1" 2>&1)
expect_eq "groff warnings" "$out" ""
grep -q "velmora-flash $version" "$work/velmora-flash.1" || fail "the manual page does not carry version $version"

echo "== the moved prefix, the source tree out of reach"
mkdir -p "$work/elsewhere"
mv "$prefix" "$work/elsewhere/velmora"
moved=$work/elsewhere/velmora
catalogue=$moved/share/velmora-updater/app-config.json
# The installed catalogue gets a product of its own: only a run that reads it can show it.
sed -i 's/"products": *\[/"products": [{"id": "installed-probe", "displayName": "Installed Probe", "chip": "x", "flashMode": "dio", "flashFreq": "40m", "flashSize": "4MB", "baudRate": 115200, "eraseFirst": false, "appImageAddress": "0x10000", "images": []},/' \
  "$catalogue"
grep -q installed-probe "$catalogue" || fail "could not alter the installed catalogue"

# Runs a command with the source tree (which holds the build and its fallback folder) covered
# by an empty folder, in a mount namespace of its own.
hidden() {
  local as_root=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || as_root=(unshare --user --map-root-user --mount --propagation private)
  "${as_root[@]}" bash -c 'mount -t tmpfs velmora-hidden "$1" && shift && cd / && exec "$@"' hide "$source" "$@"
}
if ! hidden true 2>/dev/null; then
  fail "cannot hide the source tree: this test needs mount namespaces (run as root, or allow user namespaces)"
fi
out=$(hidden ls -A "$source" 2>&1) || true
expect_eq "the hidden source tree" "$out" ""

out=$(hidden env -i PATH=/usr/bin:/bin HOME="$work" "$moved/bin/velmora-flash" --json products 2>&1) ||
  fail "installed velmora-flash products failed: $out"
expect_eq "first product listed" "$(head -n1 <<<"$out")" '{"id":"installed-probe","displayName":"Installed Probe"}'
expect_eq "products listed" "$(wc -l <<<"$out")" "$(($(grep -c '"displayName"' "$source/updater/resources/app-config.json") + 1))"

out=$(hidden "$moved/bin/velmora-flash" --version 2>&1) || fail "velmora-flash --version failed"
expect_eq "velmora-flash --version" "$out" "velmora-flash $version"

echo "== a flash with nothing else installed"
# The installed velmora-flash flashes the simulated board (RFC 2217 on loopback) with its own
# engine: no Python, no tool, the source tree out of reach. The test bundle's images are no
# firmware a board could start, so the boot check (tested on its own) is off.
server=$build/tests/sim_board/sim_board_server
if [ -x "$server" ]; then
  write_test_bundle "$work/bundle.zip" || fail "could not write the test bundle"
  test_bundle_flash >"$work/expected-flash"
  if sim_board_start "$server" "$work/board.flash" rfc2217; then
    out=$(hidden env -i PATH=/usr/bin:/bin HOME="$work" "$moved/bin/velmora-flash" flash "$work/bundle.zip" \
      --port "$sim_address" --flasher builtin --boot-check 0 2>&1) || fail "the installed velmora-flash did not flash: $out"
    sim_board_stop "$work/board.counters"
    grep -qxF "$sim_address: Flash complete." <<<"$out" || fail "no \"Flash complete.\" in: $out"
    cmp -s "$work/expected-flash" "$work/board.flash" || fail "the board's flash does not hold the bundle"
  else
    fail "the simulated board did not start"
  fi
else
  fail "no simulated board at $server"
fi

# Without the installed catalogue there is nothing left to read.
mv "$catalogue" "$work/catalogue.json"
out=$(hidden "$moved/bin/velmora-flash" --json products 2>/dev/null) && fail "products succeeded without a catalogue"
expect_eq "products without a catalogue" "$out" \
  '{"code":"resource_missing","message":"Required resource file is missing.","help":"app-config.json"}'
mv "$work/catalogue.json" "$catalogue"

echo "== bash completion"
complete_line() { # words...; prints the completions for the last word
  bash -c 'source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _velmora_flash velmora-flash "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
    complete "$moved/share/bash-completion/completions/velmora-flash" "$@"
}
expect_eq "commands" "$(complete_line velmora-flash "")" "flash info inspect ports products "
expect_eq "flash options" "$(complete_line velmora-flash flash fw.zip --p)" "--port --product "
expect_eq "top-level options" "$(complete_line velmora-flash --)" "--help --json --version "
expect_eq "product ids from the installed catalogue" \
  "$(complete_line "$moved/bin/velmora-flash" flash fw.zip --product inst)" "installed-probe "

echo "== the installed app under Xvfb"
# Started from the moved prefix; its window must appear with the desktop entry's class.
cat >"$work/start-app.sh" <<'EOF'
set -u
"$1" >"$2/app.log" 2>&1 &
app=$!
window=""
# The window is named before it is shown: wait until it is viewable.
for _ in $(seq 1 300); do
  window=$(xwininfo -root -tree 2>/dev/null | awk '/"Velmora Updater"/ {print $1; exit}')
  [ -n "$window" ] && xwininfo -id "$window" 2>/dev/null | grep -q IsViewable && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  echo "no window"
else
  xprop -id "$window" WM_CLASS
  xwininfo -id "$window" | sed -n 's/^ *\(Width\|Height\|Map State\): */\1 /p'
fi
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
exit 0
EOF
out=$(velmora_xvfb_run bash "$work/start-app.sh" "$moved/bin/velmora-updater" "$work" 2>&1)
expect_eq "the installed app's window" "$out" "WM_CLASS(STRING) = \"$app_id\", \"$app_id\"
Width 980
Height 680
Map State IsViewable"
if [ "$out" = "no window" ]; then cat "$work/app.log" >&2; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all install checks passed"
