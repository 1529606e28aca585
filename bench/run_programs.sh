#!/usr/bin/env bash
# Whole-program throughput, side by side in one run: cat, AES-256-CTR (when
# openssl is present), bytesub and bitshuf in each direction, bitshuf on one
# thread and on every core. Each runs as `cat INPUT | PROGRAM | cat`, so
# input and output go through pipes, and beside it, in the same round, as
# `PROGRAM < INPUT > /dev/null`, which needs no other process: their ratio is
# what the pipes cost. Each figure is the median of RUNS rounds. Then the
# peak memory of a 1 MiB and a 1 GiB stream.
#
#   bench/run_programs.sh [BUILD_DIR]     (default: build/release)
#   SIZE_MIB=256 RUNS=5 bench/run_programs.sh
#   ONLY=REGEX bench/run_programs.sh   only the rows whose label matches, and
#     no memory table (cat is always run: the other rows are given against it)
#   BASELINE_DIR=DIR bench/run_programs.sh   this build against the programs
#     of another build, side by side: each round runs the two in turn, and
#     each row gives both rates and new / old, through pipes and from the
#     file (bench/compare_builds.sh builds an earlier commit for this).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
bitshuf="$build/programs/bitshuf/bitshuf"
bytesub="$build/programs/bytesub/bytesub"
size_mib="${SIZE_MIB:-256}"
runs="${RUNS:-5}"
only="${ONLY:-}"
for program in "$bitshuf" "$bytesub"; do
  [ -x "$program" ] || { echo "no $program: build first (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the peak memory (Debian package time)" >&2; exit 2; }

unset BITSHUF_THREADS BYTESUB_THREADS # "every core" is the default
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
plain="$work/plain"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$plain"
"$bitshuf" /k42 < "$plain" > "$work/plain.bsf"
"$bytesub" /k42 < "$plain" > "$work/plain.bsb"
# A fixed key and counter block: only the speed is of interest here.
aes_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
aes_iv=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores available"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
echo "input: $size_mib MiB of random bytes, median of $runs rounds, MB = 10^6 bytes"
echo

now_ns() { date +%s%N; }

# median FILE: the middle of the numbers in FILE, one a line (the lower
# middle of an even count).
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# run_row LABEL INPUT COMMAND...: prints one row of the table. Each round
# runs the command through pipes, then from the file to /dev/null; the row
# gives the median rate of each, and the peak memory of the program in the
# piped round of median time.
cat_rate=""
run_row() {
  local label="$1" input="$2"
  shift 2
  if [ -n "$only" ] && [ -n "$cat_rate" ] && ! grep -Eq -- "$only" <<<"$label"; then
    return
  fi
  local bytes start end
  bytes=$(stat -c %s "$input")
  : > "$work/piped"
  : > "$work/direct"
  : > "$work/memories"
  for _ in $(seq "$runs"); do
    start=$(now_ns)
    cat "$input" | /usr/bin/time -f %M -o "$work/memory" "$@" | cat > /dev/null
    end=$(now_ns)
    echo "$((end - start)) $(tail -1 "$work/memory")" >> "$work/memories"
    echo $((end - start)) >> "$work/piped"
    start=$(now_ns)
    "$@" < "$input" > /dev/null
    end=$(now_ns)
    echo $((end - start)) >> "$work/direct"
  done
  local piped_ns direct_ns memory
  piped_ns=$(median "$work/piped")
  direct_ns=$(median "$work/direct")
  memory=$(awk -v t="$piped_ns" '$1 == t { print $2; exit }' "$work/memories")
  local piped direct
  piped=$(awk -v b="$bytes" -v ns="$piped_ns" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }')
  direct=$(awk -v b="$bytes" -v ns="$direct_ns" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }')
  [ -n "$cat_rate" ] || cat_rate=$piped
  awk -v l="$label" -v p="$piped" -v d="$direct" -v c="$cat_rate" -v m="$memory" \
    'BEGIN { printf "| %-34s | %6d | %5.2f | %6d | %5.2f | %6.1f |\n", l, p, p / c, d, p / d, m / 1024 }'
}

