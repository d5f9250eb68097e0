#!/usr/bin/env python3
"""Times whole runs of prep_db_bin against cp of the same image, a rebuild
(an earlier copy at the copy's name) against cp over an existing file,
runs against one read of the image (cat image >/dev/null), and against
srec_cat doing the same fill-and-checksum job where it is installed; and
measures the disk space that each run of the tool takes, and the bytes
that it writes itself (through write calls, as strace counts them, where
strace is installed), as opposed to those a clone shares.

    bench/tool_bench.py [--tool build-bench/prep_db_bin] [--mib 512] [--pairs 9]
                        [--prefault-gib N] [--dir PATH | --xfs] [--warm] [--sync]
                        [--cpus 0,1]
    bench/tool_bench.py --matrix [--packaged build-deb/prep_db_bin] [--before OTHER/prep_db_bin]
                        [--sizes 4K,16M,256M,1G]
                        [--file-systems ext4,tmpfs,xfs]

Each pair runs the other command and the tool, one right after the other,
in alternating order, each on a fresh image: the pristine image is put back
and the file system synced before each timed command. Where the file system
can share blocks (XFS with reflink, btrfs), the fresh image is a clone of
the pristine one (cp --reflink=always), so that it starts with nothing in
the page cache; --warm reads it once before each timed command. The table
gives medians, the ratio of the medians, the tool's peak resident memory
and the most disk space a run took beyond the image's own growth.

--sync times prep_db_bin --sync instead, against the tool without it and
against cp followed by sync of the copy (coreutils' sync FILE).

A row times verify_db_bin (beside the tool) on the prepared image against
one read of it (not with --sync). --cpus runs everything on those
processors only (as taskset -c), to see the tool where it has few.

Every table names the processor. Before it starts, the script says about
how long it will take and how much memory it will touch.

The runs work in a temporary folder, made in --dir (default: the system's
temporary folder). --xfs makes an XFS file system with reflink in a file
there, loop-mounts it, works in it and unmounts it at the end (as root).

--matrix (as root) times the tool against cp on 1, 2 and all of the
processors that the script may use (the idlest, pinned by affinity), on ext4
(that of --dir, if it is one), a tmpfs and an XFS with reflink made for it
(--file-systems to choose; --processors 1,4,all for other counts), with
images of 4 KiB, 16 MiB, 256 MiB and 1 GiB in the page cache (--sizes
4K,16M,...): wall and processor time (user and system, the tool's threads
and the kernel's work in its calls), peak memory, and on all the processors
the bytes the tool wrote itself. From 16 MiB, where files share blocks, a
row times the tool again with the clone refused (bench/one_pass), so that it
makes the copy in one pass of its own; --packaged times another build on the
sizes below 16 MiB too, e.g. that of the Debian package; --before times an
earlier build at every size, in the same run, for a before and after.

On a virtual machine, memory the guest has never touched is slow to hand out
the first time, and runs that happen to get such pages take several times
longer. So before timing, the script touches half the memory available
(Linux's MemAvailable), once, and frees it again; --prefault-gib N touches N
GiB instead, 0 none. A guest may also hand freed memory back to its host
within seconds, so --matrix touches as much as a copy takes right before
each timed command.
"""
import argparse
import collections
import contextlib
import fcntl
import mmap
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

IMAGE = "Vordalune.bin"
COPY = "Vordalune.0801.0004.1.2.bin"
HEADER_END = 396


def available_memory():
    """Bytes of memory available for new work (Linux), or 0 where unknown."""
    with contextlib.suppress(OSError):
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    return 0


def prefault(n):
    """Touches n bytes of fresh memory, a byte a page, and frees them. In
    huge pages where the system has them: a guest hands the host back free
    blocks of that size (Linux's free page reporting), and those are what
    the page cache takes for the large pieces written into a copy, so that
    small pages alone would leave them to be handed out again mid-run."""
    if n == 0:
        return
    with mmap.mmap(-1, n) as block:
        with contextlib.suppress(AttributeError, OSError):
            block.madvise(mmap.MADV_HUGEPAGE)
        for at in range(0, n, 4096):
            block[at] = 1


