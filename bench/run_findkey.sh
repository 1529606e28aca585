#!/usr/bin/env bash
# findkey's whole searches, timed: bitshuf's 2^28 key classes from the
# ciphertext alone, bytesub's 2^24 with a 4-byte known plaintext and by
# scoring text; then the same on fewer threads, bitshuf on a quarter of its
# classes (2^26) to keep the run short. The true key lies at the end of
# each range, so every class is tested. Best of RUNS runs.
#
#   bench/run_findkey.sh [BUILD_DIR]          (default: build/release)
#   RUNS=3 THREADS="1 2 4 8 15" bench/run_findkey.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
findkey="$build/findkey/findkey"
bitshuf="$build/bitshuf/bitshuf"
bytesub="$build/bytesub/bytesub"
runs="${RUNS:-3}"
threads="${THREADS:-1 2 4 8 15}"
for program in "$findkey" "$bitshuf" "$bytesub"; do
  [ -x "$program" ] || { echo "no $program: build first (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# English text, 8 KiB, from the README; keys in the last class searched.
head -c 8192 "$root/README.md" > "$work/plain"
"$bitshuf" /k268435455 < "$work/plain" > "$work/text.bsf"
"$bitshuf" /k67108863 < "$work/plain" > "$work/quarter.bsf"
"$bytesub" /k16777215 < "$work/plain" > "$work/text.bsb"

# Seconds of the best of $runs runs of the command.
best() {
  local best_time=""
  for _ in $(seq "$runs"); do
    local start end elapsed
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    elapsed=$(awk "BEGIN { print $end - $start }")
    if [ -z "$best_time" ] || awk "BEGIN { exit !($elapsed < $best_time) }"; then
      best_time=$elapsed
    fi
  done
  printf '%.2f' "$best_time"
}

echo "load before: $(uptime)"
echo "| search | threads | seconds | M classes/s |"
echo "| --- | ---: | ---: | ---: |"
row() { # name classes threads seconds
  printf '| %s | %s | %s | %.1f |\n' "$1" "$3" "$4" "$(awk "BEGIN { print $2 / $4 / 1e6 }")"
}
all=$(nproc)
row "bitshuf, 2^28 classes" 268435456 "$all" "$(best "$findkey" -q -j "$all" "$work/text.bsf")"
row "bytesub, 2^24, known 4 bytes" 16777216 "$all" \
  "$(best "$findkey" -q -j "$all" -t "0:# bi" "$work/text.bsb")"
row "bytesub, 2^24, scoring text" 16777216 "$all" "$(best "$findkey" -q -j "$all" "$work/text.bsb")"
for t in $threads; do
  row "bitshuf, 2^26 classes" 67108864 "$t" \
    "$(best "$findkey" -q -j "$t" --to 67108863 "$work/quarter.bsf")"
done
for t in $threads; do
  row "bytesub, 2^24, known 4 bytes" 16777216 "$t" \
    "$(best "$findkey" -q -j "$t" -t "0:# bi" "$work/text.bsb")"
  row "bytesub, 2^24, scoring text" 16777216 "$t" "$(best "$findkey" -q -j "$t" "$work/text.bsb")"
done
echo "load after: $(uptime)"
