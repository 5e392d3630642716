#!/usr/bin/env bash
# Bundle benchmark: our inspection and extraction, each as a whole process, against Info-ZIP's
# unzip on the same bundles in the same run, and peak memory while extracting a large image.
# Usage: run.sh <path to bundle_tool>   (RUNS_INSPECT, RUNS_EXTRACT adjust the repetitions)
set -euo pipefail
tool="$(realpath "$1")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
runs_inspect="${RUNS_INSPECT:-40}"
runs_extract="${RUNS_EXTRACT:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"   # our work folders land here
mkdir -p "$TMPDIR"

# The images are larger than any flash, so the size is left to the tool to detect.
manifest='{"productId":"bench","chip":"vx1","flashSize":"detect","files":[{"path":"firmware/app.bin","address":"0x10000"}]}'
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

# Hostile bundles, each against a normal bundle of about the same archive size, in this run.
echo
echo "making hostile bundles"
mkdir -p "$work/hostile"
cd "$work/hostile"
python3 "$here/hostile.py"
# The hostile bundles are refused: their failures are the expected outcome here.
attempt() { "$@" 2>/dev/null || true; }
hostile_ms() { local n=$1; shift; mean_ms "$n" attempt "$@"; }
hostile_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

normal_inspect=$(mean_ms "$runs_inspect" "$tool" inspect normal.zip)
normal_extract=$(mean_ms "$runs_extract" "$tool" extract normal.zip)
normal_inspect_kb=$(hostile_kb "$tool" inspect normal.zip)
normal_extract_kb=$(hostile_kb "$tool" extract normal.zip)
keys_inspect=$(hostile_ms "$runs_extract" "$tool" inspect keys.zip)
keys_kb=$(hostile_kb "$tool" inspect keys.zip || true)
overlap_extract=$(hostile_ms "$runs_extract" "$tool" extract overlap.zip)
overlap_kb=$(hostile_kb "$tool" extract overlap.zip || true)
window_extract=$(hostile_ms "$runs_extract" "$tool" extract window.zip)
window_kb=$(hostile_kb "$tool" extract window.zip || true)
written_kb=$(du -sk "$TMPDIR" | cut -f1)

echo "unknown key of 8 million zeros (16 KB bundle), inspect: ${keys_inspect} ms, ${keys_kb} KiB peak;" \
  "ratios to a normal 16 KB bundle: time $(calc "$keys_inspect / $normal_inspect") (target <= 2)," \
  "memory $(calc "$keys_kb / $normal_inspect_kb")"
echo "200 entries sharing one 100 MB image (113 KB bundle), extract: ${overlap_extract} ms, ${overlap_kb} KiB peak;" \
  "ratios to a normal bundle: time $(calc "$overlap_extract / $normal_extract"), memory $(calc "$overlap_kb / $normal_extract_kb")"
echo "zstd image asking for a 256 MB window (10 KB bundle), extract: ${window_extract} ms, ${window_kb} KiB peak;" \
  "ratios to a normal bundle: time $(calc "$window_extract / $normal_extract"), memory $(calc "$window_kb / $normal_extract_kb")"
echo "everything the benchmark unpacked: ${written_kb} KiB"
