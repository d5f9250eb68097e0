// verify_db_bin on images that are and are not prepared, and its options.

#include "e2e_support.h"

namespace {

// A prepared image prepared again gets a note: after a second run, and
// after a run on an image whose tail a power cut kept without its length
// field. A single run shows none, the image's length a multiple of 16 or
// not, and nor does the run that mends an image with only its length
// stamped.
TEST_F(Tool, VerifyNotesAnImagePreparedTwice)
{
	const bytes original = image(4096, 1, 2), once = prepared(original);
	bytes tail_only = once, stamped = original;
	std::memcpy(tail_only.data() + length_offset, original.data() + length_offset, 4);
	put_le32(reinterpret_cast<unsigned char *>(stamped.data()) + length_offset, 4112);
	const std::string twice = "Vordalune.bin: prepared, version 1.2, 4128 bytes, checksum 0x0FB2; "
				  "its first 4112 bytes are a prepared image too: prepared twice?\n";
	// clang-format off
	const struct {
		const char *what;
		bytes start;
		int runs;
		std::string out;
	} cases[] = {
		{"a second run", original, 2, twice},
		{"a run on the tail without its length", tail_only, 1, twice},
		{"a single run", original, 1, "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"},
		{"a single run, 4100 bytes", image(4100, 1, 2), 1,
		 "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x432A\n"},
		{"a run on the stamped image", stamped, 1, "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, c.start);
		for (int k = 0; k < c.runs; k++)
			ASSERT_EQ(run({"1", "2"}).status, 0);
		result r = verify({});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, lines(c.out));
		EXPECT_EQ(verify({copy_1_2}).out.substr(copy_1_2.size()),
			  r.out.substr(std::strlen(image_name)));
	}
}

// verify_db_bin on images that are and are not prepared, one line each;
// it never changes the folder.
TEST_F(Tool, Verify)
{
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	const bytes prepared = get(image_name);
	bytes tampered = prepared;
	tampered[1000] ^= 1;
	bytes unstamped = prepared;
	unstamped[length_offset] = 0;
	put("short.bin", prepared.substr(0, 399));
	put("odd.bin", prepared.substr(0, 4097));
	put("unprepared.bin", image(4096, 1, 2));
	put("unstamped.bin", unstamped);
	put("tampered.bin", tampered);
	fs::create_directory(dir / "folder");
	snapshot before = files();

	// clang-format off
	const struct {
		std::vector<std::string> args;
		int status;
		const char *out;
	} cases[] = {
		{{}, 0, "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"},
		{{copy_1_2}, 0, "Vordalune.0801.0004.1.2.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"},
		{{"short.bin"}, 1, "short.bin: not prepared: 399 bytes, shorter than the smallest prepared image (400 bytes)\n"},
		{{"odd.bin"}, 1, "odd.bin: not prepared: 4097 bytes, not a multiple of 16\n"},
		{{"unprepared.bin"}, 1, "unprepared.bin: not prepared: length field says 0 bytes, the file has 4096\n"},
		{{"unstamped.bin"}, 1, "unstamped.bin: not prepared: length field says 4096 bytes, the file has 4112\n"},
		{{"tampered.bin"}, 1, "tampered.bin: not prepared: stored checksum 0x585B, computed 0xF2BB\n"},
		{{image_name, "odd.bin", copy_1_2}, 1,
		 "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"
		 "odd.bin: not prepared: 4097 bytes, not a multiple of 16\n"
		 "Vordalune.0801.0004.1.2.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.out);
		result r = verify(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, lines(c.out));
		EXPECT_EQ(r.err, "");
	}

	// Files that cannot be read: their lines on stderr, and status 2 above 1.
	result r = verify({"odd.bin", "missing.bin", "folder", image_name});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, lines("odd.bin: not prepared: 4097 bytes, not a multiple of 16\n"
			       "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"));
	const std::string missing = windows ? "File not found" : "No such file or directory";
	EXPECT_EQ(r.err, lines("verify_db_bin: missing.bin: " + missing +
			       "\nverify_db_bin: folder: not a regular file\n"));
	EXPECT_FOLDER(files(), before);
}

// An image long enough to be checksummed on several threads, and the same
// with its last checksummed byte changed, in the last slice: the checksum
// joined from the slices is the one-thread checksum of the whole.
TEST_F(Tool, VerifyLongImage)
{
	const bytes good = prepared(image_with_content(3 * min_checksum_slice + 7));
	bytes bad = good;
	const std::size_t covered = bad.size() - trailer_size;
	bad[covered - 1] = static_cast<char>(bad[covered - 1] ^ 0x80);
	put(image_name, good);
	put("bad.bin", bad);
	auto crc_of = [&](const bytes &b) {
		return crc16_bytewise(0, reinterpret_cast<const unsigned char *>(b.data()), covered);
	};
	char want[200];
	std::snprintf(want, sizeof want,
		      "Vordalune.bin: prepared, version 1.2, %zu bytes, checksum 0x%04X\n"
		      "bad.bin: not prepared: stored checksum 0x%04X, computed 0x%04X\n",
		      good.size(), crc_of(good), crc_of(good), crc_of(bad));
	result r = verify({image_name, "bad.bin"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, lines(want));
	EXPECT_EQ(r.err, "");
}

// verify_db_bin's options: alone, as the first argument; "--" before names
// that begin with "-"; any other first argument beginning with "-" is a
// usage error.
TEST_F(Tool, VerifyOptions)
{
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	put("-h", get(image_name));
	snapshot before = files();
	const std::string prepared = ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n";
	const std::string usage = "usage: verify_db_bin [--] [file...]\n";
	// clang-format off
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{{"--version"}, 0, "verify_db_bin " PREP_VERSION "\n", ""},
		{{"--"}, 0, image_name + prepared, ""},
		{{"--", "-h"}, 0, "-h" + prepared, ""},
		{{"--", "-h", "--", image_name}, 2, "-h" + prepared + image_name + prepared,
		 windows ? "verify_db_bin: --: File not found\n" : "verify_db_bin: --: No such file or directory\n"},
		{{image_name, "-h"}, 0, image_name + prepared + "-h" + prepared, ""},
		{{"-x"}, 2, "", usage},
		{{"-"}, 2, "", usage},
		{{"-h", image_name}, 2, "", usage},
		{{"--version", image_name}, 2, "", usage},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " ... (" + std::to_string(c.args.size()) + " arguments)");
		result r = verify(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, lines(c.out));
		EXPECT_EQ(r.err, lines(c.err));
	}
	EXPECT_FOLDER(files(), before);
}

} // namespace
