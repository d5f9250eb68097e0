// The command line: versions as "%d" reads them, mismatches, help and
// version.

#include "e2e_support.h"

namespace {

// Arguments are read as "%d" reads them; they match a header of 3.7.
TEST_F(Tool, ArgumentsThatMatch)
{
	// clang-format off
	const std::vector<std::string> cases[] = {
		{"3", "7"}, {"3abc", "7.9"}, {"  3", "\t\n7"}, {"+3", "007"}, {"3", "7", "ignored"},
	};
	// clang-format on
	for (const auto &args : cases) {
		SCOPED_TRACE(args[0] + "," + args[1]);
		put(image_name, image(400, 3, 7));
		result r = run(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, lines("major 3, minor 7, len 190 nlen 1a0\n"));
	}
}

TEST_F(Tool, ArgumentWithoutNumberIsZero)
{
	put(image_name, image(400, 0, 5));
	result r = run({"x", "5"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("major 0, minor 5, len 190 nlen 1a0\n"));
	EXPECT_EQ(get("Vordalune.0801.0004.0.5.bin").size(), 0x1A0u);
}

// A mismatch changes nothing: not the image, not an old copy. Its line on
// stdout is the same whatever the versions, and stderr stays empty: a
// caller may compare both streams with the one line.
TEST_F(Tool, Mismatch)
{
	// clang-format off
	const struct {
		std::uint16_t major, minor;
		std::vector<std::string> args;
	} cases[] = {
		{1, 2, {"1", "3"}},
		{1, 2, {"2", "2"}},
		{1, 2, {"x", "2"}},
		{0xFFFF, 0, {"-1", "0"}},         // no sign extension of the field
		{0, 0, {"65536", "0"}},           // no truncation of the argument
		{1, 2, {"4294967297", "2"}},      // out of range, not wrapped to 1
		{0xFFFF, 2, {"2147483648", "2"}}, // just past the range
		{1, 2, {"1", "-4294967294"}},
		{1, 2, {" 1", "3abc"}},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + "," + c.args[1]);
		clear();
		put(image_name, image(4096, c.major, c.minor));
		put("Vordalune.0801.0004." + c.args[0] + "." + c.args[1] + ".bin", "old copy");
		snapshot before = files();
		result r = run(c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, lines(mismatch));
		EXPECT_EQ(r.err, "");
		EXPECT_FOLDER(files(), before);
	}
}

TEST_F(Tool, HelpAndVersion)
{
	put(image_name, image(4096, 1, 2));
	snapshot before = files();
	for (const char *help : {"-h", "--help"}) {
		result r = run({help});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out.rfind(lines("usage: prep_db_bin [--sync] major minor\n"), 0), 0u) << r.out;
		EXPECT_EQ(r.err, "");
	}
	result r = run({"--version"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("prep_db_bin " PREP_VERSION "\n"));
	EXPECT_FOLDER(files(), before);
}

// With two arguments there are no options: "--help" is a version number
// like any other, and without digits it is 0.
TEST_F(Tool, OptionsAreVersionsWhenTwoArgumentsAreGiven)
{
	put(image_name, image(400, 0, 2));
	result r = run({"--help", "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, lines("major 0, minor 2, len 190 nlen 1a0\n"));
}

// --sync is an option only as the first of exactly three arguments, spelled
// so; anywhere else it is a version number like any other, 0. The image is
// at version 0.2. Arguments after the versions are ignored, silently.
TEST_F(Tool, SyncOnlyAsTheFirstOfThreeArguments)
{
	const std::string sync_summary = "major 0, minor 2, len 1000 nlen 1010\n";
	// clang-format off
	const struct {
		std::vector<std::string> args;
		int status;
		std::string out;
	} cases[] = {
		{{"--sync", "0", "2"}, 0, sync_summary},
		{{"--sync", "2"}, 0, sync_summary},                // versions 0 and 2
		{{"0", "2", "--sync"}, 0, sync_summary},           // ignored, as any third
		{{"0", "2", "x", "-v", "--sync"}, 0, sync_summary},
		{{"--sync", "0", "2", "x"}, 1, mismatch},          // versions 0 and 0
		{{"--sync", "0", "2", "-x"}, 1, mismatch},
		{{"--SYNC", "0", "2"}, 1, mismatch},
		{{"-sync", "0", "2"}, 1, mismatch},
	};
	// clang-format on
	const bytes before = image(4096, 0, 2);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1] + " (" + std::to_string(c.args.size()) +
			     " arguments)");
		clear();
		put(image_name, before);
		result r = run(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, lines(c.out));
		EXPECT_EQ(r.err, "");
		if (c.status == 0)
			expect_prepared(before, get(image_name), get("Vordalune.0801.0004.0.2.bin"));
		else
			EXPECT_TRUE(get(image_name) == before);
	}
	result r = run({"--sync"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, lines("usage: prep_db_bin [--sync] major minor\n"));
}

// Both programs' help begins with their usage lines, options included.
TEST_F(Tool, HelpShowsTheOptions)
{
	// clang-format off
	const struct {
		std::vector<std::string> command;
		const char *usage;
	} cases[] = {
		{tool_command(), "usage: prep_db_bin [--sync] major minor\n"
				 "       prep_db_bin -h | --help | --version\n"},
		{verify_command(), "usage: verify_db_bin [--expect major.minor] [--strict] [--json] [--] [file...]\n"
				   "       verify_db_bin -h | --help | --version\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		for (const char *help : {"-h", "--help"}) {
			SCOPED_TRACE(c.usage + std::string(" ") + help);
			result r = run_command(c.command, {help});
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out.rfind(lines(c.usage), 0), 0u) << r.out;
			EXPECT_NE(r.out.find("Exit status:"), std::string::npos) << r.out;
			EXPECT_EQ(r.err, "");
		}
	}
}

} // namespace
