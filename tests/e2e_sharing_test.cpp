// Where the file system can share blocks, the copy of a large image is a
// clone of it; elsewhere it is written out. And another process at work on
// the image meanwhile never leaves a copy that was not the image.
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#endif
#include <sys/mman.h>

#include <random>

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

// How many of a file's bytes lie in blocks, and how many of those in blocks
// that it shares with another file, as the file system's map of its extents
// says. Only the file's own length counts, not blocks reserved past its end.
struct extent_bytes {
	std::uint64_t mapped = 0, shared = 0;
};

extent_bytes map_extents(const fs::path &p)
{
	constexpr unsigned batch = 32;
	const std::uint64_t size = fs::file_size(p);
	std::vector<unsigned char> buf(sizeof(fiemap) + batch * sizeof(fiemap_extent));
	auto *map = reinterpret_cast<fiemap *>(buf.data());
	int fd = open(p.c_str(), O_RDONLY);
	extent_bytes sum;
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
			if (at > from) {
				sum.mapped += at - from;
				if (e.fe_flags & FIEMAP_EXTENT_SHARED)
					sum.shared += at - from;
			}
			if (e.fe_flags & FIEMAP_EXTENT_LAST)
				at = size;
		}
	}
	close(fd);
	return sum;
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
// btrfs), the copy of a large image is a clone of it once prepared: it
// shares nearly all its blocks with the image, and the run takes hardly
// any space. Elsewhere, and for a smaller image, the copy
// is written out. The bytes are the same either way, whatever the length
// modulo 16. The space is read from the two files' own maps, which no other
// writer to the disk can change.
// PREP_DB_BIN_EXPECT_SHARED=1 says that this file system shares blocks.
TEST_F(Tool, CopySharesTheImageBlocksWhereTheFileSystemCan)
{
#if defined(__linux__)
	constexpr std::uint64_t most_space = 4 << 20; // of a 16 MiB image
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
		clear();
		const bytes before = image_with_content(len);
		put(image_name, before);
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		expect_prepared(before, get(image_name), get(copy_1_2));
		const std::uint64_t size = fs::file_size(copy);
		const extent_bytes of_copy = map_extents(copy), of_image = map_extents(img);
		// What the run took: the blocks that image and copy do not share.
		const std::uint64_t own = of_copy.mapped - of_copy.shared + of_image.mapped - of_image.shared;
		if (cloned) {
			EXPECT_GE(of_copy.shared, size / 10 * 9) << "the copy should share 90% of its bytes";
			EXPECT_LE(own, most_space) << "bytes of their own in the image and the copy";
		} else {
			EXPECT_EQ(of_copy.shared, 0u) << "a copy written out shares nothing";
		}
		std::printf("note: %s, %s; the copy shares %llu of its %llu bytes; image and copy hold "
			    "%llu KiB of their own\n",
			    file_system_name(dir).c_str(),
			    can_share ? "clones possible" : ("no clones: " + refusal).c_str(),
			    static_cast<unsigned long long>(of_copy.shared),
			    static_cast<unsigned long long>(size),
			    static_cast<unsigned long long>(own >> 10));
	}
#else
	GTEST_SKIP() << "Linux only: there the copy of a large image is a clone of it";
#endif
}

#if defined(__linux__)
// How another program changes the image while runs go on: a byte written
// with the modification time put back, as cp -p, rsync -t and tar do; a
// byte stored through a shared mapping, which changes no time at all once
// its page is dirty; or another file, the image with a byte changed,
// renamed over it (the image as it was before the run, with a byte
// changed).
enum class other_writer { time_put_back, through_a_mapping, rename_over };

// The offsets that the other program writes to, all in the content: a
// byte of each the first and the last of the image's windows, and of one
// between.
std::vector<std::uint64_t> written_offsets(std::uint64_t len)
{
	return {header_end + 1, len / 2 + 7, len - 3};
}

// The other program: k changes at the moments (in microseconds from its
// start) given, the i-th to offsets[i % offsets.size()], then it waits to
// be ended. A process of its own, with calls of the system alone.
[[noreturn]] void change_while_runs_go_on(other_writer how, const fs::path &dir, bytes before,
					  const std::vector<std::uint64_t> &offsets,
					  const std::vector<long> &moments)
{
	const std::string image = (dir / image_name).string(), other = (dir / "other.bin").string();
	int fd = open(image.c_str(), O_RDWR);
	struct stat st {};
	fstat(fd, &st);
	auto *map = how == other_writer::through_a_mapping
			    ? static_cast<unsigned char *>(mmap(nullptr, static_cast<std::size_t>(st.st_size),
								PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))
			    : nullptr;
	if (map == MAP_FAILED)
		_exit(1);
	if (map != nullptr)
		map[offsets[0]] ^= 0x80; // the page dirty before the run begins
	for (std::size_t i = 0; i < moments.size(); i++) {
		usleep(static_cast<useconds_t>(moments[i] - (i > 0 ? moments[i - 1] : 0)));
		const std::uint64_t at = offsets[i % offsets.size()];
		if (how == other_writer::through_a_mapping) {
			map[at] ^= 0x80;
		} else if (how == other_writer::time_put_back) {
			struct stat now {};
			fstat(fd, &now);
			unsigned char b = 0;
			if (pread(fd, &b, 1, static_cast<off_t>(at)) == 1) {
				b ^= 0x80;
				(void)!pwrite(fd, &b, 1, static_cast<off_t>(at));
			}
			const struct timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
			futimens(fd, times);
		} else {
			int to = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			before[at] = static_cast<char>(before[at] ^ 0x80);
			(void)!write(to, before.data(), before.size());
			close(to);
			rename(other.c_str(), image.c_str());
		}
	}
	pause();
	_exit(0);
}

