// The Windows build under wine, beside other Windows programs that hold the
// image or the copy open, lock it or rename over it, or start the programs
// with a command line of their own (through the helper hold_open, which
// PREP_HOLD_OPEN names); with standard streams that a POSIX parent or cmd
// set up, wine's console among them; and in a folder deeper than MAX_PATH.
// Each against the POSIX build, where it can do the same.
//
// Wine cannot show everything that Windows does: it has no rename with
// POSIX semantics, and refuses to replace any file that is open, however
// it is shared, as Windows did before 10 1607 and still does on FAT; it
// does not hold reads back at another program's byte-range lock; it makes
// no file whose name holds a lone surrogate; and its console shows a
// character past U+FFFF as two replacement characters.
#if __has_include(<pty.h>)
#include <pty.h> // forkpty: glibc
#else
#include <util.h> // forkpty: macOS, the BSDs
#endif

#include <memory>

#include "e2e_support.h"
#include "temp_copy.h"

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

	// Runs command with args in the folder, as a POSIX parent starts it:
	// the stream fd open on the file to with flags, the other one on
	// other; the status.
	int run_redirected(std::vector<std::string> command, const std::vector<std::string> &args, int fd,
			   const fs::path &to, int flags, const fs::path &other)
	{
		command.insert(command.end(), args.begin(), args.end());
		std::fflush(nullptr);
		const pid_t pid = fork();
		if (pid == 0) {
			std::vector<char *> argv = argv_of(command);
			const int file = open(to.c_str(), flags),
				  rest = open(other.c_str(), O_WRONLY | O_CREAT, 0644);
			if (file < 0 || rest < 0 || dup2(file, fd) < 0 || dup2(rest, 3 - fd) < 0 ||
			    chdir(dir.c_str()) != 0)
				_exit(126);
			fixed_address_space();
			alarm(hang_seconds);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		return wait_for(pid);
	}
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
const std::string temp_1_2 = copy_1_2 + temp_suffix;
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

// The programs' lock on a file, taken as wine keeps a Windows program's: on
// the byte far past the end that they lock, by fcntl. A Windows program
// holding it would hold the file open too, which keeps wine from renaming
// any file over it.
struct windows_lock {
	int fd;
	explicit windows_lock(const fs::path &p) : fd(open(p.c_str(), O_RDWR))
	{
		EXPECT_EQ(set(F_WRLCK), 0) << std::strerror(errno);
	}
	~windows_lock() { close(fd); }
	int set(short type)
	{
		struct flock l {};
		l.l_type = type;
		l.l_whence = SEEK_SET;
		l.l_start = static_cast<off_t>(0x7FFFFFFF00000000); // the high half 0x7FFFFFFF
		l.l_len = 1;
		return fcntl(fd, F_SETLK, &l);
	}
	void release() { set(F_UNLCK); }
	windows_lock(const windows_lock &) = delete;
	windows_lock &operator=(const windows_lock &) = delete;
};

// What a terminal shows of what wine's console drew on it: wine's moves of
// the cursor taken out (a move to the right stands for as many spaces),
// and lines ending in LF.
std::string terminal_text(const std::string &shown)
{
	std::string text;
	for (std::size_t i = 0; i < shown.size(); i++) {
		if (shown[i] == '\x1b' && i + 1 < shown.size() && shown[i + 1] == '[') {
			std::size_t end = shown.find_first_of("ABCDEFGHJKSTfhlmnsu", i + 2);
			if (end == std::string::npos)
				break;
			if (shown[end] == 'C')
				text.append(static_cast<std::size_t>(
						    std::max(1, std::atoi(shown.c_str() + i + 2))),
					    ' ');
			i = end;
		} else if (shown[i] != '\r') {
			text += shown[i];
		}
	}
	return text;
}

// The waiting line of the Windows build, under wine, whose Restart Manager
// names no holder.
const std::string windows_waiting_line = "prep_db_bin: Vordalune.bin: waiting for another program's lock; "
					 "Ctrl-C stops this run and leaves everything as it was\n";

// A build that renames a new image into place while a run waits for the
// lock gets the new image prepared, as elsewhere: the waiting run holds no
// handle on the image, which would keep a Windows program from replacing
// it (by MoveFileEx, as wine renames, or without POSIX semantics); and a
// rename made outside wine. The run's stderr is a terminal, where it says
// that it waits: how the test sees the wait, which wine keeps to itself.
TEST_F(Windows, ImageReplacedWhileWaiting)
{
	const bytes old_image = image_with_content(4096), new_image = image_with_content(5000);
	for (bool by_windows_program : {true, false}) {
		SCOPED_TRACE(by_windows_program ? "renamed by a Windows program" : "renamed outside wine");
		clear();
		put(image_name, old_image);
		windows_lock lock(dir / image_name);
		err_stream err(root, true);
		pid_t pid = start_tool({"1", "2"}, "/dev/null", err.name);
		ASSERT_TRUE(wait_until(pid, [&] {
			return terminal_text(err.read()).find(windows_waiting_line) != std::string::npos;
		})) << terminal_text(err.text);
		put("new.bin", new_image);
		if (by_windows_program)
			EXPECT_EQ(run_helper({"rename", "new.bin", image_name}).out, lines("renamed\n"));
		else
			fs::rename(dir / "new.bin", dir / image_name);
		lock.release();
		EXPECT_EQ(wait_for(pid), 0);
		EXPECT_EQ(terminal_text(err.read()), windows_waiting_line);
		expect_prepared(new_image, get(image_name), get(copy_1_2));
		EXPECT_FALSE(fs::exists(dir / "new.bin"));
	}
}

// Names that the ANSI code page holds, that it does not, and one that it
// would best-fit to another file's name (Omega.bin, prepared), also in a
// folder of such a name: verify_db_bin's lines, plain and JSON, are the
// POSIX build's, byte for byte but for CR LF, and it checks the file named.
TEST_F(Windows, UnicodeNames)
{
	const bytes unprepared = image(4096, 1, 2), ready = prepared(unprepared);
	const std::string folder = "\xC5\x81\xC3\xB3"
				   "d\xC5\xBA"; // Łódź
	const struct {
		const char *name;
		bool prepared;
	} files_named[] = {
		{"caf\xC3\xA9.bin", true},                          // café.bin: in the code page
		{"\xCE\xA9mega.bin", false},                        // Ωmega.bin: best-fits to Omega.bin
		{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.bin", true}, // 日本語.bin: not in it
	};
	put("Omega.bin", ready);
	fs::create_directory(dir / folder);
	for (const auto &f : files_named) {
		put(f.name, f.prepared ? ready : unprepared);
		std::ofstream(dir / folder / f.name, std::ios::binary) << (f.prepared ? ready : unprepared);
	}
	const std::vector<std::string> posix_verify = {VERIFY_DB_BIN};
	for (const auto &f : files_named)
		for (const std::string &name : {std::string(f.name), folder + "/" + f.name})
			for (bool json : {false, true}) {
				SCOPED_TRACE(name + (json ? ", --json" : ""));
				std::vector<std::string> args = {name};
				if (json)
					args.insert(args.begin(), "--json");
				result on_windows = verify(args), on_posix = run_command(posix_verify, args);
				EXPECT_EQ(on_windows.status, f.prepared ? 0 : 1);
				EXPECT_EQ(on_windows.status, on_posix.status);
				EXPECT_EQ(on_windows.out, lines(on_posix.out));
				EXPECT_EQ(on_windows.err, "");
			}
}

// Ctrl-C in the middle of the copy: the temporary copy removed, the folder
// as it was, and the status of a program that Ctrl-C stopped (0xC000013A,
// of which a POSIX parent sees the low byte). A run that ends before the
// interruption reaches it is tried again.
TEST_F(Windows, InterruptedMidCopy)
{
	constexpr int stopped_by_ctrl_c = 0xC000013A & 0xFF;
	const bytes before = image_with_content(64 << 20);
	bool interrupted = false;
	for (int tries = 0; tries < 5 && !interrupted; tries++) {
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		const snapshot at_start = files();
		pid_t pid = start_tool({"1", "2"});
		// Once the copy has bytes: past its creation, under way.
		auto copying = [&] {
			std::error_code missing;
			const auto size = fs::file_size(dir / temp_1_2, missing);
			return !missing && size > 0;
		};
		auto running = [&] {
			siginfo_t info{};
			return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
				       0 &&
			       info.si_pid == 0;
		};
		while (!copying() && running())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		kill(pid, SIGINT);
		const int status = wait_for(pid);
		interrupted = status != 0;
		if (interrupted) {
			EXPECT_EQ(status, stopped_by_ctrl_c);
			// Removed while open, the copy goes once wine's server has
			// closed the process's handles, just after its end.
			for (int i = 0; i < 10000 && fs::exists(dir / temp_1_2); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			EXPECT_FOLDER(files(), at_start);
		} else {
			expect_prepared(before, get(image_name), get(copy_1_2));
		}
	}
	EXPECT_TRUE(interrupted) << "every run ended before the interruption";
}

// Both programs run on a system without the Restart Manager, which only
// names the programs that hold a file; the line then asks.
TEST_F(Windows, WithoutTheRestartManager)
{
	setenv("WINEDLLOVERRIDES", "rstrtmgr=d", 1);
	const bytes before = image(4096, 1, 2);
	put(image_name, before);
	result r = run({"1", "2"});
	EXPECT_EQ(r.status, 0) << r.err;
	expect_prepared(before, get(image_name), get(copy_1_2));
	r = verify({});
	EXPECT_EQ(r.status, 0) << r.err;
	put(image_name, before);
	{
		hold held(dir, helper({"share", "rw", copy_1_2}));
		r = run({"1", "2"});
	}
	unsetenv("WINEDLLOVERRIDES");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.err, lines(held_copy));
	EXPECT_TRUE(get(image_name) == before);
}

// Started with stdout or stderr closed, a run ends as on POSIX systems,
// where the stream is the null device: 0 when completed, 1 on a mismatch.
TEST_F(Windows, ClosedStandardStreams)
{
	const bytes ok = image(4096, 1, 2);
	for (int fd : {1, 2})
		for (const auto &[args, status] : {std::pair{std::vector<std::string>{"1", "2"}, 0},
						   std::pair{std::vector<std::string>{"1", "3"}, 1}}) {
			SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed, status " +
				     std::to_string(status));
			clear();
			put(image_name, ok);
			process_setup closed;
			closed.closed_fd = fd;
			result r = run(args, closed);
			EXPECT_EQ(r.status, status);
			EXPECT_TRUE(get(image_name) == (status == 0 ? prepared(ok) : ok));
		}
}

// A leftover temporary copy that another program holds open, shared for
// deletion or not, is waited for as a held copy is, and the line says that
// it is in use; the image and the earlier copy stay as they were.
TEST_F(Windows, TemporaryCopyInUse)
{
	const bytes before = image(4096, 1, 2);
	for (const char *sharing : {"rwd", "rw"}) {
		SCOPED_TRACE(std::string("the holder shares ") + sharing);
		clear();
		put(image_name, before);
		put(copy_1_2, "old copy");
		put(temp_1_2, "left over");
		hold held(dir, helper({"share", sharing, temp_1_2}));
		result r = run({"1", "2"});
		EXPECT_EQ(r.status, 2);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, lines("prep_db_bin: " + temp_1_2 + ": in use by another program\n"));
		EXPECT_TRUE(get(image_name) == before);
		EXPECT_EQ(get(copy_1_2), "old copy");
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

// The names in a program's error lines, "program: name: reason", in order.
std::vector<std::string> names_in(const std::string &err)
{
	std::vector<std::string> names;
	for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
		std::string line = err.substr(at, end - at);
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		const std::size_t from = line.find(": ") + 2, to = line.rfind(": ");
		names.push_back(from <= to ? line.substr(from, to - from) : line);
	}
	return names;
}

// A path as a Windows program takes it, on wine's drive Z:.
std::string windows_path(const fs::path &p)
{
	std::string w = "Z:" + fs::absolute(p).string();
	std::replace(w.begin(), w.end(), '/', '\\');
	return w;
}

// How a standard stream is made to write to a file worked on: by a POSIX
// parent, appended to (>>) or read and written in place (1<>), or by cmd,
// appended to.
enum class redirection { posix_append, posix_read_write, cmd_append };

// A standard stream at the image, at the copy (with a folder there, so that
// the run fails and writes its line), or at a file that verify_db_bin reads
// is refused, the file left as it was, with the same status and line as the
// POSIX build's: whether a POSIX parent set it up (wine's handle on its
// descriptor tells the file's number, but no volume and no name) or cmd did.
TEST_F(Windows, StandardStreamsThatAreTheFilesWorkedOn)
{
	const bytes ok = image(4096, 1, 2);
	// clang-format off
	const struct {
		const char *what;
		bool verify, folder_at_copy;
		std::vector<std::string> args;
		int fd;                  // the stream redirected
		std::string to;          // the file it writes to
		std::string line;        // on the other stream
	} cases[] = {
		{"stdout, the image", false, false, {"1", "2"}, 1, image_name, "prep_db_bin: standard output is Vordalune.bin: not changed\n"},
		{"stderr, the image, a folder at the copy's name", false, true, {"1", "2"}, 2, image_name, "prep_db_bin: standard error is Vordalune.bin: not changed\n"},
		{"verify_db_bin's stdout, the copy", true, false, {copy_1_2}, 1, copy_1_2, "verify_db_bin: standard output is Vordalune.0801.0004.1.2.bin: nothing verified\n"},
	};
	// clang-format on
	const fs::path other = root / "other";
	for (const auto &c : cases)
		for (redirection how :
		     {redirection::posix_append, redirection::posix_read_write, redirection::cmd_append})
			for (bool on_windows : {true, false}) {
				if (how == redirection::cmd_append && !on_windows)
					continue;
				SCOPED_TRACE(std::string(c.what) +
					     (on_windows ? ", Windows build, " : ", POSIX build, ") +
					     (how == redirection::posix_append
						      ? "appended to by a POSIX parent"
					      : how == redirection::posix_read_write
						      ? "read and written by a POSIX parent"
						      : "appended to by cmd"));
				clear();
				fs::remove(other);
				put(image_name, c.verify ? prepared(ok) : ok);
				if (c.folder_at_copy)
					fs::create_directory(dir / copy_1_2);
				else
					put(copy_1_2, c.verify ? prepared(ok) : bytes("old copy"));
				const snapshot at_start = files();
				std::vector<std::string> command =
					on_windows ? (c.verify ? verify_command() : tool_command())
						   : std::vector<std::string>{c.verify ? VERIFY_DB_BIN
										       : PREP_DB_BIN};
				int status = 0;
				if (how == redirection::cmd_append) {
					std::string line = windows_path(command.back());
					for (const auto &a : c.args)
						line += " " + a;
					const char *streams = c.fd == 1 ? " 1>>" : " 2>>";
					line += streams + c.to + (c.fd == 1 ? " 2>" : " 1>") +
						windows_path(other);
					command.pop_back();
					command.insert(command.end(), {"cmd", "/c", line});
					status = run_command(command, {}).status;
				} else {
					const int flags = how == redirection::posix_append
								  ? O_WRONLY | O_APPEND
								  : O_RDWR;
					status = run_redirected(command, c.args, c.fd, dir / c.to, flags,
								other);
				}
				EXPECT_EQ(status, 2);
				EXPECT_EQ(read_file(other), on_windows ? lines(c.line) : c.line);
				EXPECT_FOLDER(files(), at_start);
			}
}

// A build that replaces the image in two steps while a run waits for the
// lock, moving the old one away and putting the new one at the name a
// moment later, has the new image prepared, with the one waiting line on
// its terminal, as on POSIX systems: the wait, which opens the name again
// after each pause, waits on while nothing stands there. The old image is
// left as it was.
TEST_F(Windows, ImageReplacedInTwoStepsWhileWaiting)
{
	const bytes old_image = image_with_content(4096), new_image = image_with_content(5000);
	for (bool on_windows : {true, false}) {
		SCOPED_TRACE(on_windows ? "Windows build" : "POSIX build");
		clear();
		put(image_name, old_image);
		err_stream err(root, true);
		std::unique_ptr<windows_lock> windows_held;
		std::unique_ptr<held_lock> posix_held;
		if (on_windows)
			windows_held = std::make_unique<windows_lock>(dir / image_name);
		else
			posix_held = std::make_unique<held_lock>(dir / image_name, true);
		const pid_t pid = on_windows ? start_tool({"1", "2"}, "/dev/null", err.name)
					     : spawn({PREP_DB_BIN}, {"1", "2"}, "/dev/null", err.name, {});
		const std::string line = on_windows ? windows_waiting_line : waiting_line("prep_db_bin");
		ASSERT_TRUE(wait_until(pid, [&] {
			return terminal_text(err.read()).find(line) != std::string::npos;
		})) << terminal_text(err.text);
		fs::rename(dir / image_name, dir / "old.bin");
		// Long enough for the wait to find the name missing at least once.
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		put("new.bin", new_image);
		fs::rename(dir / "new.bin", dir / image_name);
		if (windows_held)
			windows_held->release();
		if (posix_held)
			posix_held->release(); // for the run too, which holds the same lock
		EXPECT_EQ(wait_for(pid), 0);
		EXPECT_EQ(terminal_text(err.read()), line);
		expect_prepared(new_image, get(image_name), get(copy_1_2));
		EXPECT_TRUE(get("old.bin") == old_image);
	}
}

// The output of command, run in the folder on a terminal of its own, which
// wine makes the program's console, as a terminal shows it.
std::string on_terminal(const fs::path &dir, std::vector<std::string> command)
{
	winsize size{};
	size.ws_row = 50;
	size.ws_col = 200;
	int terminal = -1;
	std::fflush(nullptr);
	const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
	if (pid == 0) {
		std::vector<char *> argv = argv_of(command);
		setenv("LANG", "C.UTF-8", 1);
		fixed_address_space();
		alarm(hang_seconds);
		if (chdir(dir.c_str()) == 0)
			execvp(argv[0], argv.data());
		_exit(127);
	}
	std::string shown;
	char buf[4096];
	for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;)
		shown.append(buf, static_cast<std::size_t>(n));
	close(terminal);
	waitpid(pid, nullptr, 0);
	return terminal_text(shown);
}

