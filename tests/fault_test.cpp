// Every call through which a run touches the file system, made to fail in
// turn, once for each way in which a copy is made: each failure must give
// one line on stderr and exit status 2, and leave the image and the copy's
// name exactly as they were. A refused first clone is the exception: the
// run writes the copy in the one pass instead, to the same end. With
// --sync the flushes fail in turn too; a failed flush of the folder, after
// the rename, cannot bring the old copy back, and leaves the new one.
//
// The tests work in PREP_DB_BIN_TEST_DIR, or the temporary folder, so that
// they can run where the copy is a clone; PREP_DB_BIN_EXPECT_SHARED=1 says
// that it is, and the system's clone is then the one failed.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "crc16.h"
#include "image_layout.h"
#include "platform.h"
#include "prep_db_bin.h"
#include "temp_file.h"
#include "test_folder.h"
#include "test_image.h"
#include "verify_db_bin.h"

namespace fs = std::filesystem;

namespace {

// The names and lines that the tests expect, from one place.
constexpr char copy_name[] = "Vordalune.0801.0004.1.2.bin";
constexpr char temp_name[] = "Vordalune.0801.0004.1.2.bin.tmp";
const char io_error[] = "Input/output error";
const std::string changed_line = "prep_db_bin: Vordalune.bin: changed during the run; left as it is\n";

// Which call is to fail: the calls are counted from 1, and the one numbered
// fail_at fails. The file calls have no room for context, so this is the
// test's one global.
struct {
	int calls = 0;
	int fail_at = 0;
	int also_fail_at = 0;                        // a second failure, in the undo of the first
	std::string failed, file;                    // the call that failed, and its file where known
	int clones = 0;                              // the clone calls so far
	bool refused = false;                        // the failed call was the first clone, a refusal
	bool exchanged = false;                      // whether it was exchanged with the old copy
	const file_ops *calls_of = &system_file_ops; // the calls that do not fail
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

// The file that a call works on, for its message: the stream's file, else
// the last name (a rename's target).
template <file_call id, typename... A> std::string file_of(const A &...a)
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

// Tables whose every call wraps those of injection.calls_of:
// wrap<call, member>::fn for each call of FILE_OPS_CALLS.
template <file_call, auto member> struct failing;
template <file_call, auto member> struct recording;
template <file_call, auto member> struct shortening;
template <file_call, auto member> struct interrupting;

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

// What a failed call gives: "" becomes a reason, a count 0, a status EOF,
// a yes false; a read's error is the reason.
template <typename R, typename... A> R failed_call(A &...a)
{
	if constexpr (std::is_same_v<R, std::string>) {
		return io_error;
	} else if constexpr (std::is_same_v<R, read_result>) {
		auto set_error = [](auto &x) {
			if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
				x = io_error;
		};
		(set_error(a), ...);
		return read_result::failed;
	} else if constexpr (std::is_same_v<R, bool>) {
		return false;
	} else if constexpr (std::is_same_v<R, std::size_t>) {
		return 0;
	} else {
		return EOF;
	}
}

// What the run did, seen from its calls' arguments: whether the copies
// were exchanged.
template <file_call id, typename... A> void note_call(const A &...a)
{
	const auto args = std::forward_as_tuple(a...);
	if constexpr (id == file_call::exchange)
		injection.exchanged = injection.exchanged || std::get<2>(args);
}

// The call fails as the system's would. A close that fails has still
// closed the stream. The folder's flush is reported under the copy's name,
// whose rename it makes last.
template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)> struct failing<id, member> {
	static R fn(A... a)
	{
		const std::string file = id == file_call::sync_folder ? "" : file_of<id>(a...);
		const bool first_clone = id == file_call::clone && ++injection.clones == 1;
		if constexpr (id == file_call::close) {
			R r = (injection.calls_of->*member)(a...);
			return fails(name_of_call(id), file) ? EOF : r;
		} else {
			if (fails(name_of_call(id), file)) {
				injection.refused = first_clone;
				return failed_call<R>(a...);
			}
			R r = (injection.calls_of->*member)(a...);
			note_call<id>(a...);
			return r;
		}
	}
};

const file_ops failing_ops = wrapped_ops<failing>();

// The names of the calls of a run through recording_ops, in order; a seek
// with its offset.
std::vector<std::string> recorded_calls;

template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
struct recording<id, member> {
	static R fn(A... a)
	{
		std::string call = name_of_call(id);
		if constexpr (id == file_call::seek)
			call += " " + std::to_string(std::get<1>(std::tuple<A...>(a...)));
		recorded_calls.push_back(call);
		return (injection.calls_of->*member)(a...);
	}
};

const file_ops recording_ops = wrapped_ops<recording>();

// The calls that may move fewer bytes than they were asked for, and the
// run must then ask again for the rest: reads, whose count is their fourth
// argument and what they moved their fifth.
// The one numbered short_at of them is asked for half as many bytes.
struct {
	int calls = 0, short_at = 0;
	std::string shortened;
} shortened;

template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
struct shortening<id, member> {
	static R fn(A... a)
	{
		if constexpr (sizeof...(A) == 5) {
			using count = std::tuple_element_t<3, std::tuple<A...>>;
			using moved = std::tuple_element_t<4, std::tuple<A...>>;
			if constexpr (std::is_same_v<count, std::size_t> &&
				      std::is_same_v<moved, std::size_t &>) {
				auto args = std::forward_as_tuple(a...);
				if (++shortened.calls == shortened.short_at && std::get<3>(args) > 1) {
					std::get<3>(args) /= 2;
					shortened.shortened = name_of_call(id);
				}
			}
		}
		R r = (injection.calls_of->*member)(a...);
		note_call<id>(a...);
		return r;
	}
};

const file_ops shortening_ops = wrapped_ops<shortening>();

// A clone call for every file system: it copies the bytes, and says that
// it cloned, so that the runs take the way of a clone (the image read for
// the checksum alone, on several threads; the copy a clone of the image as
// changed) wherever the tests run. As a clone does, it replaces what the
// copy held, and leaves the copy's stream at its start.
std::string copying_clone(std::FILE *to, std::FILE *from)
{
	std::vector<unsigned char> buf(read_window);
	std::uint64_t at = 0;
	if (seek_to(to, 0) != 0)
		return "the copy could not be rewound";
	for (std::size_t got = 0;; at += got) {
		if (std::string error = read_at(from, at, buf.data(), buf.size(), got); !error.empty())
			return error;
		if (got == 0)
			break;
		if (std::fwrite(buf.data(), 1, got, to) != got)
			return "the copy's bytes could not be written";
	}
	return std::fflush(to) == 0 && seek_to(to, 0) == 0 ? "" : "the copy could not be rewound";
}

// The ways in which a copy is made, each taken wherever the tests run by
// the system's calls, the clone replaced where the file system does not
// share blocks: the image's length, and the calls that the way makes
// besides those of every run.
struct way_case {
	const char *name;
	std::uint64_t length;
	file_ops calls;
	std::set<std::string> own_calls;
};

const std::set<std::string> calls_of_every_run = {"open",      "lock",   "stat",     "stat_name", "read",
						  "remove",    "create", "write",    "close",     "seek",
						  "duplicate", "flush",  "exchange", "checksum"};

file_ops with_clone(std::string (*clone)(std::FILE *, std::FILE *))
{
	file_ops ops = system_file_ops;
	ops.clone = clone;
	return ops;
}

const way_case copy_ways[] = {
	{"one pass", 3 * read_window + 5000, system_file_ops, {}},
	// Where files share blocks, the system's own clone.
	{"clone",
	 min_clone_length + 5000,
	 with_clone(std::getenv("PREP_DB_BIN_EXPECT_SHARED") ? system_file_ops.clone : copying_clone),
	 {"clone"}},
};

// The files of a folder with their contents alone.
std::map<std::string, std::string> contents_of(const snapshot &f)
{
	std::map<std::string, std::string> c;
	for (const auto &[name, file] : f)
		c[name] = file.content;
	return c;
}

// What a completed run leaves of image: it prepared, and its copy.
std::map<std::string, std::string> prepared_folder(const bytes &image)
{
	return {{image_name, prepared(image)}, {copy_name, prepared(image)}};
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

enum class program_run { prepare, prepare_sync, verify };

// The fixture of every test here: a folder of the test's own, made the
// working directory while it lasts, and files beside it for the run's
// output.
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

	// The one reset: the folder emptied, then the image in it beside an old
	// copy, both dated in the past, so that any write to them shows. What
	// the folder then holds.
	snapshot reset(const bytes &image) const
	{
		const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
		for (const auto &e : fs::directory_iterator(dir))
			fs::remove_all(e.path());
		for (const auto &[name, content] :
		     {std::pair<const char *, bytes>{image_name, image}, {copy_name, "old copy"}}) {
			std::ofstream(dir / name, std::ios::binary) << content;
			fs::last_write_time(dir / name, yesterday);
		}
		return folder_snapshot(dir);
	}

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

std::string summary_of(std::uint64_t len)
{
	char s[64];
	std::snprintf(s, sizeof s, "major 1, minor 2, len %x nlen %x\n", static_cast<unsigned>(len),
		      static_cast<unsigned>(prepared_length(static_cast<std::uint32_t>(len))));
	return s;
}

// The ways, with and without --sync, as the tests' parameters.
struct way_and_sync {
	const way_case *way;
	bool sync;
};

std::vector<way_and_sync> ways_with(std::initializer_list<bool> syncs)
{
	std::vector<way_and_sync> all;
	for (const way_case &way : copy_ways)
		for (bool sync : syncs)
			all.push_back({&way, sync});
	return all;
}

void PrintTo(const way_and_sync &p, std::ostream *os)
{
	*os << p.way->name << (p.sync ? ", --sync" : "");
}

std::string test_name(const ::testing::TestParamInfo<way_and_sync> &p)
{
	std::string name = p.param.way->name;
	std::replace(name.begin(), name.end(), ' ', '_');
	return name + (p.param.sync ? "_sync" : "");
}

// The fixture of the tests of every way: the way's image, what a completed
// run makes of it, and the folder that it is prepared in.
class EveryWay : public ::testing::TestWithParam<way_and_sync> {
protected:
	const way_case &way = *GetParam().way;
	const bool sync = GetParam().sync;
	const work_folder w{"prep_db_bin_way"};
	const bytes image = image_numbered(way.length);
	const std::map<std::string, std::string> after = prepared_folder(image);

	// The folder reset, and the injections with it; what the folder holds.
	snapshot reset() const
	{
		injection = {};
		injection.calls_of = &way.calls;
		return w.reset(image);
	}
	// A run through ops, which wrap the way's calls; its stderr in err.
	int run(const file_ops &ops, std::string &err) const
	{
		return w.run(ops, err, sync ? program_run::prepare_sync : program_run::prepare);
	}
	// The run that counts the calls: it must prepare the image.
	void first_run(const file_ops &ops)
	{
		std::string err;
		reset();
		ASSERT_EQ(run(ops, err), 0) << err;
		EXPECT_TRUE(contents_of(folder_snapshot(w.dir)) == after) << "the copy's bytes differ";
	}
};

// The same without --sync alone, for what the flushes do not change.
class EveryWayPlain : public EveryWay {};

// Each call of a run fails in turn, and then with the next call, the first
// of its undo, failing too: what the undo could not put back is reported.
TEST_P(EveryWay, EveryFileCallThatFailsLeavesEverythingAsItWas)
{
	first_run(failing_ops);
	if (HasFatalFailure() || IsSkipped())
		return;
	const int calls = injection.calls;
	const bool exchanged = injection.exchanged;
	std::set<std::string> kinds;
	int double_faults = 0;
	for (int n = 1; n <= calls; n++) {
		std::string err;
		auto fail = [&](int also_fail_at) {
			const snapshot at_start = reset();
			injection.fail_at = n;
			injection.also_fail_at = also_fail_at;
			return std::pair{run(failing_ops, err), at_start};
		};
		auto [status, at_start] = fail(0);
		SCOPED_TRACE("call " + std::to_string(n) + ", " + injection.failed);
		kinds.insert(injection.failed);
		EXPECT_FALSE(locked(image_name)) << "the lock outlived the run";
		if (injection.refused) {
			EXPECT_EQ(status, 0) << err;
			EXPECT_EQ(read_file(w.out_name), summary_of(way.length));
			EXPECT_EQ(err, "");
			EXPECT_TRUE(contents_of(folder_snapshot(w.dir)) == after)
				<< "a refusal changed the outcome";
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
			// After the rename: the image restored, the new copy in place,
			// as the line says.
			EXPECT_NE(err.find("; the new copy is in place"), std::string::npos) << err;
			auto expected = contents_of(at_start);
			expected[copy_name] = after.at(copy_name);
			EXPECT_TRUE(contents_of(folder_snapshot(w.dir)) == expected) << "the folder changed";
		} else {
			EXPECT_TRUE(folder_snapshot(w.dir) == at_start) << "the folder changed";
		}

		std::tie(status, at_start) = fail(n + 1);
		EXPECT_EQ(status, 2);
		EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
		bool reported = err.find("could not be removed") != std::string::npos ||
				err.find("could not be restored") != std::string::npos;
		EXPECT_TRUE(reported || folder_snapshot(w.dir) == at_start)
			<< "an undo failed unreported: " << err;
		double_faults += reported;
	}
	std::printf("note: %s%s: %d faults injected, one at each file call of a run, then with the next call "
		    "failing too (%d undos failed and were reported)\n",
		    way.name, sync ? ", --sync" : "", calls, double_faults);
	EXPECT_GT(double_faults, 0);
	std::set<std::string> expected = calls_of_every_run;
	expected.insert(way.own_calls.begin(), way.own_calls.end());
	// The new copy takes the old one's place by an exchange, where the
	// platform can, else by a rename.
	if (!exchanged)
		expected.insert("rename");
	if (sync)
		expected.insert({"sync", "sync_folder"});
	EXPECT_EQ(kinds, expected);
}

// Each call that moves bytes (a read) asked in
// turn for half of what the run wants, as the system may give: the run asks
// again for the rest, and the copy is the same to the byte.
TEST_P(EveryWayPlain, EveryCallThatComesBackShortGivesTheSameBytes)
{
	shortened = {};
	first_run(shortening_ops);
	if (HasFatalFailure() || IsSkipped())
		return;
	const int calls = shortened.calls;
	std::set<std::string> kinds;
	for (int n = 1; n <= calls; n++) {
		reset();
		shortened = {0, n, ""};
		std::string err;
		const int status = run(shortening_ops, err);
		SCOPED_TRACE("call " + std::to_string(n) + ", " + shortened.shortened);
		kinds.insert(shortened.shortened);
		EXPECT_EQ(status, 0) << err;
		EXPECT_EQ(err, "");
		EXPECT_TRUE(contents_of(folder_snapshot(w.dir)) == after) << "the copy's bytes differ";
	}
	kinds.erase("");
	EXPECT_EQ(kinds, std::set<std::string>{"read"});
}

// The last steps of a run, in their order, for every way: in the one pass,
// from the last write of the copy on, the copy flushed (with --sync) and
// closed; the image looked at (its name, then its state), its length field
// written and flushed, its size looked at, then the tail written, the
// image's stream closed and its state looked at as the run left it; the
// copy of a clone's way cloned from the image so changed, flushed and
// closed; the image read back (its header, the checksum of the rest), and
// looked at again (its name, then its state); the rename (after the
// exchange, which finds no earlier copy to exchange with), and with --sync
// the folder's flush. Then the undo of a rename that fails: the image's
// size looked at, the tail cut off first (with --sync, on the disk), then
// the old length field written back, and the temporary copy removed; so
// that on the way back too the image is only ever the stamped one between
// the original and the prepared.
TEST_P(EveryWay, LastStepsInOrder)
{
	const bool cloned = way.own_calls.count("clone") > 0;
	const std::string tail_at = "seek " + std::to_string(way.length);
	std::vector<std::string> expected_steps;
	auto add = [&](std::initializer_list<std::string> calls) {
		expected_steps.insert(expected_steps.end(), calls);
	};
	// With --sync, a flush to the disk where the last write must be on it.
	auto on_disk = [&] {
		if (sync)
			add({"sync"});
	};
	if (!cloned) {
		add({"write"});
		on_disk();
		add({"close"});
	}
	add({"stat_name", "stat", "duplicate", "seek 392", "write", "flush"});
	on_disk();
	add({"stat", tail_at, "write", "flush"});
	on_disk();
	add({"close", "stat"});
	if (cloned) {
		add({"clone"});
		on_disk();
		add({"close"});
	}
	add({"read", "checksum", "stat_name", "stat", "exchange", "rename"});
	if (sync)
		add({"sync_folder"});
	const std::vector<std::string> undone = {"exchange", "rename", "stat",    "restore", "seek 392",
						 "write",    "flush",  "restore", "remove"};
	const std::vector<std::string> undone_synced = {"exchange", "rename",   "stat",  "restore",
							"sync",     "seek 392", "write", "flush",
							"restore",  "sync",     "remove"};
	for (bool rename_fails : {false, true}) {
		SCOPED_TRACE(rename_fails ? "the rename fails" : "the rename succeeds");
		reset();
		fs::remove(copy_name);
		if (rename_fails)
			fs::create_directory(copy_name);
		recorded_calls.clear();
		std::string err;
		ASSERT_EQ(run(recording_ops, err), rename_fails ? 2 : 0) << err;
		const std::vector<std::string> &expected =
			rename_fails ? (sync ? undone_synced : undone) : expected_steps;
		ASSERT_GE(recorded_calls.size(), expected.size());
		const std::vector<std::string> last(recorded_calls.end() -
							    static_cast<std::ptrdiff_t>(expected.size()),
						    recorded_calls.end());
		EXPECT_EQ(last, expected);
	}
}

#if !defined(_WIN32)
// An interruption right after each file call of a run in turn (SIGINT,
// SIGTERM, SIGHUP and SIGQUIT by turns), in a child process of its own,
// for every way: the folder is as it was, with no temporary copy, or
// completely prepared, and the run ends by the signal. This covers the
// moments around the copy's creation and the last steps, which an
// interruption at a random moment would seldom hit.
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct {
	int calls = 0, interrupt_after = 0, sig = 0;
} interrupted;

template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
struct interrupting<id, member> {
	static R fn(A... a)
	{
		R r = (injection.calls_of->*member)(a...);
		note_call<id>(a...);
		if (++interrupted.calls == interrupted.interrupt_after)
			std::raise(interrupted.sig);
		return r;
	}
};

const file_ops interrupting_ops = wrapped_ops<interrupting>();

TEST_P(EveryWayPlain, InterruptedAfterEveryFileCall)
{
	interrupted = {};
	first_run(interrupting_ops);
	if (HasFatalFailure() || IsSkipped())
		return;
	const auto before = contents_of(reset());
	const int calls = interrupted.calls;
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
			interrupted = {0, n, sig};
			std::string child_err;
			_exit(run(interrupting_ops, child_err));
		}
		int ws = 0;
		waitpid(pid, &ws, 0);
		const auto now = contents_of(folder_snapshot(w.dir));
		std::string state = now == before ? "as before" : now == after ? "prepared" : "BROKEN";
		outcomes[state]++;
		EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << "status " << ws;
		EXPECT_NE(state, "BROKEN") << "the folder holds " << now.size() << " files";
	}
	std::printf("note: %s: interrupted after each of %d file calls:", way.name, calls);
	for (const auto &[state, k] : outcomes)
		std::printf(" %s %d;", state.c_str(), k);
	std::printf("\n");
}
#endif

