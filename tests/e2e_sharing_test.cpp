// Where the file system can share blocks, the copy of a large image is a
// clone of it; elsewhere it is written out.
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#endif
#include "e2e_support.h"

namespace {

#if defined(__linux__)
// Why files in folder cannot share blocks, as a clone of a small file shows;
// "" when they can.
std::string clone_refusal(const fs::path &folder)
{
	const fs::path a = folder / "clone_probe.a", b = folder / "clone_probe.b";
	std::ofstream(a, std::ios::binary) << std::string(4096, 'x');
	int from = open(a.c_str(), O_RDONLY), to = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	std::string why = ioctl(to, FICLONE, from) == 0 ? "" : std::strerror(errno);
	close(from);
	close(to);
	fs::remove(a);
	fs::remove(b);
	return why;
}

// How many of a file's bytes lie in blocks that it shares with another
// file, as the file system's map of its extents says.
std::uint64_t shared_bytes(const fs::path &p)
{
	constexpr unsigned batch = 32;
	const std::uint64_t size = fs::file_size(p);
	std::vector<unsigned char> buf(sizeof(fiemap) + batch * sizeof(fiemap_extent));
	auto *map = reinterpret_cast<fiemap *>(buf.data());
	int fd = open(p.c_str(), O_RDONLY);
	std::uint64_t shared = 0;
	for (std::uint64_t at = 0; at < size;) {
		std::fill(buf.begin(), buf.end(), 0);
		map->fm_start = at;
		map->fm_length = size - at;
		map->fm_flags = FIEMAP_FLAG_SYNC;
		map->fm_extent_count = batch;
		if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
			break;
		for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
			const fiemap_extent &e = map->fm_extents[i];
			std::uint64_t from = std::max<std::uint64_t>(e.fe_logical, at);
			at = std::min<std::uint64_t>(e.fe_logical + e.fe_length, size);
			if ((e.fe_flags & FIEMAP_EXTENT_SHARED) && at > from)
				shared += at - from;
			if (e.fe_flags & FIEMAP_EXTENT_LAST)
				at = size;
		}
	}
	close(fd);
	return shared;
}

// The bytes free in the file system of folder, once what was written has
// been given its blocks.
std::int64_t free_space(const fs::path &folder)
{
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
	syncfs(fd);
	struct statvfs s {};
	fstatvfs(fd, &s);
	close(fd);
	return static_cast<std::int64_t>(s.f_bavail * s.f_frsize);
}

std::int64_t allocated(const fs::path &p)
{
	struct stat s {};
	stat(p.c_str(), &s);
	return static_cast<std::int64_t>(s.st_blocks) * 512;
}

std::string file_system_name(const fs::path &folder)
{
	struct statfs s {};
	statfs(folder.c_str(), &s);
	switch (s.f_type) {
	case XFS_SUPER_MAGIC:
		return "XFS";
	case BTRFS_SUPER_MAGIC:
		return "btrfs";
	case EXT4_SUPER_MAGIC:
		return "ext4";
	case TMPFS_MAGIC:
		return "tmpfs";
	default:
		return "file system type " + std::to_string(s.f_type);
	}
}
#endif

// Where the file system can share blocks between files (XFS with reflink,
// btrfs), the copy of a large image is a clone of it: it shares all its
// blocks but those that the header and the tail are written into, and the
// run takes hardly any space. Elsewhere, and for a smaller image, the copy
// is written out. The bytes are the same either way, whatever the length
// modulo 16.
// PREP_DB_BIN_EXPECT_SHARED=1 says that this file system shares blocks.
TEST_F(Tool, CopySharesTheImageBlocksWhereTheFileSystemCan)
{
#if defined(__linux__)
	constexpr std::int64_t most_space = 4 << 20; // of a 16 MiB image
	const std::string refusal = clone_refusal(root);
	const bool can_share = refusal.empty();
	if (std::getenv("PREP_DB_BIN_EXPECT_SHARED")) {
		ASSERT_TRUE(can_share) << file_system_name(dir) << " should share blocks: " << refusal;
	}
	const fs::path img = dir / image_name, copy = dir / copy_1_2;
	constexpr std::uint64_t n = min_clone_length; // the shortest image that is cloned
	for (std::uint64_t len : {n - 1, n, n + 5, n + 14, n + 15}) {
		SCOPED_TRACE("len " + std::to_string(len));
		const bool cloned = can_share && len >= n;
		clear(); // no old copy, whose space the run would give back
		const bytes before = image_with_content(len);
		put(image_name, before);
		const std::int64_t free_before = free_space(dir), image_before = allocated(img);

		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		expect_prepared(before, get(image_name), get(copy_1_2));
		const std::uint64_t size = fs::file_size(copy), shared = shared_bytes(copy);
		const std::int64_t taken = free_before - free_space(dir) - (allocated(img) - image_before);
		if (cloned) {
			EXPECT_GE(shared, size / 10 * 9) << "the copy should share 90% of its bytes";
			EXPECT_LE(taken, most_space) << "bytes taken beyond the image's growth";
		} else {
			EXPECT_EQ(shared, 0u) << "a copy written out shares nothing";
		}
		std::printf("note: %s, %s; the copy shares %llu of its %llu bytes; the run took %lld KiB\n",
			    file_system_name(dir).c_str(),
			    can_share ? "clones possible" : ("no clones: " + refusal).c_str(),
			    static_cast<unsigned long long>(shared), static_cast<unsigned long long>(size),
			    static_cast<long long>(taken >> 10));
	}
#else
	GTEST_SKIP() << "Linux only: there the copy of a large image is a clone of it";
#endif
}

} // namespace
