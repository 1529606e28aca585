#!/usr/bin/env python3
"""Writes the seed corpus of the five fuzz targets into corpus/<target>/,
from the known-answer vectors and the edge cases of both formats. Findings
are kept beside these seeds as corpus/<target>/finding-*; this script leaves
them alone."""
import json
import pathlib
import re
import struct

HERE = pathlib.Path(__file__).resolve().parent
VECTORS = json.loads((HERE.parent / "tests/data/known-answers.json").read_text())


def key_of(tail):
    """The key of one of the vectors' simple tails."""
    number = re.search(r"/k\s*(-?\d+)", tail, re.IGNORECASE)
    return int(number.group(1)) & 0xFFFFFFFF


def write(target, name, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def key_bytes(key):
    return struct.pack("<I", key & 0xFFFFFFFF)


tails = [
    b"", b" /d", b" /D", b" /k42", b" /K42", b" /k-42", b" /k 12 /d", b" /kabc", b" /k",
    b" /k-", b" /k--1", b" /k1-2", b" /k12-", b" /k2147483647", b" /k-2147483647",
    b" /k2147483648", b" /k-2147483648", b" /k4294967295", b" /k000000000000000000042",
    b" /k-000", b" /k+5", b" /k /d 5", b" /k /k7", b" a/kb9", b" 99 /k", b" /k-x 5",
    b" /k5/d", b" /k12 34", b" \xc4/K\xff7 /\xc4", b" /k" + b"0" * 124,
    b" /k" + b"1" * 124, b" /k" + b"0" * 125,
]
tails += [f["tail"].encode() for f in VECTORS["filters"]]
for index, tail in enumerate(tails):
    write("fuzz_command_tail", f"seed-{index:02}", tail)

def shuffle_block(block, key):
    """The bit permutation of one block under a fresh key: for i = 0..4095,
    exchange bit i with bit Draw(4096)."""
    bits = [(block[k // 8] >> (k % 8)) & 1 for k in range(4096)]
    state = key & 0xFFFFFFFF
    for i in range(4096):
        state = (state * 134775813 + 1) & 0xFFFFFFFF
        a = (state >> 16) % 4096
        bits[i], bits[a] = bits[a], bits[i]
    return bytes(sum(bits[8 * n + b] << b for b in range(8)) for n in range(512))


blocks = []
# Enciphered under key 7 from chosen unpermuted blocks, so that deciphering
# meets them as they stand: pad up to the first byte, pad and fill up to it
# (both refused), a balance byte at index 0, and the decoder's edge cases.
for plain in (b"Z" * 512, b"\x00" * 100 + b"Z" * 412, b"\xff" * 3 + b"Z" * 509,
              b"\x80" + b"\x00" * 200 + b"Z" * 311, b"\x00" * 256 + b"\xff" * 256,
              b"Z" * 510 + b"\xff\x00", b"ZZZ\xf0" + b"Z" * 508):
    blocks.append((7, shuffle_block(plain, 7)))
for f in VECTORS["filters"]:
    if f["program"] == "bitshuf":
        cipher = bytes.fromhex(f["cipher_hex"])
        blocks.append((key_of(f["tail"]), cipher[:512]))
for key in (0, 1, 0xFFFFFFFF):
    for fill in (b"\x00", b"\xff", b"Z"):
        blocks.append((key, fill * 512))
blocks.append((7, b"\x00" + b"Z" * 511))
blocks.append((7, b"\xff" * 100 + b"\x00" * 412))
for index, (key, block) in enumerate(blocks):
    write("fuzz_block_decoder", f"seed-{index:02}", key_bytes(key) + block)

runs = []
for f in VECTORS["filters"]:
    choice = b"\x00" if f["program"] == "bitshuf" else b"\x01"
    runs.append(choice + key_bytes(key_of(f["tail"])) + bytes.fromhex(f["plain_hex"]))
edges = [b"\x00", b"\xff", b"ZZZ", b"\x00" * 255, b"\xff" * 255, b"\x00" * 256, b"Z" * 510,
         b"Z" * 509, b"Z" * 511, b"\xff" * 254 + b"\xfe", b"", bytes(range(256)) * 2 + b"\x01"]
for data in edges:
    runs.append(b"\x00" + key_bytes(12345) + data)
    runs.append(b"\x01" + key_bytes(12345) + data)
for index, run in enumerate(runs):
    write("fuzz_round_trip", f"seed-{index:02}", run)

# The stream loops: flags (bit 0 bytesub, bit 1 decipher), key, threads, wait
# mask, repeat, cut count and cuts, data. Each vector both ways on its own
# thread count, and edge cases cut, repeated past a batch and waited on.
def stream_run(flags, key, threads, wait_mask, repeat, cuts, data):
    repeat_byte = 0 if repeat == 1 else 0xE0 + repeat - 2
    header = bytes([flags]) + key_bytes(key) + bytes([threads, wait_mask, repeat_byte, len(cuts)])
    return header + b"".join(struct.pack("<H", cut - 1) for cut in cuts) + data


streams = []
for index, f in enumerate(VECTORS["filters"]):
    program = 0 if f["program"] == "bitshuf" else 1
    key = key_of(f["tail"])
    streams.append(stream_run(program, key, index % 9, 0, 1, [], bytes.fromhex(f["plain_hex"])))
    streams.append(stream_run(program | 2, key, (index + 4) % 9, 0xFF, 1, [1, 513],
                              bytes.fromhex(f["cipher_hex"])))
for program in (0, 1):
    for threads, wait_mask, repeat, cuts, data in (
            (0, 0, 1, [], b""), (1, 0xFF, 1, [1], b"Z" * 509), (2, 0x55, 3, [511, 7], b"Z" * 510),
            (7, 0x01, 33, [65536], bytes(range(256)) * 8), (8, 0xAA, 20, [4096, 1, 300],
                                                             b"\x00" * 1000 + b"\xff" * 999)):
        streams.append(stream_run(program, 12345, threads, wait_mask, repeat, cuts, data))
        streams.append(stream_run(program | 2, 12345, threads, wait_mask, repeat, cuts, data))
for index, run in enumerate(streams):
    write("fuzz_stream_round_trip", f"seed-{index:02}", run)


# fuzz_rescue: a cipher choice, a key, damages as (what, where low, where
# high) and plain text: none, a lost, an extra and a changed byte, a sector
# of zeros, a text-mode transfer, a cut, and two at once.
LETTER = (HERE.parent / "README.md").read_bytes()[2000:3500]
rescues = [
    (0, 42, [], LETTER), (1, 42, [], LETTER), (0, 1987041, [(0, 700 & 255, 700 >> 8)], LETTER),
    (0, 7, [(4, 0, 0)], LETTER), (0, 7, [(3, 0, 2)], LETTER), (1, 99, [(2 | 8 * 3, 200, 1)], LETTER),
    (1, 99, [(0, 44, 2), (4, 0, 0)], LETTER), (0, 5, [(1, 10, 0), (5, 0, 4)], LETTER[:600]),
    (1, 5, [(5, 100, 0)], LETTER[:300]), (0, 0xFFFFFFFF, [], bytes(range(256)) * 3),
]
for index, (choice, key, damages, plain) in enumerate(rescues):
    write("fuzz_rescue", f"seed-{index:02}",
          bytes([choice]) + key_bytes(key) + bytes([len(damages)]) +
          b"".join(bytes(damage) for damage in damages) + plain)
