#!/usr/bin/env python3
"""The bytesub repair on real texts: files a Debian system holds (licenses,
C headers, Python sources, changelogs, and CR LF copies of the licenses),
each enciphered under random keys and damaged by a flipped bit, a lost byte,
an extra byte or all three (DAMAGES=none for undamaged files), repaired by
rescue with the key. Prints, for each kind and damage, the runs exact and
those called whole while wrong, then the totals and each failing run.
DUMP=DIR keeps each failing run's plain and damaged file; JOBS runs so many
at once.

  bench/real_text_share.py BUILD_DIR [RUNS_PER_FILE [SEED]]
"""
import glob, gzip, os, random, subprocess, sys, tempfile, concurrent.futures as cf

build = sys.argv[1]
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
bytesub = f"{build}/programs/bytesub/bytesub"
rescue = f"{build}/programs/rescue/rescue"

def texts():
    out = []
    for p in ["/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/Apache-2.0",
              "/usr/share/common-licenses/MPL-2.0", "/usr/share/common-licenses/Artistic",
              "/usr/share/common-licenses/BSD"]:
        out.append(("license", open(p, "rb").read()))
    for p in ["/usr/include/stdio.h", "/usr/include/string.h", "/usr/include/zlib.h",
              "/usr/include/regex.h", "/usr/include/termios.h"]:
        if os.path.exists(p):
            out.append(("C header", open(p, "rb").read()))
    for p in sorted(glob.glob("/usr/lib/python3.11/*.py"))[:60:12]:
        out.append(("python", open(p, "rb").read()[:120000]))
    for p in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz"))[:50:10]:
        out.append(("changelog", gzip.open(p).read()[:150000]))
    # DOS-like: CR LF line ends, a CONFIG.SYS-like and short notes.
    dos = []
    for kind, t in out[:4]:
        dos.append(("license CR LF", t.replace(b"\n", b"\r\n")[:30000]))
    out += dos
    return [(k, t) for k, t in out if len(t) >= 1500]

def damage(data, rng, kind):
    d = bytearray(data)
    lo = min(64, len(d) // 4)
    def place():
        return rng.randrange(lo, len(d) - 1)
    if kind == "none":
        pass
    elif kind == "flip":
        at = place(); d[at] ^= 1 << rng.randrange(8)
    elif kind == "lost":
        del d[place()]
    elif kind == "extra":
        d.insert(place(), rng.randrange(256))
    else:
        for k in ("flip", "lost", "extra"):
            d = bytearray(damage(bytes(d), rng, k))
    return bytes(d)

def run(job):
    kind, text, key, dmg, s = job
    rng = random.Random(s)
    cipher = subprocess.run([bytesub, f"/k{key}"], input=text, capture_output=True).stdout
    damaged = damage(cipher, rng, dmg)
    try:
        r = subprocess.run([rescue, "-q", "--key", str(key), "-"], input=damaged, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        print("TIMEOUT", kind, dmg, len(text), key, s, flush=True)
        return (kind, dmg, False, 9, len(text), key, s, "timeout")
    out = r.stdout
    exact = out == text
    if not exact and os.environ.get("DUMP"):
        d = os.environ["DUMP"]; os.makedirs(d, exist_ok=True)
        name = f"{d}/{kind.replace(' ','_')}-{dmg}-{len(text)}-{key}-{'whole' if r.returncode == 0 else 'st'}"
        open(name + ".plain", "wb").write(text); open(name + ".damaged", "wb").write(damaged)
    return (kind, dmg, exact, r.returncode, len(text), key, s, r.stderr.decode(errors="replace")[-300:])

rng = random.Random(seed)
jobs = []
for kind, text in texts():
    for dmg in os.environ.get("DAMAGES", "flip,lost,extra,three").split(","):
        for _ in range(runs):
            jobs.append((kind, text, rng.randrange(1, 2**31), dmg, rng.randrange(2**32)))
res = []
with cf.ThreadPoolExecutor(int(os.environ.get("JOBS", "4"))) as ex:
    for r in ex.map(run, jobs):
        res.append(r)
from collections import defaultdict
tab = defaultdict(lambda: [0, 0, 0])
bad = []
for kind, dmg, exact, st, n, key, s, err in res:
    t = tab[(kind, dmg)]
    t[0] += 1; t[1] += exact
    if st == 0 and not exact:
        t[2] += 1
        bad.append((kind, dmg, n, key, s, "WHOLE BUT WRONG", err))
    elif not exact:
        bad.append((kind, dmg, n, key, s, f"status {st}", err))
for (kind, dmg), (n, e, w) in sorted(tab.items()):
    print(f"| {kind} | {dmg} | {e}/{n} | {w} |")
single = [r for r in res if r[1] not in ("three", "none")]
none = [r for r in res if r[1] == "none"]
if none:
    print("undamaged exact", sum(r[2] for r in none), "/", len(none), "status 0", sum(1 for r in none if r[3] == 0))
print("single exact", sum(r[2] for r in single), "/", len(single),
      "all", sum(r[2] for r in res), "/", len(res),
      "whole-but-wrong", sum(1 for r in res if r[3] == 0 and not r[2]))
for b in bad:
    print("FAIL", b[:6], b[6].replace("\n", " | ")[-200:])