def processor():
    """The processor's model and how many of them the script may use."""
    model = "processor unknown"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f
                          if line.startswith("model name")), model)
    return f"{model}, {len(os.sched_getaffinity(0))} processors"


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
    os.sync()


def timed(spawn_time, argv, cwd):
    """Wall seconds, peak resident KiB and processor seconds of one run."""
    out = subprocess.run([spawn_time] + argv, cwd=cwd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"tool_bench: {' '.join(argv)} failed: {out.stderr.strip()}")
    wall, rss, cpu = out.stdout.split()[-3:]
    return float(wall), int(rss), float(cpu)


def written_by(argv, cwd):
    """The bytes that one run of argv writes through its own write calls,
    as strace counts them; None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r", prefix="prep_db_bin_strace.") as log:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=write,pwrite64,writev,pwritev,pwritev2",
                        "-e", "signal=none", "-o", log.name] + argv, cwd=cwd, check=True,
                       capture_output=True)
        return sum(int(line.rsplit("=", 1)[1].split()[0]) for line in log
                   if "=" in line and line.rsplit("=", 1)[1].split()[0].isdigit())


def can_clone(folder):
    """Whether cp can make a file share another's blocks in folder."""
    a, b = os.path.join(folder, "clone_probe.a"), os.path.join(folder, "clone_probe.b")
    with open(a, "wb") as f:
        f.write(b"\0" * 4096)
    ok = subprocess.run(["cp", "--reflink=always", a, b], capture_output=True).returncode == 0
    for p in (a, b):
        with contextlib.suppress(FileNotFoundError):
            os.remove(p)
    return ok


# The map of a file's extents (Linux's FS_IOC_FIEMAP): struct fiemap, then
# struct fiemap_extent after it, as <linux/fiemap.h> has them.
FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
FIEMAP_HEAD = struct.Struct("=QQIIII")
FIEMAP_EXTENT = struct.Struct("=QQQQQIIII")
FIEMAP_BATCH = 64


def own_bytes(path):
    """The bytes of disk that path takes and no other file shares: its
    extents that the file system's map does not mark shared, or, where there
    is no such map, all its blocks."""
    own, at = 0, 0
    with open(path, "rb") as f:
        while True:
            buf = bytearray(FIEMAP_HEAD.pack(at, (1 << 64) - 1 - at, FIEMAP_FLAG_SYNC, 0,
                                             FIEMAP_BATCH, 0))
            buf += bytes(FIEMAP_BATCH * FIEMAP_EXTENT.size)
            try:
                fcntl.ioctl(f.fileno(), FS_IOC_FIEMAP, buf)
            except OSError:
                return allocated(path)
            mapped = FIEMAP_HEAD.unpack_from(buf)[3]
            if mapped == 0:
                return own
            for i in range(mapped):
                logical, _, length, _, _, flags, *_ = FIEMAP_EXTENT.unpack_from(
                    buf, FIEMAP_HEAD.size + i * FIEMAP_EXTENT.size)
                if not flags & FIEMAP_EXTENT_SHARED:
                    own += length
                at = logical + length
                if flags & FIEMAP_EXTENT_LAST:
                    return own


def allocated(path):
    return os.stat(path).st_blocks * 512


