// Every call through which a run touches the file system, made to fail in
// turn: each failure must give one line on stderr and exit status 2, and
// leave the image and the copy's name exactly as they were. A failed clone
// is the one exception: the run copies the bytes instead, to the same end.
// With --sync the flushes fail in turn too; a failed flush of the folder,
// after the rename, cannot bring the old copy back, and leaves the new one.
//
// The tests work in PREP_DB_BIN_TEST_DIR, or the temporary folder, so that
// they can run where the copy is a clone; PREP_DB_BIN_EXPECT_SHARED=1 says
// that it is, and the writes into the clone are then among those failed.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "image_layout.h"
#include "platform.h"
#include "prep_db_bin.h"
#include "temp_file.h"
#include "test_folder.h"
#include "verify_db_bin.h"

namespace fs = std::filesystem;

namespace {

// Which call is to fail: the calls are counted from 1, and the one numbered
// fail_at fails. The file calls have no room for context, so this is the
// test's one global.
struct {
	int calls = 0;
	int fail_at = 0;
	int also_fail_at = 0;     // a second failure, in the undo of the first
	std::string failed, file; // the call that failed, and its file where known
	bool cloned = false;      // whether the run's copy started as a clone
} injection;

// The name of the file that f is open on, where the system can tell.
std::string name_of(std::FILE *f)
{
#if defined(__linux__)
	std::error_code ec;
	fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fileno(f)), ec);
	return ec ? "" : p.filename().string();
#else
	(void)f;
	return "";
#endif
}

bool fails(const char *call, const std::string &file)
{
	++injection.calls;
	if (injection.calls == injection.also_fail_at && injection.fail_at != 0) {
		errno = EIO;
		return true;
	}
	if (injection.calls != injection.fail_at)
		return false;
	injection.failed = call;
	injection.file = file;
	errno = EIO;
	return true;
}

const char io_error[] = "Input/output error";

// The file that a call works on, for its message: the stream's file, else
// the last name (a rename's target).
template <typename... A> std::string file_of(const A &...a)
{
	std::FILE *f = nullptr;
	const char *name = nullptr;
	auto see = [&](const auto &x) {
		using T = std::decay_t<decltype(x)>;
		if constexpr (std::is_same_v<T, std::FILE *>) {
			if (f == nullptr)
				f = x;
		} else if constexpr (std::is_same_v<T, const char *>) {
			name = x;
		}
	};
	(see(a), ...);
	return f != nullptr ? name_of(f) : name != nullptr ? name : "";
}

// Tables whose every call wraps the system's: wrap<call, member>::fn for
// each call of FILE_OPS_CALLS.
template <file_call, auto member> struct failing;
template <file_call, auto member> struct recording;

template <template <file_call, auto> class wrap> constexpr file_ops wrapped_ops()
{
	file_ops ops{};
#define WRAP_CALL(c) ops.c = wrap<file_call::c, &file_ops::c>::fn;
	FILE_OPS_CALLS(WRAP_CALL)
#undef WRAP_CALL
	return ops;
}

constexpr const char *name_of_call(file_call c)
{
	return file_call_names[static_cast<int>(c)];
}

// The call fails as the system's would: "" becomes a reason, a count 0, a
// status EOF (or -1). A close that fails has still closed the stream. The
// folder's flush is reported under the copy's name, whose rename it makes
// last.
template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)> struct failing<id, member> {
	static R fn(A... a)
	{
		const std::string file = id == file_call::sync_folder ? "" : file_of(a...);
		if constexpr (id == file_call::close) {
			R r = (system_file_ops.*member)(a...);
			return fails(name_of_call(id), file) ? EOF : r;
		} else {
			if (!fails(name_of_call(id), file)) {
				R r = (system_file_ops.*member)(a...);
				if constexpr (id == file_call::clone)
					injection.cloned = r.empty();
				return r;
			}
			if constexpr (std::is_same_v<R, std::string>) {
				return io_error;
			} else if constexpr (std::is_same_v<R, read_result>) {
				auto set_error = [](auto &&x) {
					if constexpr (std::is_same_v<decltype(x), std::string &>)
						x = io_error;
				};
				(set_error(a), ...);
				return read_result::failed;
			} else if constexpr (std::is_same_v<R, std::size_t>) {
				return 0;
			} else {
				return EOF;
			}
		}
	}
};

