#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus, the worked examples, into the folder
given: the two arguments, each ended by a NUL byte, then the image."""
import os
import struct
import sys


def image(length, major, minor):
    b = bytearray(length)
    b[388:392] = struct.pack("<HH", major, minor)
    return bytes(b)


SEEDS = {
    "4096_v1.2": (b"1", b"2", image(4096, 1, 2)),
    "396_zeros": (b"0", b"0", image(396, 0, 0)),
    "400_v10.3": (b"10", b"3", image(400, 10, 3)),
    "mismatch": (b"1", b"3", image(4096, 1, 2)),
    "scanned_args": (b" +3abc", b"x", image(410, 3, 0)),
    "short": (b"0", b"0", bytes(395)),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, (major, minor, img) in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(major + b"\0" + minor + b"\0" + img)
