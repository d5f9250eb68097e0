#!/usr/bin/env python3
"""Builds tests/cmake_consumer, a firmware project that prepares its image
with prep_db_bin_add_image(), in each of the layouts of LAYOUTS: against
prep_db_bin installed into a temporary prefix or added with add_subdirectory
(from a copy of its sources, which the test may edit), natively and in cross
builds, under each generator named, in the ways of building named. Each is
built twice, in parallel, and every build must leave the outputs equal to
the input prepared once by the tool here; the second must do nothing at all.
The bare-metal layouts link the device library from an object library, a
static library and an executable, and ask for HEX and S-record files: their
start address, their bytes from two build folders, and a version bump.
Checks too how the function refuses bad arguments (in CMake's script mode)
and calls that would prepare an image twice, and how the build for the
build machine refuses settings that build no program. ctest runs it with
the paths of this build."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "cmake_consumer")
MISMATCH = "Major or Minor version numbers do not match"
# In the tool's summary line, once for each run that prepares an image.
SUMMARY = re.compile(r"^major \d+, minor \d+, len ", re.M)
BAD_NUMBER = 'MAJOR must be a decimal number from 0 to 65535, not "{}"'
NO_TARGETS = ("there is no target prep_db_bin::prep_db_bin here: call find_package(prep_db_bin) "
              "or add_subdirectory() with prep_db_bin first")
JOBS = "8"
PT_INTERP = 3
MAKE, NINJA, MULTI = "Unix Makefiles", "Ninja", "Ninja Multi-Config"
# The configurations built under a multi-config generator.
CONFIGS = ("Debug", "Release")

# Arguments, and the message with which the function refuses them. Valid
# ones get as far as looking for the programs, which script mode lacks.
ARGUMENTS = [
    ("MAJOR 1 MINOR 2", "ELF or IMAGE is missing"),
    ("IMAGE a.bin MINOR 2", "MAJOR is missing"),
    ("IMAGE a.bin MAJOR 1", "MINOR is missing"),
    ('IMAGE a.bin MAJOR "" MINOR 2', "MAJOR is empty"),
    ("IMAGE a.bin MAJOR ${PROJECT_VERSION_MAJOR} MINOR 2", "MAJOR is empty"),
    ("IMAGE a.bin MAJOR 1 MINOR ${PROJECT_VERSION_MINOR}", "MINOR is empty"),
    ("IMAGE a.bin MAJOR x MINOR 2", BAD_NUMBER.format("x")),
    ("IMAGE a.bin MAJOR 70000 MINOR 2", BAD_NUMBER.format("70000")),
    ("IMAGE a.bin MAJOR 65536 MINOR 2", BAD_NUMBER.format("65536")),
    ("IMAGE a.bin MAJOR -1 MINOR 2", BAD_NUMBER.format("-1")),
    ("IMAGE a.bin MAJOR 1.5 MINOR 2", BAD_NUMBER.format("1.5")),
    ("IMAGE a.bin MAJOR 0x10 MINOR 2", BAD_NUMBER.format("0x10")),
    ("IMAGE a.bin MAJOR 1 MINOR 3abc", 'MINOR must be a decimal number from 0 to 65535, not "3abc"'),
    ("IMAGE a.bin MAJOR 1 MINOR 2 VERSION 3", "unexpected arguments: VERSION;3"),
    ("IMAGE a.bin MAJOR 0 MINOR 65535", NO_TARGETS),
    ("IMAGE a.bin MAJOR 007 MINOR 2", NO_TARGETS),
    ("IMAGE a.bin MAJOR 1 MINOR 2 SYNC", NO_TARGETS),
    ("IMAGE a.bin MAJOR 1 MINOR 2 SYNC 1", "unexpected arguments: 1"),
    ("ELF fw MAJOR 1 MINOR 2", "ELF fw is not a target"),
    ("ELF fw IMAGE a.bin MAJOR 1 MINOR 2", "ELF fw is not a target"),
]

# Ways of building a layout, beside the usual one: with the target's
# compiler and flags in the environment, as a cross SDK's shell sets them;
# with Ninja given by path, and a ninja on PATH that fails; under a
# multi-config generator, every configuration in one build; with the tool
# installed too (PREP_DB_BIN_INSTALL), linked to the shared runtimes
# (PREP_DB_BIN_STATIC_RUNTIME off).
TARGET_ENV, NINJA_BY_PATH, ALL_AT_ONCE, INSTALL_SHARED = (
    "target environment", "Ninja by path", "all configurations at once", "installed, shared")
TARGET_VARIABLES = {"CC": "arm-none-eabi-gcc", "CXX": "arm-none-eabi-g++",
                    "CFLAGS": "-mcpu=cortex-m4 -mthumb", "CXXFLAGS": "-mcpu=cortex-m4 -mthumb",
                    "LDFLAGS": "-nostdlib"}

# The consumer's layouts (FIRMWARE_LAYOUT): how it gets the tool, the
# toolchain file of its cross build if any, the generators it is built
# with, and the ways (those that apply to each generator). "one" has a
# target that uses the copy through its file, one through the target, and
# installs it; "two" prepares two images in two folders; "sibling" finds
# the tool in one folder and prepares the image in another; "per_config"
# writes an image for each configuration; "arm" builds a bare-metal program
# and names its image with a generator expression; "elf" has the function
# write the image from that program, and changes the program. The first row
# goes on to new images, failing versions and a version bump.
INSTALLED, SUBDIRECTORY = "installed", "add_subdirectory"
ARM = os.path.join(CONSUMER, "arm", "toolchain.cmake")
MINGW = os.path.join(HERE, os.pardir, "cmake", "mingw-w64-x86_64.cmake")
LAYOUTS = [
    ("one", INSTALLED, None, (MAKE, NINJA), ()),
    ("two", INSTALLED, None, (MAKE, NINJA), ()),
    ("sibling", INSTALLED, None, (MAKE, NINJA), ()),
    ("per_config", INSTALLED, None, (MULTI,), ()),
    ("one", SUBDIRECTORY, None, (MAKE, NINJA, MULTI), ()),
    ("arm", INSTALLED, ARM, (MAKE, NINJA), ()),
    ("elf", INSTALLED, ARM, (MAKE, NINJA, MULTI), (ALL_AT_ONCE,)),
    ("elf", SUBDIRECTORY, ARM, (MAKE, NINJA, MULTI),
     (TARGET_ENV, NINJA_BY_PATH, ALL_AT_ONCE, INSTALL_SHARED)),
    ("one", SUBDIRECTORY, MINGW, (MAKE, NINJA), ()),
]
# The ways that apply only to some generators.
WAY_GENERATORS = {NINJA_BY_PATH: (NINJA, MULTI), ALL_AT_ONCE: (MULTI,)}
# What each toolchain file needs, and each generator.
NEEDS = {ARM: "arm-none-eabi-gcc", MINGW: "x86_64-w64-mingw32-g++-posix", NINJA: "ninja", MULTI: "ninja"}

# Calls refused at configuration (FIRMWARE_LAYOUT), and their messages,
# each naming the rule it applies; the layout "nested" is accepted.
OWN_FOLDER = "and each call has a folder of its own"
NOT_OUTPUT = "and no IMAGE is among the outputs of a call, its own or another's"
REFUSED = [
    ("same_folder", "prep_db_bin_add_image(second_image): OUTPUT_DIRECTORY {b}/firmware_image is "
                    "already that of prep_db_bin_add_image(firmware_image), " + OWN_FOLDER),
    ("image_is_output", "prep_db_bin_add_image(second_image): IMAGE {b}/second_image/Vordalune.bin "
                        "is among its own outputs in its OUTPUT_DIRECTORY {b}/second_image, "
                        + NOT_OUTPUT),
    ("image_is_other_output", "prep_db_bin_add_image(second_image): IMAGE "
                              "{b}/firmware_image/Vordalune.0801.0004.1.1.bin is among the outputs of "
                              "prep_db_bin_add_image(firmware_image) in its OUTPUT_DIRECTORY "
                              "{b}/firmware_image, " + NOT_OUTPUT),
    ("image_is_staged", "prep_db_bin_add_image(second_image): IMAGE "
                        "{b}/firmware_image/prep_db_bin.stage/firmware.bin is among the outputs of "
                        "prep_db_bin_add_image(firmware_image) in its OUTPUT_DIRECTORY "
                        "{b}/firmware_image, " + NOT_OUTPUT),
    ("folder_holds_output", "prep_db_bin_add_image(third_image): IMAGE {b}/other/Vordalune.bin of "
                            "prep_db_bin_add_image(second_image) is among the outputs of this call "
                            "in its OUTPUT_DIRECTORY {b}/other, " + NOT_OUTPUT),
]
# The build for the build machine, refusing flags that build no program.
HOST_REFUSED = ("prep_db_bin: the programs for the build machine cannot be configured with its C++ "
                "compiler PREP_DB_BIN_HOST_CXX_COMPILER ({compiler}) and its flags "
                "PREP_DB_BIN_HOST_CXX_FLAGS (\"{flags}\"): set them to a compiler and flags that build "
                "programs for this machine.")
# The lines of a build that did nothing but run the target of the layout
# "one" that runs at every build.
IDLE = re.compile(r"\[\s*\d+%\] Built target \S+|ninja: no work to do\.|\[\d+/\d+\] .*shipped(\.\w+)?\.bin.*")
# The warning of a make run without the jobs of the make that runs it.
NO_JOBSERVER = "jobserver unavailable"


def fail(what, output=""):
    sys.exit(f"cmake_package_test: {what}" + (f"\n{output}" if output else ""))


def run(args, cwd=None, env=None):
    """Runs a command; returns its exit status and its output, both streams."""
    r = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return r.returncode, r.stdout


def must(args, cwd=None, env=None):
    status, out = run(args, cwd, env)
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


def state(paths):
    """The bytes and modification time of each file, None if it is missing."""
    return {p: (read(p), os.stat(p).st_mtime_ns) if os.path.exists(p) else None for p in paths}


# An image that the consumer's configuration reported: the configuration
# it was first seen in, its input and outputs, and its HEX and S-record
# files if it has them.
Image = namedtuple("Image", "config input image copy flashable")


class Consumer:
    """One build folder of the consumer: its generator, the environment of
    its commands, whether it builds every configuration at once, and the
    images its configuration reported, one set per configuration."""

    def __init__(self, a, build, generator, env=None, at_once=False):
        self.a, self.build, self.generator, self.env = a, build, generator, env
        self.configs = CONFIGS if generator == MULTI else (None,)
        self.at_once = at_once
        self.images = []

    def configure(self, *options):
        if self.at_once:
            options += (f"-DCMAKE_CONFIGURATION_TYPES={';'.join(CONFIGS)}", "-DCMAKE_CROSS_CONFIGS=all",
                        "-DCMAKE_DEFAULT_CONFIGS=all")
        status, out = run([self.a.cmake, "-S", CONSUMER, "-B", self.build, "-G", self.generator,
                           *options], env=self.env)
        reported = re.findall(r"^-- prep_db_bin_add_image: (.*)$", out, re.M)
        # Configurations share the outputs unless their paths name them.
        images = {}
        for line in reported:
            for config in self.configs:
                paths = tuple(p.replace("$<CONFIG>", config or "")
                              .replace("$<TARGET_FILE_DIR:firmware_elf>", self.build) for p in line.split())
                images.setdefault(paths, Image(config, *paths[:3], paths[3:]))
        self.images = list(images.values())
        return status, out

    def build_all(self, *options, configs=None):
        out = ""
        for config in configs or ((None,) if self.at_once else self.configs):
            status, o = run([self.a.cmake, "--build", self.build, "--parallel", JOBS, *options]
                            + (["--config", config] if config else []), env=self.env)
            out += o
            if status != 0:
                return status, out
        return 0, out

    def outputs(self):
        return [p for i in self.images for p in (i.image, i.copy, *i.flashable)]

    def program(self, config):
        """The ARM program of the layouts arm and elf."""
        return os.path.join(self.build, config or "", "firmware_elf")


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
        self.touch(path, after)

    @staticmethod
    def touch(path, after):
        """Modifies path now, after the files named."""
        os.utime(path)
        while any(os.stat(path).st_mtime_ns <= os.stat(f).st_mtime_ns for f in after):
            time.sleep(0.01)
            os.utime(path)

    def prepared(self, image, major=1, minor=2):
        """The image prepared by one run of the tool."""
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "Vordalune.bin"), "wb") as f:
                f.write(image)
            must([self.a.prep_db_bin, str(major), str(minor)], cwd=d)
            return read(os.path.join(d, "Vordalune.bin"))


def check_outputs(tools, c, what, out, version=(1, 2)):
    """Every image's outputs are its input prepared once, alone in their
    folder with its HEX and S-record files, if it has them."""
    for i in c.images:
        want = tools.prepared(read(i.input), *version)
        if not os.path.exists(i.copy) or read(i.image) != want or read(i.copy) != want:
            fail(f"{what}: {i.image} and {i.copy} are not {i.input} prepared once", out)
        folder = os.path.dirname(i.image)
        if sorted(os.listdir(folder)) != sorted(map(os.path.basename, [i.image, i.copy, *i.flashable])):
            fail(f"{what}: {folder} holds {sorted(os.listdir(folder))}", out)
        must([tools.a.verify_db_bin, i.copy])


def build_once_more(tools, c, what):
    """A build that prepares each image once, however many copies of its
    command the generator made, under make with the jobs of the make that
    runs it. Returns its commands and output."""
    status, out = c.build_all("--verbose")
    if status != 0:
        fail(f"{what} failed", out)
    check_outputs(tools, c, what, out)
    if len(SUMMARY.findall(out)) != len(c.images):
        fail(f"{what} ran the tool {len(SUMMARY.findall(out))} times for {len(c.images)} images", out)
    if NO_JOBSERVER in out:
        fail(f"{what}: a make ran without the build's jobs", out)
    return out


def check_idle(tools, c, what):
    """A build right after a complete one does nothing: no step runs (but
    the one of the layout "one" that always runs), the tool's own build
    included, and the outputs stay as they are. Built one configuration at
    a time, each is built right after itself: a change of configuration may
    run the image's step, to find the outputs up to date, where each
    configuration has programs of its own (add_subdirectory, natively)."""
    before = state(c.outputs())
    out = ""
    for config in (None,) if c.at_once or c.configs == (None,) else c.configs:
        configs = (config,) if config else None
        status, o = c.build_all(configs=configs) if config else (0, "")
        if status == 0:
            status, o = c.build_all(configs=configs)
        out += o
        if status != 0:
            fail(f"{what} failed", out)
    check_outputs(tools, c, what, out)
    busy = [line for line in out.splitlines() if line.strip() and not IDLE.fullmatch(line)]
    if state(c.outputs()) != before or busy:
        fail(f"{what} did something: {busy}", out)


def build_twice(tools, c, what):
    """Two builds: the first prepares each image once; the second does
    nothing. Returns the first one's commands and output."""
    first = build_once_more(tools, c, f"{what}: the first build")
    check_idle(tools, c, f"{what}: the second build")
    return first


