#!/usr/bin/env python3
"""rescue's verdicts held against the truth, on made-up files damaged as
transfers and old media damage them.

For each text kind x damage x key, under both formats, the plain file is
enciphered, damaged, repaired with the key given (the format identified),
and the output and report are judged against the plain file:

  exact            the output is the plain file, byte for byte
  whole-but-wrong  the run said whole (status 0, or a summary with nothing
                   uncertain, lost or missing) and the output is not exact
  under-reported   a wrong output byte outside every range the report names
                   uncertain, a range holding more wrong bytes than it says,
                   or plain bytes missing where no loss is reported
  undamaged-changed a wrong output byte whose plain byte the damage did not
                   touch (bitshuf: a block no damage fell in; bytesub: a byte
                   before the first damage)
  wrong status     a status other than the one the damage calls for (0 for
                   an undamaged file or a transfer's damage undone exactly,
                   1 for a file cut short), or one not 0 or 1

Usage: audit_rescue.py BUILD_DIR WORK_DIR   (run by bench/audit_rescue.sh)
Environment: AUDIT_KEYS (keys per text, 3), AUDIT_JOBS (parallel runs, 8),
AUDIT_SEARCH (1: also the key search behind damage; 0: not), AUDIT_BIG
(1: also a 2 MB text and the memory of /dev/zero and a big file), AUDIT_ONLY
(a text kind, damage or format to keep, for a short run), AUDIT_SHOW (1: print
each faulty run's report), AUDIT_SEED (a run's seed: its plain and damaged
files are kept in AUDIT_KEEP, the current folder by default, and only that
run is made).
"""

import concurrent.futures
import os
import random
import re
import subprocess
import sys

build, work = sys.argv[1], sys.argv[2]
programs = {name: os.path.join(build, "programs", name, name)
            for name in ("bitshuf", "bytesub", "rescue", "findkey")}
keys_per_text = int(os.environ.get("AUDIT_KEYS", "3"))
jobs = int(os.environ.get("AUDIT_JOBS", "8"))
do_search = os.environ.get("AUDIT_SEARCH", "1") == "1"
do_big = os.environ.get("AUDIT_BIG", "1") == "1"
only = os.environ.get("AUDIT_ONLY", "")
show = os.environ.get("AUDIT_SHOW", "0") == "1"
keep_seed = int(os.environ.get("AUDIT_SEED", "0"))
keep_dir = os.environ.get("AUDIT_KEEP", ".")

# --- The texts -------------------------------------------------------------

ENGLISH = [
    "Dear Margaret, thank you for your letter of the 14th.",
    "The new machine arrived on Tuesday and the children love it.",
    "We have been using the spreadsheet for the accounts since March.",
    "Please find enclosed the minutes of the last meeting of the committee.",
    "The weather has been dreadful, but the garden is coming along nicely.",
    "I will send the disks by post, as the modem keeps dropping the line.",
    "Temperatures ranged from 12\u00b0C to 18\u00b0C, \u00b11\u00b0 at most.",
    "Total: \u00a3 1,250 for the year, or about \u00a3 104 a month.",
    "John says the printer needs a new ribbon before the end of the month.",
    "Could you ask the bank whether the cheque has cleared?",
]
FRENCH = [
    "Cher ami, je te remercie de ta lettre du 3 f\xe9vrier.",
    "Nous avons pass\xe9 une semaine \xe0 la campagne, chez ma soeur.",
    "L'\xe9t\xe9 dernier, la r\xe9colte fut bonne et les pr\xe9s \xe9taient verts.",
    "Il faudra que tu viennes d\xeener \xe0 la maison avant No\xebl.",
    "Le proc\xe8s-verbal de la r\xe9union est joint \xe0 cette lettre.",
    "Les enfants ont commenc\xe9 l'\xe9cole ; Fran\xe7ois est tr\xe8s content.",
    "Je t'envoie les disquettes par la poste, le modem ne marche plus.",
    "A bient\xf4t, et bien des choses \xe0 ta famille. O\xf9 en es-tu ?",
    "La for\xeat \xe9tait magnifique, m\xeame sous la pluie d'octobre.",
]


