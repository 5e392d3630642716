#!/usr/bin/env bash
# Bundle benchmark: our inspection and extraction, each as a whole process, against Info-ZIP's
# unzip on the same bundles in the same run, and peak memory while extracting a large image.
# Usage: run.sh <path to bundle_tool>   (RUNS_INSPECT, RUNS_EXTRACT adjust the repetitions)
set -euo pipefail
tool="$(realpath "$1")"
runs_inspect="${RUNS_INSPECT:-40}"
runs_extract="${RUNS_EXTRACT:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"   # our work folders land here
mkdir -p "$TMPDIR"

manifest='{"productId":"bench","chip":"vx1","files":[{"path":"firmware/app.bin","address":"0x10000"}]}'
# Firmware-like data: compresses, but not to nothing.
make_image() { head -c $(( $1 * 3 / 4 )) /dev/urandom | base64 -w 0 | head -c "$1" > "$2"; }

echo "making bundles with Info-ZIP zip in $work"
mkdir -p "$work/src/firmware" "$work/src/assets"
cd "$work/src"
printf '%s' "$manifest" > manifest.json
make_image $((64 << 20)) firmware/app.bin
for i in $(seq 1 2000); do echo "asset $i" > "assets/a$i.txt"; done
zip -q -r ../inspect.zip manifest.json firmware assets
zip -q ../extract.zip manifest.json firmware/app.bin
make_image $((256 << 20)) firmware/app.bin
zip -q ../big.zip manifest.json firmware/app.bin
cd "$work"

now() { date +%s%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# Runs a command N times; prints the mean in milliseconds.
mean_ms() {
  local n=$1; shift
  local start end
  start=$(now)
  for _ in $(seq 1 "$n"); do "$@" >/dev/null; done
  end=$(now)
  calc "($end - $start) / $n / 1000000"
}
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

"$tool" inspect inspect.zip                       # warm the page cache for both sides
unzip -p inspect.zip manifest.json >/dev/null
ours_inspect=$(mean_ms "$runs_inspect" "$tool" inspect inspect.zip)
theirs_inspect=$(mean_ms "$runs_inspect" unzip -p inspect.zip manifest.json)

"$tool" extract extract.zip
unzip -o -q extract.zip -d out >/dev/null
ours_extract=$(mean_ms "$runs_extract" "$tool" extract extract.zip)
theirs_extract=$(mean_ms "$runs_extract" unzip -o -q extract.zip -d out)

idle_kb=$(peak_kb "$tool" idle)
big_kb=$(peak_kb "$tool" extract big.zip)

echo
echo "inspect (2,000 entries + 64 MB image): ours ${ours_inspect} ms, unzip -p ${theirs_inspect} ms;" \
  "cost ratio ours/unzip = $(calc "$ours_inspect / $theirs_inspect") (target <= 2)"
echo "extract (64 MB deflated image): ours ${ours_extract} ms, unzip -o ${theirs_extract} ms;" \
  "speed ratio ours/unzip = $(calc "$theirs_extract / $ours_extract") (target >= 0.8)"
echo "peak RSS extracting a 256 MB image: ${big_kb} KiB, idle process ${idle_kb} KiB;" \
  "difference $(calc "($big_kb - $idle_kb) / 1024") MiB (target <= 16)"