def check_users(tools, c, what):
    """The targets of the layout "one" that use the copy got it, and
    installing the firmware installs the copy and nothing of the tool's."""
    copy = c.images[-1].copy
    for user in ("packed.bin", "shipped.bin"):
        if read(os.path.join(c.build, user)) != read(copy):
            fail(f"{what}: {user} is not the copy")
    prefix = c.build + ".installed"
    must([tools.a.cmake, "--install", c.build, "--prefix", prefix]
         + (["--config", c.configs[-1]] if c.configs[-1] else []))
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, files in os.walk(prefix) for f in files)
    if installed != [os.path.join("firmware", os.path.basename(copy))]:
        fail(f"{what}: installing the firmware installed {installed}")


def check_optimised(what, out):
    """The tool was compiled optimised, whatever the consumer's build type
    (none, or Debug first under a multi-config generator)."""
    compiles = [line for line in out.splitlines() if "prep_db_bin.cpp" in line and " -c " in line]
    if not compiles or not all(re.search(r"\s-O[123s]\s", line) for line in compiles):
        fail(f"{what}: the tool is not built optimised", out)


def rebuilt(tools, c, what, version=(1, 2)):
    status, out = c.build_all()
    if status != 0:
        fail(f"{what} failed", out)
    check_outputs(tools, c, what, out, version)
    return out