def prose(lines, size, rng, newline, encoding):
    out = []
    length = 0
    while length < size:
        paragraph = " ".join(rng.choice(lines) for _ in range(rng.randint(2, 5)))
        words = paragraph.split(" ")
        line = ""
        for word in words:
            if len(line) + len(word) + 1 > 72:
                out.append(line + newline)
                length += len(line) + 1
                line = word
            else:
                line = (line + " " + word).strip()
        out.append(line + newline + newline)
        length += len(line) + 2
    return "".join(out).encode(encoding)[:size]


def records_until(size, head, record):
    """`head`, then record(1), record(2), ... until `size` ASCII bytes, cut there."""
    text = head
    n = 0
    while len(text) < size:
        n += 1
        text += record(n)
    return text.encode("ascii")[:size]


def config_sys(size, rng):
    lines = ["DEVICE=C:\\DOS\\HIMEM.SYS", "DEVICE=C:\\DOS\\EMM386.EXE NOEMS",
             "DOS=HIGH,UMB", "FILES=40", "BUFFERS=20", "LASTDRIVE=Z",
             "DEVICEHIGH=C:\\DOS\\ANSI.SYS", "SHELL=C:\\COMMAND.COM C:\\ /E:512 /P",
             "COUNTRY=044,437,C:\\DOS\\COUNTRY.SYS", "STACKS=9,256",
             "DEVICEHIGH=C:\\MOUSE\\MOUSE.SYS /C1", "BREAK=ON", "FCBS=4,0"]
    return records_until(size, "", lambda n: rng.choice(lines) + "\r\n")


def batch(size, rng):
    lines = ["@ECHO OFF", "PROMPT $P$G", "PATH C:\\DOS;C:\\WINDOWS;C:\\UTIL",
             "SET TEMP=C:\\TEMP", "LH C:\\DOS\\SMARTDRV.EXE 2048",
             "IF EXIST C:\\BACKUP\\*.BAK DEL C:\\BACKUP\\*.BAK",
             "FOR %%F IN (*.TXT) DO COPY %%F A:\\", ":LOOP", "GOTO END",
             "IF ERRORLEVEL 1 GOTO FAIL", "ECHO Backup done.", "PAUSE", ":END"]
    return records_until(size, "", lambda n: rng.choice(lines) + "\r\n")


def c_source(size, rng):
    return records_until(
        size, "#include <stdio.h>\n#include <stdlib.h>\n\n",
        lambda n: (f"/* Sums the first {n} values of the table. */\n"
                   f"static long sum_{n}(const int *table, int count)\n{{\n"
                   f"    long total = 0;\n    int i;\n"
                   f"    for (i = 0; i < count && i < {rng.randint(2, 999)}; i++) {{\n"
                   f"        total += table[i] * {rng.randint(1, 64)};\n    }}\n"
                   f"    if (total < 0)\n        fprintf(stderr, \"overflow in %s\\n\", \"sum_{n}\");\n"
                   f"    return total;\n}}\n\n"))


def csv_text(size, rng):
    names = ["Smith", "Jones", "Brown", "Taylor", "Wilson", "Evans", "Thomas", "Roberts"]
    return records_until(
        size, "id,name,date,amount,paid\r\n",
        lambda n: (f"{n},{rng.choice(names)},19{rng.randint(85, 99)}-{rng.randint(1, 12):02}-"
                   f"{rng.randint(1, 28):02},{rng.randint(1, 99999) / 100:.2f},"
                   f"{rng.choice(['yes', 'no'])}\r\n"))


UTF8 = [
    "Gr\u00fc\u00dfe aus M\u00fcnchen, wo es seit Tagen schneit.",
    "Le caf\u00e9 \u00e9tait d\u00e9licieux, et la cr\u00e8me br\u00fbl\u00e9e aussi.",
    "El ni\u00f1o comi\u00f3 una manzana en el jard\u00edn.",
    "The price rose by 5\u202f% \u2014 \u201cquite a lot\u201d, she said.",
    "\u0160koda, \u017dilina and \u0141\u00f3d\u017a are all on the map.",
    "Caf\u00e9s in Z\u00fcrich close early on Sundays \u2026",
]


