// What the end-to-end tests share: the built programs, started in a fresh
// temporary folder of each test's own (made in PREP_DB_BIN_TEST_DIR, or the
// temporary folder); snapshots of that folder; and what a prepared image is.
#ifndef E2E_SUPPORT_H
#define E2E_SUPPORT_H

#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/mount.h>
#include <sys/personality.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crc16.h"
#include "file_io.h"
#include "image_layout.h"
#include "test_folder.h"
#include "test_image.h"

namespace fs = std::filesystem;

const std::string mismatch = "Major or Minor version numbers do not match\n";
const std::string copy_1_2 = "Vordalune.0801.0004.1.2.bin";

inline std::string hex(const bytes &b)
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
inline std::vector<std::string> program_command(const char *variable, const char *built)
{
	std::vector<std::string> command;
	if (const char *runner = std::getenv("PREP_DB_BIN_RUNNER"); runner && *runner)
		command.emplace_back(runner);
	const char *program = std::getenv(variable);
	command.emplace_back(program && *program ? program : built);
	return command;
}

inline std::vector<std::string> tool_command()
{
	return program_command("PREP_DB_BIN", PREP_DB_BIN);
}

inline std::vector<std::string> verify_command()
{
	return program_command("VERIFY_DB_BIN", VERIFY_DB_BIN);
}

// A command as execvp takes it.
inline std::vector<char *> argv_of(std::vector<std::string> &command)
{
	std::vector<char *> argv;
	for (auto &a : command)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	return argv;
}

// The Windows build writes its lines in text mode, ending in CR LF.
const bool windows = std::getenv("PREP_DB_BIN_WINDOWS") != nullptr;

inline std::string lines(std::string s)
{
	if (windows)
		for (std::size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
			s.insert(at, 1, '\r');
	return s;
}

// A snapshot as names, sizes, checksums and times, for the message when two
// differ.
inline std::string describe(const snapshot &s)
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
// root, as the user nobody, for whom permissions hold. Nobody starts a copy
// of the program in a folder of its own, made in the system's temporary
// folder: the build tree may lie where only its owner may enter.
struct process_setup {
	rlim_t file_size_limit = RLIM_INFINITY;
	rlim_t address_space_limit = RLIM_INFINITY;
	int closed_fd = -1;
	bool as_nobody = false;
	int broken_pipe_fd = -1;     // 1 or 2: that stream a pipe that nobody reads
	int umask_bits = -1;         // the umask to start with; -1: the test's own
	bool ignore_sigint = false;  // SIGINT ignored from the start, as under nohup
	bool block_sigint = false;   // SIGINT blocked from the start
	bool append = false;         // the output files appended to, as by >>, not emptied first
	unsigned processors = 0;     // run on the first that many processors allowed; 0: on all
	bool no_null_device = false; // /dev empty, as in a minimal chroot (exit 125 where it cannot be)
};

constexpr int cannot_hide_dev = 125;

// Gives the calling process a mount namespace of its own whose /dev is an
// empty tmpfs: as root, or else in a user namespace of its own, where the
// system allows them.
inline bool hide_dev()
{
#if defined(__linux__)
	if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
		return false;
	return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
	       mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
#else
	return false;
#endif
}

// Keeps the calling process to the first n of the processors it may run on.
inline void keep_to_processors(unsigned n)
{
#if defined(__linux__)
	cpu_set_t set, kept;
	CPU_ZERO(&kept);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return;
	for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<unsigned>(CPU_COUNT(&kept)) < n; cpu++)
		if (CPU_ISSET(cpu, &set))
			CPU_SET(cpu, &kept);
	sched_setaffinity(0, sizeof kept, &kept);
#else
	(void)n;
#endif
}

