#!/usr/bin/env bash
# Runs the five fuzz targets side by side for SECONDS each (default 20),
# from their seed corpus, with the fuzz preset's build in BUILD_DIR (default
# build/fuzz). New inputs go to BUILD_DIR/corpus-work/<target>, never into
# the committed seeds; a finding is left as BUILD_DIR/<target>-crash-* (or
# -leak-, -timeout-, -oom-) and makes the script fail.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build/fuzz}

# Each target with the longest input worth trying: a tail of 127 bytes and
# one past it; a key and one block; a cipher choice, a key and a few blocks;
# the stream loops' header and data that its repeat count takes past a batch;
# a cipher choice, a key, three damages and a few blocks of plain data.
targets=(fuzz_command_tail:128 fuzz_block_decoder:516 fuzz_round_trip:4096
  fuzz_stream_round_trip:4096 fuzz_rescue:3072)

pids=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  mkdir -p "$build/corpus-work/$name"
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len="${entry##*:}" -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$build/corpus-work/$name" "fuzz/corpus/$name" \
    >"$build/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]%%:*}
  if wait "${pids[$i]}"; then
    echo "$name: no finding in ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "$name: FINDING, see $build/$name.log"
    tail -n 40 "$build/$name.log"
    status=1
  fi
done
exit $status
