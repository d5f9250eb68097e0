// Every call through which a run touches the file system, made to fail in
// turn: each failure must give one line on stderr and exit status 2, and
// leave the image and the copy's name exactly as they were. A failed clone
// is the one exception: the run copies the bytes instead, to the same end.
//
// The tests work in PREP_DB_BIN_TEST_DIR, or the temporary folder, so that
// they can run where the copy is a clone; PREP_DB_BIN_EXPECT_SHARED=1 says
// that it is, and the writes into the clone are then among those failed.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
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

const char io_error[] = "Input/output error";

const file_ops failing_ops = {
	[](const char *name, open_mode how, file_ptr &f) {
		return fails("open") ? std::string(io_error) : system_file_ops.open(name, how, f);
	},
	[](const char *name, unsigned mode, file_ptr &f) {
		return fails("create") ? std::string(io_error) : system_file_ops.create(name, mode, f);
	},
	[](const char *name) {
		return fails("remove") ? std::string(io_error) : system_file_ops.remove(name);
	},
	[](std::FILE *f, bool exclusive, bool wait, bool &busy) {
		return fails("lock") ? std::string(io_error) : system_file_ops.lock(f, exclusive, wait, busy);
	},
	[](std::FILE *f, file_ptr &copy) {
		return fails("duplicate") ? std::string(io_error) : system_file_ops.duplicate(f, copy);
	},
	[](std::FILE *f, file_stat &st) {
		return fails("stat") ? std::string(io_error) : system_file_ops.stat(f, st);
	},
	[](const char *name, file_stat &st) {
		return fails("stat_name") ? std::string(io_error) : system_file_ops.stat_name(name, st);
	},
	[](std::FILE *f, const file_stat &st) {
		return fails("restore") ? std::string(io_error) : system_file_ops.restore(f, st);
	},
	[](std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got) {
		got = 0;
		return fails("read") ? std::string(io_error) : system_file_ops.read(f, offset, buf, n, got);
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
	[](const char *from, const char *to) {
		return fails("rename") ? std::string(io_error) : system_file_ops.rename(from, to);
	},
	[](std::FILE *to, std::FILE *from) {
		if (fails("clone"))
			return std::string(io_error);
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

// Every file of the folder with its contents and modification time.
using folder = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

folder files(const fs::path &dir)
{
	folder s;
	for (const auto &e : fs::directory_iterator(dir))
		s[e.path().filename().string()] = {contents(e.path()), fs::last_write_time(e.path())};
	return s;
}

// The files of a folder with their contents alone.
std::map<std::string, std::string> contents_of(const folder &f)
{
	std::map<std::string, std::string> c;
	for (const auto &[name, file] : f)
		c[name] = file.first;
	return c;
}

// Whether some open file still holds a lock on name.
bool locked(const char *name)
{
#if defined(_WIN32)
	(void)name;
	return false; // the programs' locks are on a byte of their own there
#else
	int fd = open(name, O_RDONLY);
	bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
	if (fd >= 0)
		close(fd);
	return held;
#endif
}

// Where the tests make their folders.
fs::path test_folder()
{
	const char *dir = std::getenv("PREP_DB_BIN_TEST_DIR");
	return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

// A folder of the test's own, made the working directory while it lasts,
// and files beside it for the run's output.
struct work_folder {
	const fs::path root, dir, out_name, err_name, cwd;
	explicit work_folder(const char *name)
	    : root(test_folder() / name), dir(root / "work"), out_name(root / "out"), err_name(root / "err"),
	      cwd(fs::current_path())
	{
		fs::remove_all(root);
		fs::create_directories(dir);
		fs::current_path(dir);
	}
	~work_folder()
	{
		fs::current_path(cwd);
		fs::remove_all(root);
	}
	work_folder(const work_folder &) = delete;
	work_folder &operator=(const work_folder &) = delete;

	// Runs prep_db_bin 1 2 with ops; its stderr in err.
	int run(const file_ops &ops, std::string &err) const
	{
		char arg0[] = "prep_db_bin", arg1[] = "1", arg2[] = "2";
		char *argv[] = {arg0, arg1, arg2, nullptr};
		std::FILE *out = std::fopen(out_name.string().c_str(), "wb");
		std::FILE *errf = std::fopen(err_name.string().c_str(), "wb");
		int status = prep_db_bin(3, argv, ops, out, errf);
		std::fclose(out);
		std::fclose(errf);
		err = contents(err_name);
		return status;
	}
};

TEST(Faults, EveryFileCallThatFailsLeavesEverythingAsItWas)
{
	const work_folder w("prep_db_bin_faults");
	const fs::path &dir = w.dir;

	std::string image(min_clone_length + 5000, '\0'); // cloned where it can be; many windows
	image[major_offset] = 1;
	image[minor_offset] = 2;
	const std::map<std::string, std::string> before = {{image_name, image},
							   {"Vordalune.0801.0004.1.2.bin", "old copy"}};
	// A run with one failure at the call numbered fail_at (0: none). The
	// files are dated in the past, so that any write to them shows.
	const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
	folder at_start;
	auto run = [&](int fail_at, std::string &err) {
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
		for (const auto &[name, content] : before) {
			std::ofstream(dir / name, std::ios::binary) << content;
			fs::last_write_time(dir / name, yesterday);
		}
		at_start = files(dir);
		injection.calls = 0;
		injection.fail_at = fail_at;
		injection.failed.clear();
		injection.cloned = false;
		return w.run(failing_ops, err);
	};

	std::string err;
	ASSERT_EQ(run(0, err), 0) << err;
	const int calls = injection.calls;
	const bool cloned = injection.cloned;
	const std::string summary = contents(w.out_name);
	const auto after = contents_of(files(dir));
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
			EXPECT_EQ(contents(w.out_name), summary);
			EXPECT_EQ(err, "");
			EXPECT_TRUE(contents_of(files(dir)) == after)
				<< "a refused clone changed the outcome";
			EXPECT_FALSE(locked(image_name)) << "the lock outlived the run";
			continue;
		}
		EXPECT_EQ(status, 2);
		EXPECT_EQ(contents(w.out_name), "");
		EXPECT_EQ(err.rfind("prep_db_bin: ", 0), 0u) << err;
		EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
		EXPECT_TRUE(files(dir) == at_start) << "the folder changed";
		EXPECT_FALSE(locked(image_name)) << "the lock outlived the run";
	}
	std::printf("note: %d faults injected, one at each file call of a run; the copy %s a clone\n", calls,
		    cloned ? "was" : "was not");
	EXPECT_EQ(kinds,
		  (std::set<std::string>{"open", "lock", "stat", "stat_name", "read", "remove", "create",
					 "write", "close", "duplicate", "seek", "flush", "rename", "clone"}));
}

constexpr char appended_text[] = "appended by another program";

// Another program that extends the image during a run, here just before the
// run would write to it, keeps its bytes: the run fails and writes nothing.
TEST(Faults, ImageThatGrowsDuringTheRunIsLeftAlone)
{
	const work_folder w("prep_db_bin_grows");
	std::string image(read_window + 5000, '\0');
	image[major_offset] = 1;
	image[minor_offset] = 2;
	const std::string appended = appended_text;
	std::ofstream(image_name, std::ios::binary) << image;
	std::ofstream("Vordalune.0801.0004.1.2.bin", std::ios::binary) << "old copy";

	file_ops growing = system_file_ops;
	injection.calls = 0;
	growing.stat_name = [](const char *name, file_stat &st) {
		if (++injection.calls == 2) // the check before the image is written
			std::ofstream(image_name, std::ios::binary | std::ios::app) << appended_text;
		return system_file_ops.stat_name(name, st);
	};
	std::string err;
	EXPECT_EQ(w.run(growing, err), 2);
	EXPECT_EQ(err, "prep_db_bin: Vordalune.bin: changed during the run; left as it is\n");
	EXPECT_EQ(contents(w.out_name), "");
	EXPECT_TRUE(contents(image_name) == image + appended) << "the appended bytes were overwritten";
	EXPECT_EQ(contents("Vordalune.0801.0004.1.2.bin"), "old copy");
	EXPECT_EQ(files(w.dir).size(), 2u) << "no temporary copy left";
}

} // namespace
