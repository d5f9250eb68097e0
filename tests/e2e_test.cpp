// The built tool, run in a fresh temporary folder: the bytes it leaves, what
// it prints and its exit status, for completed runs, mismatches and failures.
// The folders are made in PREP_DB_BIN_TEST_DIR, or the temporary folder.
#include <signal.h>
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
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

bytes read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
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

// A file of a folder: its contents ("<dir>" for a folder) and modification
// time, which a build that watches the file would see change.
struct entry {
	bytes content;
	fs::file_time_type mtime;
	bool operator==(const entry &) const = default;
};
using snapshot = std::map<std::string, entry>;

// A snapshot as names, sizes, checksums and times, for the message when two
// differ.
std::string describe(const snapshot &s)
{
	std::string d;
	for (const auto &[name, e] : s) {
		auto p = reinterpret_cast<const unsigned char *>(e.content.data());
		char crc[8];
		std::snprintf(crc, sizeof crc, "%04X", crc16_update(0, p, e.content.size()));
		d += "  " + name + ": " + std::to_string(e.content.size()) + " bytes, CRC " + crc +
		     ", mtime " + std::to_string(e.mtime.time_since_epoch().count()) + "\n";
	}
	return d.empty() ? "  (empty)\n" : d;
}

#define EXPECT_FOLDER(now, before)                                                                           \
	EXPECT_TRUE((now) == (before)) << "folder now:\n"                                                    \
				       << describe(now) << "folder before:\n"                                \
				       << describe(before)

// How a program is started: limits on the size of the files it writes and
// on its address space, a standard stream closed, or, when the tests run as
// root, as the user nobody, for whom permissions hold.
struct process_setup {
	rlim_t file_size_limit = RLIM_INFINITY;
	rlim_t address_space_limit = RLIM_INFINITY;
	int closed_fd = -1;
	bool as_nobody = false;
};

constexpr uid_t nobody = 65534;
constexpr unsigned hang_seconds = 300;

