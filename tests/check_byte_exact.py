#!/usr/bin/env python3
"""Compares the Windows programs (run through wine) with the Linux programs,
byte for byte, in both directions, on inputs that a text-mode stream would
change: 0x0A, 0x0D, 0x1A, CRLF text, a lone byte of each, and random data
from 0 to about 10 MB. Enciphering reads and writes files, deciphering reads
and writes pipes, so both kinds of handle are covered.

Usage: check_byte_exact.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR
Exits 0 when every output is equal, 1 otherwise.
"""
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile

PROGRAMS = ("bitshuf", "bytesub")
KEYS = ("/k42", "/K-7")


def inputs():
    crlf = b"".join(b"line %d of a DOS text file\r\n" % n for n in range(400))
    cases = {
        "empty": b"",
        "lone-0a": b"\x0a",
        "lone-0d": b"\x0d",
        "lone-1a": b"\x1a",
        "crlf": b"\r\n",
        "crlf-text": crlf,
        "crlf-text-1a": crlf + b"\x1a",
        "1a-first": b"\x1a" + crlf,
        "mixed-ends": b"a\nb\r\nc\rd\n\r\n\n\r\r\x1a\x1a e" * 50,
        "every-byte": bytes(range(256)) * 8,
    }
    generator = random.Random(20021)
    for size in (1, 509, 510, 511, 512, 513, 4097, 65537, 1 << 20, 10_000_003):
        cases["random-%d" % size] = generator.randbytes(size)
    return cases


def run(command, data, through_pipes, folder):
    """Runs `command` on `data`; returns (status, output)."""
    env = dict(os.environ, WINEDEBUG="-all")
    if through_pipes:
        done = subprocess.run(command, input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
        return done.returncode, done.stdout
    with tempfile.NamedTemporaryFile(dir=folder) as source, \
            tempfile.NamedTemporaryFile(dir=folder) as sink:
        source.write(data)
        source.flush()
        source.seek(0)
        done = subprocess.run(command, stdin=source, stdout=sink, stderr=subprocess.PIPE, env=env)
        sink.seek(0)
        return done.returncode, sink.read()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    linux_dir, windows_dir = sys.argv[1:]
    linux = {p: [os.path.join(linux_dir, "programs", p, p)] for p in PROGRAMS}
    windows = {p: ["wine", os.path.join(windows_dir, "programs", p, p + ".exe")] for p in PROGRAMS}
    cases = inputs()
    failures = []
    checks = 0
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        def check(program, key, name, plain):
            """Three comparisons: enciphering `plain`, deciphering what Linux
            enciphered, and deciphering `plain` itself (which bitshuf
            mostly refuses: the status and the bytes before it must agree)."""
            found = []
            runs = (("", [key], plain, False),
                    ("/d of the cipher", [key, "/d"], None, True),
                    ("/d of the input", [key, "/d"], plain, True))
            cipher = None
            for what, switches, data, through_pipes in runs:
                data = cipher if data is None else data
                expected = run(linux[program] + switches, data, through_pipes, folder)
                got = run(windows[program] + switches, data, through_pipes, folder)
                if got != expected:
                    # A wine process on a busy machine now and then ends at
                    # once without output; a real difference comes again.
                    got = run(windows[program] + switches, data, through_pipes, folder)
                if what == "":
                    cipher = expected[1]
                    if expected[0] != 0:
                        found.append("%s %s on %s: the Linux program failed" % (program, key, name))
                if got != expected:
                    found.append("%s %s %s on %s: status %d and %d bytes, Linux %d and %d bytes"
                                 % (program, key, what, name, got[0], len(got[1]), expected[0],
                                    len(expected[1])))
            return found

        jobs = [pool.submit(check, program, key, name, plain)
                for program in PROGRAMS for key in KEYS for name, plain in cases.items()]
        for job in jobs:
            failures += job.result()
            checks += 3
    for failure in failures:
        print("MISMATCH " + failure)
    print("byte-exact: %d checks of Windows against Linux, %d passed, %d failed"
          % (checks, checks - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