// Whether b is a prepared image, as verify_db_bin reads one: a multiple of
// 16 bytes, its length field its length, and a checksum of 0 over it all.
bool is_prepared(const bytes &b)
{
	const auto *p = reinterpret_cast<const unsigned char *>(b.data());
	return b.size() >= min_prepared_length && b.size() % block_size == 0 &&
	       get_le32(p + length_offset) == b.size() && crc16_update(0, p, b.size()) == 0;
}

// What another program does to the image before a call of a run: a byte of
// it written, at offset, with the modification time put back, as cp -p,
// rsync -t and tar do (the byte that stood there is kept, to tell the
// image as it was just before); or another file renamed over it.
struct {
	int calls = 0, at = 0;
	std::uint64_t offset = 0;
	bool renames = false;
	char was = 0;
} changing;

constexpr char renamed_text[] = "another program's image";

void change_image_unseen()
{
	if (changing.renames) {
		std::ofstream("other.bin", std::ios::binary) << renamed_text;
		fs::rename("other.bin", image_name);
		return;
	}
	const auto then = fs::last_write_time(image_name);
	std::fstream f(image_name, std::ios::binary | std::ios::in | std::ios::out);
	f.seekg(static_cast<std::streamoff>(changing.offset));
	changing.was = static_cast<char>(f.get());
	f.seekp(static_cast<std::streamoff>(changing.offset));
	f.put(static_cast<char>(~changing.was));
	f.close();
	fs::last_write_time(image_name, then);
}

