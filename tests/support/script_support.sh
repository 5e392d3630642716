# What the test scripts share: their checks, and the simulated board (a Linux program,
# sim_board_server) that velmora-flash flashes, installed or under Wine. Source it.
#
#   check DESCRIPTION COMMAND...        counts and prints one check
#   contains FILE LINE / has FILE TEXT  a whole line / a text in a file
#   sim_board_start SERVER DUMP TRANSPORT [OPTIONS...]
#                                       starts a board (pty or rfc2217); sets sim_address
#   sim_board_stop COUNTERS             stops it: its flash goes to DUMP, its counters to COUNTERS
#   counter FILE NAME                   one counter's value
#   write_test_bundle FILE              the bundle tests/windows/write_test_bundle.cpp writes
#                                       (an ESP32-S3 boot image and app), with Info-ZIP zip
#   test_bundle_flash                   what flashing that bundle leaves on an erased 4 MB
#                                       flash, on standard output

passed=0 failed=0
check() {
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
contains() { grep -qxF -- "$2" "$1"; }
has() { grep -qF -- "$2" "$1"; }

sim_pid='' sim_address='' sim_out=''
sim_board_start() {
  local server=$1 dump=$2
  shift 2
  sim_out=$(mktemp)
  "$server" "$1" --dump "$dump" "${@:2}" </dev/null >"$sim_out" 2>&1 &
  sim_pid=$!
  sim_address=''
  for _ in $(seq 600); do # 30 s at most: a loaded machine starts programs slowly
    sim_address=$(head -n 1 "$sim_out")
    [ -n "$sim_address" ] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the simulated board did not start: $(cat "$sim_out")" >&2
  return 1
}
sim_board_stop() {
  [ -n "$sim_pid" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  tail -n +2 "$sim_out" >"$1"
  rm -f "$sim_out"
  sim_pid=''
}
counter() { awk -v name="$2" '$1 == name { print $2 }' "$1"; }

write_test_bundle() {
  local dir out
  dir=$(mktemp -d)
  out=$(realpath -m "$1")
  printf '%s' '{"productId":"velmora-s3-devkit","displayName":"Velmora S3 DevKit","chip":"esp32s3",' \
    '"files":[{"path":"bootloader.bin","address":"0x1000"},{"path":"app.bin","address":"0x10000"}]}' \
    >"$dir/manifest.json"
  head -c $((0x1000)) /dev/zero | tr '\0' b >"$dir/bootloader.bin"
  head -c $((0x4000)) /dev/zero | tr '\0' a >"$dir/app.bin"
  rm -f "$out"
  (cd "$dir" && zip -q -X "$out" manifest.json bootloader.bin app.bin)
  local status=$?
  rm -rf "$dir"
  return "$status"
}

# Erased bytes, then the boot image (4 KB of "b" at 0x1000), then the app (16 KB of "a" at
# 0x10000). Neither lies at the ESP32-S3's boot image offset (0x0), so neither is patched.
test_bundle_flash() {
  erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }
  erased $((0x1000))
  head -c $((0x1000)) /dev/zero | tr '\0' b
  erased $((0x10000 - 0x2000))
  head -c $((0x4000)) /dev/zero | tr '\0' a
  erased $((0x400000 - 0x14000))
}