def check_versions(tools, c, source):
    """New images, versions that fail, and a version bump, in the layout
    "one"."""
    image, copy = c.images[0].image, c.images[0].copy
    folder = os.path.dirname(image)
    tools.sample(source, 5000, after=[image, copy])
    rebuilt(tools, c, "the build of a new image")

    # A version that differs from the header's, in a new image or in the
    # call, fails every build with the tool's message and changes no output.
    def fails_twice(what):
        for attempt in ("first", "second"):
            status, out = c.build_all()
            if status == 0 or MISMATCH not in out:
                fail(f"{attempt} {what}: want a failure with '{MISMATCH}'", out)
            if state([image, copy]) != before:
                fail(f"{attempt} {what} changed the outputs", out)
            # What the run staged stays, for a look, until the next run.
            if "prep_db_bin.stage" not in os.listdir(folder):
                fail(f"{attempt} {what} left {sorted(os.listdir(folder))} in {folder}", out)

    before = state([image, copy])
    tools.sample(source, 5000, minor=3, after=[image, copy])
    fails_twice("build of an image at version 1.3")
    tools.sample(source, 4500, after=[image, copy])
    rebuilt(tools, c, "the build of an image at version 1.2 again")

    before = state([image, copy])
    must([tools.a.cmake, "-DFIRMWARE_MAJOR=3", c.build])
    fails_twice("build with MAJOR 3")
    # Back to version 1, written 001: the same copy, so nothing to do; the
    # configuration took away what the failed runs staged.
    must([tools.a.cmake, "-DFIRMWARE_MAJOR=001", c.build])
    out = rebuilt(tools, c, "the build with MAJOR 001")
    if state([image, copy]) != before:
        fail("the build with MAJOR 001 made the outputs again", out)

    # A version bump: the new copy, and the old one gone.
    tools.sample(source, 4500, minor=3, after=[image, copy])
    c.configure("-DFIRMWARE_MINOR=3")
    rebuilt(tools, c, "the build of a version bump", version=(1, 3))

    for bad in ("x", "70000"):
        status, out = c.configure(f"-DFIRMWARE_MAJOR={bad}")
        if status == 0 or BAD_NUMBER.format(bad) not in words(out):
            fail(f"configuring with MAJOR {bad}: want a failure with '{BAD_NUMBER.format(bad)}'", out)