// On the console, names are shown as on a POSIX terminal, whether the
// console's code page holds them (café) or not (日本語, Ωmega), on standard
// output and on standard error (Ψ.bin, missing, last, in the line of its
// trouble): the programs write to it in UTF-16, and their bytes to pipes
// and files in UTF-8.
TEST_F(Windows, NamesOnTheConsole)
{
	const bytes ready = prepared(image(4096, 1, 2));
	const std::vector<std::string> names = {"caf\xC3\xA9.bin", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.bin",
						"\xCE\xA9mega.bin", "\xCE\xA8.bin"};
	put(names[0], ready);
	put(names[1], ready);
	put(names[2], image(4096, 1, 2));
	std::vector<std::string> windows = verify_command(), posix = {VERIFY_DB_BIN};
	windows.insert(windows.end(), names.begin(), names.end());
	const result on_posix = run_command(posix, names);
	EXPECT_EQ(on_posix.status, 2);
	const result to_file = verify(names);
	EXPECT_EQ(to_file.status, 2);
	EXPECT_EQ(to_file.out, lines(on_posix.out));
	// The system's reason for the missing file is its own.
	EXPECT_EQ(names_in(to_file.err), names_in(on_posix.err));
	EXPECT_EQ(on_terminal(dir, windows), on_posix.out + terminal_text(to_file.err));
}

