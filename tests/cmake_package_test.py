#!/usr/bin/env python3
"""Builds tests/cmake_consumer, a firmware project that prepares its image
with prep_db_bin_add_image(), against prep_db_bin installed into a temporary
prefix and through add_subdirectory, and checks what each build does and
leaves. Checks too, in CMake's script mode, how the function refuses bad
arguments. ctest runs it with the paths of this build."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STAGE = "prep_db_bin.stage"
MISMATCH = "Major or Minor version numbers do not match"
BAD_NUMBER = 'MAJOR must be a decimal number from 0 to 65535, not "{}"'

# Arguments, and the message with which the function refuses them; None
# where it accepts them, and script mode stops at add_custom_command.
ARGUMENTS = [
    ("MAJOR 1 MINOR 2", "IMAGE is missing"),
    ("IMAGE a.bin MINOR 2", "MAJOR is missing"),
    ("IMAGE a.bin MAJOR 1", "MINOR is missing"),
    ('IMAGE a.bin MAJOR "" MINOR 2', "MAJOR is missing"),
    ("IMAGE a.bin MAJOR x MINOR 2", BAD_NUMBER.format("x")),
    ("IMAGE a.bin MAJOR 70000 MINOR 2", BAD_NUMBER.format("70000")),
    ("IMAGE a.bin MAJOR 65536 MINOR 2", BAD_NUMBER.format("65536")),
    ("IMAGE a.bin MAJOR -1 MINOR 2", BAD_NUMBER.format("-1")),
    ("IMAGE a.bin MAJOR 1.5 MINOR 2", BAD_NUMBER.format("1.5")),
    ("IMAGE a.bin MAJOR 0x10 MINOR 2", BAD_NUMBER.format("0x10")),
    ("IMAGE a.bin MAJOR 1 MINOR 3abc", 'MINOR must be a decimal number from 0 to 65535, not "3abc"'),
    ("IMAGE a.bin MAJOR 1 MINOR 2 VERSION 3", "unexpected arguments: VERSION;3"),
    ("IMAGE a.bin MAJOR 0 MINOR 65535", None),
    ("IMAGE a.bin MAJOR 007 MINOR 2", None),
]


def fail(what, output=""):
    sys.exit(f"cmake_package_test: {what}" + (f"\n{output}" if output else ""))


def run(args, cwd=None):
    """Runs a command; returns its exit status and its output, both streams."""
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def must(args, cwd=None):
    status, out = run(args, cwd)
    if status != 0:
        fail(f"{' '.join(args)}: exit status {status}", out)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def words(text):
    """The text with its line breaks and indents as single spaces, as CMake
    wraps its messages."""
    return " ".join(text.split())


class Tools:
    def __init__(self, a):
        self.a = a

    def sample(self, path, length, minor=2, after=()):
        """Writes an image at version 1.minor to path, modified after the
        files named, as a real build would write it: the file system's
        clock may not have moved since they were written."""
        with tempfile.TemporaryDirectory() as d:
            must([self.a.make_sample_image, str(length), "1", str(minor)], cwd=d)
            shutil.move(os.path.join(d, "Vordalune.bin"), path)
        while any(os.stat(path).st_mtime_ns <= os.stat(f).st_mtime_ns for f in after):
            time.sleep(0.01)
            os.utime(path)

    def prepared(self, image):
        """The image prepared by one run of the tool."""
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "Vordalune.bin"), "wb") as f:
                f.write(image)
            must([self.a.prep_db_bin, "1", "2"], cwd=d)
            return read(os.path.join(d, "Vordalune.bin"))

    def configure(self, build, *options):
        return run([self.a.cmake, "-S", os.path.join(HERE, "cmake_consumer"), "-B", build,
                    "-G", self.a.generator, *options])

    def build(self, build):
        return run([self.a.cmake, "--build", build, "--config", self.a.config,
                    "--parallel", str(os.cpu_count() or 2)])


def state(paths):
    """The bytes and modification time of each file, None if it is missing."""
    return {p: (read(p), os.stat(p).st_mtime_ns) if os.path.exists(p) else None for p in paths}


def check_project(tools, build, source, options):
    """The consumer's cases, in the build folder given, configured with
    the options given."""
    out_dir = os.path.join(build, "firmware_image")
    image = os.path.join(out_dir, "Vordalune.bin")
    copy = os.path.join(out_dir, "Vordalune.0801.0004.1.2.bin")
    tools.sample(source, 4096)
    status, out = tools.configure(build, f"-DFIRMWARE_SOURCE={source}", *options)
    if status != 0:
        fail("configuring the firmware project failed", out)
    if f"prep_db_bin_add_image: {image} {copy}" not in out:
        fail("the variable and the property do not name the outputs", out)

    def build_and_check(source_bytes, what, only_outputs=True):
        status, out = tools.build(build)
        if status != 0:
            fail(f"{what}: the build failed", out)
        want = tools.prepared(source_bytes)
        if read(image) != want or read(copy) != want:
            fail(f"{what}: the outputs are not the image prepared once", out)
        if read(os.path.join(build, "firmware.bin")) != source_bytes:
            fail(f"{what}: the input image was changed", out)
        if only_outputs and sorted(os.listdir(out_dir)) != sorted(map(os.path.basename, [image, copy])):
            fail(f"{what}: {out_dir} holds {sorted(os.listdir(out_dir))}", out)
        must([tools.a.verify_db_bin, copy])
        return out

    build_and_check(read(source), "first build")
    before = state([image, copy])
    out = build_and_check(read(source), "second build")
    if state([image, copy]) != before:
        fail("the second build made the outputs again", out)

    tools.sample(source, 5000, after=[image, copy])
    build_and_check(read(source), "build of a new image")

    # A version that differs from the header's, in a new image or in the
    # call, fails every build with the tool's message and changes no output.
    def fails_twice(what):
        for attempt in ("first", "second"):
            status, out = tools.build(build)
            if status == 0 or MISMATCH not in out:
                fail(f"{attempt} {what}: want a failure with '{MISMATCH}'", out)
            if state([image, copy]) != before:
                fail(f"{attempt} {what} changed the outputs", out)
            # The staging folder stays until the next run, for a look.
            if set(os.listdir(out_dir)) != {os.path.basename(image), os.path.basename(copy), STAGE}:
                fail(f"{attempt} {what} left {sorted(os.listdir(out_dir))} in {out_dir}", out)

    before = state([image, copy])
    tools.sample(source, 5000, minor=3, after=[image, copy])
    fails_twice("build of an image at version 1.3")
    tools.sample(source, 4500, after=[image, copy])
    build_and_check(read(source), "build of an image at version 1.2 again")

    before = state([image, copy])
    must([tools.a.cmake, "-DFIRMWARE_MAJOR=3", build])
    fails_twice("build with MAJOR 3")
    # Back to version 1, written 001: the same copy, so nothing to do, and
    # nothing done, not even removing the staging folder.
    must([tools.a.cmake, "-DFIRMWARE_MAJOR=001", build])
    build_and_check(read(source), "build with MAJOR 001", only_outputs=False)
    if state([image, copy]) != before:
        fail("the build with MAJOR 001 made the outputs again")

    for bad in ("x", "70000"):
        status, out = tools.configure(build, f"-DFIRMWARE_MAJOR={bad}")
        if status == 0 or BAD_NUMBER.format(bad) not in words(out):
            fail(f"configuring with MAJOR {bad}: want a failure with '{BAD_NUMBER.format(bad)}'", out)


def check_arguments(cmake, tmp):
    script = os.path.join(tmp, "call.cmake")
    for args, want in ARGUMENTS:
        with open(script, "w") as f:
            f.write(f'include("{os.path.join(HERE, os.pardir, "cmake", "prep_db_bin_add_image.cmake")}")\n'
                    f"prep_db_bin_add_image(img {args})\n")
        status, out = run([cmake, "-P", script], cwd=tmp)
        got = words(out)
        if want is None:
            if "prep_db_bin_add_image(img):" in got or "add_custom_command command is not scriptable" not in got:
                fail(f"prep_db_bin_add_image(img {args}) was refused", out)
        elif status == 0 or f"prep_db_bin_add_image(img): {want}" not in got:
            fail(f"prep_db_bin_add_image(img {args}): want '{want}'", out)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("cmake", "generator", "config", "cxx_compiler", "build_dir", "source_dir",
                 "prep_db_bin", "verify_db_bin", "make_sample_image"):
        p.add_argument("--" + name.replace("_", "-"), required=True)
    a = p.parse_args()
    tools = Tools(a)
    with tempfile.TemporaryDirectory() as tmp:
        start = time.monotonic()
        check_arguments(a.cmake, tmp)
        print(f"arguments: {len(ARGUMENTS)} cases passed in {time.monotonic() - start:.1f} s")

        start = time.monotonic()
        prefix = os.path.join(tmp, "prefix")
        must([a.cmake, "--install", a.build_dir, "--config", a.config, "--prefix", prefix])
        check_project(tools, os.path.join(tmp, "installed"), os.path.join(tmp, "installed.bin"),
                      [f"-DCMAKE_PREFIX_PATH={prefix}"])
        print(f"installed prefix: passed in {time.monotonic() - start:.1f} s")

        start = time.monotonic()
        check_project(tools, os.path.join(tmp, "subdirectory"), os.path.join(tmp, "subdirectory.bin"),
                      [f"-DPREP_DB_BIN_SOURCE_DIR={a.source_dir}", f"-DCMAKE_CXX_COMPILER={a.cxx_compiler}"])
        print(f"add_subdirectory: passed in {time.monotonic() - start:.1f} s")


if __name__ == "__main__":
    main()
