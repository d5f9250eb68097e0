#!/usr/bin/env bash
# Runs a test program in a folder on a file system of its own:
#
#	on_file_system.sh xfs|btrfs|ext4|tmpfs|overlay program [argument...]
#
# The file system is made in a file and loop-mounted (XFS with reflink, so
# that files can share blocks, as on btrfs; ext4 and tmpfs cannot); overlay
# is an overlayfs over two folders in the temporary folder, a file system
# that copies files by copy_file_range of its own (as network file systems
# do), and cannot share blocks over ext4 or tmpfs. The
# program finds the folder in PREP_DB_BIN_TEST_DIR, and
# PREP_DB_BIN_EXPECT_SHARED=1 where files share blocks. The mount is made
# in a mount namespace of the program's own, which goes, and the mount with
# it, when the program ends, however it ends. With PREP_DB_BIN_KEEP_DISK=1
# the disk's file is kept for the program to mount again (after cutting the
# power to it), named in PREP_DB_BIN_TEST_DISK.
#
# Where the file system cannot be made or mounted (not root, no mkfs, no
# loop device), one line says why and the exit status is 77, which ctest
# counts as skipped; PREP_DB_BIN_REQUIRE_MOUNTS=1 makes that a failure.
set -euo pipefail
type=$1
shift
PATH=$PATH:/usr/sbin:/sbin

skip() {
	if [ "${PREP_DB_BIN_REQUIRE_MOUNTS:-}" = 1 ]; then
		echo "failed: no $type file system to test on, and PREP_DB_BIN_REQUIRE_MOUNTS=1: $*"
		exit 1
	fi
	echo "skipped: no $type file system to test on: $*"
	exit 77
}

shared=
case $type in
xfs) mkfs=(mkfs.xfs -q -m reflink=1) shared=1 ;;
btrfs) mkfs=(mkfs.btrfs -q) shared=1 ;;
ext4) mkfs=(mkfs.ext4 -q -F) ;;
tmpfs | overlay) mkfs=() ;;
*)
	echo "on_file_system.sh: $type: not a file system it makes" >&2
	exit 2
	;;
esac

[ "$(id -u)" = 0 ] || skip "mounting needs root"
command -v unshare >/dev/null || skip "unshare not found"
if [ ${#mkfs[@]} -gt 0 ]; then
	command -v "${mkfs[0]}" >/dev/null || skip "${mkfs[0]} not found"
	[ -e /dev/loop-control ] || skip "no loop devices"
fi

home=$(mktemp -d "${TMPDIR:-/tmp}/prep_db_bin_$type.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir "$home/mnt"
if [ ${#mkfs[@]} -gt 0 ]; then
	truncate -s 2G "$home/disk" # sparse: it takes what the tests write
	"${mkfs[@]}" "$home/disk" >"$home/why" 2>&1 || skip "${mkfs[0]} failed: $(head -n 1 "$home/why")"
	mount=(-o loop "$home/disk")
elif [ "$type" = overlay ]; then
	mkdir "$home/lower" "$home/upper" "$home/work"
	mount=(-t overlay -o "lowerdir=$home/lower,upperdir=$home/upper,workdir=$home/work" overlay)
else
	mount=(-t tmpfs -o size=2g tmpfs)
fi

# Once mounted, the disk's file is needed by name no more: removed then, it
# goes with the loop device, even when the script is killed.
export PREP_DB_BIN_TEST_DIR=$home/mnt
keep=
if [ "${PREP_DB_BIN_KEEP_DISK:-}" = 1 ] && [ ${#mkfs[@]} -gt 0 ]; then
	export PREP_DB_BIN_TEST_DISK=$home/disk
	keep=1
fi
[ -z "$shared" ] || export PREP_DB_BIN_EXPECT_SHARED=1
status=0
unshare --mount --propagation private -- bash -c '
	home=$1 keep=$2 n=$3
	shift 3
	mount "${@:1:n}" "$home/mnt" 2>"$home/why" || exit 77
	[ -n "$keep" ] || rm -f "$home/disk"
	shift "$n"
	"$@"
	status=$?
	umount "$home/mnt"
	exit $status' mounted "$home" "$keep" ${#mount[@]} "${mount[@]}" "$@" || status=$?
[ $status != 77 ] || skip "mount failed: $(head -n 1 "$home/why")"
exit $status
