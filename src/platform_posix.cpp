// The calls of platform.h that every POSIX system (Linux, macOS, the BSDs)
// makes the same way; those where Linux has calls of its own are in
// platform_linux.cpp, and for the others in platform_other_posix.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "platform.h"

namespace {

std::string errno_text()
{
	return std::strerror(errno);
}

// Hands the descriptor fd over to a stream in f, or closes it.
std::string adopt(int fd, const char *mode, file_ptr &f)
{
	std::FILE *s = fdopen(fd, mode);
	if (s == nullptr) {
		std::string why = errno_text();
		close(fd);
		return why;
	}
	f.reset(s);
	return "";
}

constexpr std::int64_t ns_per_s = 1000000000;

std::int64_t ns_of(const struct timespec &t)
{
	return static_cast<std::int64_t>(t.tv_sec) * ns_per_s + t.tv_nsec;
}

// The inverse of ns_of, before 1970 too: tv_nsec must lie in [0, 1e9),
// so the seconds are rounded down, not towards zero.
struct timespec timespec_of(std::int64_t mtime)
{
	std::int64_t s = mtime / ns_per_s, ns = mtime % ns_per_s;
	if (ns < 0) {
		s--;
		ns += ns_per_s;
	}
	struct timespec t {};
	t.tv_sec = static_cast<time_t>(s);
	t.tv_nsec = static_cast<long>(ns);
	return t;
}

void fill_stat(const struct stat &s, file_stat &st)
{
	st.device = static_cast<std::uint64_t>(s.st_dev);
	st.inode = static_cast<std::uint64_t>(s.st_ino);
	st.size = static_cast<std::uint64_t>(s.st_size);
#if defined(__APPLE__)
	st.mtime = ns_of(s.st_mtimespec);
	st.ctime = ns_of(s.st_ctimespec);
#else
	st.mtime = ns_of(s.st_mtim);
	st.ctime = ns_of(s.st_ctim);
#endif
	st.mode = static_cast<unsigned>(s.st_mode & 0777);
}

} // namespace

void clear_error()
{
	errno = 0;
}

std::string last_error()
{
	return errno != 0 ? errno_text() : "input/output error";
}

std::string open_file(const char *name, open_mode how, file_ptr &f)
{
	int fd = open(name,
		      (how == open_mode::update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return errno_text();
	// O_NONBLOCK only kept the open from waiting for a FIFO's writer; the
	// caller refuses anything but a regular file anyway.
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
		std::string why = errno_text();
		close(fd);
		return why;
	}
	return adopt(fd, how == open_mode::update ? "r+b" : "rb", f);
}

std::string create_file(const char *name, unsigned mode, file_ptr &f, bool &made)
{
	int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#ifdef O_NOFOLLOW
	flags |= O_NOFOLLOW;
#endif
	int fd = open(name, flags, static_cast<mode_t>(mode & 0777));
	made = fd >= 0;
	return made ? adopt(fd, "wb", f) : errno_text();
}

bool creation_refused_by_folder(const char *name)
{
	struct stat st;
	return (errno == EACCES || errno == EPERM || errno == EROFS) && lstat(name, &st) != 0 &&
	       errno == ENOENT;
}

std::string remove_file(const char *name)
{
	// unlink, not remove(3), which would take an empty directory too.
	return unlink(name) == 0 || errno == ENOENT ? "" : errno_text();
}

std::string duplicate_file(std::FILE *f, file_ptr &copy)
{
	int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
	return fd < 0 ? errno_text() : adopt(fd, "r+b", copy);
}

std::string lock_file(std::FILE *f, bool exclusive, bool wait, bool &busy)
{
	busy = false;
	while (flock(fileno(f), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) != 0) {
		switch (errno) {
		case EINTR:
			continue;
		case EWOULDBLOCK:
			busy = true;
			return "";
		// File systems that refuse locks, and NFS, whose emulation of
		// flock wants a writable file for an exclusive lock.
		case ENOLCK:
		case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
		case ENOTSUP:
#endif
		case EINVAL:
		case EBADF:
			return "";
		default:
			return errno_text();
		}
	}
	return "";
}

std::string stat_file(std::FILE *f, file_stat &st)
{
	struct stat s {};
	if (fstat(fileno(f), &s) != 0)
		return errno_text();
	if (!S_ISREG(s.st_mode))
		return not_regular;
	fill_stat(s, st);
	return "";
}

std::string stat_name(const char *name, file_stat &st)
{
	struct stat s {};
	if (stat(name, &s) != 0)
		return errno_text();
	fill_stat(s, st);
	return "";
}

bool stream_file(std::FILE *f, file_stat &id)
{
	return f != nullptr && fileno(f) >= 0 && stat_file(f, id).empty();
}

std::string restore_file(std::FILE *f, const file_stat &st)
{
	struct timespec times[2] = {{0, UTIME_OMIT}, timespec_of(st.mtime)};
	if (ftruncate(fileno(f), static_cast<off_t>(st.size)) != 0 || futimens(fileno(f), times) != 0)
		return errno_text();
	return "";
}

int seek_to(std::FILE *f, std::uint64_t offset)
{
	return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

// The rename reaches the disk by sync_folder.
std::string replace_file(const char *from, const char *to, bool)
{
	std::error_code ec;
	std::filesystem::rename(from, to, ec);
	return ec ? ec.message() : "";
}

namespace {

// fsync on macOS leaves the bytes in the drive's own cache; F_FULLFSYNC
// has the drive write them, where the file system can: one that cannot
// (a network file system, FAT on some versions) refuses it as unsupported,
// and then fsync is the most there is. Any other failure, an I/O error
// above all, is the flush's failure.
// Elsewhere a file's bytes take fdatasync, which leaves out the times that
// fsync would write too.
int sync_descriptor(int fd, bool data_only)
{
#if defined(__APPLE__)
	(void)data_only;
	if (fcntl(fd, F_FULLFSYNC) == 0)
		return 0;
	if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL)
		return -1;
	return fsync(fd);
#elif defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
	return data_only ? fdatasync(fd) : fsync(fd);
#else
	(void)data_only;
	return fsync(fd);
#endif
}

} // namespace

std::string sync_file(std::FILE *f)
{
	if (std::fflush(f) != 0 || sync_descriptor(fileno(f), true) != 0)
		return errno_text();
	return "";
}

std::string sync_folder(const char *name)
{
	int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno_text();
	std::string why = sync_descriptor(fd, false) == 0 ? "" : errno_text();
	close(fd);
	return why;
}

std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got)
{
	ssize_t r;
	do
		r = pread(fileno(f), buf, n, static_cast<off_t>(offset));
	while (r < 0 && errno == EINTR);
	got = r < 0 ? 0 : static_cast<std::size_t>(r);
	return r < 0 ? errno_text() : "";
}