// The calls of a run with act done just before the state.at-th of them,
// counted in state.calls: what another program does meanwhile.
template <auto &state, void (*act)()> struct acting_before {
	template <file_call, auto member> struct wrap;
	template <file_call id, typename R, typename... A, R (*file_ops::*member)(A...)>
	struct wrap<id, member> {
		static R fn(A... a)
		{
			if (++state.calls == state.at)
				act();
			return (injection.calls_of->*member)(a...);
		}
	};
};

const file_ops changing_ops = wrapped_ops<acting_before<changing, change_image_unseen>::wrap>();

// The promise of exit status 0, against another program that changes the
// image unseen by its time: a byte written, its modification time put back,
// before each call of a run in turn, at the first byte of the content, the
// middle and the last byte (read first, in the middle and last, by the one
// pass's reads); and another file renamed
// over the image before each call of the last steps, seen up to the last
// look at its name. Exit status 0 only
// where the copy is prepared and was the image at one moment (the image as
// it is, or, where the change came after the run's last look, as it was
// just before); else the line that says the image changed, the image as
// the other program left it, the old copy, and no temporary copy.
TEST_P(EveryWay, ImageChangedUnseenByItsTimeNeverPassesForPrepared)
{
	reset();
	recorded_calls.clear();
	std::string err;
	ASSERT_EQ(run(recording_ops, err), 0) << err;
	const std::vector<std::string> calls = recorded_calls;
	const auto first_look = std::find(calls.begin(), calls.end(), "duplicate") - calls.begin() - 2;
	// The read-back's checksum, the last: a file renamed over the image
	// before the call after it is always seen.
	const auto last_look = calls.rend() - std::find(calls.rbegin(), calls.rend(), "checksum") + 1;
	const std::uint64_t len = image.size();
	std::map<std::string, int> outcomes;
	for (bool renames : {false, true}) {
#if defined(_WIN32)
		if (renames)
			continue; // Windows renames nothing over a file that is open
#endif
		// A clone's image is read by one call, the checksum's, whose bytes
		// all lie between the same two calls: one offset of them tells.
		const bool cloned = way.own_calls.count("clone") > 0;
		for (std::uint64_t offset : {std::uint64_t{header_end}, len / 2, len - 1}) {
			if ((renames || cloned) && offset != header_end)
				continue;
			for (int at = renames ? static_cast<int>(first_look) : 1;
			     at <= static_cast<int>(calls.size()); at++) {
				SCOPED_TRACE((renames ? std::string("renamed over")
						      : "byte " + std::to_string(offset)) +
					     " before call " + std::to_string(at) + ", " + calls[at - 1]);
				reset();
				changing = {0, at, offset, renames, 0};
				const int status = run(changing_ops, err);
				const bytes now = read_file(image_name), copy = read_file(copy_name);
				bytes just_before = now;
				if (!renames)
					just_before[offset] = changing.was;
				if (status == 0) {
					EXPECT_EQ(err, "");
					EXPECT_TRUE(is_prepared(copy)) << "the copy is not prepared";
					EXPECT_TRUE(!renames || at > last_look) << "the rename was not seen";
					EXPECT_TRUE(copy == now || copy == just_before ||
						    (renames && copy == after.at(copy_name)))
						<< "the copy was never the image";
				} else {
					bytes left = image;
					if (!renames)
						left[offset] = static_cast<char>(~image[offset]);
					EXPECT_EQ(status, 2);
					EXPECT_EQ(err, changed_line);
					EXPECT_TRUE(now == (renames ? bytes(renamed_text) : left))
						<< "the image";
					EXPECT_EQ(copy, "old copy");
				}
				EXPECT_EQ(folder_snapshot(w.dir).size(), 2u) << "no temporary copy left";
				outcomes[status == 0 ? "prepared" : "refused"]++;
			}
		}
	}
	std::printf("note: %s%s: the image changed unseen by its time before each call:", way.name,
		    sync ? ", --sync" : "");
	for (const auto &[outcome, k] : outcomes)
		std::printf(" %s %d;", outcome.c_str(), k);
	std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, EveryWay, ::testing::ValuesIn(ways_with({false, true})), test_name);
