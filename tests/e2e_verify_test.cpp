// verify_db_bin on images that are and are not prepared, and its options.

#include "e2e_support.h"

namespace {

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

	// A file that cannot be read: its line on stderr, and status 2 above 1.
	result r = verify({"odd.bin", "missing.bin", image_name});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, lines("odd.bin: not prepared: 4097 bytes, not a multiple of 16\n"
			       "Vordalune.bin: prepared, version 1.2, 4112 bytes, checksum 0x585B\n"));
	EXPECT_EQ(r.err, lines(windows ? "verify_db_bin: missing.bin: File not found\n"
				       : "verify_db_bin: missing.bin: No such file or directory\n"));
	EXPECT_FOLDER(files(), before);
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
