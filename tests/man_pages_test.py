#!/usr/bin/env python3
"""Renders the manual pages as man shows them and reads them as a script's
author would: the verdicts that verify_db_bin --json gives, taken from real
runs, must stand in verify_db_bin(1) as they are given, and no sentence may
stand twice on a page. Exits 77 (skipped) where groff is missing."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = ("prep_db_bin", "verify_db_bin")


def render(page):
    """The page as plain text, its words joined by single spaces."""
    source = os.path.join(HERE, "..", "man", page + ".1.in")
    text = subprocess.run(["groff", "-man", "-Tascii", "-rHY=0", "-P-cbou", source],
                          check=True, capture_output=True, text=True).stdout
    return " ".join(text.split())


def verdicts(args):
    """The verdicts of verify_db_bin --json on an image prepared by
    prep_db_bin and on one that is not."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([args.make_sample_image, "4096", "1", "2"], cwd=folder, check=True)
        shutil.copy(os.path.join(folder, "Vordalune.bin"), os.path.join(folder, "raw.bin"))
        subprocess.run([args.prep_db_bin, "1", "2"], cwd=folder, check=True, capture_output=True)
        run = subprocess.run([args.verify_db_bin, "--json", "Vordalune.bin", "raw.bin"], cwd=folder,
                             capture_output=True, text=True)
    return [json.loads(line)["verdict"] for line in run.stdout.splitlines()]


def repeated_sentences(text):
    sentences = [s for s in re.split(r"(?<=[.:])\s+", text) if len(s) > 40]
    return sorted({s for s in sentences if sentences.count(s) > 1})


def main():
    parser = argparse.ArgumentParser()
    for option in ("--prep-db-bin", "--verify-db-bin", "--make-sample-image"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    if not shutil.which("groff"):
        print("skipped: no groff to render the manual pages")
        return 77
    failures = []
    pages = {page: render(page) for page in PAGES}
    for verdict in verdicts(args):
        if f'"{verdict}"' not in pages["verify_db_bin"]:
            failures.append(f'verify_db_bin(1) does not show the verdict "{verdict}"')
    for page, text in pages.items():
        failures += [f"{page}(1) says twice: {s}" for s in repeated_sentences(text)]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
