#!/usr/bin/env python3
"""Installs this build into ~/.local of a fresh home, where ~/.local/bin
holds another program already, and uninstalls it with the README's
command as it is written there (its first line, which names the prefix,
set to that one), on a machine without sudo (a sudo that fails as a
missing one does): the home must be as it was before the install, the
folders that the install made gone, the one it found kept."""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def tree(home):
    """Every folder and file below home, relative to it."""
    return sorted(os.path.relpath(os.path.join(d, n), home)
                  for d, folders, files in os.walk(home) for n in folders + files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    with open(args.readme) as f:
        block = re.search(r"^ +prefix=.*\n((?: +\S.*\n)+)", f.read(), re.M)
    command = block.group(1)
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as tools:
        prefix = os.path.join(home, ".local")
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(prefix, "bin", "other-program"), "w") as f:
            f.write("#!/bin/sh\n")
        before = tree(home)
        with open(os.path.join(tools, "sudo"), "w") as f:
            f.write("#!/bin/sh\necho \"sudo: not found\" >&2\nexit 127\n")
        os.chmod(os.path.join(tools, "sudo"), 0o755)
        subprocess.run([args.cmake, "--install", args.build_dir, "--config", args.config,
                        "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, HOME=home, prefix=prefix,
                   PATH=tools + os.pathsep + os.environ["PATH"])
        run = subprocess.run(["sh", "-c", command, "sh"], env=env)
        after = tree(home)
    failed = run.returncode != 0
    if failed:
        print(f"the README's uninstall failed, status {run.returncode}")
    for name in sorted(set(after) - set(before)):
        print(f"left after the README's uninstall: {name}")
        failed = True
    for name in sorted(set(before) - set(after)):
        print(f"removed by the README's uninstall, though the install found it: {name}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
