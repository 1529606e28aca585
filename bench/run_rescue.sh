#!/usr/bin/env bash
# rescue's repairs, timed: a 1 MB text enciphered by each program, sent in
# text mode and damaged besides (a changed byte, a lost byte, an extra byte,
# for bitshuf an unreadable sector), repaired with the key on one core; then
# a damaged bitshuf file with the key unknown, on every core, beside
# findkey's whole search of the undamaged file. Best of RUNS runs (the
# searches: of SEARCH_RUNS). Then, for 1 MB and 50 MiB of text under each
# program with a changed, a lost and an extra byte, and undamaged: the
# time, the peak memory and the share of plain bytes restored exactly.
#
#   bench/run_rescue.sh [BUILD_DIR]          (default: build/release)
#   RUNS=5 SEARCH_RUNS=1 bench/run_rescue.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
rescue="$build/programs/rescue/rescue"
findkey="$build/programs/findkey/findkey"
bitshuf="$build/programs/bitshuf/bitshuf"
bytesub="$build/programs/bytesub/bytesub"
runs="${RUNS:-3}"
search_runs="${SEARCH_RUNS:-1}"
for program in "$rescue" "$findkey" "$bitshuf" "$bytesub"; do
  [ -x "$program" ] || { echo "no $program: build first (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "python3 is needed to damage the files" >&2; exit 2; }
one_core=()
command -v taskset >/dev/null && one_core=(taskset -c 0)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# English text, 1,000,000 bytes, from the README.
python3 - "$root/README.md" "$work/plain" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write((text * (1000000 // len(text) + 1))[:1000000])
PY
"$bitshuf" /k268435455 < "$work/plain" > "$work/text.bsf"
"$bytesub" /k777 < "$work/plain" > "$work/text.bsb"
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
for name in ("text.bsf", "text.bsb"):
    d = bytearray(open(f"{work}/{name}", "rb").read())
    d[150000] ^= 0x24           # a changed byte
    del d[400000]               # a lost byte
    d.insert(650000, 0x41)      # an extra byte
    if name.endswith(".bsf"):
        d[900352:900864] = bytes(512)  # an unreadable sector
    d = d.replace(b"\n", b"\r\n")      # sent in text mode
    d += b"\x1a" * (-len(d) % 128)     # to a whole record
    open(f"{work}/damaged.{name.split('.')[1]}", "wb").write(d)
PY

# Seconds of the best of N runs of the command; status 1 (something lost)
# is what a damaged file gives.
best() {
  local n=$1
  shift
  local best_time=""
  for _ in $(seq "$n"); do
    local start end elapsed status=0
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || status=$?
    end=$(date +%s.%N)
    [ "$status" -le 1 ] || { echo "failed ($status): $*" >&2; exit 1; }
    elapsed=$(awk "BEGIN { print $end - $start }")
    if [ -z "$best_time" ] || awk "BEGIN { exit !($elapsed < $best_time) }"; then
      best_time=$elapsed
    fi
  done
  printf '%.2f' "$best_time"
}

echo "load before: $(uptime)"
echo "| run | threads | seconds |"
echo "| --- | ---: | ---: |"
echo "| rescue, bitshuf, 1 MB, key given | 1 | $(best "$runs" "${one_core[@]}" "$rescue" -q --key 268435455 -o /dev/null "$work/damaged.bsf") |"
echo "| rescue, bytesub, 1 MB, key given | 1 | $(best "$runs" "${one_core[@]}" "$rescue" -q --key 777 -o /dev/null "$work/damaged.bsb") |"
all=$(nproc)
echo "| rescue, bitshuf, 1 MB, key unknown | $all | $(best "$search_runs" "$rescue" -q -j "$all" -o /dev/null "$work/damaged.bsf") |"
echo "| findkey, bitshuf, 1 MB undamaged | $all | $(best "$search_runs" "$findkey" -q -j "$all" "$work/text.bsf") |"

# Time, peak memory (KiB) and the share of plain bytes exact, of one run.
quality() {
  local program=$1 key=$2 plain=$3 damaged=$4
  local out="$work/out" status=0
  /usr/bin/time -f '%e %M' -o "$work/time" "${one_core[@]}" "$rescue" -q --key "$key" \
    -o "$out" "$damaged" 2>/dev/null || status=$?
  [ "$status" -le 1 ] || { echo "failed ($status): $damaged" >&2; exit 1; }
  local share
  share=$(python3 - "$plain" "$out" <<'PY'
import sys
a = open(sys.argv[1], "rb").read()
b = open(sys.argv[2], "rb").read()
same = sum(1 for x, y in zip(a, b) if x == y) if len(a) == len(b) else 0
print("%.4f" % (same / len(a)))
PY
)
  # GNU time writes "Command exited with non-zero status 1" first when it is 1.
  read -r seconds memory < <(tail -n 1 "$work/time")
  echo "| $program, $(du -h "$plain" | cut -f1) | $5 | $seconds | $((memory / 1024)) | $share | $status |"
}

if command -v /usr/bin/time >/dev/null; then
  echo
  echo "| rescue, text | damage | seconds | peak MiB | share exact | status |"
  echo "| --- | --- | ---: | ---: | ---: | ---: |"
  for size in 1000000 52428800; do
    python3 - "$root/README.md" "$work/plain" "$size" <<'PY'
import sys
text = open(sys.argv[1], "rb").read()
size = int(sys.argv[3])
open(sys.argv[2], "wb").write((text * (size // len(text) + 1))[:size])
PY
    "$bitshuf" /k268435455 < "$work/plain" > "$work/q.bsf"
    "$bytesub" /k777 < "$work/plain" > "$work/q.bsb"
    python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
for name in ("q.bsf", "q.bsb"):
    d = bytearray(open(f"{work}/{name}", "rb").read())
    n = len(d)
    d[n // 7] ^= 0x04           # a changed byte
    del d[n * 3 // 7]           # a lost byte
    d.insert(n * 5 // 7, 0x41)  # an extra byte
    open(f"{work}/d{name}", "wb").write(d)
PY
    quality bitshuf 268435455 "$work/plain" "$work/q.bsf" undamaged
    quality bitshuf 268435455 "$work/plain" "$work/dq.bsf" "changed, lost, extra"
    quality bytesub 777 "$work/plain" "$work/q.bsb" undamaged
    quality bytesub 777 "$work/plain" "$work/dq.bsb" "changed, lost, extra"
  done
fi
echo "load after: $(uptime)"