# time_ns COMMAND...: runs it, prints its wall time in ns.
time_ns() {
  local start end
  start=$(now_ns)
  "$@"
  end=$(now_ns)
  echo $((end - start))
}
# The program's own processor time (user and system) goes to $work/cpu.
piped() { cat "$input" | /usr/bin/time -f "%U %S" -o "$work/cpu" "$@" | cat > /dev/null; }
direct() { /usr/bin/time -f "%U %S" -o "$work/cpu" "$@" < "$input" > /dev/null; }
rate() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / (ns / 1e9) / 1e6 }'; }

# pair_row LABEL INPUT VARIABLES -- NEW -- OLD -- ARGUMENTS...: one row of
# this build's program beside the baseline's. Each round runs new and old
# through pipes, then new and old from the file, in turn (old first in every
# other round), so that both meet the same load; the row gives the median
# rates and their ratio, and the ratio of the median processor time of the
# file runs (old ÷ new: above 1 when the new build does the same work with
# less), which a loaded machine changes less than the rates. "× cat" is
# against `cat | cat | cat` timed in the same rounds.
pair_row() {
  local label="$1"
  input="$2"
  shift 2
  if [ -n "$only" ] && ! grep -Eq -- "$only" <<<"$label"; then
    return
  fi
  local variables=() new old arguments=() bytes round order kind which
  while [ "$1" != -- ]; do variables+=("$1"); shift; done
  shift
  new="$1"; old="$3"
  shift 4
  arguments=("$@")
  bytes=$(stat -c %s "$input")
  for kind in piped direct; do
    for which in new old; do : > "$work/$kind.$which"; : > "$work/$kind.$which.cpu"; done
  done
  : > "$work/piped.cat"
  for round in $(seq "$runs"); do
    order="new old"
    [ $((round % 2)) -eq 0 ] && order="old new"
    # cat in the program's place, in the same rounds: "× cat" meets the
    # same load as the program.
    time_ns piped cat >> "$work/piped.cat"
    for kind in piped direct; do
      for which in $order; do
        local program="$new"
        [ "$which" = old ] && program="$old"
        time_ns "$kind" env "${variables[@]}" "$program" "${arguments[@]}" >> "$work/$kind.$which"
        tail -1 "$work/cpu" | awk '{ print $1 + $2 }' >> "$work/$kind.$which.cpu"
      done
    done
  done
  local figures=()
  for kind in piped direct; do
    local new_ns old_ns
    new_ns=$(median "$work/$kind.new")
    old_ns=$(median "$work/$kind.old")
    figures+=("$(rate "$bytes" "$new_ns")" "$(rate "$bytes" "$old_ns")"
      "$(awk -v n="$new_ns" -v o="$old_ns" 'BEGIN { printf "%.2f", o / n }')")
  done
  local cpu_ratio
  cpu_ratio=$(awk -v n="$(median "$work/direct.new.cpu")" -v o="$(median "$work/direct.old.cpu")" \
    'BEGIN { if (n > 0) printf "%.2f", o / n; else print "-" }')
  printf '| %-34s | %6s | %6s | %5s | %6s | %6s | %5s | %5s | %5.2f |\n' "$label" "${figures[@]}" \
    "$cpu_ratio" "$(awk -v p="${figures[0]}" -v c="$(rate "$bytes" "$(median "$work/piped.cat")")" \
      'BEGIN { print p / c }')"
}

if [ -n "${BASELINE_DIR:-}" ]; then
  echo "new: $build"
  echo "old: $BASELINE_DIR"
  echo
  run_row "cat" "$plain" cat > /dev/null
  echo "cat | cat: $cat_rate MB/s"
  echo
  echo "| program | pipes, new MB/s | pipes, old MB/s | new / old | file, new MB/s | file, old MB/s | new / old | file, CPU old ÷ new | new pipes × cat |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
else
  echo "| program | through pipes, MB/s | × cat | file to /dev/null, MB/s | pipes ÷ file | peak MiB |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
  run_row "cat" "$plain" cat
  if command -v openssl > /dev/null; then
    run_row "openssl enc -aes-256-ctr" "$plain" openssl enc -aes-256-ctr -K "$aes_key" -iv "$aes_iv"
  fi