INSTANTIATE_TEST_SUITE_P(Faults, EveryWayPlain, ::testing::ValuesIn(ways_with({false})), test_name);

constexpr char appended_text[] = "appended by another program";

// Another program that extends the image during a run, here just before the
// run would write to it, keeps its bytes: the run fails and writes nothing.
// Also where the program puts the image's time back, so that only its size
// tells.
struct {
	int calls = 0;
	bool time_put_back = false;
} growing;

TEST(Faults, ImageThatGrowsDuringTheRunIsLeftAlone)
{
	const work_folder w("prep_db_bin_grows");
	const bytes image = image_numbered(read_window + 5000);
	const std::string appended = appended_text;
	file_ops ops = system_file_ops;
	ops.stat_name = [](const char *name, file_stat &st) {
		if (++growing.calls == 2) { // the look before the image is read
			const auto then = fs::last_write_time(image_name);
			std::ofstream(image_name, std::ios::binary | std::ios::app) << appended_text;
			if (growing.time_put_back)
				fs::last_write_time(image_name, then);
		}
		return system_file_ops.stat_name(name, st);
	};
	for (bool time_put_back : {false, true}) {
		SCOPED_TRACE(time_put_back ? "its time put back" : "its time new");
		w.reset(image);
		growing = {0, time_put_back};
		std::string err;
		EXPECT_EQ(w.run(ops, err), 2);
		EXPECT_EQ(err, changed_line);
		EXPECT_EQ(read_file(w.out_name), "");
		EXPECT_TRUE(read_file(image_name) == image + appended)
			<< "the appended bytes were overwritten";
		EXPECT_EQ(read_file(copy_name), "old copy");
		EXPECT_EQ(folder_snapshot(w.dir).size(), 2u) << "no temporary copy left";
	}
}