// A name that holds a lone surrogate, as a Windows program may pass it, is
// refused with a line that says so, never converted into another file's
// name (a.bin with U+FFFD, prepared here); the POSIX build, given a name
// that is not UTF-8, has no such file, and shows the name alike.
TEST_F(Windows, NameWithALoneSurrogate)
{
	put("a.bin\xEF\xBF\xBD", prepared(image(4096, 1, 2)));
	const std::string shown = "a.bin\\ufffd\\ufffd\\ufffd";
	const result r = run_helper({"surrogate", windows_path(verify_command().back()), "a.bin"});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, lines("verify_db_bin: " + shown +
			       ": not a valid name: it holds an unpaired UTF-16 surrogate\n"));
	const result on_posix = run_command({VERIFY_DB_BIN}, {"--", "a.bin\xED\xB2\x80"});
	EXPECT_EQ(on_posix.status, r.status);
	EXPECT_EQ(names_in(on_posix.err), std::vector<std::string>{shown});
}

// The command line is split one way whatever it holds, by the C runtime's
// rules, as Microsoft's table of them has it: each line also with b as a
// letter outside every code page's ASCII (β), which the C runtime's argv
// would hold best-fitted; the names that verify_db_bin says it cannot
// find are those that the POSIX build says, given the arguments.
TEST_F(Windows, CommandLineQuoting)
{
	// clang-format off
	const struct {
		std::string line;
		std::vector<std::string> args;
	} cases[] = {
		{R"("abc" d e)", {"abc", "d", "e"}},
		{R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
		{R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
		{R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
		{R"(a"b"" c d)", {R"(ab" c d)"}},
		{R"("a b""c d"" e)", {R"(a b"c d" e)"}},
		{R"("" b)", {"", "b"}},
		{"b\t \tc\\", {"b", "c\\"}},
		{R"("b\\" c)", {"b\\", "c"}},
		{R"("unclosed b)", {"unclosed b"}},
	};
	// clang-format on
	auto with_beta = [](std::string s) {
		for (std::size_t at = 0; (at = s.find('b', at)) != std::string::npos; at += 2)
			s.replace(at, 1, "\xCE\xB2");
		return s;
	};
	const std::string verify_path = windows_path(verify_command().back());
	for (const auto &c : cases)
		for (bool beta : {false, true}) {
			const std::string line = beta ? with_beta(c.line) : c.line;
			SCOPED_TRACE(line);
			std::vector<std::string> args = c.args;
			if (beta)
				std::transform(args.begin(), args.end(), args.begin(), with_beta);
			const result r = run_helper({"start", verify_path, "-- " + line});
			args.insert(args.begin(), "--");
			const result on_posix = run_command({VERIFY_DB_BIN}, args);
			EXPECT_EQ(r.status, 2);
			EXPECT_EQ(r.status, on_posix.status);
			EXPECT_EQ(names_in(r.err), names_in(on_posix.err));
			args.erase(args.begin());
			EXPECT_EQ(names_in(r.err), args);
		}
}

// Where the system cannot rename over an open file (wine), a run whose
// earlier copy the programs' own readers hold (a verify_db_bin, another
// run: with the programs' lock on it) waits for them for as long as they
// read, past the time that it gives other programs' holds, and then puts
// its copy in place.
TEST_F(Windows, ReadersOfTheCopy)
{
	const bytes before = image(4096, 1, 2);
	put(image_name, before);
	put(copy_1_2, prepared(before));
	const fs::path err = root / "err";
	pid_t pid = -1;
	{
		hold reader(dir, helper({"lock", copy_1_2}));
		pid = start_tool({"1", "2"}, "/dev/null", err);
		// Past the 5 s that a held copy is waited for.
		std::this_thread::sleep_for(std::chrono::seconds(7));
	}
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(read_file(err), "");
	expect_prepared(before, get(image_name), get(copy_1_2));
}

} // namespace
