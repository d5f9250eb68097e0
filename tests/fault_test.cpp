// Every call through which a run touches the file system, made to fail in
// turn: each failure must give one line on stderr and exit status 2, and
// leave the image and the copy's name exactly as they were. A failed clone
// is the one exception: the run copies the bytes instead, to the same end.
//
// The test works in PREP_DB_BIN_TEST_DIR, or the temporary folder, so that
// it can run where the copy is a clone; PREP_DB_BIN_EXPECT_SHARED=1 says
// that it is, and the writes into the clone are then among those failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "image_layout.h"
#include "prep_db_bin.h"

namespace fs = std::filesystem;

namespace {

// Which call is to fail: the calls are counted from 1, and the one numbered
// fail_at fails. The file calls have no room for context, so this is the
// test's one global.
struct {
	int calls = 0;
	int fail_at = 0;
	std::string failed;
	bool cloned = false; // whether the run's copy started as a clone
} injection;

bool fails(const char *call)
{
	if (++injection.calls != injection.fail_at)
		return false;
	injection.failed = call;
	errno = EIO;
	return true;
}

const file_ops failing_ops = {
	[](const char *name, const char *mode) {
		return fails("open") ? nullptr : system_file_ops.open(name, mode);
	},
	[](void *buf, std::size_t n, std::FILE *f) {
		return fails("read") ? 0 : system_file_ops.read(buf, n, f);
	},
	[](const void *buf, std::size_t n, std::FILE *f) {
		return fails("write") ? 0 : system_file_ops.write(buf, n, f);
	},
	[](std::FILE *f, std::uint64_t offset) {
		return fails("seek") ? -1 : system_file_ops.seek(f, offset);
	},
	[](std::FILE *f) { return fails("flush") ? EOF : system_file_ops.flush(f); },
	// A close that fails has still closed the stream.
	[](std::FILE *f) {
		int r = system_file_ops.close(f);
		return fails("close") ? EOF : r;
	},
	[](const char *name, std::uint64_t &size) {
		return fails("size") ? std::string("Input/output error") : system_file_ops.size(name, size);
	},
	[](std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how,
	   const std::function<bool(const unsigned char *, std::size_t)> &take, std::string &error) {
		if (fails("read_range")) {
			error = "Input/output error";
			return false;
		}
		return system_file_ops.read_range(f, from, to, how, take, error);
	},
	[](const char *from, const char *to) {
		return fails("rename") ? std::string("Input/output error") : system_file_ops.rename(from, to);
	},
	system_file_ops.resize,
	system_file_ops.remove,
	[](std::FILE *to, std::FILE *from) {
		if (fails("clone"))
			return std::string("Input/output error");
		std::string error = system_file_ops.clone(to, from);
		injection.cloned = error.empty();
		return error;
	},
};

std::string contents(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::string s(fs::file_size(p), '\0');
	in.read(s.data(), static_cast<std::streamsize>(s.size()));
	return s;
}

std::map<std::string, std::string> files(const fs::path &dir)
{
	std::map<std::string, std::string> s;
	for (const auto &e : fs::directory_iterator(dir))
		s[e.path().filename().string()] = contents(e.path());
	return s;
}

TEST(Faults, EveryFileCallThatFailsLeavesEverythingAsItWas)
{
	const char *test_dir = std::getenv("PREP_DB_BIN_TEST_DIR");
	const fs::path root = (test_dir && *test_dir ? fs::path(test_dir) : fs::temp_directory_path()) /
			      "prep_db_bin_faults";
	const fs::path dir = root / "work", out_name = root / "out", err_name = root / "err";
	fs::remove_all(root);
	fs::create_directories(dir);
	const fs::path cwd = fs::current_path();
	fs::current_path(dir);

	std::string image(min_clone_length + 5000, '\0'); // cloned where it can be; many windows
	image[major_offset] = 1;
	image[minor_offset] = 2;
	const std::map<std::string, std::string> before = {{image_name, image},
							   {"Vordalune.0801.0004.1.2.bin", "old copy"}};
	char arg0[] = "prep_db_bin", arg1[] = "1", arg2[] = "2";
	char *argv[] = {arg0, arg1, arg2, nullptr};

	// A run with one failure at the call numbered fail_at (0: none).
	auto run = [&](int fail_at, std::string &err) {
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
		for (const auto &[name, content] : before)
			std::ofstream(dir / name, std::ios::binary) << content;
		injection.calls = 0;
		injection.fail_at = fail_at;
		injection.failed.clear();
		injection.cloned = false;
		std::FILE *out = std::fopen(out_name.string().c_str(), "w");
		std::FILE *errf = std::fopen(err_name.string().c_str(), "w");
		int status = prep_db_bin(3, argv, failing_ops, out, errf);
		std::fclose(out);
		std::fclose(errf);
		err = contents(err_name);
		return status;
	};

	std::string err;
	ASSERT_EQ(run(0, err), 0) << err;
	const int calls = injection.calls;
	const bool cloned = injection.cloned;
	const std::string summary = contents(out_name);
	const std::map<std::string, std::string> after = files(dir);
	if (std::getenv("PREP_DB_BIN_EXPECT_SHARED")) {
		EXPECT_TRUE(cloned) << "this file system shares blocks, yet the copy was not a clone";
	}
	std::set<std::string> kinds;
	for (int n = 1; n <= calls; n++) {
		int status = run(n, err);
		SCOPED_TRACE("call " + std::to_string(n) + ", " + injection.failed);
		kinds.insert(injection.failed);
		if (injection.failed == "clone") {
			EXPECT_EQ(status, 0) << err;
			EXPECT_EQ(contents(out_name), summary);
			EXPECT_EQ(err, "");
			EXPECT_TRUE(files(dir) == after) << "the copy written out differs from the clone";
			continue;
		}
		EXPECT_EQ(status, 2);
		EXPECT_EQ(contents(out_name), "");
		EXPECT_EQ(err.rfind("prep_db_bin: ", 0), 0u) << err;
		EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
		EXPECT_TRUE(files(dir) == before) << "the folder changed";
	}
	std::printf("note: %d faults injected, one at each file call of a run; the copy %s a clone\n", calls,
		    cloned ? "was" : "was not");
	EXPECT_EQ(kinds, (std::set<std::string>{"open", "size", "read", "read_range", "write", "seek",
						"flush", "close", "rename", "clone"}));

	fs::current_path(cwd);
	fs::remove_all(root);
}

} // namespace
