#!/bin/sh
# Builds a small Makefile project with the recipe of docs/makefile.md, as a
# reader sees it there (the fenced block, tabs and all): the image prepared
# and checked, its HEX file at the flash address, nothing done by a second
# make, the same bytes again after the raw image is touched, a version that
# the header does not hold refused with no copy made, and after a version
# bump the new version's copy and HEX file alone.
#
#	makefile_recipe.sh docs/makefile.md PROGRAM-DIR
set -eu
doc=$1
programs=$2
command -v make >/dev/null || { echo "makefile_recipe: skipped: no make"; exit 77; }
command -v objcopy >/dev/null || { echo "makefile_recipe: skipped: no objcopy (binutils)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "makefile_recipe: $*" >&2; exit 1; }

awk '/^<!-- Makefile recipe/ { found = 1; next }
     found && /^```make$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$doc" >"$work/Makefile"
grep -q '^all:' "$work/Makefile" || fail "no Makefile recipe in $doc"

cd "$work"
"$programs/make_sample_image" 4096 1 2 && mv Vordalune.bin firmware.bin
tools="PREP_DB_BIN=$programs/prep_db_bin VERIFY_DB_BIN=$programs/verify_db_bin OBJCOPY=objcopy"
copy=image/Vordalune.0801.0004.1.2.bin
hex=image/Vordalune.0801.0004.1.2.hex
# shellcheck disable=SC2086 # three assignments, split on purpose
make -s $tools >out || fail "make failed: $(cat out)"
cmp -s image/Vordalune.bin "$copy" || fail "the image and its copy differ"
# The HEX file: the copy's bytes, from 0x08000000 (its extended linear
# address record, 0x0800, first).
objcopy -I ihex -O binary "$hex" from_hex
cmp -s from_hex "$copy" || fail "the HEX file does not hold the copy's bytes"
head -n 1 "$hex" | grep -q '^:020000040800F2' || fail "the HEX file does not start at 0x08000000: $(head -n 1 "$hex")"
cp "$copy" first
# shellcheck disable=SC2086
make -q $tools || fail "a second make would run the recipe again"
touch firmware.bin
# shellcheck disable=SC2086
make -s $tools >out || fail "make after touching the raw image failed: $(cat out)"
cmp -s "$copy" first || fail "the copy differs after a rebuild from the same raw image"
# shellcheck disable=SC2086
if make -s $tools MINOR=3 >out 2>&1; then fail "make with MINOR=3 succeeded: $(cat out)"; fi
grep -q '^Major or Minor version numbers do not match$' out || fail "no mismatch message: $(cat out)"
[ ! -e image/Vordalune.0801.0004.1.3.bin ] || fail "a copy for 1.3 was made"
cmp -s image/Vordalune.bin firmware.bin || fail "the image is not the raw image after the mismatch"
"$programs/make_sample_image" 4096 1 3 && mv Vordalune.bin firmware.bin
# shellcheck disable=SC2086
make -s $tools MINOR=3 >out || fail "make after the bump to 1.3 failed: $(cat out)"
left=$(cd image && echo *)
[ "$left" = "Vordalune.0801.0004.1.3.bin Vordalune.0801.0004.1.3.hex Vordalune.bin" ] ||
	fail "after the bump to 1.3 the folder holds: $left"
echo "makefile_recipe: the recipe of $doc builds, rebuilds, refuses and bumps as it says"
