#!/usr/bin/env python3
"""Installs this build into a fresh prefix and uninstalls it with the
README's command, as it is written there (less its sudo): no file may be
left behind."""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()
    with open(args.readme) as f:
        command = re.search(r"^ +(cd \"\$prefix\" && sudo rm .*)$", f.read(), re.M).group(1)
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run([args.cmake, "--install", args.build_dir, "--config", args.config,
                        "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["sh", "-c", command.replace("sudo ", ""), "sh"], check=True,
                       env=dict(os.environ, prefix=prefix))
        left = [os.path.relpath(os.path.join(d, n), prefix)
                for d, _, names in os.walk(prefix) for n in names]
    for name in sorted(left):
        print(f"left after the README's uninstall: {name}")
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