// Names are bytes here, and reach the program as they are.
void get_utf8_arguments(int argc, char *argv[], utf8_arguments &args)
{
	args.argc = argc;
	args.argv = argv;
}

namespace {

// Holds the free descriptor fd, the lowest, where there is no null device
// (a minimal chroot or sandbox): by an end of a pipe whose other end is
// closed, which is no file of the run. Read, it is at its end; written, it
// fails (EPIPE), as a pipe that nobody reads does.
void hold_descriptor(int fd)
{
	int ends[2];
	if (pipe(ends) != 0)
		return;
	// The pipe took fd for its reading end.
	if (fd != 0)
		dup2(ends[1], fd);
	for (int end : ends)
		if (end != fd)
			close(end);
}

} // namespace

void open_standard_streams()
{
	// In order, so that each open takes the lowest free descriptor: fd.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1)
			hold_descriptor(fd);
	std::signal(SIGPIPE, SIG_IGN);
}

namespace {

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler must find: the name to remove, if any. The one
// global state of the programs, as a handler has no other way to reach the
// run; lock-free, so that the handler may read it.
std::atomic<const char *> interrupt_remove{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free);

sigset_t interrupt_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : interrupt_signals)
		sigaddset(&set, sig);
	return set;
}

// Only async-signal-safe calls: unlink, signal, sigprocmask, raise.
extern "C" void on_interrupt(int sig)
{
	if (const char *name = interrupt_remove.load())
		unlink(name);
	std::signal(sig, SIG_DFL);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	std::raise(sig);
}

} // namespace

void catch_interrupts()
{
	std::signal(SIGXFSZ, SIG_IGN);
	struct sigaction sa {};
	sa.sa_handler = on_interrupt;
	sa.sa_mask = interrupt_set();
	for (int sig : interrupt_signals) {
		struct sigaction old {};
		// A signal ignored from the start (nohup) stays ignored.
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

void remove_on_interrupt(const char *name)
{
	interrupt_remove.store(name);
}

unsigned hold_interrupts()
{
	sigset_t set = interrupt_set(), old;
	sigprocmask(SIG_BLOCK, &set, &old);
	unsigned held = 0;
	for (unsigned i = 0; i < std::size(interrupt_signals); i++)
		if (sigismember(&old, interrupt_signals[i]) == 1)
			held |= 1u << i;
	return held;
}

void release_interrupts(unsigned held_before)
{
	sigset_t set;
	sigemptyset(&set);
	for (unsigned i = 0; i < std::size(interrupt_signals); i++)
		if ((held_before & 1u << i) == 0)
			sigaddset(&set, interrupt_signals[i]);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool stream_is_terminal(std::FILE *f)
{
	return isatty(fileno(f)) == 1;
}

int put_text(const char *text, std::FILE *f)
{
	return std::fputs(text, f);
}
