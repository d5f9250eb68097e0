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
		{"a second run on the shortest image", image(header_end, 1, 2), 2,
		 "Vordalune.bin: prepared, version 1.2, 416 bytes, checksum 0x01CD; "
		 "its first 400 bytes are a prepared image too: prepared twice?\n"},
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
	put("headless.bin", prepared.substr(0, header_end - 1));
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
		{{"short.bin"}, 1, "short.bin: not prepared, version 1.2: 399 bytes, shorter than the smallest prepared image (400 bytes)\n"},
		{{"headless.bin"}, 1, "headless.bin: not prepared: 395 bytes, shorter than the smallest prepared image (400 bytes)\n"},
		{{"odd.bin"}, 1, "odd.bin: not prepared, version 1.2: 4097 bytes, not a multiple of 16\n"},
		{{"unprepared.bin"}, 1, "unprepared.bin: not prepared, version 1.2: length field says 0 bytes, the file has 4096\n"},
		{{"unstamped.bin"}, 1, "unstamped.bin: not prepared, version 1.2: length field says 4096 bytes, the file has 4112\n"},
		{{"tampered.bin"}, 1, "tampered.bin: not prepared, version 1.2: stored checksum 0x585B, computed 0xF2BB\n"},
		{{image_name, "odd.bin", copy_1_2}, 1,
		 "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"
		 "odd.bin: not prepared, version 1.2: 4097 bytes, not a multiple of 16\n"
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
	EXPECT_EQ(r.out, lines("odd.bin: not prepared, version 1.2: 4097 bytes, not a multiple of 16\n"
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
		      "bad.bin: not prepared, version 1.2: stored checksum 0x%04X, computed 0x%04X\n",
		      good.size(), crc_of(good), crc_of(good), crc_of(bad));
	result r = verify({image_name, "bad.bin"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, lines(want));
	EXPECT_EQ(r.err, "");
}

// verify_db_bin's options: before the files, the help and the version
// alone; "--" before names that begin with "-"; any other argument
// beginning with "-" before the files is a usage error.
TEST_F(Tool, VerifyOptions)
{
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	put("-h", get(image_name));
	snapshot before = files();
	const std::string prepared = ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n";
	const std::string usage =
		"usage: verify_db_bin [--expect major.minor] [--strict] [--json] [--] [file...]\n";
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
		{{"--strict", "-x"}, 2, "", usage},
		{{"--expect"}, 2, "", usage},
		{{"--expect", "1"}, 2, "", "verify_db_bin: --expect 1: not a version, as major.minor\n"},
		{{"--expect=1.2.3"}, 2, "", "verify_db_bin: --expect 1.2.3: not a version, as major.minor\n"},
		{{"--expect", "1.65536"}, 2, "", "verify_db_bin: --expect 1.65536: not a version, as major.minor\n"},
		{{"--expect", "-1.2"}, 2, "", "verify_db_bin: --expect -1.2: not a version, as major.minor\n"},
		{{"--expect", "1."}, 2, "", "verify_db_bin: --expect 1.: not a version, as major.minor\n"},
		{{"--expect", ".2"}, 2, "", "verify_db_bin: --expect .2: not a version, as major.minor\n"},
		{{"--expect", "."}, 2, "", "verify_db_bin: --expect .: not a version, as major.minor\n"},
		{{"--expect", "1.2", "--", "-h"}, 0, "-h" + prepared, ""},
		{{"--strict", "--", "-h"}, 0, "-h" + prepared, ""},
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

// For release scripts: --expect refuses an image of another version,
// --strict one that looks prepared twice, each with exit status 1 and its
// reason; without them the same images pass. Checks of the layout come
// first.
TEST_F(Tool, VerifyForReleases)
{
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	put("twice.bin", get(image_name));
	put("odd.bin", get(image_name).substr(0, 4097));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	fs::rename(dir / image_name, dir / "tmp.bin");
	fs::rename(dir / "twice.bin", dir / image_name);
	fs::rename(dir / "tmp.bin", dir / "twice.bin");
	const std::string once = "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n";
	const std::string twice_note = "its first 4112 bytes are a prepared image too: prepared twice?";
	const std::string twice =
		"twice.bin: prepared, version 1.2, 4128 bytes, checksum 0x0FB2; " + twice_note + "\n";
	const std::string twice_refused = "twice.bin: not prepared, version 1.2: prepared twice: its first "
					  "4112 bytes are a prepared image too\n";
	const std::string odd = "odd.bin: not prepared, version 1.2: 4097 bytes, not a multiple of 16\n";
	// clang-format off
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} cases[] = {
		{{"twice.bin"}, 0, twice},
		{{"--expect", "1.2"}, 0, once},
		{{"--expect=1.2", "twice.bin"}, 0, twice},
		{{"--expect", "1.3"}, 1, "Vordalune.bin: not prepared, version 1.2: expected 1.3\n"},
		{{"--expect", "2.2", "odd.bin"}, 1, odd},
		{{"--strict"}, 0, once},
		{{"--strict", "twice.bin"}, 1, twice_refused},
		{{"--strict", "--expect", "0.2", "twice.bin"}, 1, "twice.bin: not prepared, version 1.2: expected 0.2\n"},
		{{"--strict", image_name, "twice.bin"}, 1, once + twice_refused},
	};
	// clang-format on
	const snapshot before = files();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.empty()
				     ? "(none)"
				     : c.args[0] + " ... (" + std::to_string(c.args.size()) + " arguments)");
		result r = verify(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, lines(c.out));
		EXPECT_EQ(r.err, "");
	}
	EXPECT_FOLDER(files(), before);
}

