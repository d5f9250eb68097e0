// The Windows build under wine, beside other Windows programs that hold the
// image or the copy open, lock it or rename over it (through the helper
// hold_open, which PREP_HOLD_OPEN names); and in a folder deeper than
// MAX_PATH.
//
// Wine cannot show everything that Windows does: it has no rename with
// POSIX semantics, and refuses to replace any file that is open, however
// it is shared, as Windows did before 10 1607 and still does on FAT; it
// does not hold reads back at another program's byte-range lock; and
// POSIX signals reach wine, not the programs' console handler.
#include <memory>

#include "e2e_support.h"

namespace {

class Windows : public Tool {
protected:
	void SetUp() override
	{
		Tool::SetUp();
		if (!windows || !std::getenv("PREP_HOLD_OPEN"))
			GTEST_SKIP() << "the Windows build under wine; PREP_HOLD_OPEN names the helper";
	}

	static std::vector<std::string> helper(const std::vector<std::string> &args)
	{
		std::vector<std::string> command = program_command("PREP_HOLD_OPEN", "");
		command.insert(command.end(), args.begin(), args.end());
		return command;
	}

	// The helper's output, run to its end in the folder.
	result run_helper(const std::vector<std::string> &args) { return run_command(helper(args), {}); }
};

// The helper holding a file, from when it says so until release or the end
// of the scope.
struct hold {
	pid_t pid = -1;
	int to_holder = -1;
	std::string said;

