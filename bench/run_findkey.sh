#!/usr/bin/env bash
# findkey's whole searches, timed: bitshuf's 2^28 key classes from the
# ciphertext alone, bytesub's 2^24 with a 4-byte known plaintext and by
# scoring text; then the same on fewer threads, bitshuf on a quarter of its
# classes (2^26) to keep the run short. The true key lies at the end of
# each range, so every class is tested. Best of RUNS runs.
# Then a table of realistic files (short DOS texts with no hint, damaged
# and joined bitshuf files, one block, two known bytes, several files at
# once), each searched whole once on CASE_THREADS threads, with its answer
# checked against the key it was enciphered with.
#
#   bench/run_findkey.sh [BUILD_DIR]          (default: build/release)
#   RUNS=3 THREADS="1 2 4 8 15" bench/run_findkey.sh
#   CASES_ONLY=1 CASE_THREADS=8 bench/run_findkey.sh
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
findkey="$build/programs/findkey/findkey"
bitshuf="$build/programs/bitshuf/bitshuf"
bytesub="$build/programs/bytesub/bytesub"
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

# The realistic cases: name, the key expected at the start of the answer,
# then findkey's arguments. Each runs once; its answer must hold the key.
cases() {
  local key=13684020 other=99001
  local dos="$root/tests/data/dos"
  for f in CONFIG.SYS AUTOEXEC.BAT LETTER.TXT; do
    "$bytesub" /k$key < "$dos/$f" > "$work/$f.bsb"
  done
  head -c 2000 "$root/README.md" | "$bitshuf" /k$key > "$work/five.bsf"
  head -c 2559 "$work/five.bsf" > "$work/cut.bsf"
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[512 + 7] ^= 0x10
open(sys.argv[2], "wb").write(d)' "$work/five.bsf" "$work/flipped.bsf"
  head -c 900 "$root/README.md" | tail -c 600 | "$bitshuf" /k$other > "$work/second.bsf"
  cat "$work/five.bsf" "$work/second.bsf" > "$work/joined.bsf"
  head -c 300 "$root/README.md" | "$bitshuf" /k$key > "$work/one.bsf"
  { printf 'MZ'; head -c 3000 /dev/urandom; } | "$bytesub" /k$key > "$work/util.com.bsb"
  local t="$case_threads"
  echo "| case | seconds | answer |"
  echo "| --- | ---: | --- |"
  case_row "CONFIG.SYS, 254 bytes, bytesub, no hint" $key -j "$t" "$work/CONFIG.SYS.bsb"
  case_row "AUTOEXEC.BAT, 258 bytes, bytesub, no hint" $key -j "$t" "$work/AUTOEXEC.BAT.bsb"
  case_row "a letter in code page 437, 307 bytes, bytesub, no hint" $key -j "$t" "$work/LETTER.TXT.bsb"
  case_row "MZ program, bytesub, -t 0:MZ" $key -j "$t" -n 1000 -t 0:MZ "$work/util.com.bsb"
  case_row "bitshuf, 5 blocks, last byte cut" $key -j "$t" "$work/cut.bsf"
  case_row "bitshuf, 5 blocks, one bit flipped in block 2" $key -j "$t" "$work/flipped.bsf"
  case_row "bitshuf, two joined files, two keys (two searches)" $other -j "$t" "$work/joined.bsf"
  case_row "bitshuf, 1 block" $key -j "$t" -n 1000 "$work/one.bsf"
  case_row "4 files under one key (one search)" $key -j "$t" \
    "$work/five.bsf" "$work/CONFIG.SYS.bsb" "$work/AUTOEXEC.BAT.bsb" "$work/LETTER.TXT.bsb"
}

# One case: its time, and the answer's line on how sure it is (the count of
# lines for several files). Fails when the key is not in the answer.
case_row() {
  local name="$1" key="$2"
  shift 2
  local start end out err
  start=$(date +%s.%N)
  out=$("$findkey" -q "$@" 2>"$work/err") || true
  end=$(date +%s.%N)
  grep -q "/k$key" <<<"$out" || { echo "$name: /k$key not found: $out $(cat "$work/err")" >&2; exit 1; }
  local rank
  rank=$(grep -n "/k$key" <<<"$out" | head -1 | cut -d: -f1)
  err=$(grep -E 'certain|fit|plausible' "$work/err" | head -1 | sed 's/^findkey: //' || true)
  printf '| %s | %.2f | /k%s on line %s; %s |\n' "$name" "$(awk "BEGIN { print $end - $start }")" \
    "$key" "$rank" "${err:-$(wc -l <<<"$out") lines}"
}

case_threads="${CASE_THREADS:-$(nproc)}"
echo "load before: $(uptime)"
if [ -n "${CASES_ONLY:-}" ]; then
  cases
  echo "load after: $(uptime)"
  exit 0
fi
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
    "$(best "$findkey" -q -j "$t" -f bitshuf --to 67108863 "$work/quarter.bsf")"
done
for t in $threads; do
  row "bytesub, 2^24, known 4 bytes" 16777216 "$t" \
    "$(best "$findkey" -q -j "$t" -t "0:# bi" "$work/text.bsb")"
  row "bytesub, 2^24, scoring text" 16777216 "$t" "$(best "$findkey" -q -j "$t" "$work/text.bsb")"
done
cases
echo "load after: $(uptime)"