const file_ops failing_ops = wrapped_ops<failing>();

// The names of the calls of a run through recording_ops, in order.
std::vector<std::string> recorded_calls;

template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
struct recording<id, member> {
	static R fn(A... a)
	{
		recorded_calls.emplace_back(name_of_call(id));
		return (system_file_ops.*member)(a...);
	}
};

const file_ops recording_ops = wrapped_ops<recording>();

// The files of a folder with their contents alone.
std::map<std::string, std::string> contents_of(const snapshot &f)
{
	std::map<std::string, std::string> c;
	for (const auto &[name, file] : f)
		c[name] = file.content;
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

// An image of len zero bytes at version 1.2.
std::string image_of(std::size_t len)
{
	std::string image(len, '\0');
	image[major_offset] = 1;
	image[minor_offset] = 2;
	return image;
}

enum class program_run { prepare, prepare_sync, verify };

// A folder of the test's own, made the working directory while it lasts,
// and files beside it for the run's output.
struct work_folder {
	const fs::path root, dir, out_name, err_name, cwd;
	explicit work_folder(const char *name)
	    : root(test_root() / unique_name(name)), dir(root / "work"), out_name(root / "out"),
	      err_name(root / "err"), cwd(fs::current_path())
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

	// Runs prep_db_bin 1 2, prep_db_bin --sync 1 2 or verify_db_bin with
	// ops; its stderr in err.
	int run(const file_ops &ops, std::string &err, program_run how = program_run::prepare) const
	{
		char arg0[] = "prep_db_bin", option[] = "--sync", arg1[] = "1", arg2[] = "2";
		char *with_sync[] = {arg0, option, arg1, arg2, nullptr};
		char *argv[] = {arg0, arg1, arg2, nullptr};
		std::FILE *out = std::fopen(out_name.string().c_str(), "wb");
		std::FILE *errf = std::fopen(err_name.string().c_str(), "wb");
		int status = how == program_run::verify         ? verify_db_bin(1, argv, ops, out, errf)
			     : how == program_run::prepare_sync ? prep_db_bin(4, with_sync, ops, out, errf)
								: prep_db_bin(3, argv, ops, out, errf);
		std::fclose(out);
		std::fclose(errf);
		err = read_file(err_name);
		return status;
	}
};

void every_file_call_fails(bool sync)
{
	const work_folder w("prep_db_bin_faults");
	const fs::path &dir = w.dir;

	const std::string image = image_of(min_clone_length + 5000); // cloned where it can be; many windows
	const std::map<std::string, std::string> before = {{image_name, image},
							   {"Vordalune.0801.0004.1.2.bin", "old copy"}};
	// A run with one failure at the call numbered fail_at (0: none). The
	// files are dated in the past, so that any write to them shows.
	const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
	snapshot at_start;
	auto run = [&](int fail_at, std::string &err, int also_fail_at = 0) {
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
		for (const auto &[name, content] : before) {
			std::ofstream(dir / name, std::ios::binary) << content;
			fs::last_write_time(dir / name, yesterday);
		}
		at_start = folder_snapshot(dir);
		injection = {};
		injection.fail_at = fail_at;
		injection.also_fail_at = also_fail_at;
		return w.run(failing_ops, err, sync ? program_run::prepare_sync : program_run::prepare);
	};

	std::string err;
	ASSERT_EQ(run(0, err), 0) << err;
	const int calls = injection.calls;
	const bool cloned = injection.cloned;
	const std::string summary = read_file(w.out_name);
	const auto after = contents_of(folder_snapshot(dir));
	if (std::getenv("PREP_DB_BIN_EXPECT_SHARED")) {
		EXPECT_TRUE(cloned) << "this file system shares blocks, yet the copy was not a clone";
	}
	std::set<std::string> kinds;
	int double_faults = 0;
	for (int n = 1; n <= calls; n++) {
		int status = run(n, err);
		SCOPED_TRACE("call " + std::to_string(n) + ", " + injection.failed);
		kinds.insert(injection.failed);
		if (injection.failed == "clone") {
			EXPECT_EQ(status, 0) << err;
			EXPECT_EQ(read_file(w.out_name), summary);
			EXPECT_EQ(err, "");
			EXPECT_TRUE(contents_of(folder_snapshot(dir)) == after)
				<< "a refused clone changed the outcome";
			EXPECT_FALSE(locked(image_name)) << "the lock outlived the run";
			continue;
		}
		EXPECT_EQ(status, 2);
		EXPECT_EQ(read_file(w.out_name), "");
		EXPECT_EQ(err.rfind("prep_db_bin: ", 0), 0u) << err;
		EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
		if (!injection.file.empty()) {
			EXPECT_EQ(err.rfind("prep_db_bin: " + injection.file + ": ", 0), 0u)
				<< err << "should name " << injection.file;
		}
		if (injection.failed == "sync_folder") {
			// After the rename: the image restored, the new copy in place.
			auto expected = contents_of(at_start);
			expected["Vordalune.0801.0004.1.2.bin"] = after.at("Vordalune.0801.0004.1.2.bin");
			EXPECT_TRUE(contents_of(folder_snapshot(dir)) == expected) << "the folder changed";
		} else {
			EXPECT_TRUE(folder_snapshot(dir) == at_start) << "the folder changed";
		}
		EXPECT_FALSE(locked(image_name)) << "the lock outlived the run";

		// The same failure, and the next call, the first of its undo,
		// failing too: what the undo could not put back is reported.
		status = run(n, err, n + 1);
		EXPECT_EQ(status, 2);
		EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
		bool reported = err.find("could not be removed") != std::string::npos ||
				err.find("could not be restored") != std::string::npos;
		EXPECT_TRUE(reported || folder_snapshot(dir) == at_start)
			<< "an undo failed unreported: " << err;
		double_faults += reported;
	}
	std::printf(
		"note: %d faults injected, one at each file call of a run%s, then with the next call failing "
		"too (%d undos failed and were reported); the copy %s a clone\n",
		calls, sync ? " with --sync" : "", double_faults, cloned ? "was" : "was not");
	EXPECT_GT(double_faults, 0);
	std::set<std::string> expected_kinds = {"open",   "lock",   "stat",   "stat_name", "read",
						"remove", "create", "write",  "close",     "duplicate",
						"seek",   "flush",  "rename", "clone"};
	// A clone is read for the checksum alone; a written copy as it is written.
	if (cloned)
		expected_kinds.insert("checksum");
	if (sync)
		expected_kinds.insert({"sync", "sync_folder"});
	EXPECT_EQ(kinds, expected_kinds);
}

TEST(Faults, EveryFileCallThatFailsLeavesEverythingAsItWas)
{
	every_file_call_fails(false);
}

TEST(Faults, EveryFileCallThatFailsWithSyncLeavesEverythingAsItWas)
{
	every_file_call_fails(true);
}

// The last steps of a run, in their order, from the last write of the copy
// on: the copy flushed (with --sync) and closed, the length field written
// and flushed, then the tail, the image's stream closed, the rename, and
// with --sync the folder's flush.
TEST(Faults, LastStepsInOrder)
{
	const std::vector<std::string> plain = {"write", "close", "stat_name", "stat", "duplicate",
						"seek",  "write", "flush",     "seek", "write",
						"flush", "close", "rename"};
	const std::vector<std::string> synced = {
		"write", "sync", "close", "stat_name", "stat", "duplicate", "seek",   "write",      "flush",
		"sync",  "seek", "write", "flush",     "sync", "close",     "rename", "sync_folder"};
	for (bool sync : {false, true}) {
		SCOPED_TRACE(sync ? "--sync" : "plain");
		const work_folder w("prep_db_bin_order");
		std::ofstream(image_name, std::ios::binary) << image_of(4096);
		recorded_calls.clear();
		std::string err;
		ASSERT_EQ(w.run(recording_ops, err, sync ? program_run::prepare_sync : program_run::prepare),
			  0)
			<< err;
		const std::vector<std::string> &expected = sync ? synced : plain;
		ASSERT_GE(recorded_calls.size(), expected.size());
		const std::vector<std::string> last(recorded_calls.end() -
							    static_cast<std::ptrdiff_t>(expected.size()),
						    recorded_calls.end());
		EXPECT_EQ(last, expected);
	}
}

constexpr char appended_text[] = "appended by another program";

// Another program that extends the image during a run, here just before the
// run would write to it, keeps its bytes: the run fails and writes nothing.
TEST(Faults, ImageThatGrowsDuringTheRunIsLeftAlone)
{
	const work_folder w("prep_db_bin_grows");
	const std::string image = image_of(read_window + 5000);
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
	EXPECT_EQ(read_file(w.out_name), "");
	EXPECT_TRUE(read_file(image_name) == image + appended) << "the appended bytes were overwritten";
	EXPECT_EQ(read_file("Vordalune.0801.0004.1.2.bin"), "old copy");
	EXPECT_EQ(folder_snapshot(w.dir).size(), 2u) << "no temporary copy left";
}

// What another program does to the image during a run, at the read of it
// numbered at: the run, or verify_db_bin on the prepared image, must
// notice, leave what the other program left, and say so. verify_db_bin
// reads the file it opened to the end, whatever is renamed to its name;
// Windows renames nothing over a file that is open.
struct disturbance {
	const char *what;
	int at;
	void (*act)();
	bool replaces = false;
};

void cut_to_header()
{
	fs::resize_file(image_name, header_end - 1);
}
void cut_to_window()
{
	fs::resize_file(image_name, read_window);
}
void cut_by_one()
{
	fs::resize_file(image_name, fs::file_size(image_name) - 1);
}
void write_in_place()
{
	std::fstream f(image_name, std::ios::binary | std::ios::in | std::ios::out);
	f.seekp(header_end);
	f.put('x');
}
void replace_image()
{
	std::ofstream("new.bin", std::ios::binary) << "a new image";
	fs::rename("new.bin", image_name);
}

#if defined(_WIN32)
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

const disturbance disturbances[] = {
	{"cut short before the header is read", 1, cut_to_header},
	{"cut to one window during the checksum", 2, cut_to_window},
	{"cut by one byte before the last window", 3, cut_by_one},
	{"written in place, at the same length", 3, write_in_place},
	{"replaced by a new image", 2, replace_image, true},
};

struct {
	int reads = 0;
	const disturbance *now = nullptr;
} disturbing;

const file_ops disturbed_ops = [] {
	file_ops ops = system_file_ops;
	ops.read = [](std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
		      std::size_t &got) {
		if (++disturbing.reads == disturbing.now->at)
			disturbing.now->act();
		return system_file_ops.read(f, offset, buf, n, got);
	};
	// On one thread, so that the reads are counted in order.
	ops.checksum = [](std::FILE *f, std::uint64_t from, std::uint64_t to, std::uint16_t &crc,
			  std::string &error) {
		return checksum_slices(disturbed_ops.read, f, from, to, 1, crc, error);
	};
	return ops;
}();

TEST(Faults, ImageChangedDuringTheRunIsLeftAsItIs)
{
	const work_folder w("prep_db_bin_changed");
	const std::string image = image_of(2 * read_window + 5000); // three windows
	const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
	for (bool verify : {false, true}) {
		for (const auto &d : disturbances) {
			SCOPED_TRACE(std::string(verify ? "verify_db_bin: " : "prep_db_bin: ") + d.what);
			if (d.replaces && (verify || windows))
				continue;
			for (const auto &e : fs::directory_iterator(w.dir))
				fs::remove_all(e.path());
			std::string err;
			std::ofstream(image_name, std::ios::binary) << image;
			if (verify) { // a prepared image
				ASSERT_EQ(w.run(system_file_ops, err), 0);
				fs::remove("Vordalune.0801.0004.1.2.bin");
			}
			std::ofstream("Vordalune.0801.0004.1.2.bin", std::ios::binary) << "old copy";
			for (const char *name : {image_name, "Vordalune.0801.0004.1.2.bin"})
				fs::last_write_time(name, yesterday);
			disturbing = {0, &d};
			int status = w.run(disturbed_ops, err,
					   verify ? program_run::verify : program_run::prepare);
			const snapshot left = folder_snapshot(w.dir);
			EXPECT_EQ(status, 2);
			EXPECT_EQ(read_file(w.out_name), "");
			EXPECT_EQ(err, verify ? "verify_db_bin: Vordalune.bin: changed while being read\n"
					      : "prep_db_bin: Vordalune.bin: changed during the run; left as "
						"it is\n");
			EXPECT_EQ(left.size(), 2u) << "no temporary copy";
			EXPECT_EQ(read_file("Vordalune.0801.0004.1.2.bin"), "old copy");
		}
	}
}

// An image at the longest length whose prepared length fits the field is
// not refused as too long; one byte more is.
TEST(Faults, LongestImage)
{
	const work_folder w("prep_db_bin_longest");
	const std::string image = image_of(4096);
	std::ofstream(image_name, std::ios::binary) << image;
	static std::uint64_t claimed;
	file_ops ops = system_file_ops;
	ops.stat = [](std::FILE *f, file_stat &st) {
		std::string error = system_file_ops.stat(f, st);
		st.size = claimed;
		return error;
	};
	const std::string too_long = "too long for the 32-bit length field";
	std::string err;
	claimed = max_image_length;
	w.run(ops, err);
	EXPECT_EQ(err.find(too_long), std::string::npos) << err;
	claimed = max_image_length + 1;
	EXPECT_EQ(w.run(ops, err), 2);
	EXPECT_NE(err.find(too_long), std::string::npos) << err;
}

// Something that appears at the temporary name after the run removed what
// stood there is never written through or truncated: the creation fails.
TEST(Faults, TemporaryNameTakenMeanwhile)
{
	const work_folder w("prep_db_bin_taken");
	const std::string image = image_of(4096);
	std::ofstream(image_name, std::ios::binary) << image;
	file_ops ops = system_file_ops;
	ops.create = [](const char *name, unsigned mode, file_ptr &f) {
		std::ofstream(name, std::ios::binary) << "another program's";
		return system_file_ops.create(name, mode, f);
	};
	std::string err;
	EXPECT_EQ(w.run(ops, err), 2);
	EXPECT_EQ(err.rfind("prep_db_bin: Vordalune.0801.0004.1.2.bin.tmp: ", 0), 0u) << err;
	EXPECT_EQ(read_file("Vordalune.0801.0004.1.2.bin.tmp"), "another program's");
	EXPECT_TRUE(read_file(image_name) == image);
}

#if !defined(_WIN32)
// An interruption right after each file call of a run in turn (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT by turns), in a child process of its own:
// the folder is as it was, with no temporary copy, or completely
// prepared, and the run ends by the signal. This covers the moments
// around the copy's creation and the last steps, which an interruption at
// a random moment would seldom hit.
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct {
	int calls = 0, interrupt_after = 0, sig = 0;
} interrupting;

void interrupt_now()
{
	if (++interrupting.calls == interrupting.interrupt_after)
		std::raise(interrupting.sig);
}

template <file_call, auto member> struct interrupting_call;
template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
struct interrupting_call<id, member> {
	static R fn(A... a)
	{
		R r = (system_file_ops.*member)(a...);
		interrupt_now();
		return r;
	}
};

TEST(Faults, InterruptedAfterEveryFileCall)
{
	const work_folder w("prep_db_bin_interrupted");
	const std::string image = image_of(min_clone_length + 5000);
	auto reset = [&] {
		for (const auto &e : fs::directory_iterator(w.dir))
			fs::remove_all(e.path());
		std::ofstream(image_name, std::ios::binary) << image;
		std::ofstream("Vordalune.0801.0004.1.2.bin", std::ios::binary) << "old copy";
		return contents_of(folder_snapshot(w.dir));
	};
	const auto before = reset();
	std::string err;
	const file_ops ops = wrapped_ops<interrupting_call>();
	interrupting = {};
	ASSERT_EQ(w.run(ops, err), 0) << err;
	const int calls = interrupting.calls;
	const auto after = contents_of(folder_snapshot(w.dir));
	std::map<std::string, int> outcomes;
	for (int n = 1; n <= calls; n++) {
		const int sig = interrupt_signals[n % std::size(interrupt_signals)];
		SCOPED_TRACE("signal " + std::to_string(sig) + " after call " + std::to_string(n));
		reset();
		std::fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			rlimit no_core{0, 0};
			setrlimit(RLIMIT_CORE, &no_core);
			catch_interrupts();
			interrupting = {0, n, sig};
			std::string child_err;
			_exit(w.run(ops, child_err));
		}
		int ws = 0;
		waitpid(pid, &ws, 0);
		const auto now = contents_of(folder_snapshot(w.dir));
		std::string state = now == before ? "as before" : now == after ? "prepared" : "BROKEN";
		outcomes[state]++;
		EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "status " << ws;
		EXPECT_NE(state, "BROKEN") << "the folder holds " << now.size() << " files";
	}
	std::printf("note: interrupted after each of %d file calls:", calls);
	for (const auto &[state, k] : outcomes)
		std::printf(" %s %d;", state.c_str(), k);
	std::printf("\n");
}
#endif

} // namespace