// Runs on a large image (cloned where the file system shares blocks,
// written in the one pass elsewhere) while another process changes it,
// each way in turn, a few rounds of each, at moments spread over the run:
// after exit status 0 the copy is prepared and, but for the bytes that the
// other program wrote (and so the trailer), the prepared image; after a
// failure the line says
// that the image changed, the old copy stays, and the image is as the other
// program left it. Only the promise is asserted, never which of the two a
// round came to.
TEST_F(Tool, AnotherProgramChangingTheImageNeverLeavesACopyThatWasNot)
{
	if (windows)
		GTEST_SKIP() << "the other program is a POSIX process that renames over an open file";
	constexpr int rounds = sanitized ? 2 : 8;
	const std::uint64_t len = min_clone_length + 5;
	const bytes before = image_with_content(len), prepared_image = prepared(before);
	const std::vector<std::uint64_t> offsets = written_offsets(len);
	auto outside_offsets_equal = [&](const bytes &a, const bytes &b, std::uint64_t n) {
		if (a.size() < n || b.size() < n)
			return false;
		for (std::uint64_t i = 0; i < n; i++)
			if (a[i] != b[i] && std::find(offsets.begin(), offsets.end(), i) == offsets.end())
				return false;
		return true;
	};
	clear();
	put(image_name, before);
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(run({"1", "2"}).status, 0);
	const long run_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
						      std::chrono::steady_clock::now() - start)
						      .count());
	std::mt19937 rng(39);
	std::uniform_int_distribution<long> moment(0, run_us);
	std::map<std::string, int> outcomes;
	for (other_writer how :
	     {other_writer::time_put_back, other_writer::through_a_mapping, other_writer::rename_over}) {
		const char *what = how == other_writer::time_put_back       ? "time put back"
				   : how == other_writer::through_a_mapping ? "through a mapping"
									    : "renamed over";
		for (int round = 0; round < rounds; round++) {
			SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
			clear();
			put(image_name, before);
			put(copy_1_2, "old copy");
			std::vector<long> moments(how == other_writer::rename_over ? 1 : 3);
			for (long &m : moments)
				m = moment(rng);
			std::sort(moments.begin(), moments.end());
			std::fflush(nullptr);
			const pid_t other = fork();
			if (other == 0)
				change_while_runs_go_on(how, dir, before, offsets, moments);
			const result r = run({"1", "2"});
			kill(other, SIGKILL);
			waitpid(other, nullptr, 0);
			const bytes image = get(image_name), copy = get(copy_1_2);
			if (r.status == 0) {
				EXPECT_EQ(r.err, "");
				EXPECT_TRUE(copy.size() == prepared_image.size() &&
					    get_le32(reinterpret_cast<const unsigned char *>(copy.data()) +
						     length_offset) == copy.size() &&
					    crc16_update(0,
							 reinterpret_cast<const unsigned char *>(copy.data()),
							 copy.size()) == 0)
					<< "the copy is not prepared";
				// Its trailer is that of the bytes it holds.
				EXPECT_TRUE(outside_offsets_equal(copy, prepared_image,
								  prepared_image.size() - trailer_size))
					<< "the copy is not the image";
			} else {
				EXPECT_EQ(r.status, 2);
				EXPECT_EQ(r.err, lines("prep_db_bin: Vordalune.bin: changed during the run; "
						       "left as it is\n"));
				EXPECT_EQ(copy, "old copy");
				EXPECT_EQ(image.size(), len) << "the run's own writes undone";
				EXPECT_TRUE(outside_offsets_equal(image, before, len)) << "the image";
			}
			EXPECT_FALSE(fs::exists(dir / (copy_1_2 + temp_suffix)));
			outcomes[std::string(what) + (r.status == 0 ? ": prepared" : ": refused")]++;
		}
	}
	std::printf("note: %s, another program changing the image:", file_system_name(dir).c_str());
	for (const auto &[outcome, n] : outcomes)
		std::printf(" %s %d;", outcome.c_str(), n);
	std::printf("\n");
}
#endif

} // namespace