class Bench:
    def __init__(self, spawn_time, tool, work, clones, warm):
        self.spawn_time, self.tool, self.work = spawn_time, tool, work
        self.options = []
        self.clones, self.warm = clones, warm
        # Bytes of memory touched right before each timed command: see prefault.
        self.touch = 0

    def put(self, pristine, name):
        path = os.path.join(self.work, name)
        if self.clones:
            subprocess.run(["cp", "--reflink=always", pristine, path], check=True)
        else:
            shutil.copyfile(pristine, path)

    def reset(self, pristine, earlier=None):
        """The image afresh, alone in the folder but for an earlier copy of
        it at the name earlier, if given."""
        for name in os.listdir(self.work):
            os.remove(os.path.join(self.work, name))
        self.put(pristine, IMAGE)
        if earlier:
            self.put(pristine, earlier)
        os.sync()
        if self.warm:
            with open(os.path.join(self.work, IMAGE), "rb") as f:
                while f.read(1 << 20):
                    pass
        prefault(self.touch)

    def tool_run(self, argv=None):
        """Seconds, peak KiB, processor seconds and the disk space taken
        beyond the image's growth: what the files the run made (the copy,
        and a temporary copy if one were left) take of their own. The folder
        holds the image alone before the run, and this measure counts no
        other writer."""
        wall, rss, cpu = timed(self.spawn_time, argv or [self.tool] + self.options + ["1", "2"],
                               self.work)
        made = [n for n in os.listdir(self.work) if n != IMAGE]
        return wall, rss, cpu, sum(own_bytes(os.path.join(self.work, n)) for n in made)

    def pairs(self, pristine, n, other, command=None, earlier=None, count_writes=True):
        """n interleaved pairs of the tool and other: see Pairs. command is
        the tool's command line, prep_db_bin and its options unless given.
        With earlier, each command finds an earlier copy of the image at the
        name it writes: the tool at the copy's, the other at earlier.
        count_writes=False leaves out the run under strace."""
        command = command or [self.tool] + self.options + ["1", "2"]
        ours, theirs, ours_cpu, theirs_cpu, taken, peak = [], [], [], [], [], 0
        for i in range(n):
            for first in ((True, False) if i % 2 == 0 else (False, True)):
                if first:
                    self.reset(pristine, earlier and COPY)
                    wall, rss, cpu, space = self.tool_run(command)
                    ours.append(wall)
                    ours_cpu.append(cpu)
                    taken.append(space)
                    peak = max(peak, rss)
                else:
                    self.reset(pristine, earlier)
                    wall, _, cpu = timed(self.spawn_time, other, self.work)
                    theirs.append(wall)
                    theirs_cpu.append(cpu)
        written = None
        if count_writes:
            self.reset(pristine, earlier and COPY)
            written = written_by(command, self.work)
        median = statistics.median
        return Pairs(median(ours), median(theirs), median(ours_cpu), median(theirs_cpu), peak,
                     max(taken), written)


# Medians of interleaved pairs: the tool's and the other command's wall
# seconds and processor seconds; the tool's peak KiB, the most disk space
# that one of its runs took, and the bytes that a run of it writes itself
# (None where that was not counted).
Pairs = collections.namedtuple("Pairs", "ours theirs ours_cpu theirs_cpu peak taken written")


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


def kib(n):
    if n < 1 << 10:
        return f"{n} bytes"
    return f"{n / 1024:,.0f} KiB" if n < 1 << 20 else f"{n / (1 << 20):,.1f} MiB"


def row(label, p):
    print(f"| {label} | {p.ours * 1000:.1f} ms | {p.theirs * 1000:.1f} ms | {p.ours / p.theirs:.2f} "
          f"| {p.peak / 1024:.1f} MiB | {kib(p.taken)} | {'-' if p.written is None else kib(p.written)} |",
          flush=True)


def plan(args, tool, touched):
    """What the run will cost: a guess at its time, from the bytes that its
    fresh images and commands move, at a rate measured on this script's
    machine, and the memory it will touch: touched bytes before timing, and
    the page cache that the images and their copies take (the pristine
    image, the image, an earlier copy, the copy)."""
    jobs = jobs_for(args, tool)
    if not args.sync:  # verify_db_bin's row
        jobs.append(("", args.mib << 20, args.pairs, None, None))
    moved = sum(2 * n * (3 * size + (1 << 20)) for _, size, n, _, _ in jobs)
    largest = max(size for _, size, _, _, _ in jobs)
    seconds = moved / 0.8e9
    if not args.sync and shutil.which("srec_cat"):
        seconds += 3 * 3.5  # three runs of srec_cat, at about 3.5 s each for 64 MiB
    print(f"tool_bench: about {max(1, round(seconds))} s where the copies are written (less where "
          f"they are clones); touches {touched >> 20:,} MiB of memory once before timing, then up to "
          f"{4 * largest >> 20:,} MiB of page cache", flush=True)


