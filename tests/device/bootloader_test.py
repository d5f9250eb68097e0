#!/usr/bin/env python3
"""Builds the bootloader example (examples/bootloader) as a firmware team
would, against prep_db_bin installed into a temporary prefix, for qemu's
mps2-an385 (Cortex-M3) and mps2-an505 (Cortex-M33) boards, and boots it
with each case of the table in its application slot: the exit status says
that the application ran, or why the bootloader refused it. A boot that
hangs fails at its timeout. Without arm-none-eabi-gcc or qemu-system-arm
the test is skipped (status 77) and says why, unless
PREP_DB_BIN_REQUIRE_TOOLCHAINS=1."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

RAN, BAD_LENGTH, BAD_CHECKSUM, PREPARED_TWICE = 0, 2, 3, 4
BELOW_FLOOR, BAD_VECTORS = 20, 21  # the bootloader's own reasons
MAJOR_OFFSET = 388
BOOT_TIMEOUT = 20  # seconds; a boot takes a fraction of one
FLASH = {"mps2-an385": 0x00000000, "mps2-an505": 0x10000000}  # as its CMakeLists.txt
SLOT = 0x8000  # from the start of flash


def prepare(tool, raw, work, major=1, minor=2):
    folder = tempfile.mkdtemp(dir=work)
    with open(os.path.join(folder, "Vordalune.bin"), "wb") as f:
        f.write(raw)
    subprocess.run([tool, str(major), str(minor)], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "Vordalune.bin"), "rb") as f:
        return f.read()


def with_word(raw, at, value):
    return raw[:at] + struct.pack("<I", value) + raw[at + 4:]


def flipped(image, at):
    return image[:at] + bytes([image[at] ^ 1]) + image[at + 1:]


# name, what the slot holds (from the prepared image, the raw one, the
# tool and a folder), expected exit status.
CASES = [
    ("prepared", lambda image, raw, tool, work: image, RAN),
    ("never prepared", lambda image, raw, tool, work: raw, BAD_LENGTH),
    ("blank slot", lambda image, raw, tool, work: b"\xff" * 4096, BAD_LENGTH),
    ("content flipped", lambda image, raw, tool, work: flipped(image, len(image) - 3), BAD_CHECKSUM),
    ("prepared twice", lambda image, raw, tool, work: prepare(tool, image, work), PREPARED_TWICE),
    ("older than the floor", lambda image, raw, tool, work: prepare(
        tool, raw[:MAJOR_OFFSET] + struct.pack("<HH", 0, 9) + raw[MAJOR_OFFSET + 4:], work, 0, 9),
     BELOW_FLOOR),
    ("stack pointer outside RAM", lambda image, raw, tool, work: prepare(
        tool, with_word(raw, 0, 0x10), work), BAD_VECTORS),
    ("reset vector outside the image", lambda image, raw, tool, work: prepare(
        tool, with_word(raw, 4, 0x1001), work), BAD_VECTORS),
]


def skip_or_fail(reason):
    if os.environ.get("PREP_DB_BIN_REQUIRE_TOOLCHAINS") == "1":
        sys.exit(f"bootloader_test: {reason}, and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
    print(f"bootloader_test: skipped: {reason}")
    sys.exit(77)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def boot(qemu, board, boot_file, slot_file):
    flash = FLASH[board]
    try:
        return subprocess.run(
            [qemu, "-M", board, "-display", "none", "-monitor", "none", "-serial", "none",
             "-semihosting-config", "enable=on,target=native",
             "-device", f"loader,file={boot_file},addr={flash:#x}",
             "-device", f"loader,file={slot_file},addr={flash + SLOT:#x}"],
            timeout=BOOT_TIMEOUT, stdin=subprocess.DEVNULL).returncode
    except subprocess.TimeoutExpired:
        return "a hang (no exit within %d s)" % BOOT_TIMEOUT


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--config", "--build-dir", "--source-dir", "--prep-db-bin"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    qemu = shutil.which("qemu-system-arm")
    if not shutil.which("arm-none-eabi-gcc"):
        skip_or_fail("no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)")
    if not qemu:
        skip_or_fail("no qemu-system-arm (Debian: qemu-system-arm)")
    example = os.path.join(args.source_dir, "examples", "bootloader")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "prefix")
        subprocess.run([args.cmake, "--install", args.build_dir, "--config", args.config,
                        "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        for board in FLASH:
            build = os.path.join(work, board)
            configure = [args.cmake, "-S", example, "-B", build, f"-DBOARD={board}",
                         f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(example, 'toolchain.cmake')}",
                         f"-DCMAKE_PREFIX_PATH={prefix}"]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
            subprocess.run([args.cmake, "--build", build], check=True, stdout=subprocess.DEVNULL)
            image = read(os.path.join(build, "application_image", "Vordalune.bin"))
            raw = read(os.path.join(build, "application_image.raw", "application.bin"))
            for name, change, expected in CASES:
                slot = os.path.join(work, "slot.bin")
                with open(slot, "wb") as f:
                    f.write(change(image, raw, args.prep_db_bin, work))
                status = boot(qemu, board, os.path.join(build, "bootloader.bin"), slot)
                print(f"{board}, {name}: {status}, expected {expected}")
                if status != expected:
                    failures.append(f"{board}, {name}")
    for failure in failures:
        print(f"bootloader_test: failed: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