// Another program that cuts the image short, or appends to it, just before
// each call of the last steps in turn (from the copy's flush and close on),
// plain and with --sync: the run fails with the line that says so, and
// leaves what the other program left, its own writes undone as far as the
// file allows: the appended bytes kept (where the tail was written over
// them or before them, beside it), a cut never filled. Between the last
// look at the image's size and the tail's write (its seek and the write
// itself) no look can see a change: a cut there is filled with zeros up to
// where the tail lands, which the undo cuts back to the image's old length
// once the read-back finds them; bytes appended there are written over by
// the tail, and where that covers them all, the run never sees them. Only
// then, and after the last look, from the copy's exchange on, is the run's
// exit status 0, beside the image as the other program left it.
struct {
	int calls = 0, at = 0;
	std::uintmax_t cut = 0; // the length cut to, else appended to
	const char *appended = "";
	const unsigned char *field = nullptr; // else a length field written in place
} meddling;

void meddle()
{
	if (meddling.field != nullptr) {
		std::fstream f(image_name, std::ios::binary | std::ios::in | std::ios::out);
		f.seekp(length_offset);
		f.write(reinterpret_cast<const char *>(meddling.field), 4);
	} else if (meddling.cut != 0) {
		fs::resize_file(image_name, meddling.cut);
	} else {
		std::ofstream(image_name, std::ios::binary | std::ios::app) << meddling.appended;
	}
}

const file_ops meddling_ops = wrapped_ops<acting_before<meddling, meddle>::wrap>();

// Where the calls of a run, as recorded, stand: the first of the last
// steps, the length field's seek, the tail's seek, and the first call after
// the last look at the image.
struct last_steps_at {
	std::size_t first, field_seek, tail_seek, unseen;
};

last_steps_at find_last_steps(const std::vector<std::string> &calls, std::uint64_t len, bool sync)
{
	auto at = [&](const std::string &call) {
		return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
	};
	// The look before the first write comes just before the duplicate.
	return {at("duplicate") - 2 - (sync ? 2 : 1), at("seek 392"), at("seek " + std::to_string(len)),
		std::min(at("exchange"), at("rename"))};
}

