#!/usr/bin/env bash
# rescue's verdicts audited on made-up files (prose in code page 437, a
# CONFIG.SYS, a batch file, C source, CSV, UTF-8, a tar, a binary; 300 bytes
# to 2 MB; several keys), each enciphered by bitshuf and bytesub and damaged
# as transfers and old media damage files (unix2dos, dos2unix, FTP's ASCII
# mode, a cut at the first 0x1A, XMODEM's pad, a flipped bit, a lost or an
# extra byte, unreadable sectors, a cut at a block boundary). Prints a row per
# format and damage: the runs exact, called whole but wrong, under-reported,
# with an undamaged byte changed, with the wrong status; then a summary line,
# the faulty runs, the key search behind damage, and the memory of an input
# that never ends and of a 40 MB file.
#
#   bench/audit_rescue.sh [BUILD_DIR]        (default: build/release)
#   AUDIT_SEARCH=0 AUDIT_BIG=0 AUDIT_KEYS=2 bench/audit_rescue.sh   (a short run)
#   AUDIT_ONLY=bytesub AUDIT_SHOW=1 bench/audit_rescue.sh           (one part, with the reports)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
for program in rescue findkey bitshuf bytesub; do
  [ -x "$build/programs/$program/$program" ] || {
    echo "no $build/programs/$program/$program: build first (cmake --preset release && cmake --build --preset release)" >&2
    exit 2
  }
done
for tool in python3 tar unix2dos dos2unix; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (unix2dos, dos2unix: apt-get install dos2unix)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed for the memory figures (or AUDIT_BIG=0)" >&2; [ "${AUDIT_BIG:-1}" = 0 ] || exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
AUDIT_KEEP="${AUDIT_KEEP:-$PWD}" python3 "$root/bench/audit_rescue.py" "$build" "$work"
