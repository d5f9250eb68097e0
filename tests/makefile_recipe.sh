#!/bin/sh
# Builds a small Makefile project with the recipe of docs/makefile.md, as
# it is written there: the image prepared and checked, nothing done by a
# second make, the same bytes again after the raw image is touched, and a
# version that the header does not hold refused with no copy made.
#
#	makefile_recipe.sh docs/makefile.md PROGRAM-DIR
set -eu
doc=$1
programs=$2
command -v make >/dev/null || { echo "makefile_recipe: skipped: no make"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "makefile_recipe: $*" >&2; exit 1; }

awk '/^<!-- Makefile recipe/ { found = 1; next }
     found && /^    / { print substr($0, 5); started = 1; next }
     found && started && !/^$/ { exit }
     started { print }' "$doc" >"$work/Makefile"
grep -q '^all:' "$work/Makefile" || fail "no Makefile recipe in $doc"

cd "$work"
"$programs/make_sample_image" 4096 1 2 && mv Vordalune.bin firmware.bin
tools="PREP_DB_BIN=$programs/prep_db_bin VERIFY_DB_BIN=$programs/verify_db_bin"
copy=image/Vordalune.0801.0004.1.2.bin
# shellcheck disable=SC2086 # two assignments, split on purpose
make -s $tools >out || fail "make failed: $(cat out)"
cmp -s image/Vordalune.bin "$copy" || fail "the image and its copy differ"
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
echo "makefile_recipe: the recipe of $doc builds, rebuilds and refuses as it says"