// Under the sanitizers every run and every check is many times slower: the
// tests that repeat runs at random moments repeat them fewer times there.
#ifdef PREP_SANITIZE
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// An exit status, or minus the signal that ended the program.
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

	// Writes a file into the folder, dated a day ago, so that any later
	// write to it shows in its modification time. In whole seconds, which
	// Windows' times (in 100 ns) hold exactly.
	void put(const std::string &name, const bytes &b)
	{
		std::ofstream(dir / name, std::ios::binary)
			.write(b.data(), static_cast<std::streamsize>(b.size()));
		auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
		fs::last_write_time(dir / name, std::chrono::floor<std::chrono::seconds>(yesterday));
	}

	// An empty folder for the next case of a table.
	void clear()
	{
		fs::remove_all(dir);
		fs::create_directory(dir);
	}

	bytes get(const std::string &name) { return read_file(dir / name); }

	snapshot files()
	{
		snapshot s;
		for (const auto &e : fs::directory_iterator(dir)) {
			std::string name = e.path().filename().string();
			s[name] = {e.is_directory() ? "<dir>" : get(name), fs::last_write_time(e.path())};
		}
		return s;
	}

	// Runs the tool in the folder, set up as the test says.
	result run(const std::vector<std::string> &args, const process_setup &setup = {})
	{
		return run_command(tool_command(), args, setup);
	}

	result verify(const std::vector<std::string> &args, const process_setup &setup = {})
	{
		return run_command(verify_command(), args, setup);
	}

	// Starts the tool in the folder without waiting for it; its output goes
	// to the files named, or is thrown away.
	pid_t start_tool(const std::vector<std::string> &args, const fs::path &out = "/dev/null",
			 const fs::path &err = "/dev/null")
	{
		return spawn(tool_command(), args, out, err, {});
	}

	// Starts command with args in the folder, its output going to the files
	// named. Past the file-size limit writes fail as on a full disk (the
	// tool is left to ignore SIGXFSZ itself; Windows has none, so wine must
	// see the write fail). A run that hangs is ended by SIGALRM.
	pid_t spawn(std::vector<std::string> command, const std::vector<std::string> &args,
		    const fs::path &out, const fs::path &err, const process_setup &setup)
	{
		command.insert(command.end(), args.begin(), args.end());
		std::fflush(nullptr); // else the child's freopen writes out the test's own lines again
		pid_t pid = fork();
		if (pid == 0) {
			std::vector<char *> argv = argv_of(command);
			rlimit fsize{setup.file_size_limit, setup.file_size_limit};
			rlimit as{setup.address_space_limit, setup.address_space_limit};
			signal(SIGXFSZ, windows ? SIG_IGN : SIG_DFL);
			if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
			    setrlimit(RLIMIT_AS, &as) != 0 || !freopen(out.c_str(), "w", stdout) ||
			    !freopen(err.c_str(), "w", stderr))
				_exit(126);
			if (setup.closed_fd >= 0)
				close(setup.closed_fd);
			if (setup.as_nobody && geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
				_exit(126);
			alarm(hang_seconds);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		return pid;
	}

	result run_command(const std::vector<std::string> &command, const std::vector<std::string> &args,
			   const process_setup &setup = {})
	{
		fs::path out = root / "stdout", err = root / "stderr";
		pid_t pid = spawn(command, args, out, err, setup);
		int ws = 0;
		waitpid(pid, &ws, 0);
		std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
		return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws),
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

// The prepared form of an image, straight from the layout's definition.
bytes prepared(bytes b)
{
	auto len = static_cast<std::uint32_t>(b.size());
	std::uint32_t nlen = prepared_length(len);
	put_le32(reinterpret_cast<unsigned char *>(b.data()) + length_offset, nlen);
	b.append(nlen - len - trailer_size, static_cast<char>(fill_byte));
	std::uint16_t crc = crc16_update(0, reinterpret_cast<const unsigned char *>(b.data()), b.size());
	b += static_cast<char>(crc >> 8);
	b += static_cast<char>(crc);
	return b;
}

// An image of len bytes at version 1.2 with some content of its own.
bytes image_with_content(std::size_t len)
{
	bytes b = image(len, 1, 2);
	for (std::size_t i = header_end; i < len; i += 997)
		b[i] = static_cast<char>(i);
	return b;
}

std::string summary_line(std::uint32_t len)
{
	char s[64];
	std::snprintf(s, sizeof s, "major 1, minor 2, len %x nlen %x\n", len, prepared_length(len));
	return lines(s);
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
		 image_err + "not a regular file\n", image_err + "Access denied\n"},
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
		clear();
		for (const auto &[name, content] : c.files) {
			if (content == "<dir>")
				fs::create_directory(dir / name);
			else
				put(name, content);
		}
		snapshot before = files();
		result r = run(c.args, {c.file_size_limit});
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

// Both programs' help begins with their usage lines, options included.
TEST_F(Tool, HelpShowsTheOptions)
{
	// clang-format off
	const struct {
		std::vector<std::string> command;
		const char *usage;
	} cases[] = {
		{tool_command(), "usage: prep_db_bin major minor\n"
				 "       prep_db_bin -h | --help | --version\n"},
		{verify_command(), "usage: verify_db_bin [--] [file...]\n"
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

// When standard output cannot take a program's line (here it is a full
// disk), the program says so with status 2. For prep_db_bin the run is
// over by then: the image and its copy are prepared when the versions
// match, and nothing is changed when they do not.
TEST_F(Tool, OutputCannotBeWritten)
{
#if defined(__linux__)
	if (windows)
		GTEST_SKIP() << "wine reports writes to /dev/full as done";
	auto run_to_full_disk = [&](const std::vector<std::string> &command,
				    const std::vector<std::string> &args) {
		pid_t pid = spawn(command, args, "/dev/full", root / "stderr", {});
		int ws = 0;
		waitpid(pid, &ws, 0);
		return result{WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws), "",
			      read_file(root / "stderr")};
	};
	const std::string full = "No space left on device\n";
	const bytes before = image(4096, 1, 2);
	put(image_name, before);
	const snapshot unprepared = files();

	result r = run_to_full_disk(tool_command(), {"1", "3"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "prep_db_bin: standard output: " + full);
	EXPECT_FOLDER(files(), unprepared);

	r = run_to_full_disk(tool_command(), {"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "prep_db_bin: standard output: " + full);
	expect_prepared(before, get(image_name), get(copy_1_2));

	r = run_to_full_disk(verify_command(), {image_name});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, "verify_db_bin: standard output: " + full);
#else
	GTEST_SKIP() << "needs /dev/full (Linux)";
#endif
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
	constexpr int kills_per_size = sanitized ? 10 : 60;
	std::mt19937 rng(2026);
	std::map<std::string, int> outcomes;
	for (std::size_t len : {std::size_t{4096}, std::size_t{16} << 20}) {
		const bytes before = image_with_content(len);
		bytes stamped = before;
		put_le32(reinterpret_cast<unsigned char *>(stamped.data()) + length_offset,
			 prepared_length(static_cast<std::uint32_t>(len)));

		auto reset = [&] {
			clear();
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

// Runs started together on one image take their turns: they leave what the
// same runs one after another leave, each with its own summary line.
TEST_F(Tool, ConcurrentRunsTakeTurns)
{
	constexpr int runs = 3, rounds = sanitized ? 2 : 8;
	const bytes original = image_with_content(16 << 20);
	bytes expect = original;
	std::vector<std::string> summaries;
	for (int k = 0; k < runs; k++) {
		summaries.push_back(summary_line(static_cast<std::uint32_t>(expect.size())));
		expect = prepared(expect);
	}
	for (int round = 0; round < rounds; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		clear();
		put(image_name, original);
		put(copy_1_2, "old copy");
		std::vector<pid_t> pids;
		for (int k = 0; k < runs; k++) {
			std::string n = std::to_string(k);
			pids.push_back(start_tool({"1", "2"}, root / ("out" + n), root / ("err" + n)));
		}
		std::vector<std::string> outs;
		for (int k = 0; k < runs; k++) {
			int ws = 0;
			waitpid(pids[k], &ws, 0);
			EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "run " << k << ": " << ws;
			std::string n = std::to_string(k);
			EXPECT_EQ(read_file(root / ("err" + n)), "");
			outs.push_back(read_file(root / ("out" + n)));
		}
		std::sort(outs.begin(), outs.end());
		EXPECT_EQ(outs, summaries);
		EXPECT_TRUE(get(image_name) == expect) << "the image is not prepared " << runs << " times";
		EXPECT_TRUE(get(copy_1_2) == expect) << "the copy differs";
		EXPECT_EQ(files().size(), 2u);
	}
}

// SIGINT, SIGTERM or SIGHUP at any moment of a run: the folder is as it was,
// with no temporary copy, or completely prepared; and the run ends by the
// signal (or had ended before it came).
TEST_F(Tool, InterruptedAtRandomMoments)
{
	if (windows)
		GTEST_SKIP() << "POSIX signals; under wine they reach wine, not the console handler";
	constexpr int per_signal = sanitized ? 3 : 15;
	const bytes before = image_with_content(16 << 20), after = prepared(before);
	auto reset = [&] {
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		return files();
	};
	reset();
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(run({"1", "2"}).status, 0);
	auto run_time = std::chrono::steady_clock::now() - start;
	std::uniform_int_distribution<long long> moment(
		0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count());
	std::mt19937 rng(2612);
	std::map<std::string, int> outcomes;
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		for (int k = 0; k < per_signal; k++) {
			snapshot at_start = reset();
			pid_t pid = start_tool({"1", "2"});
			std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
			kill(pid, sig);
			int ws = 0;
			waitpid(pid, &ws, 0);
			snapshot now = files();
			bool by_signal = WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
			bool done = now.size() == 2 && now[image_name].content == after &&
				    now[copy_1_2].content == after;
			std::string state = now == at_start ? "as before" : done ? "prepared" : "BROKEN";
			state += by_signal                               ? " by the signal"
				 : WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? " exit 0"
									 : " ?";
			outcomes[state]++;
			EXPECT_TRUE((state == "as before by the signal") || (done && state != "prepared ?"))
				<< state << " after signal " << sig << "\nfolder now:\n"
				<< describe(now);
		}
	}
	std::printf("note: %d interruptions:", 3 * per_signal);
	for (const auto &[state, n] : outcomes)
		std::printf(" %s %d;", state.c_str(), n);
	std::printf("\n");
}

// Whatever stands at the temporary name is removed, never followed or
// written through; the copy is always a regular file of its own. A folder
// there is left alone and the run refused.
TEST_F(Tool, WhateverStandsAtTheTemporaryName)
{
	const std::string temp = copy_1_2 + temp_suffix;
	const fs::path outside = root / "outside.bin";
	using plant_fn = void (*)(const fs::path &at, const fs::path &image, const fs::path &outside);
	// clang-format off
	const struct {
		const char *what;
		plant_fn plant;
		// Wine waits on a FIFO, and removes what a link points to where
		// Windows removes the link; Windows cannot remove a name of a file
		// that is open (the image, for a hard link), and refuses the run.
		bool posix_only;
	} cases[] = {
		{"a stale copy", [](const fs::path &at, const fs::path &, const fs::path &) {
			std::ofstream(at) << "stale";
		 }, false},
		{"a link to a file outside", [](const fs::path &at, const fs::path &, const fs::path &outside) {
			fs::create_symlink(outside, at);
		 }, true},
		{"a dangling link", [](const fs::path &at, const fs::path &, const fs::path &outside) {
			fs::create_symlink(outside.parent_path() / "nowhere", at);
		 }, true},
		{"a hard link to the image", [](const fs::path &at, const fs::path &image, const fs::path &) {
			fs::create_hard_link(image, at);
		 }, true},
		{"a FIFO", [](const fs::path &at, const fs::path &, const fs::path &) {
			mkfifo(at.c_str(), 0666);
		 }, true},
		{"a link to a device", [](const fs::path &at, const fs::path &, const fs::path &) {
			fs::create_symlink("/dev/null", at);
		 }, true},
	};
	// clang-format on
	const bytes before = image_with_content(4096);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (windows && c.posix_only)
			continue;
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		std::ofstream(outside) << "outside";
		c.plant(dir / temp, dir / image_name, outside);
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, summary_line(4096));
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(get(image_name) == prepared(before));
		EXPECT_TRUE(get(copy_1_2) == prepared(before));
		EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / copy_1_2)));
		EXPECT_EQ(files().size(), 2u) << "nothing left at the temporary name";
		EXPECT_EQ(read_file(outside), "outside");
		EXPECT_FALSE(fs::exists(root / "nowhere"));
	}

	clear();
	put(image_name, before);
	put(copy_1_2, "old copy");
	fs::create_directory(dir / temp);
	snapshot at_start = files();
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
		  lines("prep_db_bin: " + temp + (windows ? ": Access denied\n" : ": Is a directory\n")));
	EXPECT_FOLDER(files(), at_start);
}

// Started without one of its standard streams, the tool never writes a line
// into the image, which would otherwise be opened in the stream's place.
TEST_F(Tool, ClosedStandardStreams)
{
	if (windows)
		GTEST_SKIP() << "POSIX descriptors; wine gives the program handles of its own";
	const bytes ok = image(4096, 1, 2);
	// clang-format off
	const struct {
		const char *what;
		bytes image;
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{"completed run", ok, {"1", "2"}, 0, "major 1, minor 2, len 1000 nlen 1010\n", ""},
		{"mismatch", ok, {"1", "3"}, 1, mismatch, ""},
		{"short image", ok.substr(0, 395), {"1", "2"}, 2, "",
		 "prep_db_bin: Vordalune.bin: 395 bytes, shorter than the 396-byte header\n"},
	};
	// clang-format on
	for (int fd : {0, 1, 2}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.what) + ", descriptor " + std::to_string(fd) + " closed");
			clear();
			put(image_name, c.image);
			process_setup closed;
			closed.closed_fd = fd;
			result r = run(c.args, closed);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.out, fd == 1 ? "" : c.out);
			EXPECT_EQ(r.err, fd == 2 ? "" : c.err);
			EXPECT_TRUE(get(image_name) == (c.status == 0 ? prepared(c.image) : c.image))
				<< "the image holds a message";
		}
	}
}