// --json: one object a line, the same verdicts as the lines of text with
// the same statuses, every key present, null where there is nothing to
// say. File names are any bytes: quotes, backslashes and control bytes are
// escaped, and a byte that is not UTF-8 becomes U+FFFD, so that every line
// is JSON.
TEST_F(Tool, VerifyJson)
{
	if (windows)
		GTEST_SKIP() << "file names with control bytes";
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	const bytes once = get(image_name);
	const std::string odd_name = "a\"b\\c\x01\x1f\xff\xc3\xa9.bin";
	put(odd_name, once);
	put("short.bin", once.substr(0, 399));
	put("unstamped.bin", image(4096, 1, 2));
	put("twice.bin", once);
	ASSERT_EQ(run({"1", "2"}).status, 0); // the image now prepared twice
	auto object = [](const std::string &file, const std::string &verdict, const std::string &version,
			 const std::string &length, const std::string &checksum, const std::string &note,
			 const std::string &reason) {
		return "{\"file\":" + file + ",\"verdict\":\"" + verdict + "\",\"version\":" + version +
		       ",\"length\":" + length + ",\"checksum\":" + checksum + ",\"note\":" + note +
		       ",\"reason\":" + reason + "}\n";
	};
	const std::string twice_note = "\"its first 4112 bytes are a prepared image too: prepared twice?\"";
	// clang-format off
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} cases[] = {
		{{"--json", "twice.bin"}, 0,
		 object("\"twice.bin\"", "prepared", "\"1.2\"", "4112", "\"0x585B\"", "null", "null")},
		{{"--json", odd_name}, 0,
		 object("\"a\\\"b\\\\c\\u0001\\u001f\\ufffd\xc3\xa9.bin\"", "prepared", "\"1.2\"", "4112", "\"0x585B\"", "null", "null")},
		{{"--json"}, 0,
		 object("\"Vordalune.bin\"", "prepared", "\"1.2\"", "4128", "\"0x0FB2\"", twice_note, "null")},
		{{"--json", "--strict"}, 1,
		 object("\"Vordalune.bin\"", "not prepared", "\"1.2\"", "4128", "\"0x0FB2\"", "null",
			"\"prepared twice: its first 4112 bytes are a prepared image too\"")},
		{{"--expect", "1.3", "--json", "twice.bin"}, 1,
		 object("\"twice.bin\"", "not prepared", "\"1.2\"", "4112", "\"0x585B\"", "null",
			"\"expected 1.3\"")},
		{{"--json", "short.bin", "unstamped.bin"}, 1,
		 object("\"short.bin\"", "not prepared", "\"1.2\"", "399", "null", "null",
			"\"399 bytes, shorter than the smallest prepared image (400 bytes)\"") +
		 object("\"unstamped.bin\"", "not prepared", "\"1.2\"", "4096", "null", "null",
			"\"length field says 0 bytes, the file has 4096\"")},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		result r = verify(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
	}
	// UTF-8 passes as it is, to the ends of each length's range; what only
	// looks like it (overlong forms, surrogates, past U+10FFFF, a lead byte
	// past 0xF4, a sequence cut short) is U+FFFD for each of its bytes.
	const std::string bad2 = "\\ufffd\\ufffd", bad3 = bad2 + "\\ufffd", bad4 = bad3 + "\\ufffd";
	// clang-format off
	const struct {
		const char *what;
		std::string name, json;
	} names[] = {
		{"U+0080, U+07FF", "\xc2\x80 \xdf\xbf", "\xc2\x80 \xdf\xbf"},
		{"U+0800, U+D7FF, U+E000, U+FFFF", "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf",
		 "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"},
		{"U+10000, U+10FFFF", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
		{"overlong in two bytes", "\xc0\xaf \xc1\xbf", bad2 + " " + bad2},
		{"overlong in three bytes", "\xe0\x9f\xbf", bad3},
		{"overlong in four bytes", "\xf0\x8f\xbf\xbf", bad4},
		{"surrogates", "\xed\xa0\x80 \xed\xbf\xbf", bad3 + " " + bad3},
		{"U+110000", "\xf4\x90\x80\x80", bad4},
		{"lead byte 0xF5", "\xf5\x80\x80\x80", bad4},
		{"cut short", "\xe0\xa0.", bad2 + "."},
	};
	// clang-format on
	for (const auto &n : names) {
		SCOPED_TRACE(n.what);
		put(n.name, once);
		EXPECT_EQ(verify({"--json", n.name}).out, object("\"" + n.json + "\"", "prepared", "\"1.2\"",
								 "4112", "\"0x585B\"", "null", "null"));
	}
	// A file that cannot be read has no object: its line is on stderr.
	result r = verify({"--json", "missing.bin", "twice.bin"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out,
		  object("\"twice.bin\"", "prepared", "\"1.2\"", "4112", "\"0x585B\"", "null", "null"));
	EXPECT_EQ(r.err, "verify_db_bin: missing.bin: No such file or directory\n");
}

} // namespace
