#!/usr/bin/env python3
"""Runs the programs of a folder (as a package installs them) on every
known-answer vector of the filters, enciphering and deciphering, and
findkey --identify on a bitshuf ciphertext.

Usage: check_program_vectors.py BIN_DIR [KNOWN_ANSWERS_JSON]
Exits 0 when every output is the known one, 1 otherwise.
"""
import json
import os
import shlex
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(program, arguments, data):
    # A fixed environment: no key or thread variable of the caller's.
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    try:
        return subprocess.run([program, *arguments], input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, check=False)
    except OSError as error:
        return subprocess.CompletedProcess([program], 127, b"", str(error).encode())


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bin_dir = sys.argv[1]
    vectors_path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        HERE, "data", "known-answers.json")
    with open(vectors_path, encoding="utf-8") as source:
        vectors = json.load(source)["filters"]
    failures = 0
    for vector in vectors:
        program = os.path.join(bin_dir, vector["program"])
        plain = bytes.fromhex(vector["plain_hex"])
        cipher = bytes.fromhex(vector["cipher_hex"])
        arguments = shlex.split(vector["tail"])
        for direction, extra, given, wanted in (("encipher", [], plain, cipher),
                                                ("decipher", ["/d"], cipher, plain)):
            done = run(program, arguments + extra, given)
            if done.returncode != 0 or done.stdout != wanted:
                print(f"{program}{vector['tail']} ({direction}): status {done.returncode}, "
                      f"{len(done.stdout)} bytes, not the known {len(wanted)}; "
                      f"{done.stderr.decode(errors='replace').strip()}")
                failures += 1
    bitshuf_cipher = next(bytes.fromhex(v["cipher_hex"]) for v in vectors
                          if v["program"] == "bitshuf")
    findkey = os.path.join(bin_dir, "findkey")
    done = run(findkey, ["--identify"], bitshuf_cipher)
    if done.returncode != 0 or not done.stdout.startswith(b"bitshuf:"):
        print(f"{findkey} --identify: status {done.returncode}, "
              f"{done.stdout.decode(errors='replace').strip()!r}")
        failures += 1
    verdict = f"{failures} wrong" if failures else "all right"
    print(f"{bin_dir}: {len(vectors)} known answers both ways and findkey --identify: {verdict}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
