#!/bin/sh
# Runs the worked example of a document (docs/format.md, the README's
# sample run) as a newcomer would, line by line after the quick start: in
# a fresh folder standing for the source folder, whose build/ holds the
# programs built here and the demo's folder, each "$ " line of the block
# is a command, and what the commands print must be the other lines of the
# block.
#
#	worked_example.sh DOCUMENT PROGRAM-DIR
set -eu
doc=$1
programs=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/build" "$work/build/demo"
for p in prep_db_bin verify_db_bin make_sample_image; do
	ln -s "$programs/$p" "$work/build/$p"
done

# The block: the indented lines after the marker line, unindented.
awk '/^<!-- worked example/ { found = 1; next }
     found && /^    / { print substr($0, 5); started = 1; next }
     started { exit }' "$doc" >"$work/transcript"
[ -s "$work/transcript" ] || { echo "worked_example: no worked example in $doc" >&2; exit 1; }

# The block as a script that shows each command, then runs it.
awk '/^\$ / { q = $0; gsub(/\047/, "\047\\\047\047", q); print "echo \047" q "\047"; print substr($0, 3) }' \
	"$work/transcript" >"$work/script"
(cd "$work" && sh ./script) >"$work/output" 2>&1 || true
diff -u "$work/transcript" "$work/output" || {
	echo "worked_example: the worked example of $doc runs differently (- as written, + run)" >&2
	exit 1
}
echo "worked_example: the worked example of $doc runs as written"
