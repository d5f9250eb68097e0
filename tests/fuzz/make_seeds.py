#!/usr/bin/env python3
"""Writes the seed corpus of prepare_fuzz, the worked examples, into the
first folder given: the two arguments, each ended by a NUL byte, then the
image. With a second folder, writes there the seeds of verify_fuzz: a byte
of options, then images prepared once and twice, and not at all."""
import binascii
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

def prepared(b):
    """The image as a run leaves it: length stamped, fill, checksum."""
    nlen = (len(b) + 17) & ~15
    b = bytearray(b)
    b[392:396] = struct.pack("<I", nlen)
    b += b"\x55" * (nlen - len(b) - 2)
    return bytes(b + struct.pack(">H", binascii.crc_hqx(bytes(b), 0)))


VERIFY_SEEDS = {
    "prepared": (0, prepared(image(4096, 1, 2))),
    "prepared_json_expect": (3, prepared(image(4096, 1, 2))),
    "prepared_twice_strict": (4, prepared(prepared(image(4096, 1, 2)))),
    "smallest": (1, prepared(image(396, 0, 0))),
    "raw": (0, image(4096, 1, 2)),
}

if len(sys.argv) > 2:
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, (flags, img) in VERIFY_SEEDS.items():
        with open(os.path.join(sys.argv[2], name), "wb") as f:
            f.write(bytes([flags]) + img)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, (major, minor, img) in SEEDS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(major + b"\0" + minor + b"\0" + img)