	hold(const fs::path &dir, std::vector<std::string> command)
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			return;
		// Programs started meanwhile must not keep the helper's input open.
		for (int fd : {in[0], in[1], out[0], out[1]})
			fcntl(fd, F_SETFD, FD_CLOEXEC);
		std::fflush(nullptr);
		pid = fork();
		if (pid == 0) {
			std::vector<char *> argv = argv_of(command);
			dup2(in[0], 0);
			dup2(out[1], 1);
			close(in[1]);
			close(out[0]);
			if (chdir(dir.c_str()) == 0)
				execvp(argv[0], argv.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		to_holder = in[1];
		char c;
		while (read(out[0], &c, 1) == 1 && c != '\n')
			said += c;
		close(out[0]);
		EXPECT_EQ(said, "held\r") << "the helper does not hold the file";
	}
	~hold() { release(); }
	void release()
	{
		if (to_holder < 0)
			return;
		close(to_holder);
		to_holder = -1;
		waitpid(pid, nullptr, 0);
	}
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;
};

const std::string copy_err = "prep_db_bin: " + copy_1_2 + ": ";
const std::string held_copy = copy_err + "Access denied (is the file open in another program?)\n";

// Another program holds the image or the copy as the row says while a run
// or verify_db_bin goes on; both share every file for reading, writing and
// deletion, so that only a program that keeps others from writing the
// image stops a run, or one that has the copy open where the system
// cannot replace an open file (wine, as Windows before 10 1607); and a
// read-only earlier copy is kept, as copy /Y keeps one. Each failure
// leaves the folder as it was.
TEST_F(Windows, OtherProgramsHoldingTheFiles)
{
	const bytes before = image(4096, 1, 2);
	const std::string summary = summary_line(4096);
	const std::string verified =
		lines(std::string(image_name) + ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n");
	// clang-format off
	const struct {
		const char *what;
		std::vector<std::string> hold; // the helper's arguments; none: no other program
		bool verify;                   // verify_db_bin on the prepared image, else a run
		bool read_only_copy;
		int status;
		std::string out, err;
	} cases[] = {
		{"a reader that shares the image for deletion", {"share", "rwd", image_name}, false, false,
		 0, summary, ""},
		{"a reader that does not share the image for deletion", {"share", "rw", image_name}, false, false,
		 0, summary, ""},
		{"a program renaming the image (delete access)", {"delete", image_name}, false, false,
		 0, summary, ""},
		{"verify_db_bin beside a program renaming the image", {"delete", image_name}, true, false,
		 0, verified, ""},
		{"a reader that keeps others from writing the image", {"share", "r", image_name}, false, false,
		 2, "", "prep_db_bin: Vordalune.bin: Sharing violation\n"},
		{"verify_db_bin beside a reader that keeps others from writing", {"share", "r", image_name}, true, false,
		 0, verified, ""},
		{"a reader that shares the copy for deletion", {"share", "rwd", copy_1_2}, false, false,
		 2, "", held_copy},
		{"a reader that does not share the copy for deletion", {"share", "rw", copy_1_2}, false, false,
		 2, "", held_copy},
		{"a read-only earlier copy", {}, false, true,
		 2, "", copy_err + "Access denied (the file is read-only)\n"},
	};
	// clang-format on
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		put(image_name, c.verify ? prepared(before) : before);
		put(copy_1_2, "old copy");
		if (c.read_only_copy)
			fs::permissions(dir / copy_1_2, fs::perms::owner_read | fs::perms::group_read |
								fs::perms::others_read);
		const snapshot at_start = files();
		result r{};
		{
			std::unique_ptr<hold> held;
			if (!c.hold.empty())
				held = std::make_unique<hold>(dir, helper(c.hold));
			r = c.verify ? verify({}) : run({"1", "2"});
		}
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, lines(c.err));
		if (c.status == 0 && !c.verify)
			expect_prepared(before, get(image_name), get(copy_1_2));
		else
			EXPECT_FOLDER(files(), at_start);
	}
}

// A build that renames a new image into place while a run waits for the
// lock gets the new image prepared, as elsewhere. Wine refuses a Windows
// program's rename over the image that the run holds open (so, there, the
// run prepares the image that is still at the name); a rename made outside
// wine replaces it, as the rename with POSIX semantics does on Windows.
TEST_F(Windows, ImageReplacedWhileWaiting)
{
	const bytes old_image = image_with_content(4096), new_image = image_with_content(5000);
	const fs::path err = root / "err";
	for (bool by_windows_program : {true, false}) {
		SCOPED_TRACE(by_windows_program ? "renamed by a Windows program" : "renamed outside wine");
		clear();
		fs::remove(err);
		put(image_name, old_image);
		hold lock(dir, helper({"lock", image_name}));
		pid_t pid = start_tool({"1", "2"}, "/dev/null", err);
		ASSERT_TRUE(wait_for_line(pid, err, lines(waiting_line))) << read_file(err);
		put("new.bin", new_image);
		bool renamed = true;
		if (by_windows_program) {
			result r = run_helper({"rename", "new.bin", image_name});
			renamed = r.status == 0;
			EXPECT_EQ(r.out,
				  lines(renamed ? "renamed\n"
						: "Access denied (is the file open in another program?)\n"));
		} else {
			fs::rename(dir / "new.bin", dir / image_name);
		}
		lock.release();
		EXPECT_EQ(wait_for(pid), 0);
		EXPECT_EQ(read_file(err), lines("prep_db_bin: Vordalune.bin: " + waiting_line));
		const bytes &at_name = renamed ? new_image : old_image;
		expect_prepared(at_name, get(image_name), get(copy_1_2));
		EXPECT_EQ(fs::exists(dir / "new.bin"), !renamed);
	}
}

// Both programs carry a manifest that asks for paths past MAX_PATH, and
// their calls take such paths. (Wine cannot start a program in a folder
// that deep; verify_db_bin, named a file there, shows the calls that every
// run makes.)
TEST_F(Windows, LongPaths)
{
	const std::string long_path_aware = "<ws2:longPathAware>true</ws2:longPathAware>";
	for (const auto &command : {tool_command(), verify_command()}) {
		SCOPED_TRACE(command.back());
		result r = run_helper({"manifest", "Z:" + fs::absolute(command.back()).string()});
		EXPECT_EQ(r.status, 0) << r.out;
		EXPECT_NE(r.out.find(long_path_aware), std::string::npos) << r.out;
	}
	constexpr std::size_t max_path = 260; // Windows' MAX_PATH
	fs::path deep = dir;
	while (deep.string().size() <= max_path + 100)
		deep /= std::string(60, 'd');
	fs::create_directories(deep);
	const fs::path deep_copy = deep / copy_1_2;
	std::ofstream(deep_copy, std::ios::binary) << prepared(image(4096, 1, 2));
	result r = verify({"Z:" + deep_copy.string()});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, lines("Z:" + deep_copy.string() +
			       ": prepared, version 1.2, 4112 bytes, checksum 0x585B\n"));
	EXPECT_EQ(r.err, "");
}

} // namespace
