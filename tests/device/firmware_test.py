#!/usr/bin/env python3
"""Builds the test firmware (firmware/) and checks its flashable outputs:
each converted back is the prepared copy, at the address given; a second
build does nothing, and an edit writes them once. Then boots it on qemu's
mps2-an385 board, headless,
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
FLASH_ADDRESS = 0x08000000  # as firmware/CMakeLists.txt gives it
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
        sys.exit(f"firmware_test: {reason}, and PREP_DB_BIN_REQUIRE_TOOLCHAINS=1")
    print(f"firmware_test: skipped: {reason}")
    sys.exit(77)


def build_firmware(args, source, build):
    configure = [args.cmake, "-S", source, "-B", build,
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, 'toolchain.cmake')}",
                 f"-DPREP_DB_BIN_SOURCE_DIR={args.source_dir}",
                 f"-DPREP_DB_BIN={args.prep_db_bin}", f"-DVERIFY_DB_BIN={args.verify_db_bin}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)


def build_output(args, build):
    return subprocess.run([args.cmake, "--build", build], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_flashable(args, source, build):
    """The failures among the HEX and S-record outputs' checks."""
    folder = os.path.join(build, "firmware_image")
    copy = read(os.path.join(folder, "Vordalune.0801.0004.1.2.bin"))
    failures = []
    for form, bfd in (("hex", "ihex"), ("srec", "srec")):
        flashable = os.path.join(folder, f"Vordalune.0801.0004.1.2.{form}")
        back = os.path.join(build, f"back.{form}.bin")
        subprocess.run([shutil.which("arm-none-eabi-objcopy"), "-I", bfd, "-O", "binary",
                        "--change-addresses", f"-{FLASH_ADDRESS:#x}", flashable, back], check=True)
        if read(back) != copy:
            failures.append(f"the {form} output converted back is not the prepared copy")
    with open(os.path.join(folder, "Vordalune.0801.0004.1.2.hex")) as f:
        if not f.readline().startswith(":02000004%04X" % (FLASH_ADDRESS >> 16)):
            failures.append(f"the HEX output does not start at {FLASH_ADDRESS:#x}")
    if "Writing" in build_output(args, build):
        failures.append("a second build wrote something")
    with open(os.path.join(source, "firmware.ld"), "a") as f:
        f.write("/* edited */\n")
    written = build_output(args, build).count("firmware_image/Vordalune.0801.0004.1.2.hex")
    if written != 1:
        failures.append(f"an edit of the firmware wrote the HEX output {written} times, not once")
    return failures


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
    with tempfile.TemporaryDirectory() as work:
        source, build = os.path.join(work, "source"), os.path.join(work, "build")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "firmware"), source)
        build_firmware(args, source, build)
        build_output(args, build)
        failures = check_flashable(args, source, build)
        for failure in failures:
            print(f"firmware_test: {failure}")
        if not qemu:
            skip_or_fail("no qemu-system-arm (Debian: qemu-system-arm)")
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
            if status != expected:
                failures.append(name)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