// Wine without its preloader (as Debian ships it) now and then cannot map
// its shared user data at the fixed address Windows gives it, where a
// randomly placed mapping already lies, and ends at once with status 1 and
// no output. Without address-space randomisation nothing lies there.
inline void fixed_address_space()
{
#if defined(__linux__)
	personality(static_cast<unsigned long>(personality(0xffffffff)) | ADDR_NO_RANDOMIZE);
#endif
}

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
	fs::path root, dir, nobody_dir;

	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		root = test_root() / ("prep_db_bin_test." + std::to_string(getpid()) + "." + info->name());
		fs::remove_all(root);
		dir = root / "work";
		fs::create_directories(dir);
	}

	void TearDown() override
	{
		fs::remove_all(root);
		if (!nobody_dir.empty())
			fs::remove_all(nobody_dir);
	}

	// The command with its program replaced by the user nobody's copy of it.
	std::vector<std::string> nobody_command(std::vector<std::string> command)
	{
		if (nobody_dir.empty()) {
			std::string name = (fs::temp_directory_path() / "prep_db_bin_nobody.XXXXXX").string();
			if (!mkdtemp(name.data()) || chown(name.c_str(), nobody, nobody) != 0)
				return command;
			nobody_dir = name;
		}
		fs::path copy = nobody_dir / fs::path(command.back()).filename();
		fs::copy_file(command.back(), copy, fs::copy_options::overwrite_existing);
		command.back() = copy.string();
		return command;
	}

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

	snapshot files() { return folder_snapshot(dir); }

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
			 const fs::path &err = "/dev/null", const process_setup &setup = {})
	{
		return spawn(tool_command(), args, out, err, setup);
	}

	// Waits for the program pid to end; its status as result has it.
	static int wait_for(pid_t pid)
	{
		int ws = 0;
		waitpid(pid, &ws, 0);
		return WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
	}

	// Starts command with args in the folder, its output going to the files
	// named. Past the file-size limit writes fail as on a full disk (the
	// tool is left to ignore SIGXFSZ itself; Windows has none, so wine must
	// see the write fail). A run that hangs is ended by SIGALRM.
	pid_t spawn(std::vector<std::string> command, const std::vector<std::string> &args,
		    const fs::path &out, const fs::path &err, const process_setup &setup)
	{
		if (setup.as_nobody && geteuid() == 0)
			command = nobody_command(command);
		command.insert(command.end(), args.begin(), args.end());
		std::fflush(nullptr); // else the child's freopen writes out the test's own lines again
		pid_t pid = fork();
		if (pid == 0) {
			std::vector<char *> argv = argv_of(command);
			rlimit fsize{setup.file_size_limit, setup.file_size_limit};
			rlimit as{setup.address_space_limit, setup.address_space_limit};
			signal(SIGXFSZ, windows ? SIG_IGN : SIG_DFL);
			if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &fsize) != 0 ||
			    setrlimit(RLIMIT_AS, &as) != 0 ||
			    !freopen(out.c_str(), setup.append ? "a" : "w", stdout) ||
			    !freopen(err.c_str(), setup.append ? "a" : "w", stderr))
				_exit(126);
			if (setup.processors > 0)
				keep_to_processors(setup.processors);
			if (windows)
				fixed_address_space();
			if (setup.no_null_device && !hide_dev())
				_exit(cannot_hide_dev);
			if (setup.closed_fd >= 0)
				close(setup.closed_fd);
			if (int p[2]; setup.broken_pipe_fd >= 0 && pipe(p) == 0) {
				close(p[0]);
				dup2(p[1], setup.broken_pipe_fd);
				close(p[1]);
			}
			if (setup.umask_bits >= 0)
				umask(static_cast<mode_t>(setup.umask_bits));
			signal(SIGPIPE, SIG_DFL);
			signal(SIGINT, setup.ignore_sigint ? SIG_IGN : SIG_DFL);
			sigset_t blocked;
			sigemptyset(&blocked);
			if (setup.block_sigint)
				sigaddset(&blocked, SIGINT);
			sigprocmask(SIG_SETMASK, &blocked, nullptr);
			if (setup.as_nobody && geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
				_exit(126);
			alarm(hang_seconds);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		return pid;
	}

	// Waits until found() is true, while the program pid is still running;
	// false if the program ended first.
	template <typename found_fn> static bool wait_until(pid_t pid, found_fn found)
	{
		while (!found()) {
			siginfo_t info{};
			if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
			    info.si_pid == pid)
				return found();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return true;
	}

	// Waits until the program pid waits in flock for another's lock, as
	// /proc/locks shows it ("2: -> FLOCK  ADVISORY  WRITE 4242 ..."), having
	// waited its while without waiting there; false if it ended first.
	static bool wait_for_lock_wait(pid_t pid)
	{
		char waiter[32];
		std::snprintf(waiter, sizeof waiter, " %ld ", static_cast<long>(pid));
		return wait_until(pid, [&] {
			std::ifstream locks("/proc/locks");
			for (std::string line; std::getline(locks, line);)
				if (line.find("-> FLOCK") != std::string::npos &&
				    line.find(waiter) != std::string::npos)
					return true;
			return false;
		});
	}

	result run_command(const std::vector<std::string> &command, const std::vector<std::string> &args,
			   const process_setup &setup = {})
	{
		fs::path out = root / "stdout", err = root / "stderr";
		int status = wait_for(spawn(command, args, out, err, setup));
		return {status, read_file(out), read_file(err)};
	}
};