// FIFOs and devices are not images: refused at once, without waiting for
// a writer, by both programs; verify_db_bin goes on to the next file.
TEST_F(Tool, FifosAndDevices)
{
	if (windows)
		GTEST_SKIP() << "POSIX FIFOs and devices";
	const std::string refused = "prep_db_bin: Vordalune.bin: not a regular file\n";
	ASSERT_EQ(mkfifo((dir / image_name).c_str(), 0666), 0);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, refused);
	fs::remove(dir / image_name);
	fs::create_symlink("/dev/zero", dir / image_name);
	r = run({"1", "2"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, refused);

	fs::remove(dir / image_name);
	put(image_name, image(4096, 1, 2));
	ASSERT_EQ(run({"1", "2"}).status, 0);
	ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
	r = verify({"fifo", "/dev/zero", copy_1_2});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, copy_1_2 + ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n");
	EXPECT_EQ(r.err, "verify_db_bin: fifo: not a regular file\n"
			 "verify_db_bin: /dev/zero: not a regular file\n");
}

// An image that may only be read still has its version checked.
TEST_F(Tool, ReadOnlyImage)
{
	if (windows && geteuid() == 0)
		GTEST_SKIP() << "as root, wine's files are writable whatever their mode";
	put(image_name, image(4096, 1, 2));
	fs::permissions(dir / image_name,
			fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
	fs::permissions(dir, fs::perms::all);
	snapshot at_start = files();
	process_setup nobody_runs;
	nobody_runs.as_nobody = true;
	result r = run({"1", "3"}, nobody_runs);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, lines(mismatch));
	EXPECT_EQ(r.err, "");
	r = run({"1", "2"}, nobody_runs);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines(windows ? "prep_db_bin: Vordalune.bin: Access denied\n"
				       : "prep_db_bin: Vordalune.bin: Permission denied\n"));
	EXPECT_FOLDER(files(), at_start);
}

