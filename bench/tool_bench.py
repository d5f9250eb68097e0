#!/usr/bin/env python3
"""Times whole runs of prep_db_bin against cp of the same image, and against
srec_cat doing the same fill-and-checksum job where it is installed.

    bench/tool_bench.py [--tool build-bench/prep_db_bin] [--mib 512] [--pairs 9]
                        [--prefault-gib N]

Each pair copies the image with cp and prepares it with the tool, one right
after the other, in alternating order, from the same page-cache state: the
pristine image is put back and the file system synced before each timed
command. The table gives medians, the ratio of the medians and the tool's
peak resident memory.

On a virtual machine, memory the guest has never touched is slow to hand out
the first time, and runs that happen to get such pages take several times
longer; --prefault-gib touches that much memory once before timing.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

IMAGE = "Vordalune.bin"
HEADER_END = 396


def make_image(path, size, major=1, minor=2):
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(388)
        f.write(struct.pack("<HH", major, minor))
    # Real content, not a sparse file: write it out once.
    with open(path, "r+b") as f:
        chunk = bytes(range(256)) * 4096
        f.seek(HEADER_END)
        left = size - HEADER_END
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def timed(spawn_time, argv, cwd):
    """Wall seconds and peak resident KiB of one run."""
    out = subprocess.run([spawn_time] + argv, cwd=cwd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"tool_bench: {' '.join(argv)} failed: {out.stderr.strip()}")
    wall, rss = out.stdout.split()[-2:]
    return float(wall), int(rss)


def reset(work, pristine):
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    shutil.copyfile(pristine, os.path.join(work, IMAGE))
    os.sync()


def pairs(spawn_time, tool, work, pristine, n, other):
    """Medians of n interleaved pairs: (tool seconds, other seconds, peak KiB)."""
    ours, theirs, peak = [], [], 0
    for i in range(n):
        order = [("tool", [tool, "1", "2"]), ("other", other)]
        if i % 2:
            order.reverse()
        for name, argv in order:
            reset(work, pristine)
            wall, rss = timed(spawn_time, argv, work)
            if name == "tool":
                ours.append(wall)
                peak = max(peak, rss)
            else:
                theirs.append(wall)
    return statistics.median(ours), statistics.median(theirs), peak


def srec_cat_job(size):
    """srec_cat's form of the same job: the length stamped, fill to the
    prepared length less the trailer, and a big-endian XMODEM CRC-16 after."""
    nlen = (size + 17) & ~15
    return ["srec_cat",
            "(", IMAGE, "-binary", "-exclude", "392", "396",
            "-generate", "392", "396", "-constant-l-e", str(nlen), "4", ")",
            "-fill", "0x55", "0", str(nlen - 2),
            "-crc16-b-e", str(nlen - 2), "-xmodem",
            "-o", "srec.bin", "-binary"]


def row(label, ours, theirs, peak):
    print(f"| {label} | {ours * 1000:.1f} ms | {theirs * 1000:.1f} ms | {ours / theirs:.2f} | {peak / 1024:.1f} MiB |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default="build-bench/prep_db_bin",
                    help="the tool; spawn_time is expected in bench/ beside it")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--prefault-gib", type=int, default=0)
    ap.add_argument("--srec-mib", type=int, default=64)
    args = ap.parse_args()
    tool = os.path.abspath(args.tool)
    spawn_time = os.path.join(os.path.dirname(tool), "bench", "spawn_time")
    for exe in (tool, spawn_time):
        if not os.access(exe, os.X_OK):
            sys.exit(f"tool_bench: {exe}: not built (see the README's performance section)")

    if args.prefault_gib:
        n = args.prefault_gib << 30
        block = bytearray(n)
        block[::4096] = b"\1" * (n // 4096)
        del block

    root = tempfile.mkdtemp(prefix="prep_db_bin_bench.", dir=os.environ.get("BENCH_DIR"))
    try:
        work = os.path.join(root, "work")
        os.mkdir(work)
        print("| image | prep_db_bin | other | ratio | peak memory |")
        print("|---|---|---|---|---|")
        for label, size, n in [("4 KiB vs cp", 4096, 51), (f"{args.mib} MiB vs cp", args.mib << 20, args.pairs)]:
            pristine = os.path.join(root, "pristine.bin")
            make_image(pristine, size)
            ours, theirs, peak = pairs(spawn_time, tool, work, pristine, n, ["cp", IMAGE, "copy.bin"])
            row(label, ours, theirs, peak)
        if shutil.which("srec_cat"):
            size = args.srec_mib << 20
            make_image(pristine, size)
            ours, theirs, peak = pairs(spawn_time, tool, work, pristine, 3, srec_cat_job(size))
            row(f"{args.srec_mib} MiB vs srec_cat", ours, theirs, peak)
        else:
            print("(srec_cat not found: apt-get install srecord to compare with it)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