fi
# program_row LABEL INPUT THREADS PROGRAM ARGUMENTS...: the row of this
# build's PROGRAM on THREADS threads ("" for every core), or with a
# baseline, the pair of rows side by side.
program_row() {
  local label="$1" input="$2" threads="$3" program="$4"
  shift 4
  local variables=(${threads:+BITSHUF_THREADS=$threads BYTESUB_THREADS=$threads})
  if [ -n "${BASELINE_DIR:-}" ]; then
    # Builds from before the programs moved to programs/ keep them at the top.
    local baseline="$BASELINE_DIR/programs/$program/$program"
    [ -x "$baseline" ] || baseline="$BASELINE_DIR/$program/$program"
    pair_row "$label" "$input" "${variables[@]}" -- "$build/programs/$program/$program" -- \
      "$baseline" -- "$@"
    return
  fi
  run_row "$label" "$input" env "${variables[@]}" "$build/programs/$program/$program" "$@"
}
program_row "bytesub encipher, 1 thread" "$plain" 1 bytesub /k42
program_row "bytesub decipher, 1 thread" "$work/plain.bsb" 1 bytesub /k42 /d
program_row "bytesub encipher, $(nproc) threads" "$plain" "" bytesub /k42
program_row "bytesub decipher, $(nproc) threads" "$work/plain.bsb" "" bytesub /k42 /d
program_row "bitshuf encipher, 1 thread" "$plain" 1 bitshuf /k42
program_row "bitshuf decipher, 1 thread" "$work/plain.bsf" 1 bitshuf /k42 /d
program_row "bitshuf encipher, $(nproc) threads" "$plain" "" bitshuf /k42
program_row "bitshuf decipher, $(nproc) threads" "$work/plain.bsf" "" bitshuf /k42 /d
echo

if [ -n "$only" ] || [ -n "${BASELINE_DIR:-}" ]; then
  echo "load after: $(uptime | sed 's/.*load average/load average/')"
  exit 0
fi

# Peak memory against the stream's length: the enciphering and the
# deciphering program of one round trip, a 1 MiB stream beside a 1 GiB one
# (the input repeated), both checked to come back exact.
stream() {
  if [ "$1" = 1M ]; then
    head -c 1048576 "$plain"
  else
    local repeats=$(((1024 + size_mib - 1) / size_mib)) i
    for i in $(seq "$repeats"); do cat "$plain"; done | head -c 1073741824
  fi
}
memory_row() {
  local label="$1" program="$2" threads="$3" size figures=()
  for size in 1M 1G; do
    local sum_in sum_out
    sum_in=$(stream "$size" | md5sum)
    sum_out=$(stream "$size" |
      env ${threads:+BITSHUF_THREADS=$threads BYTESUB_THREADS=$threads} \
        /usr/bin/time -f %M -o "$work/encode" "$program" /k7 |
      env ${threads:+BITSHUF_THREADS=$threads BYTESUB_THREADS=$threads} \
        /usr/bin/time -f %M -o "$work/decode" "$program" /k7 /d |
      md5sum)
    [ "$sum_in" = "$sum_out" ] || { echo "$label: round trip of $size differs" >&2; exit 1; }
    figures+=("$(tail -1 "$work/encode")" "$(tail -1 "$work/decode")")
  done
  printf '| %-26s | %7s | %7s | %7s | %7s |\n' "$label" \
    "${figures[0]}" "${figures[2]}" "${figures[1]}" "${figures[3]}"
}
echo "| peak memory, KiB | encipher 1 MiB | encipher 1 GiB | decipher 1 MiB | decipher 1 GiB |"
echo "| --- | ---: | ---: | ---: | ---: |"
memory_row "bytesub, 1 thread" "$bytesub" 1
memory_row "bytesub, $(nproc) threads" "$bytesub" ""
memory_row "bitshuf, 1 thread" "$bitshuf" 1
memory_row "bitshuf, $(nproc) threads" "$bitshuf" ""
echo
echo "load after: $(uptime | sed 's/.*load average/load average/')"
