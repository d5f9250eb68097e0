// Runs killed or interrupted at random moments, and runs started together
// on one image.
#include <random>
#include <thread>
#include "e2e_support.h"
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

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
// same runs one after another leave, each with its own summary line, and
// nothing on stderr, which is no terminal, even after a wait.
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

// Both programs wait for another program's lock, and go on when it is
// free: prep_db_bin for any lock, verify_db_bin for an exclusive one; it
// shares a shared one, and does not wait. Only to a terminal do they say
// that they wait, once, naming the holder and how to stop; a pipe, as in a
// build, gets nothing.
TEST_F(Tool, WaitsForAnotherProgramsLock)
{
	if (windows)
		GTEST_SKIP() << "POSIX locks";
	if (const char *why = no_lock_waits())
		GTEST_SKIP() << why;
	const bytes before = image_with_content(4096);
	// clang-format off
	const struct {
		const char *what;
		bool verify, exclusive, waits;
	} cases[] = {
		{"prep_db_bin, shared lock", false, false, true},
		{"verify_db_bin, exclusive lock", true, true, true},
		{"verify_db_bin, shared lock", true, false, false},
	};
	// clang-format on
	for (const auto &c : cases) {
		for (bool terminal : {false, true}) {
			SCOPED_TRACE(std::string(c.what) +
				     (terminal ? ", stderr a terminal" : ", stderr a pipe"));
			clear();
			put(image_name, c.verify ? prepared(before) : before);
			held_lock lock(dir / image_name, c.exclusive);
			err_stream err(root, terminal);
			pid_t pid = spawn(c.verify ? verify_command() : tool_command(),
					  c.verify ? std::vector<std::string>{}
						   : std::vector<std::string>{"1", "2"},
					  "/dev/null", err.name, {});
			EXPECT_EQ(wait_for_lock_wait(pid), c.waits);
			const std::string line =
				terminal && c.waits ? waiting_line(c.verify ? "verify_db_bin" : "prep_db_bin")
						    : "";
			EXPECT_EQ(err.read(), line) << "while it waits";
			lock.release();
			EXPECT_EQ(wait_for(pid), 0);
			EXPECT_EQ(err.read(), line);
			if (!c.verify)
				expect_prepared(before, get(image_name), get(copy_1_2));
		}
	}
}

#if defined(__linux__)
// Any program may give itself a name: one that holds the lock under a name
// with a terminal's escape in it is named with that byte shown as '?'.
TEST_F(Tool, WaitingLineShowsNoControlByteOfTheHolder)
{
	if (windows)
		GTEST_SKIP() << "POSIX locks";
	std::string comm;
	std::getline(std::ifstream("/proc/self/comm"), comm);
	ASSERT_EQ(prctl(PR_SET_NAME, "x\x1b[2Jy", 0, 0, 0), 0);
	const std::string line = waiting_line("prep_db_bin");
	prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
	const bytes before = image_with_content(4096);
	put(image_name, before);
	held_lock lock(dir / image_name, true);
	err_stream err(root, true);
	ASSERT_EQ(prctl(PR_SET_NAME, "x\x1b[2Jy", 0, 0, 0), 0);
	pid_t pid = spawn(tool_command(), {"1", "2"}, "/dev/null", err.name, {});
	EXPECT_TRUE(wait_for_lock_wait(pid));
	prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
	lock.release();
	EXPECT_EQ(wait_for(pid), 0);
	std::string expected = line;
	expected.replace(expected.find("x\x1b[2Jy"), 6, "x?[2Jy");
	EXPECT_EQ(err.read(), expected);
}
#endif

// A build that renames a new image into place while a run waits for the
// lock gets the new image prepared; the old one, which the run had open, is
// left alone.
TEST_F(Tool, ImageReplacedWhileWaiting)
{
	if (windows)
		GTEST_SKIP() << "POSIX locks and renames over open files";
	if (const char *why = no_lock_waits())
		GTEST_SKIP() << why;
	const bytes old_image = image_with_content(4096), new_image = image_with_content(5000);
	put(image_name, old_image);
	held_lock lock(dir / image_name, false);
	const fs::path err = root / "err";
	pid_t pid = start_tool({"1", "2"}, "/dev/null", err);
	ASSERT_TRUE(wait_for_lock_wait(pid)) << read_file(err);
	put("new.bin", new_image);
	fs::rename(dir / "new.bin", dir / image_name);
	lock.release();
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(read_file(err), "");
	expect_prepared(new_image, get(image_name), get(copy_1_2));
	bytes old_now(old_image.size() + 1, '\0');
	EXPECT_EQ(pread(lock.fd, old_now.data(), old_now.size(), 0), static_cast<ssize_t>(old_image.size()));
	EXPECT_TRUE(old_now.substr(0, old_image.size()) == old_image) << "the old image was written to";
}

// Ctrl-C while a run waits for the lock ends it, with the folder as it was;
// unless the run was started to ignore it (nohup), or with it blocked, and
// then it goes on, and the hold over the last steps leaves it blocked.
TEST_F(Tool, InterruptedWhileWaiting)
{
	if (windows)
		GTEST_SKIP() << "POSIX signals and locks";
	if (const char *why = no_lock_waits())
		GTEST_SKIP() << why;
	const bytes before = image_with_content(4096);
	const fs::path err = root / "err";
	for (int start : {0, 1, 2}) {
		const bool ignored = start == 1, blocked = start == 2;
		SCOPED_TRACE(ignored   ? "SIGINT ignored from the start"
			     : blocked ? "SIGINT blocked from the start"
				       : "SIGINT");
		clear();
		fs::remove(err);
		put(image_name, before);
		put(copy_1_2, "old copy");
		const snapshot at_start = files();
		held_lock lock(dir / image_name, false);
		process_setup setup;
		setup.ignore_sigint = ignored;
		setup.block_sigint = blocked;
		pid_t pid = start_tool({"1", "2"}, "/dev/null", err, setup);
		ASSERT_TRUE(wait_for_lock_wait(pid)) << read_file(err);
		kill(pid, SIGINT);
		if (!ignored && !blocked) {
			EXPECT_EQ(wait_for(pid), -SIGINT);
			EXPECT_FOLDER(files(), at_start);
			continue;
		}
		lock.release();
		EXPECT_EQ(wait_for(pid), 0);
		expect_prepared(before, get(image_name), get(copy_1_2));
	}
}

} // namespace