def jobs_for(args, tool):
    """The rows of the table: label, image size, pairs, the other command,
    and the name at which it finds an earlier copy (the tool then finds one
    at the copy's name)."""
    big = f"{args.mib} MiB"
    cat = ["sh", "-c", f"exec cat {IMAGE} >/dev/null"]
    cp = ["cp", IMAGE, "copy.bin"]
    if args.sync:
        plain = [tool, "1", "2"]
        cp_sync = ["sh", "-c", f"cp {IMAGE} copy.bin && exec sync copy.bin"]
        return [("4 KiB, --sync vs without", 4096, 51, plain, None),
                (f"{big}, --sync vs without", args.mib << 20, args.pairs, plain, None),
                ("4 KiB, --sync vs cp and sync", 4096, 51, cp_sync, None),
                (f"{big}, --sync vs cp and sync", args.mib << 20, args.pairs, cp_sync, None)]
    return [("4 KiB vs cp", 4096, 51, cp, None),
            (f"{big} vs cp", args.mib << 20, args.pairs, cp, None),
            (f"{big}, an earlier copy there, vs cp over an existing file", args.mib << 20,
             args.pairs, cp, "copy.bin"),
            (f"{big} vs one read (cat)", args.mib << 20, args.pairs, cat, None)]


def run_all(args, spawn_time, tool, folder):
    root = tempfile.mkdtemp(prefix="prep_db_bin_bench.", dir=folder)
    try:
        work = os.path.join(root, "work")
        os.mkdir(work)
        clones = can_clone(root)
        fs = file_system(root) or "file system"
        bench = Bench(spawn_time, tool, work, clones, args.warm)
        if args.sync:
            bench.options = ["--sync"]
        pristine = os.path.join(root, "pristine.bin")
        big = f"{args.mib} MiB"
        cat = ["sh", "-c", f"exec cat {IMAGE} >/dev/null"]
        print(f"{processor()}; {fs}, {'blocks shared between files' if clones else 'no shared blocks'}, "
              f"images {'read once before each run' if args.warm else 'fresh, as written or cloned'}; "
              f"load average {os.getloadavg()[0]:.1f} at the start\n")
        print("| image | prep_db_bin | other | ratio | peak memory | disk space taken | bytes it wrote |")
        print("|---|---|---|---|---|---|---|")
        for label, size, n, other, earlier in jobs_for(args, tool):
            make_image(pristine, size)
            row(label, bench.pairs(pristine, n, other, earlier=earlier))
        if args.sync:
            return  # srec_cat's job has nothing to flush
        # The prepared image, for verify_db_bin: the last one prepared.
        bench.reset(pristine)
        bench.tool_run([tool, "1", "2"])
        os.replace(os.path.join(work, IMAGE), pristine)
        verify = os.path.join(os.path.dirname(tool), "verify_db_bin")
        row(f"verify_db_bin, {big} vs one read (cat)", bench.pairs(pristine, args.pairs, cat, [verify]))
        if shutil.which("srec_cat"):
            size = args.srec_mib << 20
            make_image(pristine, size)
            row(f"{args.srec_mib} MiB vs srec_cat", bench.pairs(pristine, 3, srec_cat_job(size)))
        else:
            print("(srec_cat not found: apt-get install srecord to compare with it)")
    finally:
        shutil.rmtree(root)


def file_system(folder):
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", folder], capture_output=True,
                          text=True).stdout.strip()