def options_for(a, how, toolchain, prefix, sources):
    if how == INSTALLED:
        options = [f"-DCMAKE_PREFIX_PATH={prefix}"]
    else:
        # The compiler of this build, for the build machine's programs.
        compiler = "PREP_DB_BIN_HOST_CXX_COMPILER" if toolchain else "CMAKE_CXX_COMPILER"
        options = [f"-DPREP_DB_BIN_SOURCE_DIR={sources}", f"-D{compiler}={a.cxx_compiler}"]
    if toolchain:
        options.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    return options


def copy_sources(a, folder):
    """A copy of the tool's sources, without build folders, for builds that
    edit them."""
    top = os.path.abspath(a.source_dir)
    shutil.copytree(top, folder, ignore=lambda d, names: [
        n for n in names if os.path.abspath(d) == top and (n.startswith("build") or n.startswith("."))])
    return folder


def target_paths(tmp):
    """The folders that a cross SDK's shell gives every compiler: here a
    C++ header and a C++ runtime that break any build for this machine
    that finds them."""
    include, lib = os.path.join(tmp, "sdk", "include"), os.path.join(tmp, "sdk", "lib")
    os.makedirs(include, exist_ok=True)
    os.makedirs(lib, exist_ok=True)
    with open(os.path.join(include, "cstdio"), "w") as f:
        f.write('#error "a header of the target\'s SDK"\n')
    for runtime in ("libstdc++.a", "libstdc++.so"):
        with open(os.path.join(lib, runtime), "w") as f:
            f.write("a runtime of the target's SDK\n")
    return {"CPATH": include, "C_INCLUDE_PATH": include, "CPLUS_INCLUDE_PATH": include,
            "LIBRARY_PATH": lib}