inline bool prepared_from(const bytes &before, const bytes &after)
{
	return after == prepared(before);
}

// A lock on a file, taken as another program would take it, until release
// or the end of the scope.
struct held_lock {
	int fd;
	held_lock(const fs::path &p, bool exclusive) : fd(open(p.c_str(), O_RDONLY))
	{
		EXPECT_EQ(flock(fd, exclusive ? LOCK_EX : LOCK_SH), 0) << std::strerror(errno);
	}
	~held_lock() { close(fd); }
	void release() { flock(fd, LOCK_UN); }
	held_lock(const held_lock &) = delete;
	held_lock &operator=(const held_lock &) = delete;
};

// How the lock tests see a run wait, where it writes no line.
inline const char *no_lock_waits()
{
	return fs::exists("/proc/locks") ? nullptr
					 : "a run's wait is seen in /proc/locks, which only Linux has";
}

// The waiting line that a run shows on a terminal, while this test
// process holds the lock.
inline std::string waiting_line(const char *program)
{
	std::string comm;
	std::getline(std::ifstream("/proc/self/comm"), comm);
	return std::string(program) + ": Vordalune.bin: waiting for another program's lock, held by " + comm +
	       " (pid " + std::to_string(getpid()) +
	       "); Ctrl-C stops this run and leaves everything as it was\n";
}

// A program's stderr as a pipe (a FIFO) or a terminal (a pseudo-terminal in
// raw mode, so that the bytes come as they were written, 500 columns wide):
// the name that the program opens, and what it wrote there.
struct err_stream {
	fs::path name;
	int read_fd = -1, terminal_fd = -1;
	std::string text;
	err_stream(const fs::path &folder, bool terminal)
	{
		if (terminal) {
			read_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
			EXPECT_TRUE(read_fd >= 0 && grantpt(read_fd) == 0 && unlockpt(read_fd) == 0)
				<< std::strerror(errno);
			name = ptsname(read_fd);
			terminal_fd = open(name.c_str(), O_RDWR | O_NOCTTY);
			termios t{};
			EXPECT_EQ(tcgetattr(terminal_fd, &t), 0) << std::strerror(errno);
			cfmakeraw(&t);
			tcsetattr(terminal_fd, TCSANOW, &t);
			// Wide enough for any line: wine's console breaks lines at its width.
			winsize size{};
			size.ws_row = 25;
			size.ws_col = 500;
			ioctl(terminal_fd, TIOCSWINSZ, &size);
		} else {
			name = folder / "err.fifo";
			fs::remove(name);
			EXPECT_EQ(mkfifo(name.c_str(), 0600), 0) << std::strerror(errno);
			read_fd = open(name.c_str(), O_RDONLY | O_NONBLOCK);
		}
	}
	~err_stream()
	{
		close(read_fd);
		if (terminal_fd >= 0)
			close(terminal_fd);
		else
			fs::remove(name);
	}
	const std::string &read()
	{
		char buf[4096];
		for (ssize_t n; (n = ::read(read_fd, buf, sizeof buf)) > 0;)
			text.append(buf, static_cast<std::size_t>(n));
		return text;
	}
	err_stream(const err_stream &) = delete;
	err_stream &operator=(const err_stream &) = delete;
};

// What every completed run must leave: the image prepared, and a copy
// identical to it.
inline void expect_prepared(const bytes &before, const bytes &after, const bytes &copy)
{
	EXPECT_TRUE(prepared_from(before, after))
		<< "the image is not prepared: " << after.size() << " bytes from " << before.size();
	EXPECT_TRUE(copy == after) << "copy differs from image";
}

inline std::string summary_line(std::uint32_t len)
{
	char s[64];
	std::snprintf(s, sizeof s, "major 1, minor 2, len %x nlen %x\n", len, prepared_length(len));
	return lines(s);
}

#endif