@contextlib.contextmanager
def mounted(kind, folder, size):
    """A folder on a file system of kind (xfs, with reflink; ext4; tmpfs) for
    the time of the with block: folder itself where it is on ext4 (a loop
    device would keep every page written twice in the cache), else one made
    for it of size bytes and mounted (as root), XFS and ext4 in a sparse
    file in folder, loop-mounted."""
    home = tempfile.mkdtemp(prefix=f"prep_db_bin_{kind}.", dir=folder)
    disk, mnt = os.path.join(home, "disk.img"), os.path.join(home, "mnt")
    try:
        os.mkdir(mnt)
        if kind == file_system(home) == "ext4":
            yield mnt
            return
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mnt], check=True)
        else:
            with open(disk, "wb") as f:
                f.truncate(size)
            # ext4 made whole now, not by a kernel thread in the middle of the timing.
            mkfs = {"xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"],
                    "ext4": ["mkfs.ext4", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0"]}
            subprocess.run(mkfs[kind] + [disk], check=True)
            subprocess.run(["mount", "-o", "loop", disk, mnt], check=True)
        try:
            yield mnt
        finally:
            subprocess.run(["umount", mnt], check=True)
    finally:
        shutil.rmtree(home)


UNITS = {"K": ("KiB", 10), "M": ("MiB", 20), "G": ("GiB", 30)}


def matrix_sizes(text):
    """--sizes (4K,16M,...) as the matrix's rows: label, bytes, and the
    pairs of each, fewer for the larger ones to keep the run short."""
    sizes = []
    for item in text.split(","):
        unit, shift = UNITS[item[-1].upper()]
        size = int(item[:-1]) << shift
        pairs = 21 if size < 1 << 20 else 9 if size < 256 << 20 else 7 if size < 1 << 30 else 3
        sizes.append((f"{item[:-1]} {unit}", size, pairs))
    return sizes


def idlest(n, among):
    """The n processors of among that were idlest over the last half
    second (Linux's /proc/stat), so that a shared machine's busy ones are
    left to their work."""
    def idle():
        with open("/proc/stat") as f:
            fields = [line.split() for line in f if line[:3] == "cpu" and line[3].isdigit()]
        return {int(f[0][3:]): int(f[4]) + int(f[5]) for f in fields}
    before = idle()
    time.sleep(0.5)
    after = idle()
    return set(sorted(among, key=lambda c: before[c] - after[c])[:n])


def matrix_plan(sizes, file_systems, touched):
    """What --matrix will cost, as plan() says it: each size on three
    counts of processors, from 16 MiB twice (the one pass)."""
    moved = sum(2 * n * 4 * size * (2 if size >= 16 << 20 else 1) for _, size, n in sizes)
    seconds = len(file_systems) * (3 * moved / 0.8e9 + 60)
    largest = max(size for _, size, _ in sizes)
    print(f"tool_bench: about {max(1, round(seconds / 60))} min; touches {touched >> 20:,} MiB of "
          f"memory once before timing, then up to {4 * largest >> 20:,} MiB of page cache and as "
          f"much of tmpfs", flush=True)


def matrix_row(label, p, load):
    written = "-" if p.written is None else kib(p.written)
    print(f"| {label} | {p.ours * 1000:.1f} ms | {p.theirs * 1000:.1f} ms | {p.ours / p.theirs:.2f} "
          f"| {p.ours_cpu * 1000:.1f} ms | {p.theirs_cpu * 1000:.1f} ms "
          f"| {p.ours_cpu / p.theirs_cpu:.2f} | {p.peak / 1024:.1f} MiB | {written} | {load:.1f} |",
          flush=True)


def matrix(args, sizes, spawn_time, tool, packaged, before):
    """Each file system, on 1, 2 and all the processors that the script may
    use (the idlest of them), for each size: the tool and cp in interleaved
    pairs, each on a cached image that is alone in its folder, wall and
    processor time. From 16 MiB, where the file system clones, the tool
    again in one pass of its own (bench/one_pass), where it is built;
    packaged, if given, is timed the same way below 16 MiB, and before at
    every size."""
    everyone = os.sched_getaffinity(0)
    counts = sorted({min(int(n), len(everyone)) if n != "all" else len(everyone)
                     for n in args.processors.split(",")})
    print(f"{processor()}; load average {os.getloadavg()[0]:.1f} at the start\n")
    print("| processors | file system | image | prep_db_bin | cp | ratio | processor time | cp's "
          "| ratio | peak memory | bytes it wrote | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    cp = ["cp", IMAGE, "copy.bin"]
    largest = max(size for _, size, _ in sizes)
    one_pass = os.path.join(os.path.dirname(spawn_time), "one_pass")
    for kind in args.file_systems.split(","):
        with mounted(kind, args.dir, max(1 << 30, 5 * largest)) as mnt:
            work = os.path.join(mnt, "work")
            os.mkdir(work)
            pristine = os.path.join(mnt, "pristine.bin")
            bench = Bench(spawn_time, tool, work, can_clone(mnt), warm=True)
            for n in counts:
                os.sched_setaffinity(0, everyone if n == len(everyone) else idlest(n, everyone))
                for label, size, pairs in sizes:
                    make_image(pristine, size)
                    # The guest hands memory it frees back to the host within
                    # seconds, and the copy's pages would then be fresh ones.
                    bench.touch = size + (64 << 20)
                    cells = [(label, [tool, "1", "2"])]
                    if packaged and size < 16 << 20:
                        cells.append((f"{label}, packaged", [packaged, "1", "2"]))
                    if before:
                        cells.append((f"{label}, before", [before, "1", "2"]))
                    if bench.clones and os.access(one_pass, os.X_OK) and size >= 16 << 20:
                        cells.append((f"{label}, one pass", [one_pass, tool, "1", "2"]))
                    for name, command in cells:
                        load = os.getloadavg()[0]
                        p = bench.pairs(pristine, pairs, cp, command, count_writes=n == len(everyone))
                        matrix_row(f"{n} | {kind} | {name}", p, load)
            os.sched_setaffinity(0, everyone)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default="build-bench/prep_db_bin",
                    help="the tool; spawn_time is expected in bench/ beside it")
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--pairs", type=int, default=9)
    ap.add_argument("--prefault-gib", type=int,
                    help="GiB of memory to touch before timing (default: half the memory available)")
    ap.add_argument("--srec-mib", type=int, default=64)
    ap.add_argument("--dir", help="work in this folder (default: the temporary folder)")
    ap.add_argument("--xfs", action="store_true",
                    help="work on an XFS file system with reflink, made and loop-mounted here (root)")
    ap.add_argument("--warm", action="store_true", help="read each fresh image once before its run")
    ap.add_argument("--cpus", help="run on these processors only, e.g. 0,1 (Linux)")
    ap.add_argument("--sync", action="store_true",
                    help="time prep_db_bin --sync, against the tool without it and cp with sync")
    ap.add_argument("--matrix", action="store_true",
                    help="the tool against cp on 1, 2 and all processors, on ext4, tmpfs and XFS "
                    "made and mounted here (root), 4 KiB to 1 GiB")
    ap.add_argument("--packaged", help="with --matrix, time this build of the tool too below "
                    "16 MiB, e.g. build-deb/prep_db_bin")
    ap.add_argument("--before", help="with --matrix, time this earlier build too, at every size")
    ap.add_argument("--sizes", default="4K,16M,256M,1G", help="with --matrix, the images' sizes")
    ap.add_argument("--file-systems", default="ext4,tmpfs,xfs", help="with --matrix, these only")
    ap.add_argument("--processors", default="1,2,all", help="with --matrix, these counts of them")
    args = ap.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    tool = os.path.abspath(args.tool)
    spawn_time = os.path.join(os.path.dirname(tool), "bench", "spawn_time")
    for exe in (tool, spawn_time, os.path.join(os.path.dirname(tool), "verify_db_bin")):
        if not os.access(exe, os.X_OK):
            sys.exit(f"tool_bench: {exe}: not built (see docs/performance.md)")

    touched = available_memory() // 2 if args.prefault_gib is None else args.prefault_gib << 30
    sizes = matrix_sizes(args.sizes)
    if args.matrix:
        matrix_plan(sizes, args.file_systems.split(","), touched)
    else:
        plan(args, tool, touched)
    started = time.monotonic()
    prefault(touched)

    if args.matrix:
        matrix(args, sizes, spawn_time, tool, args.packaged and os.path.abspath(args.packaged),
               args.before and os.path.abspath(args.before))
    elif args.xfs:
        with mounted("xfs", args.dir, max(1 << 30, 4 * (args.mib << 20))) as mnt:
            run_all(args, spawn_time, tool, mnt)
    else:
        run_all(args, spawn_time, tool, args.dir)
    print(f"\n{time.monotonic() - started:.0f} s; load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
