// Power cuts at random moments of runs on a 4 KiB and a 16 MiB image beside
// an old copy, and just past them, with --sync and without. The cut is the
// file system's shutdown call without flushing its log, as file-system test
// suites simulate a crash (xfs_io -x -c shutdown, on ext4 and XFS alike);
// the file system is then mounted again and the folder checked. Every state
// found must be one that docs/reliability.md lists: with --sync the image as it was,
// with only its length field stamped (which a new run turns into the
// prepared image) or prepared, the old copy or the new one, and at most the
// temporary copy beside them; after exit status 0 the prepared image and its
// copy. Without --sync the file system may also keep the tail without the
// length field, zero bytes where the tail goes, and, under the copy's name,
// the new copy in part.
//
// on_file_system.sh runs it, with PREP_DB_BIN_KEEP_DISK=1 so that the disk's
// file, named in PREP_DB_BIN_TEST_DISK, can be mounted again.

#include <random>
#include <thread>

#include "e2e_support.h"

namespace {

// Runs a command to its end from the root folder, so that it keeps no mount
// busy; true when it exits with status 0.
bool command(std::vector<std::string> args)
{
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv = argv_of(args);
		if (chdir("/") != 0)
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int ws = 0;
	waitpid(pid, &ws, 0);
	return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// xfs_io on the mount, started and ready before the run, waiting for its
// command on a pipe, so that the cut comes within microseconds of the moment
// chosen.
struct cutter {
	pid_t pid = -1;
	int commands = -1;
};

cutter start_cutter(const fs::path &mount)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		return {};
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		if (dup2(in[0], 0) < 0 || dup2(null, 1) < 0 || dup2(out[1], 2) < 0)
			_exit(126);
		execlp("xfs_io", "xfs_io", "-x", mount.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	// Ready once it has complained, on its unbuffered stderr, of a command
	// it does not know.
	char c = 0;
	bool ready = write(in[1], "ready\n", 6) == 6;
	while (ready && c != '\n')
		ready = read(out[0], &c, 1) == 1;
	close(out[0]);
	return {pid, in[1]};
}

// Without -f: the log is not flushed, as a power cut would not.
void cut(const cutter &c)
{
	if (c.pid < 0) {
		ADD_FAILURE() << "xfs_io could not be started";
		return;
	}
	if (write(c.commands, "shutdown\n", 9) != 9)
		ADD_FAILURE() << "xfs_io took no command";
	close(c.commands);
	waitpid(c.pid, nullptr, 0);
}

// The image as a run may leave it, from the one it starts with.
struct image_states {
	bytes original, stamped, prepared, tail_only;
};

image_states states_of(const bytes &original)
{
	image_states s{original, original, prepared(original), prepared(original)};
	put_le32(reinterpret_cast<unsigned char *>(s.stamped.data()) + length_offset,
		 static_cast<std::uint32_t>(s.prepared.size()));
	std::memcpy(s.tail_only.data() + length_offset, original.data() + length_offset, 4);
	return s;
}

std::string image_state(const bytes &img, const image_states &s)
{
	if (img == s.original)
		return "image as it was";
	if (img == s.stamped)
		return "image stamped";
	if (img == s.prepared)
		return "image prepared";
	if (img == s.tail_only)
		return "image with its tail, not its length field";
	const std::size_t len = s.original.size();
	bool zeros = img.size() == s.prepared.size() && img.find_first_not_of('\0', len) == bytes::npos &&
		     (img.compare(0, len, s.original) == 0 || img.compare(0, len, s.stamped) == 0);
	return zeros ? "image with zero bytes for its tail" : "BROKEN image";
}

// The new copy in part: no longer than it, and each byte its own, the image's
// before the run (a clone whose writes were lost) or zero.
bool new_copy_in_part(const bytes &copy, const image_states &s)
{
	if (copy.size() > s.prepared.size())
		return false;
	for (std::size_t i = 0; i < copy.size(); i++)
		if (copy[i] != s.prepared[i] && copy[i] != '\0' &&
		    (i >= s.original.size() || copy[i] != s.original[i]))
			return false;
	return true;
}

std::string copy_state(const snapshot &now, const image_states &s)
{
	auto it = now.find(copy_1_2);
	if (it == now.end())
		return "BROKEN: no copy";
	const bytes &copy = it->second.content;
	if (copy == "old copy")
		return "old copy";
	if (copy == s.prepared)
		return "new copy";
	return new_copy_in_part(copy, s) ? "new copy in part" : "BROKEN copy";
}

bool allowed_with_sync(const std::string &state)
{
	for (const char *s :
	     {"image as it was, old copy", "image as it was, new copy", "image stamped, old copy",
	      "image stamped, new copy", "image prepared, old copy", "image prepared, new copy"})
		if (state.rfind(s, 0) == 0)
			return true;
	return false;
}

class PowerCut : public Tool {
protected:
	fs::path disk, mount;

	void SetUp() override
	{
		const char *d = std::getenv("PREP_DB_BIN_TEST_DISK");
		if (!d || !*d)
			GTEST_SKIP() << "run by on_file_system.sh with PREP_DB_BIN_KEEP_DISK=1";
		if (!command({"sh", "-c", "command -v xfs_io >/dev/null"})) {
			if (std::getenv("PREP_DB_BIN_REQUIRE_MOUNTS") != nullptr)
				FAIL() << "no xfs_io to cut the power with, and PREP_DB_BIN_REQUIRE_MOUNTS "
					  "is set";
			std::printf("skipped: no xfs_io to cut the power with\n");
			std::exit(77);
		}
		disk = d;
		mount = std::getenv("PREP_DB_BIN_TEST_DIR");
		signal(SIGPIPE, SIG_IGN); // an xfs_io that is gone is a failure, not the end
		Tool::SetUp();
	}

	// The folder as each cut starts: the image and an old copy, on the disk.
	void reset(const bytes &original)
	{
		clear();
		put(image_name, original);
		put(copy_1_2, "old copy");
		ASSERT_TRUE(command({"sync", "-f", dir.string()}));
	}

	// After the cut: mounted again, as after the power came back.
	void remount()
	{
		ASSERT_TRUE(command({"umount", mount.string()}));
		ASSERT_TRUE(command({"mount", "-o", "loop", disk.string(), mount.string()}));
	}

	// n cuts of runs on an image of len bytes, spread over the length of a
	// run measured first and just past it; their outcomes counted.
	void cuts(bool sync, std::size_t len, int n, std::mt19937 &rng, std::map<std::string, int> &outcomes)
	{
		const image_states s = states_of(image_with_content(len));
		std::vector<std::string> args = {"1", "2"};
		if (sync)
			args.insert(args.begin(), "--sync");
		const std::string what = (sync ? "--sync, " : "") + std::to_string(len) + " bytes";
		SCOPED_TRACE(what);

		reset(s.original);
		auto start = std::chrono::steady_clock::now();
		ASSERT_EQ(run(args).status, 0);
		auto took = std::chrono::duration_cast<std::chrono::microseconds>(
			std::chrono::steady_clock::now() - start);
		std::uniform_int_distribution<long long> moment(0, took.count() * 3 / 2);
		for (int k = 0; k < n; k++) {
			reset(s.original);
			bool done_before = false;
			std::string state = cut_at(args, s, moment(rng), done_before);
			outcomes[what + ": " + state + (done_before ? " (after exit status 0)" : "")]++;
			EXPECT_EQ(state.find("BROKEN"), std::string::npos) << state;
			if (sync) {
				EXPECT_TRUE(allowed_with_sync(state)) << state;
			}
			if (sync && done_before) {
				EXPECT_EQ(state, "image prepared, new copy") << "after exit status 0";
			}
			if (state.rfind("image stamped", 0) == 0) {
				ASSERT_EQ(run({"1", "2"}).status, 0);
				EXPECT_TRUE(get(image_name) == s.prepared)
					<< "a new run mends a stamped image";
			}
		}
	}

	// One cut, at moment microseconds from the run's start; the state of the
	// folder after it, and whether the run had ended with exit status 0
	// before the cut. A run that goes on past the cut proves nothing by its
	// status, as no run outlives a real power cut: the file system, shut
	// down, may even report a flush of a folder as done.
	std::string cut_at(const std::vector<std::string> &args, const image_states &s, long long moment,
			   bool &done_before)
	{
		cutter c = start_cutter(mount);
		EXPECT_GT(c.pid, 0);
		pid_t pid = start_tool(args);
		std::this_thread::sleep_for(std::chrono::microseconds(moment));
		int ws = 0;
		done_before = waitpid(pid, &ws, WNOHANG) == pid && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
		cut(c);
		if (!done_before)
			waitpid(pid, &ws, 0);
		remount();
		snapshot now = files();
		std::string state = image_state(now[image_name].content, s) + ", " + copy_state(now, s);
		for (const auto &[name, e] : now)
			if (name == copy_1_2 + temp_suffix)
				state += ", temporary copy";
			else if (name != image_name && name != copy_1_2)
				state += ", BROKEN: " + name;
		return state;
	}
};

TEST_F(PowerCut, AtRandomMoments)
{
	constexpr int cuts_per_case = sanitized ? 3 : 10;
	std::mt19937 rng(2027);
	std::map<std::string, int> outcomes;
	for (bool sync : {true, false})
		for (std::size_t len : {std::size_t{4096}, std::size_t{16} << 20})
			cuts(sync, len, cuts_per_case, rng, outcomes);
	std::printf("note: %d power cuts:\n", 4 * cuts_per_case);
	for (const auto &[state, n] : outcomes)
		std::printf("  %s: %d\n", state.c_str(), n);
}

} // namespace
