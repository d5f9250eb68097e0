// The built tool, run in a fresh temporary folder: the bytes it leaves, what
// it prints and its exit status, for completed runs, mismatches and failures.
// The folders are made in PREP_DB_BIN_TEST_DIR, or the temporary folder.
#include <signal.h>
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc16.h"
#include "file_io.h"
#include "image_layout.h"

namespace fs = std::filesystem;

namespace {

const std::string mismatch = "Major or Minor version numbers do not match\n";
const std::string copy_1_2 = "Vordalune.0801.0004.1.2.bin";

using bytes = std::string;

// An image of len zero bytes but for its version fields.
bytes image(std::size_t len, std::uint16_t major, std::uint16_t minor)
{
	bytes b(len, '\0');
	auto p = reinterpret_cast<unsigned char *>(b.data());
	put_le16(p + major_offset, major);
	put_le16(p + minor_offset, minor);
	return b;
}

std::string hex(const bytes &b)
{
	std::string s;
	char h[4];
	for (unsigned char c : b) {
		std::snprintf(h, sizeof h, s.empty() ? "%02X" : " %02X", c);
		s += h;
	}
	return s;
}

// A program as built here, or as the environment variable of its name says,
// started through the runner that PREP_DB_BIN_RUNNER names, if any (wine,
// for the Windows build).
std::vector<std::string> program_command(const char *variable, const char *built)
{
	std::vector<std::string> command;
	if (const char *runner = std::getenv("PREP_DB_BIN_RUNNER"); runner && *runner)
		command.emplace_back(runner);
	const char *program = std::getenv(variable);
	command.emplace_back(program && *program ? program : built);
	return command;
}

std::vector<std::string> tool_command()
{
	return program_command("PREP_DB_BIN", PREP_DB_BIN);
}

std::vector<std::string> verify_command()
{
	return program_command("VERIFY_DB_BIN", VERIFY_DB_BIN);
}

// A command as execvp takes it.
std::vector<char *> argv_of(std::vector<std::string> &command)
{
	std::vector<char *> argv;
	for (auto &a : command)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return argv;
}

// The Windows build writes its lines in text mode, ending in CR LF.
const bool windows = std::getenv("PREP_DB_BIN_WINDOWS") != nullptr;

std::string lines(std::string s)
{
	if (windows)
		for (std::size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
			s.insert(at, 1, '\r');
	return s;
}

// Every file of a folder with its contents; a folder shows as "<dir>".
using snapshot = std::map<std::string, bytes>;

// A snapshot as names, sizes and checksums, for the message when two differ.
std::string describe(const snapshot &s)
{
	std::string d;
	for (const auto &[name, content] : s) {
		auto p = reinterpret_cast<const unsigned char *>(content.data());
		char crc[8];
		std::snprintf(crc, sizeof crc, "%04X", crc16_update(0, p, content.size()));
		d += "  " + name + ": " + std::to_string(content.size()) + " bytes, CRC " + crc + "\n";
	}
	return d.empty() ? "  (empty)\n" : d;
}

#define EXPECT_FOLDER(now, before)                                                                           \
	EXPECT_TRUE((now) == (before)) << "folder now:\n"                                                    \
				       << describe(now) << "folder before:\n"                                \
				       << describe(before)

struct result {
	int status;
	std::string out, err;
};

class Tool : public ::testing::Test {
protected:
	fs::path root, dir;

	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		const char *test_dir = std::getenv("PREP_DB_BIN_TEST_DIR");
		root = (test_dir && *test_dir ? fs::path(test_dir) : fs::temp_directory_path()) /
		       ("prep_db_bin_test." + std::to_string(getpid()) + "." + info->name());
		fs::remove_all(root);
		dir = root / "work";
		fs::create_directories(dir);
	}

	void TearDown() override { fs::remove_all(root); }

	void put(const std::string &name, const bytes &b)
	{
		std::ofstream(dir / name, std::ios::binary)
			.write(b.data(), static_cast<std::streamsize>(b.size()));
	}

	bytes get(const std::string &name)
	{
		std::ifstream in(dir / name, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	snapshot files()
	{
		snapshot s;
		for (const auto &e : fs::directory_iterator(dir)) {
			std::string name = e.path().filename().string();
			s[name] = e.is_directory() ? "<dir>" : get(name);
		}
		return s;
	}

	// Runs the tool in the folder, with an optional limit on the size of the
	// files it writes.
	result run(const std::vector<std::string> &args, rlim_t file_size_limit = RLIM_INFINITY)
	{
		return run_command(tool_command(), args, file_size_limit);
	}

	result verify(const std::vector<std::string> &args) { return run_command(verify_command(), args); }

	// Starts the tool in the folder without waiting for it; its output is
	// thrown away.
	pid_t start_tool(const std::vector<std::string> &args)
	{
		return spawn(tool_command(), args, "/dev/null", "/dev/null", RLIM_INFINITY);
	}

	// Starts command with args in the folder, its output going to the files
	// named. Past file_size_limit writes fail as on a full disk (the tool is
	// left to ignore SIGXFSZ itself; Windows has none, so wine must see the
	// write fail).
	pid_t spawn(std::vector<std::string> command, const std::vector<std::string> &args,
		    const fs::path &out, const fs::path &err, rlim_t file_size_limit)
	{
		command.insert(command.end(), args.begin(), args.end());
		pid_t pid = fork();
		if (pid == 0) {
			std::vector<char *> argv = argv_of(command);
			rlimit lim{file_size_limit, file_size_limit};
			signal(SIGXFSZ, windows ? SIG_IGN : SIG_DFL);
			if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &lim) != 0 ||
			    !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
				_exit(126);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		return pid;
	}

	result run_command(const std::vector<std::string> &command, const std::vector<std::string> &args,
			   rlim_t file_size_limit = RLIM_INFINITY)
	{
		fs::path out = root / "stdout", err = root / "stderr";
		pid_t pid = spawn(command, args, out, err, file_size_limit);
		int ws = 0;
		waitpid(pid, &ws, 0);
		std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
		return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1,
			{std::istreambuf_iterator<char>(o), {}},
			{std::istreambuf_iterator<char>(e), {}}};
	}
};

// What every completed run must leave: the image grown to its prepared
// length, with that length in its header, the content otherwise unchanged,
// fill bytes up to the trailer and a checksum of zero over the whole; and a
// copy identical to it.
void expect_prepared(const bytes &before, const bytes &after, const bytes &copy)
{
	auto len = static_cast<std::uint32_t>(before.size());
	std::uint32_t nlen = prepared_length(len);
	ASSERT_EQ(after.size(), nlen);
	auto p = reinterpret_cast<const unsigned char *>(after.data());
	EXPECT_EQ(get_le32(p + length_offset), nlen);
	EXPECT_EQ(after.substr(0, length_offset), before.substr(0, length_offset));
	EXPECT_EQ(after.substr(header_end, len - header_end), before.substr(header_end));
	EXPECT_EQ(after.substr(len, nlen - len - trailer_size),
		  bytes(nlen - len - trailer_size, static_cast<char>(fill_byte)));
	EXPECT_EQ(crc16_update(0, p, nlen), 0);
	EXPECT_TRUE(copy == after) << "copy differs from image";
}

// The same as a bool: is after the prepared form of before?
bool prepared_from(const bytes &before, const bytes &after)
{
	auto len = static_cast<std::uint32_t>(before.size());
	std::uint32_t nlen = prepared_length(len);
	auto p = reinterpret_cast<const unsigned char *>(after.data());
	return after.size() == nlen && get_le32(p + length_offset) == nlen &&
	       after.compare(0, length_offset, before, 0, length_offset) == 0 &&
	       after.compare(header_end, len - header_end, before, header_end) == 0 &&
	       after.find_first_not_of(static_cast<char>(fill_byte), len) == nlen - trailer_size &&
	       crc16_update(0, p, nlen) == 0;
}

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
		fs::remove_all(dir);
		fs::create_directory(dir);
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

// A mismatch changes nothing: not the image, not an old copy.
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
		{0xFFFF, 0, {"-1", "0"}},             // no sign extension of the field
		{0, 0, {"65536", "0"}},               // no truncation of the argument
		{1, 2, {"4294967297", "2"}},          // out of range, not wrapped to 1
		{0xFFFF, 2, {"2147483648", "2"}},     // just past the range
		{1, 2, {"1", "-4294967294"}},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + "," + c.args[1]);
		fs::remove_all(dir);
		fs::create_directory(dir);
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

// Every failure: one line on stderr naming the file and the reason, exit
// status 2, and the folder exactly as it was.
TEST_F(Tool, Failures)
{
	const bytes ok = image(4096, 1, 2);
	const std::string usage = "usage: prep_db_bin major minor\n";
	const std::string image_err = "prep_db_bin: Vordalune.bin: ";
	const std::string copy_err = "prep_db_bin: Vordalune.0801.0004.1.2.bin: ";
	const std::string temp_err = "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: ";
	// The Windows build gives the system's own words, here as wine has them.
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::pair<std::string, bytes>> files; // "<dir>" makes a folder
		std::vector<std::string> args;
		rlim_t file_size_limit;
		std::string err, windows_err;
	} cases[] = {
		{"no arguments", {{image_name, ok}}, {}, RLIM_INFINITY, usage, usage},
		{"one argument", {{image_name, ok}}, {"1"}, RLIM_INFINITY, usage, usage},
		{"no image", {}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "No such file or directory\n", image_err + "File not found\n"},
		{"image is a folder", {{image_name, "<dir>"}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "Is a directory\n", image_err + "Access denied\n"},
		{"empty image", {{image_name, ""}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "0 bytes, shorter than the 396-byte header\n",
		 image_err + "0 bytes, shorter than the 396-byte header\n"},
		{"short image", {{image_name, ok.substr(0, 395)}}, {"1", "2"}, RLIM_INFINITY,
		 image_err + "395 bytes, shorter than the 396-byte header\n",
		 image_err + "395 bytes, shorter than the 396-byte header\n"},
		{"folder where the copy goes", {{image_name, ok}, {copy_1_2, "<dir>"}}, {"1", "2"}, RLIM_INFINITY,
		 copy_err + "Is a directory\n", copy_err + "Access denied\n"},
		{"full disk, old copy", {{image_name, ok}, {copy_1_2, "old"}}, {"1", "2"}, 4096,
		 temp_err + "File too large\n", temp_err + "General failure\n"},
		{"full disk, large image", {{image_name, image(5 << 20, 1, 2)}}, {"1", "2"}, 3 << 20,
		 temp_err + "File too large\n", temp_err + "General failure\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove_all(dir);
		fs::create_directory(dir);
		for (const auto &[name, content] : c.files) {
			if (content == "<dir>")
				fs::create_directory(dir / name);
			else
				put(name, content);
		}
		snapshot before = files();
		result r = run(c.args, c.file_size_limit);
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, lines(windows ? c.windows_err : c.err));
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
		EXPECT_EQ(r.out.rfind(lines("usage: prep_db_bin major minor\n"), 0), 0u) << r.out;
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

// Real faults on a small file system of the test's own: a full disk, then
// the same file system read-only. Needs root and mount(2); else skipped.
TEST_F(Tool, FullAndReadOnlyFileSystem)
{
#if defined(__linux__)
	const fs::path mnt = root / "small";
	fs::create_directory(mnt);
	if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
	struct unmount {
		const fs::path &at;
		~unmount() { umount2(at.c_str(), MNT_DETACH); }
	} unmount_at_end{mnt};
	dir = mnt;
	put(image_name, image(40 << 10, 1, 2)); // with its copy, more than 64 KiB
	put(copy_1_2, "old copy");
	snapshot before = files();
	// clang-format off
	const struct {
		const char *what;
		unsigned long flags;
		std::string err, windows_err;
	} cases[] = {
		// Wine reports a write that fills the disk as a short one, which
		// the C runtime then gives as EINVAL; Windows itself says the disk
		// is full.
		{"full", 0, "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: No space left on device\n",
		 "prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: Invalid argument\n"},
		{"read-only", MS_REMOUNT | MS_RDONLY, "prep_db_bin: Vordalune.bin: Read-only file system\n",
		 "prep_db_bin: Vordalune.bin: Access denied\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.flags) {
			ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", c.flags, "size=64k"), 0)
				<< std::strerror(errno);
		}
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, lines(windows ? c.windows_err : c.err));
		EXPECT_FOLDER(files(), before);
	}
#else
	GTEST_SKIP() << "Linux only";
#endif
}

// A run killed at any moment leaves the image as it was, completely
// prepared, or in the one state between the two writes to it (the new
// length stamped, the tail not yet appended), from which a new run gives
// the same prepared image; and the copy's name holds the old copy or a
// complete new one.
TEST_F(Tool, KilledAtRandomMoments)
{
	constexpr int kills_per_size = 60;
	std::mt19937 rng(2026);
	std::map<std::string, int> outcomes;
	for (std::size_t len : {std::size_t{4096}, std::size_t{16} << 20}) {
		bytes before = image(len, 1, 2);
		for (std::size_t i = header_end; i < len; i += 997)
			before[i] = static_cast<char>(i);
		bytes stamped = before;
		put_le32(reinterpret_cast<unsigned char *>(stamped.data()) + length_offset,
			 prepared_length(static_cast<std::uint32_t>(len)));

		auto reset = [&] {
			fs::remove_all(dir);
			fs::create_directory(dir);
			put(image_name, before);
			put(copy_1_2, "old copy");
		};
		reset();
		auto start = std::chrono::steady_clock::now();
		ASSERT_EQ(run({"1", "2"}).status, 0);
		auto run_time = std::chrono::steady_clock::now() - start;
		std::uniform_int_distribution<long long> moment(
			0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count() * 3 / 2);

		for (int k = 0; k < kills_per_size; k++) {
			reset();
			pid_t pid = start_tool({"1", "2"});
			std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);

			bytes img = get(image_name), copy = get(copy_1_2);
			std::string state = img == before                ? "original image"
					    : img == stamped             ? "stamped image"
					    : prepared_from(before, img) ? "prepared image"
									 : "BROKEN image";
			if (copy == "old copy")
				state += ", old copy";
			else
				state += prepared_from(before, copy) ? ", new copy" : ", BROKEN copy";
			outcomes[state]++;
			EXPECT_EQ(state.find("BROKEN"), std::string::npos)
				<< state << " after a kill, length " << len;
			if (img == stamped) {
				EXPECT_EQ(run({"1", "2"}).status, 0);
				EXPECT_TRUE(prepared_from(before, get(image_name)))
					<< "a new run mends a stamped image";
			}
		}
	}
	std::printf("note: %d kills:", 2 * kills_per_size);
	for (const auto &[state, n] : outcomes)
		std::printf(" %s %d;", state.c_str(), n);
	std::printf("\n");
}

// On Windows a file that another program holds open cannot be replaced:
// the run must say so and leave everything as it was.
TEST_F(Tool, CopyHeldOpenOnWindows)
{
	const char *hold_open = std::getenv("PREP_HOLD_OPEN");
	if (!windows || !hold_open)
		GTEST_SKIP() << "Windows only; PREP_HOLD_OPEN names the helper";
	put(image_name, image(4096, 1, 2));
	put(copy_1_2, "old copy");
	snapshot before = files();

	std::vector<std::string> holder = tool_command();
	holder.back() = hold_open;
	holder.push_back(copy_1_2);
	int to_holder[2], from_holder[2];
	ASSERT_EQ(pipe(to_holder), 0);
	ASSERT_EQ(pipe(from_holder), 0);
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv = argv_of(holder);
		dup2(to_holder[0], 0);
		dup2(from_holder[1], 1);
		close(to_holder[1]);
		close(from_holder[0]);
		if (chdir(dir.c_str()) == 0)
			execvp(argv[0], argv.data());
		_exit(127);
	}
	close(to_holder[0]);
	close(from_holder[1]);
	char said[5] = {};
	ASSERT_EQ(read(from_holder[0], said, 4), 4);
	ASSERT_STREQ(said, "open");

	result r = run({"1", "2"});
	close(to_holder[1]);
	waitpid(pid, nullptr, 0);
	close(from_holder[0]);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines("prep_db_bin: Vordalune.0801.0004.1.2.bin: Access denied (is the file open in "
			       "another program?)\n"));
	EXPECT_FOLDER(files(), before);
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
	case 0x58465342:
		return "XFS";
	case 0x9123683E:
		return "btrfs";
	case 0xEF53:
		return "ext4";
	case 0x01021994:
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
		fs::remove_all(dir); // no old copy, whose space the run would give back
		fs::create_directory(dir);
		bytes before = image(len, 1, 2);
		for (std::size_t i = header_end; i < before.size(); i += 1009)
			before[i] = static_cast<char>(i);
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
		std::fflush(stdout); // before the next run's fork copies what is unwritten
	}
#else
	GTEST_SKIP() << "Linux only: there the copy of a large image is a clone of it";
#endif
}

} // namespace
