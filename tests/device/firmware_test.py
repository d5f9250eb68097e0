#!/usr/bin/env python3
"""Builds the test firmware (firmware/) for three cores, each with the CRC's
table and without, and checks the flashable outputs of one: each converted
back is the prepared copy, at the address given; a second build does
nothing, and an edit writes them once. Then boots each build on its qemu
board, headless, once for each case of the table: its image prepared by
the tool, then changed as a flash could hold it, and the exit status that
the firmware gives after checking its own image, and a copy of it at an
odd address (with unaligned loads trapping on Cortex-M). A boot that hangs
or locks up fails at its timeout. A core whose compiler or qemu is missing
is skipped, saying why (status 77 when all are), unless
PREP_DB_BIN_REQUIRE_TOOLCHAINS=1."""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

PREPARED, TOO_SHORT, BAD_LENGTH, BAD_CHECKSUM, PREPARED_TWICE = 0, 1, 2, 3, 4
FLASH_ADDRESS = 0x08000000  # as firmware/CMakeLists.txt gives it
BOOT_TIMEOUT = 20   # seconds; a boot takes a fraction of one
BOOTS_AT_ONCE = 4
COMMON = ["-display", "none", "-monitor", "none", "-serial", "none",
          "-semihosting-config", "enable=on,target=native"]
# core: its toolchain file, compiler, qemu, layouts, and how qemu is told
# to boot the flash image (as firmware/CMakeLists.txt places it).
CORES = {
    "m3": ("toolchain.cmake", "arm-none-eabi-gcc", "qemu-system-arm", ("firmware", "relocated"),
           lambda flash: ["-M", "mps2-an385", "-kernel", flash]),
    "m33": ("toolchain.cmake", "arm-none-eabi-gcc", "qemu-system-arm", ("firmware", "relocated"),
            lambda flash: ["-M", "mps2-an505", "-device", f"loader,file={flash},addr=0x10000000"]),
    "rv32": ("toolchain_rv32.cmake", "riscv64-unknown-elf-gcc", "qemu-system-riscv32", ("start",),
             lambda flash: ["-M", "virt", "-bios", "none", "-kernel", flash]),
}
PACKAGES = {"arm-none-eabi-gcc": "gcc-arm-none-eabi", "qemu-system-arm": "qemu-system-arm",
            "riscv64-unknown-elf-gcc": "gcc-riscv64-unknown-elf",
            "qemu-system-riscv32": "qemu-system-misc"}
HEADER_BYTE, LENGTH_BYTE, CONTENT_BYTE = 388, 392, 300


def flipped(at):
    def change(image, raw, twice):
        b = bytearray(image)
        b[at(len(raw)) if callable(at) else at] ^= 0x01
        return bytes(b)
    return change


# name, layout ("firmware" is the core's own: "start" on RISC-V), what the
# flash holds, expected exit status. The content ends on a block boundary,
# so that its fill lies at len(raw) up to the trailer.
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


def build_firmware(args, source, build, core):
    configure = [args.cmake, "-S", source, "-B", build, f"-DFIRMWARE_CORE={core}",
                 f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(source, CORES[core][0])}",
                 f"-DPREP_DB_BIN_SOURCE_DIR={args.source_dir}",
                 f"-DPREP_DB_BIN={args.prep_db_bin}", f"-DVERIFY_DB_BIN={args.verify_db_bin}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    build_output(args, build)


def build_output(args, build):
    return subprocess.run([args.cmake, "--build", build], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_flashable(args, source, build):
    """The failures among the HEX and S-record outputs' checks."""
    folder = os.path.join(build, "firmware_table_image")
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
    written = build_output(args, build).count("firmware_table_image/Vordalune.0801.0004.1.2.hex")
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


def boot(command):
    try:
        return subprocess.run(command, timeout=BOOT_TIMEOUT, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).returncode
    except subprocess.TimeoutExpired:
        return "a hang (no exit within %d s)" % BOOT_TIMEOUT


def boots(args, core, build, work):
    """Each case's flash image, boot command and expected status on the
    core's build folder."""
    layouts, machine = CORES[core][3], CORES[core][4]
    runs = []
    for name, layout, change, expected in CASES:
        if layout == "firmware":
            layout = layouts[0]
        elif layout not in layouts:
            continue
        for crc in ("table", "table_free"):
            image = read(os.path.join(build, f"{layout}_{crc}_image", "Vordalune.bin"))
            raw = read(os.path.join(build, f"{layout}_{crc}_image.raw", f"{layout}_{crc}.bin"))
            flash = os.path.join(work, f"{core}.{crc}.{len(runs)}.bin")
            with open(flash, "wb") as f:
                f.write(change(image, raw, prepared_again(args, image, work)))
            runs.append((f"{core}, {crc}, {name}", [shutil.which(CORES[core][2])] + COMMON +
                         machine(flash), expected))
    return runs


def main():
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--source-dir", "--prep-db-bin", "--verify-db-bin"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    failures, runs = [], []
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "source")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "firmware"), source)
        for core, (_, compiler, qemu, _, _) in CORES.items():
            missing = [tool for tool in (compiler, qemu) if not shutil.which(tool)]
            if missing:
                skip_or_fail(f"{core}: no {missing[0]} (Debian: {PACKAGES[missing[0]]})")
                continue
            build = os.path.join(work, core)
            build_firmware(args, source, build, core)
            if core == "m3":
                failures += check_flashable(args, source, build)
            runs += boots(args, core, build, work)
        if not runs:
            sys.exit(77)
        with concurrent.futures.ThreadPoolExecutor(BOOTS_AT_ONCE) as pool:
            statuses = pool.map(lambda run: boot(run[1]), runs)
            for (name, _, expected), status in zip(runs, statuses):
                print(f"{name}: {status}, expected {expected}")
                if status != expected:
                    failures.append(name)
    for failure in failures:
        print(f"firmware_test: failed: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
