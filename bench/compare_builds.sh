#!/usr/bin/env bash
# This build against an earlier commit's, side by side in one run: builds
# COMMIT (release preset, from `git archive`, kept under build/compare/ for
# the next run) and runs bench/run_programs.sh with it as the baseline, so
# that each row gives new / old through pipes and from the file, measured
# in turn under the same load.
#
#   bench/compare_builds.sh COMMIT [BUILD_DIR]   (default: build/release)
#   SIZE_MIB=256 RUNS=5 ONLY=REGEX bench/compare_builds.sh 33905dd
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 COMMIT [BUILD_DIR]" >&2; exit 2; }
commit="$(git -C "$root" rev-parse --verify "$1^{commit}")"
build="${2:-$root/build/release}"
jobs="${JOBS:-8}"

old="$root/build/compare/${commit:0:12}"
if [ ! -x "$old/build/release/bitshuf/bitshuf" ] && [ ! -x "$old/build/release/programs/bitshuf/bitshuf" ]; then
  rm -rf "$old"
  mkdir -p "$old"
  git -C "$root" archive "$commit" | tar -x -C "$old"
  (cd "$old" && cmake --preset release > /dev/null && cmake --build --preset release -j "$jobs" > /dev/null)
fi
if [ ! -x "$build/programs/bitshuf/bitshuf" ]; then
  (cd "$root" && cmake --preset release > /dev/null && cmake --build --preset release -j "$jobs" > /dev/null)
fi
echo "new: $(git -C "$root" describe --always --dirty) against old: ${commit:0:12} ($(git -C "$root" log -1 --format=%cs "$commit"))"
BASELINE_DIR="$old/build/release" exec "$root/bench/run_programs.sh" "$build"