TEST(Faults, ImageCutOrGrownInTheLastStepsNeverPassesForPrepared)
{
	const work_folder w("prep_db_bin_meddled");
	const bytes image = image_numbered(4096);
	const bytes prepared_image = prepared(image);
	const bytes tail = prepared_image.substr(image.size());
	for (bool sync : {false, true}) {
		const program_run how = sync ? program_run::prepare_sync : program_run::prepare;
		injection = {};
		w.reset(image);
		recorded_calls.clear();
		std::string err;
		ASSERT_EQ(w.run(recording_ops, err, how), 0) << err;
		const std::vector<std::string> calls = recorded_calls;
		const last_steps_at steps = find_last_steps(calls, image.size(), sync);
		ASSERT_LT(steps.first, steps.tail_seek);
		ASSERT_LT(steps.tail_seek, steps.unseen);
		ASSERT_LT(steps.unseen, calls.size());
		// Cut (in the content; in the length field, leaving 1, 2 or 3 of its
		// bytes; before it), or appended to with more bytes than the tail's
		// or fewer.
		const struct {
			std::uintmax_t cut;
			const char *appended;
		} meddlings[] = {{1000, ""},
				 {length_offset + 3, ""},
				 {length_offset + 2, ""},
				 {length_offset + 1, ""},
				 {200, ""},
				 {0, appended_text},
				 {0, "x"}};
		for (const auto &m : meddlings) {
			const bool cut = m.cut != 0;
			const char *appended = m.appended;
			for (std::size_t i = steps.first; i < calls.size(); i++) {
				SCOPED_TRACE((cut ? "cut to " + std::to_string(m.cut)
						  : std::string("appended to")) +
					     " before call " + std::to_string(i + 1) + ", " + calls[i] +
					     (sync ? ", --sync" : ""));
				w.reset(image);
				meddling = {0, static_cast<int>(i + 1), m.cut, appended, nullptr};
				const int status = w.run(meddling_ops, err, how);
				const bool under_tail = i == steps.tail_seek || i == steps.tail_seek + 1;
				// Between the look and the length field's write (the
				// duplicate, the seek, the write itself).
				const bool under_field =
					i + 1 >= steps.field_seek && i <= steps.field_seek + 1;
				const std::string past_tail =
					under_tail ? bytes(appended).substr(
							     std::min(tail.size(), std::strlen(appended)))
						   : appended;
				const bool unseen = i >= steps.unseen || (!cut && past_tail.empty());
				// The undo puts back every byte of the old length field that
				// the file holds: where the tail filled the cut with zeros,
				// all four.
				bytes left;
				if (unseen) {
					left = cut ? prepared_image.substr(0, m.cut)
						   : prepared_image + past_tail;
				} else if (cut) {
					left = image.substr(0, m.cut);
					if (under_field && m.cut < header_end) {
						left.resize(header_end, '\0');
						left.replace(length_offset, 4,
							     image.substr(length_offset, 4));
					}
					if (under_tail) {
						left.resize(image.size(), '\0');
						left.replace(length_offset, 4,
							     image.substr(length_offset, 4));
					}
				} else {
					left = i < steps.tail_seek ? image + appended
								   : image + tail + past_tail;
				}
				EXPECT_EQ(status, unseen ? 0 : 2);
				EXPECT_EQ(err, unseen ? "" : changed_line);
				EXPECT_EQ(read_file(w.out_name), unseen ? summary_of(image.size()) : "");
				EXPECT_TRUE(read_file(image_name) == left) << "the image";
				EXPECT_TRUE(read_file(copy_name) == (unseen ? prepared_image : "old copy"))
					<< "the copy";
				EXPECT_EQ(folder_snapshot(w.dir).size(), 2u) << "no temporary copy left";
			}
		}
	}
}

// A length field that another program writes between the run's two
// writes, with a value that differs from the run's by bits that the
// checksum cannot see (the CRC is linear: a difference whose own checksum,
// carried over the bytes after it, is 0), is still seen, in the header read
// back; the run's undo then writes the old field back over it.
TEST(Faults, LengthFieldChangedUnseenByTheChecksumIsSeen)
{
	const work_folder w("prep_db_bin_field");
	const bytes image = image_numbered(4096);
	const bytes prepared_image = prepared(image);
	const std::uint64_t after_field = prepared_image.size() - length_offset - 4;
	unsigned char diff[4] = {};
	for (std::uint32_t d = 1; d != 0; d++) {
		put_le32(diff, d);
		if (crc16_zeros(crc16_update(0, diff, 4), after_field) == 0)
			break;
	}
	ASSERT_EQ(crc16_zeros(crc16_update(0, diff, 4), after_field), 0);
	unsigned char field[4];
	for (int i = 0; i < 4; i++)
		field[i] = static_cast<unsigned char>(prepared_image[length_offset + i] ^ diff[i]);
	w.reset(image);
	recorded_calls.clear();
	std::string err;
	ASSERT_EQ(w.run(recording_ops, err), 0) << err;
	const auto field_written = std::find(recorded_calls.begin(), recorded_calls.end(), "seek 392");
	const auto size_seen = std::find(field_written, recorded_calls.end(), "stat");
	ASSERT_NE(size_seen, recorded_calls.end());
	w.reset(image);
	meddling = {0, static_cast<int>(size_seen - recorded_calls.begin()) + 1, false, "", field};
	EXPECT_EQ(w.run(meddling_ops, err), 2);
	EXPECT_EQ(err, changed_line);
	EXPECT_TRUE(read_file(image_name) == image) << "the image";
	EXPECT_EQ(read_file(copy_name), "old copy");
}

