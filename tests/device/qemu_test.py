#!/usr/bin/env python3
"""Boots the test firmware (firmware/) on qemu's mps2-an385 board, headless,
once for each case of the table: its image prepared by the tool, then
changed as a flash could hold it, and the exit status that the firmware
gives after checking its own image. A boot that hangs or locks up fails at
its timeout. Without arm-none-eabi-gcc or qemu-system-arm the test is
skipped (status 77) and says why, unless PREP_DB_BIN_REQUIRE_TOOLCHAINS=1."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

PREPARED, TOO_SHORT, BAD_LENGTH, BAD_CHECKSUM = 0, 1, 2, 3
PREPARED_TWICE = 4  # the firmware's own status: not the length one run gives
BOOT_TIMEOUT = 20   # seconds; a boot takes a fraction of one
HEADER_BYTE, LENGTH_BYTE, CONTENT_BYTE = 388, 392, 300


def flipped(at):
    def change(image, raw, twice):
        b = bytearray(image)
        b[at(len(raw)) if callable(at) else at] ^= 0x01
        return bytes(b)
    return change


# name, layout, what the flash holds, expected exit status. The content ends
# on a block boundary, so that its fill lies at len(raw) up to the trailer.
CASES = [
    ("prepared", "firmware", lambda image, raw, twice: image, PREPARED),
    ("header flipped", "firmware", flipped(HEADER_BYTE), BAD_CHECKSUM),
    ("length field flipped", "firmware", flipped(LENGTH_BYTE), BAD_LENGTH),
    ("content flipped", "firmware", flipped(CONTENT_BYTE), BAD_CHECKSUM),
    ("fill flipped", "firmware", flipped(lambda n: n), BAD_CHECKSUM),
    ("trailer high byte flipped", "firmware", flipped(lambda n: n + 14), BAD_CHECKSUM),
    ("trailer low byte flipped", "firmware", flipped(lambda n: n + 15), BAD_CHECKSUM),
    ("never prepared", "firmware", lambda image, raw, twice: raw, BAD_LENGTH),
    # The last block never written: the code that checks stays whole.
    ("truncated flash", "firmware", lambda image, raw, twice: image[: len(raw)], BAD_CHECKSUM),
    ("prepared twice", "firmware", lambda image, raw, twice: twice, PREPARED_TWICE),
    ("relocated vector table, prepared", "relocated", lambda image, raw, twice: image, PREPARED),
    ("relocated vector table, never prepared", "relocated", lambda image, raw, twice: raw,
     BAD_LENGTH),
]


def skip_or_fail(reason):
    if os.environ.get("PREP_DB_BIN_REQUIRE_TOOLCHAINS") == "1":
        sys.exit(f"qemu_test: {reason}, and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
    print(f"qemu_test: skipped: {reason}")
    sys.exit(77)


def build_firmware(args, build):
    here = os.path.dirname(os.path.abspath(__file__))
    configure = [args.cmake, "-S", os.path.join(here, "firmware"), "-B", build,
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(here, 'firmware', 'toolchain.cmake')}",
                 f"-DPREP_DB_BIN_SOURCE_DIR={args.source_dir}",
                 f"-DPREP_DB_BIN={args.prep_db_bin}", f"-DVERIFY_DB_BIN={args.verify_db_bin}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    for command in (configure, [args.cmake, "--build", build]):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def prepared_again(args, image, work):
    folder = tempfile.mkdtemp(dir=work)
    with open(os.path.join(folder, "Vordalune.bin"), "wb") as f:
        f.write(image)
    subprocess.run([args.prep_db_bin, "1", "2"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "Vordalune.bin"), "rb") as f:
        return f.read()


def boot(qemu, flash):
    try:
        return subprocess.run(
            [qemu, "-M", "mps2-an385", "-display", "none", "-monitor", "none", "-serial", "none",
             "-semihosting-config", "enable=on,target=native", "-kernel", flash],
            timeout=BOOT_TIMEOUT, stdin=subprocess.DEVNULL).returncode
    except subprocess.TimeoutExpired:
        return "a hang (no exit within %d s)" % BOOT_TIMEOUT


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--source-dir", "--prep-db-bin", "--verify-db-bin"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    qemu = shutil.which("qemu-system-arm")
    if not shutil.which("arm-none-eabi-gcc"):
        skip_or_fail("no arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)")
    if not qemu:
        skip_or_fail("no qemu-system-arm (Debian: qemu-system-arm)")
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        build = os.path.join(work, "build")
        build_firmware(args, build)
        for name, layout, change, expected in CASES:
            with open(os.path.join(build, f"{layout}_image", "Vordalune.bin"), "rb") as f:
                image = f.read()
            with open(os.path.join(build, f"{layout}_image.raw", f"{layout}.bin"), "rb") as f:
                raw = f.read()
            flash = os.path.join(work, "flash.bin")
            with open(flash, "wb") as f:
                f.write(change(image, raw, prepared_again(args, image, work)))
            status = boot(qemu, flash)
            print(f"{name}: {status}, expected {expected}")
            failures += status != expected
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