// Short of memory, both programs fail as for any other trouble, one line
// and status 2 with the folder as it was, or complete; never abort.
TEST_F(Tool, LittleMemory)
{
	if (windows)
		GTEST_SKIP() << "wine needs more address space than the limits tried";
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer cannot run in a small address space";
#else
	const bytes before = image_with_content(16 << 20);
	std::map<std::string, int> outcomes;
	// From where the program can start at all up to where a run completes.
	for (rlim_t kib = 2048; kib <= 8192; kib += 512) {
		SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
		process_setup small;
		small.address_space_limit = kib << 10;
		if (run({"--version"}, small).status != 0) {
			outcomes["cannot start"]++;
			continue;
		}
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		snapshot at_start = files();
		result r = run({"1", "2"}, small);
		if (r.status == 0) {
			outcomes["completed"]++;
			EXPECT_TRUE(get(image_name) == prepared(before));
			EXPECT_TRUE(get(copy_1_2) == get(image_name));
		} else {
			outcomes[r.status == 2 ? r.err.substr(0, r.err.size() - 1)
					       : "status " + std::to_string(r.status)]++;
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.err.rfind("prep_db_bin: ", 0), 0u) << r.err;
			EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
			EXPECT_FOLDER(files(), at_start);
		}
		r = verify({copy_1_2}, small);
		EXPECT_TRUE(r.status == 0 || r.status == 1 ||
			    (r.status == 2 && r.err.find('\n') == r.err.size() - 1))
			<< r.status << ": " << r.err;
	}
	std::printf("note: address-space limits of 2 to 8 MiB:");
	for (const auto &[what, n] : outcomes)
		std::printf(" %s %d;", what.c_str(), n);
	std::printf("\n");
#endif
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