def way_of_building(tmp, ways, generator):
    """The environment and the configuration options of the ways named."""
    env, options = dict(os.environ), []
    if TARGET_ENV in ways:
        env.update(TARGET_VARIABLES)
        env.update(target_paths(tmp))
    if NINJA_BY_PATH in ways:
        fake = os.path.join(tmp, "not_this_ninja")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "ninja"), "w") as f:
            f.write("#!/bin/sh\necho 'not the ninja of this build' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "ninja"), 0o755)
        options.append(f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja')}")
        env["PATH"] = fake + os.pathsep + env["PATH"]
    if INSTALL_SHARED in ways:
        options += ["-DPREP_DB_BIN_INSTALL=ON", "-DPREP_DB_BIN_STATIC_RUNTIME=OFF"]
    return env, options


def interpreter(path):
    """Whether the 64-bit ELF program at path names a program interpreter,
    as one linked to shared libraries does and a static one does not."""
    with open(path, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    return any(struct.unpack_from("<I", elf, phoff + i * phentsize)[0] == PT_INTERP
               for i in range(phnum))


def check_installed_tool(tools, c, what):
    """With PREP_DB_BIN_INSTALL on, the firmware's installation holds the
    programs built for the build machine, their manual pages and the CMake
    package; with PREP_DB_BIN_STATIC_RUNTIME off, the programs use the
    shared runtimes."""
    prefix = c.build + ".installed"
    must([tools.a.cmake, "--install", c.build, "--prefix", prefix]
         + (["--config", c.configs[-1]] if c.configs[-1] else []))
    # The manual pages compressed where gzip is found.
    for names in (["bin/prep_db_bin"], ["bin/verify_db_bin"], ["lib/cmake/prep_db_bin/prep_db_binConfig.cmake"],
                  ["share/man/man1/prep_db_bin.1.gz", "share/man/man1/prep_db_bin.1"]):
        if not any(os.path.exists(os.path.join(prefix, name)) for name in names):
            fail(f"{what}: the installation lacks {names[0]}")
    for program in ("prep_db_bin", "verify_db_bin"):
        path = os.path.join(prefix, "bin", program)
        if read(path).startswith(b"\x7fELF") and not interpreter(path):
            fail(f"{what}: {program} is linked statically, with PREP_DB_BIN_STATIC_RUNTIME off")


def check_edits(tools, c, what, how, sources):
    """In the layout "elf", a change to the program gives one run for each
    image; a change to the tool's sources, added with add_subdirectory,
    builds the tool again but prepares nothing; and then the build does
    nothing again."""
    must([tools.a.cmake, "-DFIRMWARE_BUILD=2", c.build], env=c.env)
    build_once_more(tools, c, f"{what}: the build after a change to the program")
    check_idle(tools, c, f"{what}: the build after that")
    if how != SUBDIRECTORY:
        return
    edited = os.path.join(sources, "src", "crc16.cpp")
    tools.touch(edited, after=c.outputs() + host_stamps(c.build))
    status, out = c.build_all()
    if status != 0 or "Building prep_db_bin for the build machine" not in out or SUMMARY.search(out):
        fail(f"{what}: after a change to {edited}, want the tool built again and no image prepared", out)
    check_idle(tools, c, f"{what}: the build after the tool's")


def hex_start(path):
    """The start address of an Intel HEX file, None without a start record."""
    with open(path) as f:
        return next((int(line[9:17], 16) for line in f if line[7:9] == "05"), None)


def srec_header_and_start(path):
    """The text of an S-record file's header record and the start address of
    its last record."""
    with open(path) as f:
        lines = f.read().split()
    digits = {"S7": 8, "S8": 6, "S9": 4}[lines[-1][:2]]
    return bytes.fromhex(lines[0][8:-2]).decode(), int(lines[-1][4:4 + digits], 16)


def entry(program):
    out = must([shutil.which("arm-none-eabi-readelf"), "-h", program])
    return int(re.search(r"Entry point address:\s+(0x[0-9a-f]+)", out).group(1), 16)


def check_program(c, what, layout):
    """The ARM program of the layouts arm and elf, linked with the device
    library, has its 512-byte CRC table with the table (elf) and none with the
    table-free form (arm). The start address of its HEX and S-record files is
    the ELF's entry with ELF, none (0) without; the S-record's header names
    the file, and no folder."""
    for i in c.images:
        program = c.program(i.config)
        symbols = must([shutil.which("arm-none-eabi-nm"), "-S", program]).split("\n")
        tables = [line for line in symbols if line.split()[1:2] == ["00000200"]]
        if bool(tables) != (layout == "elf"):
            fail(f"{what}: {program} holds the 512-byte objects {tables}")
        want = entry(program) if layout == "elf" else None
        hex_path, srec_path = i.flashable
        header, srec_start = srec_header_and_start(srec_path)
        if (hex_start(hex_path), srec_start) != (want, want or 0):
            fail(f"{what}: the start addresses of {hex_path} and {srec_path} are {hex_start(hex_path)} and "
                 f"{srec_start}, want the entry {want}")
        if header != os.path.basename(srec_path):
            fail(f"{what}: the header record of {srec_path} holds {header!r}")


def check_same_bytes(c, what, seen):
    """The outputs of the layout arm are the same bytes from every build
    folder: seen holds those of the first build, by their paths in it. (The
    layout elf links an object library, whose objects make and Ninja link in
    different orders.)"""
    for path in c.outputs():
        first = seen.setdefault(os.path.relpath(path, c.build), (what, read(path)))
        if first[1] != read(path):
            fail(f"{what}: {path} differs from that of the build {first[0]}")


def check_bump(tools, c, what):
    """In the layout elf, a version bump leaves the image and the new
    version's copy, HEX and S-record files alone in their folder; a new
    flash address alone writes the HEX file again, at that address."""
    for option, step in (("-DFIRMWARE_MINOR=3", "a version bump"), ("-DFIRMWARE_FLASH_ADDRESS=0x10000000",
                                                                      "a new flash address")):
        status, out = c.configure(option)
        if status != 0:
            fail(f"{what}: configuring {step} failed", out)
        out = rebuilt(tools, c, f"{what}: the build of {step}", version=(1, 3))
    for i in c.images:
        with open(i.flashable[0]) as f:
            if not f.readline().startswith(":020000041000"):
                fail(f"{what}: {i.flashable[0]} does not start at 0x10000000 after a new flash address", out)


def host_stamps(build):
    """The stamps that the builds for the build machine touch last."""
    return [os.path.join(d, f) for d, _, files in os.walk(build) for f in files
            if f == "prep_db_bin_host.stamp"]


def check_sync(build, what):
    """The second image of the layout two asks for SYNC: the build's rules
    pass --sync on to the tool for that image alone."""
    rules = []
    for folder, _, names in os.walk(build):
        for name in names:
            if name in ("build.ninja", "build.make"):
                with open(os.path.join(folder, name), errors="replace") as f:
                    rules.append(f.read())
    synced = sum(len(re.findall(r"-DSYNC=--sync", r)) for r in rules)
    unsynced = sum(len(re.findall(r"-DSYNC=(?!--sync)", r)) for r in rules)
    if synced == 0 or unsynced == 0:
        fail(f"{what}: want --sync for second_image and not for firmware_image, "
             f"found {synced} rules with it and {unsynced} without")


def ways_for(row, generator):
    return tuple(w for w in row[4] if generator in WAY_GENERATORS.get(w, (generator,)))


def describe(row, generator):
    layout, how, toolchain, _, _ = row
    return ", ".join([layout, how, os.path.basename(toolchain or "native"), generator,
                      *ways_for(row, generator)])


def check_layout(tools, tmp, prefix, sources, row, generator, seen):
    layout, how, toolchain, _, _ = row
    ways = ways_for(row, generator)
    what = describe(row, generator)
    build = os.path.join(tmp, re.sub(r"\W+", "_", what))
    source = build + ".bin"
    tools.sample(source, 4096)
    env, options = way_of_building(tmp, ways, generator)
    c = Consumer(tools.a, build, generator, env, ALL_AT_ONCE in ways)
    status, out = c.configure(f"-DFIRMWARE_LAYOUT={layout}", f"-DFIRMWARE_SOURCE={source}",
                              *options_for(tools.a, how, toolchain, prefix, sources), *options)
    if status != 0 or not c.images:
        fail(f"{what}: configuring failed, or reported no image", out)
    out = build_twice(tools, c, what)
    if layout in ("arm", "elf"):
        check_program(c, what, layout)
    if layout == "arm":
        check_same_bytes(c, what, seen)
    if layout == "one":
        check_users(tools, c, what)
    if layout == "two":
        check_sync(build, what)
    if layout == "elf":
        check_edits(tools, c, what, how, sources)
        check_bump(tools, c, what)
    if INSTALL_SHARED in ways:
        check_installed_tool(tools, c, what)
    if how == SUBDIRECTORY and not toolchain:
        check_optimised(what, out)
    if row == LAYOUTS[0]:
        check_versions(tools, c, source)


def check_refused(a, tmp, prefix):
    for layout, want in REFUSED + [("nested", None)]:
        build = os.path.join(tmp, layout)
        c = Consumer(a, build, MAKE)
        status, out = c.configure(f"-DFIRMWARE_LAYOUT={layout}", f"-DCMAKE_PREFIX_PATH={prefix}",
                                  f"-DFIRMWARE_SOURCE={build}.bin")
        if want is None and status != 0:
            fail(f"configuring the layout {layout} failed", out)
        if want is not None and (status == 0 or want.format(b=build) not in words(out)):
            fail(f"configuring the layout {layout}: want '{want.format(b=build)}'", out)


def check_host_refused(a, tmp, sources):
    """A cross build whose flags for the build machine build no program
    stops with a message that names the settings for the build machine,
    and configures once they are right."""
    build = os.path.join(tmp, "host_refused")
    c = Consumer(a, build, NINJA)
    flags = "--no-such-flag"
    status, out = c.configure("-DFIRMWARE_LAYOUT=elf", f"-DPREP_DB_BIN_HOST_CXX_FLAGS={flags}",
                              *options_for(a, SUBDIRECTORY, ARM, None, sources))
    want = HOST_REFUSED.format(compiler=a.cxx_compiler, flags=flags)
    if status == 0 or want not in words(out) or "CMAKE_CXX_COMPILER" in out:
        fail(f"configuring with PREP_DB_BIN_HOST_CXX_FLAGS={flags}: want '{want}'", out)
    status, out = c.configure("-DPREP_DB_BIN_HOST_CXX_FLAGS=")
    if status != 0:
        fail("configuring again with PREP_DB_BIN_HOST_CXX_FLAGS empty failed", out)


def check_runs_at_once(tools, tmp):
    """Runs of one image's command started together, as Unix Makefiles may
    start its copies of the rule: one prepares the image, the others find
    the outputs made, and each reports success. Copies of other versions go;
    nothing else in the folder is touched. Runs at a version that does not
    match all fail, and change nothing."""
    folder = os.path.join(tmp, "at_once")
    os.makedirs(folder)
    source = os.path.join(tmp, "at_once.bin")
    tools.sample(source, 4096)
    kept = ["notes.txt", "Vordalune.0801.0004.beta.bin", "Vordalune.bin.orig"]
    for name in kept + ["Vordalune.0801.0004.1.1.bin", "Vordalune.0801.0004.10.20.bin"]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x")

    def runs(major, count=6):
        image = os.path.join(folder, "Vordalune.bin")
        copy = os.path.join(folder, f"Vordalune.0801.0004.{major}.2.bin")
        args = [tools.a.cmake, f"-DINPUT={source}", f"-DIMAGE={image}", f"-DCOPY={copy}",
                f"-DSTAGE={folder}/prep_db_bin.stage", f"-DMAJOR={major}", "-DMINOR=2",
                f"-DPREP_DB_BIN={tools.a.prep_db_bin}", f"-DVERIFY_DB_BIN={tools.a.verify_db_bin}",
                f"-DLOCK={folder}.lock", "-P", os.path.join(HERE, os.pardir, "cmake", "prep_db_bin_run.cmake")]
        procs = [subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                 for _ in range(count)]
        results = [(p.wait(), p.stdout.read()) for p in procs]
        return image, copy, [status for status, _ in results], "".join(out for _, out in results)

    image, copy, statuses, out = runs(1)
    want = tools.prepared(read(source))
    if statuses != [0] * len(statuses) or len(SUMMARY.findall(out)) != 1:
        fail(f"runs at once: exit statuses {statuses}, want one run of the tool", out)
    if read(image) != want or read(copy) != want:
        fail("runs at once: the outputs are not the image prepared once", out)
    if sorted(os.listdir(folder)) != sorted(kept + [os.path.basename(image), os.path.basename(copy)]):
        fail(f"runs at once: {folder} holds {sorted(os.listdir(folder))}", out)
    before = state([image, copy])
    _, _, statuses, out = runs(3)
    if 0 in statuses or out.count(MISMATCH) != len(statuses) or state([image, copy]) != before:
        fail(f"runs at once at a version that does not match: exit statuses {statuses}", out)


def check_arguments(cmake, tmp):
    script = os.path.join(tmp, "call.cmake")
    for args, want in ARGUMENTS:
        with open(script, "w") as f:
            f.write(f'include("{os.path.join(HERE, os.pardir, "cmake", "prep_db_bin_add_image.cmake")}")\n'
                    f"prep_db_bin_add_image(img {args})\n")
        status, out = run([cmake, "-P", script], cwd=tmp)
        if status == 0 or f"prep_db_bin_add_image(img): {want}" not in words(out):
            fail(f"prep_db_bin_add_image(img {args}): want '{want}'", out)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("cmake", "config", "cxx_compiler", "build_dir", "source_dir",
                 "prep_db_bin", "verify_db_bin", "make_sample_image"):
        p.add_argument("--" + name.replace("_", "-"), required=True)
    a = p.parse_args()
    tools = Tools(a)
    missing = sorted({NEEDS[n] for row in LAYOUTS for n in (row[2], *row[3])
                      if n in NEEDS and not shutil.which(NEEDS[n])})
    if missing and os.environ.get("PREP_DB_BIN_REQUIRE_TOOLCHAINS") == "1":
        fail(f"missing {', '.join(missing)}")
    with tempfile.TemporaryDirectory() as tmp:
        start = time.monotonic()
        check_arguments(a.cmake, tmp)
        prefix = os.path.join(tmp, "prefix")
        must([a.cmake, "--install", a.build_dir, "--config", a.config, "--prefix", prefix])
        check_refused(a, tmp, prefix)
        check_runs_at_once(tools, tmp)
        sources = copy_sources(a, os.path.join(tmp, "sources"))
        print(f"arguments, refused calls and runs at once: passed in {time.monotonic() - start:.1f} s")
        if "arm-none-eabi-gcc" not in missing and "ninja" not in missing:
            start = time.monotonic()
            check_host_refused(a, tmp, sources)
            print(f"flags refused for the build machine: passed in {time.monotonic() - start:.1f} s")
        seen = {}
        for row in LAYOUTS:
            for generator in row[3]:
                needs = [NEEDS[n] for n in (row[2], generator) if n in NEEDS]
                if any(n in missing for n in needs):
                    print(f"{describe(row, generator)}: left out, for want of {', '.join(needs)}")
                    continue
                start = time.monotonic()
                check_layout(tools, tmp, prefix, sources, row, generator, seen)
                print(f"{describe(row, generator)}: passed in {time.monotonic() - start:.1f} s")


if __name__ == "__main__":
    main()
