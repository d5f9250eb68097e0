// The prepared image, byte for byte: worked examples, every length modulo
// 16, large images, runs again, and images at the limits of the length field.

#include "e2e_support.h"

namespace {

// Run with the checksum held to a slower way (ctest does so for each), the
// end-to-end tests are all skipped where that changes nothing: where this
// CPU's fastest way is the one named, or slower, the plain run covers it.
class way_forced : public testing::Environment {
	void SetUp() override
	{
		const char *forced = std::getenv(crc16_way_variable);
		if (forced != nullptr && crc16_way_here() == crc16_cpu_way())
			GTEST_SKIP() << crc16_way_variable << "=" << forced
				     << " changes nothing on this CPU: not run again";
	}
};

const testing::Environment *const way_forced_here = testing::AddGlobalTestEnvironment(new way_forced);

TEST_F(Tool, WorkedExamples)
{
	// clang-format off
	const struct {
		std::size_t len;
		std::uint16_t major, minor;
		const char *summary, *copy;
		std::size_t at;      // where the bytes below stand in the prepared image
		const char *expect;
	} cases[] = {
		{4096, 1, 2, "major 1, minor 2, len 1000 nlen 1010\n", "Vordalune.0801.0004.1.2.bin",
		 0x1000, "55 55 55 55 55 55 55 55 55 55 55 55 55 55 58 5B"},
		{396, 0, 0, "major 0, minor 0, len 18c nlen 190\n", "Vordalune.0801.0004.0.0.bin",
		 length_offset, "90 01 00 00 55 55 9F EF"},
		{400, 10, 3, "major 10, minor 3, len 190 nlen 1a0\n", "Vordalune.0801.0004.10.3.bin",
		 length_offset, "A0 01 00 00"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.summary);
		clear();
		bytes before = image(c.len, c.major, c.minor);
		put(image_name, before);
		result r = run({std::to_string(c.major), std::to_string(c.minor)});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, lines(c.summary));
		EXPECT_EQ(r.err, "");
		bytes after = get(image_name);
		expect_prepared(before, after, get(c.copy));
		EXPECT_EQ(hex(after.substr(c.at, (std::strlen(c.expect) + 1) / 3)), c.expect);
		EXPECT_EQ(files().size(), 2u) << "only the image and its copy";
	}
}

TEST_F(Tool, EveryLengthModulo16)
{
	for (std::size_t len = header_end; len < header_end + 2 * block_size; len++) {
		SCOPED_TRACE("len " + std::to_string(len));
		bytes before = image(len, 1, 2);
		for (std::size_t i = header_end; i < len; i++)
			before[i] = static_cast<char>(i); // content that must survive
		put(image_name, before);
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 0);
		expect_prepared(before, get(image_name), get(copy_1_2));
	}
}

// Images larger than the stream block, so that the content crosses blocks.
TEST_F(Tool, LargeImage)
{
	bytes before = image((std::size_t{3} << 20) + 5, 1, 2);
	for (std::size_t i = 0; i < before.size(); i += 4093)
		before[i] = static_cast<char>(i >> 12);
	put(image_name, before);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("major 1, minor 2, len 300005 nlen 300010\n"));
	expect_prepared(before, get(image_name), get(copy_1_2));
}

TEST_F(Tool, SecondRunAddsOneBlock)
{
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	bytes once = get(image_name);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("major 1, minor 2, len 1010 nlen 1020\n"));
	bytes twice = get(image_name);
	expect_prepared(once, twice, get(copy_1_2));
	EXPECT_EQ(twice.substr(0x1010, 14), bytes(14, static_cast<char>(fill_byte)));
}

TEST_F(Tool, ExistingCopyIsReplaced)
{
	put(image_name, image(500, 1, 2));
	put(copy_1_2, "an old copy");
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(get(copy_1_2), get(image_name));
	EXPECT_EQ(files().size(), 2u);
}

// A sparse image one byte too long for the length field is refused unread.
TEST_F(Tool, ImageTooLongForTheLengthField)
{
	put(image_name, image(4096, 1, 2));
	fs::resize_file(dir / image_name, max_image_length + 1);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, lines("prep_db_bin: Vordalune.bin: 4294967279 bytes, too long for the 32-bit length "
			       "field\n"));
	EXPECT_EQ(fs::file_size(dir / image_name), max_image_length + 1);
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

// Past 2 GiB, where 32-bit file offsets would fail. Opt in with
// PREP_DB_BIN_HUGE_TEST=1: it writes 5 GiB.
TEST_F(Tool, ImagePast2GiB)
{
	if (!std::getenv("PREP_DB_BIN_HUGE_TEST"))
		GTEST_SKIP() << "set PREP_DB_BIN_HUGE_TEST=1 to run";
	const std::uint64_t len = (std::uint64_t{5} << 29) + 7; // 2.5 GiB and 7 bytes
	put(image_name, image(4096, 1, 2));
	fs::resize_file(dir / image_name, len);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("major 1, minor 2, len a0000007 nlen a0000010\n"));
	EXPECT_EQ(r.err, "");
	std::ifstream img(dir / image_name, std::ios::binary), copy(dir / copy_1_2, std::ios::binary);
	std::vector<char> a(1 << 20), b(1 << 20);
	std::uint16_t crc = 0;
	std::uint64_t total = 0;
	bool same = true;
	while (img.read(a.data(), static_cast<std::streamsize>(a.size())) || img.gcount() > 0) {
		auto n = static_cast<std::size_t>(img.gcount());
		copy.read(b.data(), static_cast<std::streamsize>(n));
		same = same && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
		crc = crc16_update(crc, reinterpret_cast<const unsigned char *>(a.data()), n);
		total += n;
	}
	EXPECT_EQ(total, prepared_length(static_cast<std::uint32_t>(len)));
	EXPECT_EQ(crc, 0);
	EXPECT_TRUE(same) << "copy differs from image";
}

// The copy gets the image's permission bits as far as the umask lets it,
// as cp gives them to a new file.
TEST_F(Tool, CopyTakesTheImagePermissions)
{
	if (windows)
		GTEST_SKIP() << "POSIX permission bits";
	for (mode_t mode : {0600, 0644, 0755, 0640}) {
		for (int mask : {022, 0, 077}) {
			SCOPED_TRACE("mode " + std::to_string(mode) + ", umask " + std::to_string(mask));
			clear();
			put(image_name, image(4096, 1, 2));
			fs::permissions(dir / image_name, static_cast<fs::perms>(mode));
			process_setup setup;
			setup.umask_bits = mask;
			ASSERT_EQ(run({"1", "2"}, setup).status, 0);
			struct stat st {};
			ASSERT_EQ(stat((dir / copy_1_2).c_str(), &st), 0);
			EXPECT_EQ(st.st_mode & 0777, mode & ~static_cast<mode_t>(mask));
		}
	}
}

} // namespace