// An earlier copy, exchanged for the new one, whose removal fails, and
// which then cannot be exchanged back: it is left at the temporary name,
// where the line says it is, and never removed.
TEST(Faults, EarlierCopyLeftWhereTheLineSays)
{
	const work_folder w("prep_db_bin_left");
	const bytes image = image_numbered(4096);
	static int exchanges, removals_after;
	static bool exchanged_once;
	file_ops ops = system_file_ops;
	ops.exchange = [](const char *from, const char *to, bool &exchanged) {
		if (++exchanges > 1)
			return std::string(io_error);
		std::string error = system_file_ops.exchange(from, to, exchanged);
		exchanged_once = exchanged;
		return error;
	};
	// Only the removal right after the exchange fails.
	ops.remove = [](const char *name) {
		return exchanges > 0 && ++removals_after == 1 ? std::string(io_error)
							      : system_file_ops.remove(name);
	};
	w.reset(image);
	exchanges = removals_after = 0;
	exchanged_once = false;
	std::string err;
	const int status = w.run(ops, err);
	if (!exchanged_once)
		GTEST_SKIP() << "files cannot be exchanged here";
	EXPECT_EQ(status, 2);
	EXPECT_EQ(err, "prep_db_bin: " + std::string(temp_name) + ": " + io_error + "; " + copy_name +
			       ": could not be restored (" + io_error + "); the earlier copy is " +
			       temp_name + "\n");
	EXPECT_EQ(read_file(temp_name), "old copy");
	EXPECT_TRUE(read_file(image_name) == image) << "the image was not restored";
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
	ops.checksum = [](std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned, std::uint16_t &crc,
			  std::string &error) {
		return checksum_slices(disturbed_ops.read, f, from, to, 1, crc, error);
	};
	return ops;
}();

TEST(Faults, ImageChangedDuringTheRunIsLeftAsItIs)
{
	const work_folder w("prep_db_bin_changed");
	const bytes image = image_numbered(2 * read_window + 5000); // three windows
	const bytes prepared_image = prepared(image);
	for (bool verify : {false, true}) {
		for (const auto &d : disturbances) {
			SCOPED_TRACE(std::string(verify ? "verify_db_bin: " : "prep_db_bin: ") + d.what);
			if (d.replaces && (verify || windows))
				continue;
			w.reset(verify ? prepared_image : image);
			std::string err;
			disturbing = {0, &d};
			int status = w.run(disturbed_ops, err,
					   verify ? program_run::verify : program_run::prepare);
			const snapshot left = folder_snapshot(w.dir);
			EXPECT_EQ(status, 2);
			EXPECT_EQ(read_file(w.out_name), "");
			EXPECT_EQ(err, verify ? "verify_db_bin: Vordalune.bin: changed while being read\n"
					      : changed_line);
			EXPECT_EQ(left.size(), 2u) << "no temporary copy";
			EXPECT_EQ(read_file(copy_name), "old copy");
		}
	}
}

// An image at the longest length whose prepared length fits the field is
// not refused as too long; one byte more is.
TEST(Faults, LongestImage)
{
	const work_folder w("prep_db_bin_longest");
	const bytes image = image_numbered(4096);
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
	const bytes image = image_numbered(4096);
	std::ofstream(image_name, std::ios::binary) << image;
	file_ops ops = system_file_ops;
	ops.create = [](const char *name, unsigned mode, file_ptr &f, bool &made) {
		std::ofstream(name, std::ios::binary) << "another program's";
		return system_file_ops.create(name, mode, f, made);
	};
	std::string err;
	EXPECT_EQ(w.run(ops, err), 2);
	EXPECT_EQ(err.rfind("prep_db_bin: " + std::string(temp_name) + ": ", 0), 0u) << err;
	EXPECT_EQ(read_file(temp_name), "another program's");
	EXPECT_TRUE(read_file(image_name) == image);
}

// A copy that is made but whose stream cannot be had is removed as on any
// other failure; when the removal fails too, the line says so, as for any
// other failed undo, and the copy is left.
TEST(Faults, CopyMadeWithoutItsStream)
{
	const work_folder w("prep_db_bin_no_stream");
	const bytes image = image_numbered(4096);
	const std::string temp = temp_name;
	static int removals;
	static bool removal_fails;
	file_ops ops = system_file_ops;
	ops.create = [](const char *name, unsigned mode, file_ptr &f, bool &made) {
		std::string error = system_file_ops.create(name, mode, f, made);
		f.reset();
		return error.empty() ? std::string("Too many open files") : error;
	};
	// The first removal clears the name before the copy is made.
	ops.remove = [](const char *name) {
		return ++removals > 1 && removal_fails ? std::string(io_error) : system_file_ops.remove(name);
	};
	for (bool fails : {false, true}) {
		SCOPED_TRACE(fails ? "the removal fails" : "the removal succeeds");
		removals = 0;
		removal_fails = fails;
		w.reset(image);
		std::string err;
		EXPECT_EQ(w.run(ops, err), 2);
		EXPECT_EQ(err, "prep_db_bin: " + temp + ": Too many open files" +
				       (fails ? "; " + temp + ": could not be removed: " + io_error : "") +
				       "\n");
		EXPECT_EQ(fs::exists(temp), fails);
		EXPECT_TRUE(read_file(image_name) == image);
		EXPECT_EQ(read_file(copy_name), "old copy");
	}
}

// The image is said to be damaged only where an undo failed and the run,
// reading the image's size and length field back, found them not as they
// were; otherwise the line says what failed and that the image is as it
// was. The length field's write fails, having changed the file or not,
// and then calls of its undo; the seeks counted are the image's, to the
// length field.
struct damage_case {
	const char *what;
	bool lands;            // the length field's write changes the file before it fails
	int seek_fails;        // which seek fails: 1 the run's, 2 the undo's
	int restore_fails;     // the undo's restores fail from the one numbered this on
	bool read_back_fails;  // and the read after it
	std::string undo;      // what the line says of the undo, after the failure
	bool time_back;        // the image's time as it was
	bool appended = false; // another program appends to the image as the write fails
};