def tar_file(work_dir, texts):
    folder = os.path.join(work_dir, "tar_src")
    os.makedirs(folder, exist_ok=True)
    for name, data in texts.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    out = os.path.join(work_dir, "small.tar")
    subprocess.run(["tar", "--format=ustar", "--owner=0", "--group=0", "--mtime=@0",
                    "-cf", out, "-C", folder] + sorted(texts), check=True)
    return open(out, "rb").read()


def binary(size, rng):
    # Code-like bytes: small numbers, runs of zeros, a header, no text.
    out = bytearray(b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00")
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            out += bytes(rng.randint(4, 40))
        elif kind == 1:
            out += bytes(rng.randrange(256) for _ in range(rng.randint(8, 64)))
        else:
            out += bytes(rng.choice((0x89, 0x8b, 0xe8, 0x55, 0xc3, 0x48, 0x0f))
                         for _ in range(rng.randint(4, 32)))
    return bytes(out[:size])


def whole_lines(data):
    # A text file ends at the end of a line.
    return data[:data.rfind(b"\n") + 1]


def make_texts():
    rng = random.Random(1987)
    texts = {}
    for size in (300, 6000, 70000):
        texts[f"english{size}"] = whole_lines(prose(ENGLISH, size, rng, "\r\n", "cp437"))
        texts[f"french{size}"] = whole_lines(prose(FRENCH, size, rng, "\r\n", "cp437"))
    texts["configsys"] = whole_lines(config_sys(420, rng))
    texts["batch"] = whole_lines(batch(1500, rng))
    texts["csource"] = whole_lines(c_source(20000, rng))
    texts["csv"] = whole_lines(csv_text(30000, rng))
    texts["utf8"] = whole_lines(prose(UTF8, 25000, rng, "\n", "utf-8"))
    texts["tar"] = tar_file(work, {"CONFIG.SYS": texts["configsys"], "AUTOEXEC.BAT": texts["batch"],
                                   "README.TXT": texts["english6000"]})
    texts["binary"] = binary(9000, rng)
    if do_big:
        texts["english2M"] = whole_lines(prose(ENGLISH, 2_000_000, rng, "\r\n", "cp437"))
    return texts


# --- Enciphering -----------------------------------------------------------

def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def encipher(fmt, key, plain):
    return run([programs[fmt], f"/k{key}"], plain).stdout


def block_plain_ends(cipher, key):
    """Where each bitshuf block's plain bytes end, from deciphering prefixes."""
    ends = [0]
    blocks = len(cipher) // 512
    cache = {}

    def end_of(k):
        if k not in cache:
            cache[k] = len(run([programs["bitshuf"], "/d", f"/k{key}"], cipher[:512 * k]).stdout)
        return cache[k]
    return end_of, blocks


# --- The damages -----------------------------------------------------------
# Each takes (cipher bytes, random source, format) and returns (damaged bytes,
# sites in the cipher where bytes were changed or lost beyond a transfer's
# exact undoing, the status called for or None, and whether it applies).

def tool(name, data):
    path = os.path.join(work, f"tool_{os.getpid()}_{random.random()}")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run([name, "-q", "-f", path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = open(path, "rb").read()
    os.remove(path)
    return out


def crs_lost_by_undo(cipher):
    # An LF after a CR in the cipher keeps its CR through unix2dos, and the
    # undo takes it out: a lost byte the repair must put back.
    return [m.start() for m in re.finditer(b"\r\n", cipher)]


def d_none(c, rng, fmt):
    return c, [], "zero", True


def d_unix2dos(c, rng, fmt):
    return tool("unix2dos", c), crs_lost_by_undo(c), "zero", True


def d_ftp_put(c, rng, fmt):
    # Every LF sent as CR LF, whatever stood before it.
    return c.replace(b"\n", b"\r\n"), [], "zero", True


def d_dos2unix(c, rng, fmt):
    return tool("dos2unix", c), crs_lost_by_undo(c), None, True


def d_cut_1a(c, rng, fmt):
    at = c.find(b"\x1a")
    if at < 0:
        return c, [], None, False
    return c[:at], [at], "one", True


def d_xmodem(c, rng, fmt):
    pad = -len(c) % 128
    return c + b"\x1a" * (pad if pad else 128), [], "zero", True


def d_zero_pad(c, rng, fmt):
    pad = -len(c) % 128
    return c + b"\x00" * pad, [], "zero", pad > 1


def d_trailing_cr(c, rng, fmt):
    # bytesub deciphers the CR to a plain byte, which can only be doubted.
    return c + b"\r", [], "zero" if fmt == "bitshuf" else None, True


def d_unix2dos_xmodem(c, rng, fmt):
    d, sites, _, _ = d_unix2dos(c, rng, fmt)
    pad = -len(d) % 128
    return d + b"\x1a" * pad, sites, "zero", True


def d_flip(c, rng, fmt):
    at = rng.randrange(len(c))
    d = bytearray(c)
    d[at] ^= 1 << rng.randrange(8)
    return bytes(d), [at], None, True


def d_changed(c, rng, fmt):
    at = rng.randrange(len(c))
    d = bytearray(c)
    d[at] = (d[at] + rng.randrange(1, 256)) % 256
    return bytes(d), [at], None, True


def d_lost(c, rng, fmt):
    at = rng.randrange(len(c))
    return c[:at] + c[at + 1:], [at], None, True


def d_extra(c, rng, fmt):
    at = rng.randrange(len(c) + 1)
    return c[:at] + bytes([rng.randrange(256)]) + c[at:], [at], None, True


def d_extra_end(c, rng, fmt):
    return c + bytes([rng.randrange(256)]), [], None, True


def d_lost_and_extra(c, rng, fmt):
    a, b = sorted(rng.sample(range(len(c)), 2))
    if b - a < 2048:
        b = min(len(c) - 1, a + 2048)
    d = c[:a] + c[a + 1:b] + bytes([rng.randrange(256)]) + c[b:]
    return d, [a, b], None, len(c) >= 4096


def sector(fill):
    def damage(c, rng, fmt):
        if len(c) < 1024:
            return c, [], None, False
        at = 512 * rng.randrange(len(c) // 512)
        end = min(len(c), at + 512)
        return c[:at] + bytes([fill]) * (end - at) + c[end:], list(range(at, end)), None, True
    return damage


def d_cut_block(c, rng, fmt):
    blocks = len(c) // 512
    if blocks < 2:
        return c, [], None, False
    at = 512 * rng.randrange(1, blocks)
    return c[:at], [at], "one" if fmt == "bitshuf" else None, True


def d_lf2crlf_flip(c, rng, fmt):
    d, sites, _, _ = d_flip(c, rng, fmt)
    return d.replace(b"\n", b"\r\n"), sites, None, True


DAMAGES = {
    "none": d_none,
    "unix2dos": d_unix2dos,
    "ftp-put": d_ftp_put,
    "dos2unix": d_dos2unix,
    "cut-at-1a": d_cut_1a,
    "xmodem-1a": d_xmodem,
    "pad-00": d_zero_pad,
    "trailing-cr": d_trailing_cr,
    "unix2dos+xmodem": d_unix2dos_xmodem,
    "flip": d_flip,
    "changed": d_changed,
    "lost": d_lost,
    "extra": d_extra,
    "extra-at-end": d_extra_end,
    "lost+extra": d_lost_and_extra,
    "sector-00": sector(0x00),
    "sector-f6": sector(0xF6),
    "cut-block": d_cut_block,
    "ftp-put+flip": d_lf2crlf_flip,
}

# --- The report ------------------------------------------------------------

NUMBER = r"([\d,]+)"


def num(text):
    return int(text.replace(",", ""))


def plain_range(text):
    m = re.search(r"plain bytes " + NUMBER + " to " + NUMBER, text)
    if m:
        return num(m.group(1)), num(m.group(2)) + 1
    m = re.search(r"plain byte " + NUMBER, text)
    if m:
        return num(m.group(1)), num(m.group(1)) + 1
    return None


def read_report(lines):
    """Uncertain ranges with their counts, loss points, end missing."""
    uncertain = []  # (first, end, count)
    losses = []     # output offsets before which plain bytes are missing
    end_missing = False
    summary = ""
    for line in lines:
        body = line[len("rescue: "):] if line.startswith("rescue: ") else line
        if re.match(r"[\d,]+ (of [\d,]+ )?plain bytes (restored|written)", body):
            summary = body
            continue
        if "most plausible repair" in body:
            first, end = plain_range(body.split("damaged;")[1])
            count = num(re.search(r"and " + NUMBER + " of them", body).group(1))
            uncertain.append((first, end, count))
        elif "is the likeliest, but uncertain" in body:
            first, end = plain_range(body.split(";")[1])
            uncertain.append((first, end, end - first))
        elif "is kept as deciphered, and may be no part of the file" in body:
            first, end = plain_range(body.split("):")[-1])
            uncertain.append((first, end, end - first))
        elif "are kept as deciphered, and may be wrong" in body:
            first, end = plain_range(body)
            uncertain.append((first, end, end - first))
        elif "they stood before plain byte" in body:
            losses.append(num(re.search(r"they stood before plain byte " + NUMBER, body).group(1)))
        elif "from there to the end" in body and "are lost" in body:
            end_missing = True
        elif ("probably cut" in body or "the file ends inside a block" in body):
            end_missing = True
    if "the end of the file is missing" in summary:
        end_missing = True
    if "may be missing or added" in summary:
        # Noise to the end, as an unplaced lost or extra byte leaves it: the
        # report vouches for no length from there.
        end_missing = True
    return uncertain, losses, end_missing, summary


# --- Judging a run ---------------------------------------------------------

def mismatches(out, plain, first, end, shift):
    """Output offsets in [first, end) whose byte differs from plain[i + shift]."""
    wrong = []
    step = 4096
    for at in range(first, end, step):
        stop = min(end, at + step)
        a = out[at:stop]
        b = plain[at + shift:stop + shift]
        if a == b:
            continue
        for i in range(stop - at):
            if i >= len(b) or a[i] != b[i]:
                wrong.append(at + i)
    return wrong


def find_shift(out, plain, first, end, low, high):
    """The shift in [low, high] at which the most of the segment's bytes match."""
    window = out[first:min(end, first + 2048)]
    best, best_shift = -1, low
    for shift in range(max(low, -first), high + 1):
        other = plain[first + shift:first + shift + len(window)]
        same = sum(a == b for a, b in zip(window, other))
        if same > best:
            best, best_shift = same, shift
    return best_shift


def judge(plain, out, status, lines, sites_plain, expect):
    uncertain, losses, end_missing, summary = read_report(lines)
    if "not judged" in summary:
        # Not text: the report vouches for none of the bytes, nor the length.
        uncertain.append((0, len(out), len(out)))
        end_missing = True
    verdict = {"exact": out == plain, "whole_wrong": False, "under": False,
               "changed": False, "status": False, "why": []}
    whole = status == 0 or (summary and re.search(r"plain bytes restored$", summary) and
                            "of" in summary)
    if whole and out != plain:
        verdict["whole_wrong"] = True
    if status not in (0, 1):
        verdict["status"] = True
    elif expect == "zero" and status != 0:
        verdict["status"] = True
    elif expect == "one" and status != 1:
        verdict["status"] = True
    if out == plain:
        return verdict
    # Segments of the output between loss points, each at its own shift; the
    # last one ends where the plain file does, unless the end is missing.
    if len(out) in losses:
        end_missing = True  # the last block lost: its bytes stood at the end
    points = sorted(set(p for p in losses if 0 <= p < len(out)))
    bounds = sorted(set([0] + points + [len(out)]))
    shift = 0
    wrong = []
    gap = max(0, len(plain) - len(out))
    for i in range(len(bounds) - 1):
        first, end = bounds[i], bounds[i + 1]
        if first in points:
            if i == len(bounds) - 2 and not end_missing:
                shift = len(plain) - len(out)
            else:
                shift = find_shift(out, plain, first, end, shift, shift + gap + 2)
        wrong += mismatches(out, plain, first, end, shift)
    missing_tail = len(out) + shift < len(plain) and not end_missing
    why = []
    for first, end, count in uncertain:
        inside = sum(1 for w in wrong if first <= w < end)
        if inside > count:
            why.append(f"{inside} wrong in plain bytes {first}-{end - 1}, reported {count}")
    outside = [w for w in wrong if not any(f <= w < e for f, e, _ in uncertain)]
    if outside:
        why.append(f"{len(outside)} wrong outside any uncertain range, first at {outside[0]}")
    if missing_tail:
        why.append(f"{len(plain) - len(out) - shift} plain bytes missing at the end, unreported")
    verdict["under"] = bool(why)
    verdict["why"] = why
    # Wrong bytes at plain offsets the damage did not touch.
    changed = [w for w in wrong if w + shift < len(plain) and sites_plain(w + shift)]
    if changed:
        verdict["changed"] = True
        verdict["why"].append(f"{len(changed)} undamaged plain bytes changed, first at {changed[0]}")
    return verdict


# --- The table -------------------------------------------------------------

def one_run(task):
    text_name, plain, fmt, key, damage_name, seed = task
    cipher = ciphers[(text_name, fmt, key)]
    rng = random.Random(seed)
    damaged, sites, expect, applies = DAMAGES[damage_name](cipher, rng, fmt)
    if not applies:
        return None
    if fmt == "bytesub" and text_name in ("binary",) and expect == "zero":
        expect = "one"  # not text: not judged
    path = os.path.join(work, f"d_{seed}")
    with open(path, "wb") as f:
        f.write(damaged)
    if seed == keep_seed:
        for name, data in (("plain", plain), ("damaged", damaged)):
            with open(os.path.join(keep_dir, f"seed{seed}.{name}"), "wb") as f:
                f.write(data)
    result = run([programs["rescue"], "-q", "--key", str(key), "-o", path + ".out", path])
    out = open(path + ".out", "rb").read() if os.path.exists(path + ".out") else b""
    lines = result.stderr.decode("utf-8", "replace").splitlines()
    if fmt == "bitshuf":
        end_of, blocks = block_plain_ends(cipher, key)
        bad = sorted(set(s // 512 for s in sites))
        spans = [(end_of(k), end_of(k + 1) if k + 1 <= blocks else len(plain)) for k in bad]

        def touched(p):
            return any(a <= p < b for a, b in spans) or (spans and p >= spans[-1][0] and
                                                          damage_name == "cut-block")
    else:
        first = min(sites) if sites else len(plain)

        def touched(p):
            return p >= first
    verdict = judge(plain, out, result.returncode, lines, lambda p: not touched(p), expect)
    for name in (path, path + ".out"):
        if os.path.exists(name):
            os.remove(name)
    return (text_name, fmt, key, damage_name, seed, result.returncode, verdict, lines)


def keys_for(text_name):
    rng = random.Random(text_name)
    keys = [rng.randrange(1, 2**31 - 1) for _ in range(keys_per_text - 1)]
    return [7] + keys  # a small key and large ones


texts = make_texts()
ciphers = {}
tasks = []
seed = 0
for text_name, plain in texts.items():
    for fmt in ("bitshuf", "bytesub"):
        for key in keys_for(text_name):
            ciphers[(text_name, fmt, key)] = encipher(fmt, key, plain)
            for damage_name in DAMAGES:
                seed += 1
                if only and only not in (text_name, damage_name, fmt):
                    continue
                if keep_seed and seed != keep_seed:
                    continue
                if text_name == "english2M" and damage_name not in (
                        "none", "unix2dos", "flip", "lost", "extra", "sector-00"):
                    continue
                tasks.append((text_name, plain, fmt, key, damage_name, seed))

rows = {}
faults = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for outcome in pool.map(one_run, tasks):
        if outcome is None:
            continue
        text_name, fmt, key, damage_name, seed, status, verdict, lines = outcome
        row = rows.setdefault((fmt, damage_name), [0, 0, 0, 0, 0, 0])
        row[0] += 1
        row[1] += verdict["exact"]
        row[2] += verdict["whole_wrong"]
        row[3] += verdict["under"]
        row[4] += verdict["changed"]
        row[5] += verdict["status"]
        if verdict["whole_wrong"] or verdict["under"] or verdict["changed"] or verdict["status"]:
            faults.append((fmt, damage_name, text_name, key, seed, status, verdict, lines))

print("| format | damage | runs | exact | whole-but-wrong | under-reported | undamaged-changed | wrong status |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
total = [0] * 6
for fmt in ("bitshuf", "bytesub"):
    for damage_name in DAMAGES:
        if (fmt, damage_name) not in rows:
            continue
        r = rows[(fmt, damage_name)]
        total = [a + b for a, b in zip(total, r)]
        print(f"| {fmt} | {damage_name} | " + " | ".join(str(x) for x in r) + " |")
print(f"summary: {total[0]} runs, {total[1]} exact, {total[2]} whole-but-wrong, "
      f"{total[3]} under-reported, {total[4]} undamaged-changed, {total[5]} wrong status")

if faults:
    print()
    print("faults (format, damage, text, key, seed, status: why):")
    for fmt, damage_name, text_name, key, seed, status, verdict, lines in faults:
        kinds = [k for k in ("whole_wrong", "under", "changed", "status") if verdict[k]]
        print(f"  {fmt} {damage_name} {text_name} /k{key} seed {seed} status {status}: "
              f"{','.join(kinds)}; " + "; ".join(verdict["why"]))
        if show:
            for line in lines:
                print("      " + line)

# --- The key search behind damage -----------------------------------------

if do_search:
    print()
    print("| key search | format | text | damage | key found | status |")
    print("| --- | --- | --- | --- | --- | ---: |")
    found_all = 0
    searches = 0
    plain = texts["english70000"]
    for fmt in ("bitshuf", "bytesub"):
        key = 918273645 if fmt == "bitshuf" else 31337
        cipher = encipher(fmt, key, plain)
        rng = random.Random(fmt)
        cases = {
            "extra byte at the end": cipher + b"\x5a",
            "a whole 0x1A record": cipher + b"\x1a" * 128,
            "lost and inserted byte": (cipher[:5000] + cipher[5001:40000] + b"\x41" +
                                       cipher[40000:]),
        }
        for name, damaged in cases.items():
            path = os.path.join(work, "search_in")
            with open(path, "wb") as f:
                f.write(damaged)
            result = run([programs["rescue"], "-o", path + ".out", path])
            report = result.stderr.decode("utf-8", "replace")
            m = re.search(r"the key: /k(-?\d+)", report)
            got = int(m.group(1)) if m else None
            ok = got == key or (got is not None and open(path + ".out", "rb").read() == plain)
            searches += 1
            found_all += ok
            print(f"| key search | {fmt} | english70000 | {name} | {'yes' if ok else 'no (' + str(got) + ')'} | {result.returncode} |")
    print(f"key search: {found_all} of {searches} found")

# --- Input that never ends, and memory -------------------------------------

if do_big:
    print()
    zero = subprocess.run(["/usr/bin/time", "-v", programs["rescue"], "-q", "--key", "7",
                           "-o", os.devnull, "-"], stdin=open("/dev/zero", "rb"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = zero.stderr.decode("utf-8", "replace")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    message = [l for l in err.splitlines() if l.startswith("rescue:")]
    print(f"rescue < /dev/zero: status {zero.returncode}, peak {peak // 1024} MiB "
          f"(it stops at 2 GiB read): {message[:2]}")
    plain = texts["english2M"] * 20  # 40 MB
    for fmt in ("bitshuf", "bytesub"):
        path = os.path.join(work, "big")
        with open(path, "wb") as f:
            f.write(encipher(fmt, 7, plain))
        r = subprocess.run(["/usr/bin/time", "-v", programs["rescue"], "-q", "--key", "7",
                            "-o", path + ".out", path], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        err = r.stderr.decode("utf-8", "replace")
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
        size = os.path.getsize(path)
        limit = 2 * size // 1024 + 64 * 1024
        exact = open(path + ".out", "rb").read() == plain
        print(f"{fmt}, {size} bytes: status {r.returncode}, exact {exact}, peak {peak // 1024} MiB, "
              f"limit {limit // 1024} MiB: {'within' if peak <= limit else 'OVER'}")
        os.remove(path)
        os.remove(path + ".out")