const damage_case damage_cases[] = {
	{"the seek before the field's write", false, 1, 1, false, "", true},
	{"the field's write, nothing written, and the restore", false, 0, 1, false,
	 "its undo failed (Input/output error); it is as it was", true},
	{"the field's write, nothing written, and the seek of its undo", false, 2, 0, false,
	 "its undo failed (Input/output error); it is as it was", true},
	{"the field written, and the restore", true, 0, 1, false,
	 "could not be restored (Input/output error); it is damaged", false},
	{"the field written, and the seek of its undo", true, 2, 0, false,
	 "could not be restored (Input/output error); it is damaged", true},
	{"the field written and put back, and the last restore", true, 0, 2, false,
	 "could not be restored (Input/output error); it is as it was but for its modification time", false},
	{"the field written, the restore, and the read back", true, 0, 1, true,
	 "could not be restored (Input/output error) nor read back (Input/output error); it may be damaged",
	 false},
	// Its length field as it was, but not its length: not as it was.
	{"the field's write, nothing written, another program appending, and the seek of its undo", false, 2,
	 0, false, "could not be restored (Input/output error); it is damaged", false, true},
};

struct {
	const damage_case *now = nullptr;
	int seeks = 0, restores = 0;
	bool write_failed = false;
} damaging;

TEST(Faults, DamagedOnlyWhenFoundSo)
{
#if !defined(__linux__)
	GTEST_SKIP() << "tells the image's stream by its name, which only Linux gives";
#endif
	const work_folder w("prep_db_bin_damaged");
	const bytes image = image_numbered(4096);
	file_ops ops = system_file_ops;
	ops.seek = [](std::FILE *f, std::uint64_t offset) {
		if (offset == length_offset && name_of(f) == image_name &&
		    ++damaging.seeks == damaging.now->seek_fails) {
			errno = EIO;
			return -1;
		}
		return system_file_ops.seek(f, offset);
	};
	ops.write = [](const void *buf, std::size_t n, std::FILE *f) {
		if (damaging.write_failed || n != 4 || name_of(f) != image_name)
			return system_file_ops.write(buf, n, f);
		damaging.write_failed = true;
		if (damaging.now->lands)
			system_file_ops.write(buf, n, f);
		if (damaging.now->appended)
			std::ofstream(image_name, std::ios::binary | std::ios::app) << appended_text;
		errno = EIO;
		return std::size_t{0};
	};
	ops.restore = [](std::FILE *f, const file_stat &st) {
		const int fails = damaging.now->restore_fails;
		return fails != 0 && ++damaging.restores >= fails ? std::string(io_error)
								  : system_file_ops.restore(f, st);
	};
	ops.read = [](std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
		      std::size_t &got) {
		return damaging.write_failed && damaging.now->read_back_fails
			       ? std::string(io_error)
			       : system_file_ops.read(f, offset, buf, n, got);
	};
	for (const damage_case &c : damage_cases) {
		SCOPED_TRACE(c.what);
		damaging = {&c};
		const snapshot at_start = w.reset(image);
		std::string err;
		EXPECT_EQ(w.run(ops, err), 2);
		EXPECT_EQ(err, "prep_db_bin: Vordalune.bin: " + std::string(io_error) +
				       (c.undo.empty() ? "" : "; Vordalune.bin: " + c.undo) + "\n");
		const bool damaged = c.undo.find("damaged") != std::string::npos;
		EXPECT_EQ(read_file(image_name) == image, !damaged) << "the image";
		EXPECT_EQ(folder_snapshot(w.dir) == at_start, !damaged && c.time_back) << "the image's time";
		EXPECT_FALSE(fs::exists(temp_name));
	}
}

// A run that waited for the lock, and found another image at the name once
// it had it, itself locked by another program, waits again: it says that
// it waits once, not once for each image, on its stderr, a terminal (the
// line goes nowhere else). The other program's lock is played by the lock
// call, busy whenever the run does not wait.
TEST(Faults, SaysOnceThatItWaits)
{
#if defined(_WIN32)
	GTEST_SKIP() << "renames over the image that the run holds open, which wine refuses; "
			"the Windows end-to-end tests rename a new image in as Windows can";
#else
	const work_folder w("prep_db_bin_waits");
	std::ofstream(image_name, std::ios::binary) << image_numbered(4096);
	static int waits;
	waits = 0;
	file_ops ops = system_file_ops;
	ops.lock = [](std::FILE *f, bool exclusive, bool wait, bool &busy) {
		busy = !wait;
		if (!wait)
			return std::string();
		if (++waits == 1) {
			std::ofstream("new.bin", std::ios::binary) << image_numbered(5000);
			fs::rename("new.bin", image_name);
		}
		return system_file_ops.lock(f, exclusive, wait, busy);
	};
	const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
	ASSERT_TRUE(terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0)
		<< std::strerror(errno);
	std::FILE *out = std::tmpfile(), *err = fdopen(open(ptsname(terminal), O_WRONLY | O_NOCTTY), "w");
	char arg0[] = "prep_db_bin", arg1[] = "1", arg2[] = "2";
	char *argv[] = {arg0, arg1, arg2, nullptr};
	EXPECT_EQ(prep_db_bin(3, argv, ops, out, err), 0);
	std::fclose(out);
	std::fclose(err);
	std::string said(4096, '\0');
	said.resize(static_cast<std::size_t>(std::max(read(terminal, said.data(), said.size()), ssize_t{0})));
	close(terminal);
	EXPECT_EQ(waits, 2) << "the run should have waited for each image";
	// The terminal ends the line with CR LF.
	EXPECT_EQ(said, "prep_db_bin: Vordalune.bin: waiting for another program's lock; Ctrl-C stops this "
			"run and leaves everything as it was\r\n");
	EXPECT_EQ(fs::file_size(image_name), prepared_length(5000));
#endif
}

} // namespace
