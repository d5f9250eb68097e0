// The file access and process calls of file_io.h and process.h for POSIX
// systems (Linux, macOS, the BSDs).
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "file_io.h"
#include "process.h"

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

std::int64_t mtime_of(const struct stat &st)
{
#if defined(__APPLE__)
	const struct timespec &t = st.st_mtimespec;
#else
	const struct timespec &t = st.st_mtim;
#endif
	return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

std::string create_file(const char *name, file_ptr &f)
{
	int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
#ifdef O_NOFOLLOW
	flags |= O_NOFOLLOW;
#endif
	int fd = open(name, flags, 0666);
	return fd < 0 ? errno_text() : adopt(fd, "wb", f);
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

std::string lock_file(std::FILE *f, bool exclusive)
{
	while (flock(fileno(f), exclusive ? LOCK_EX : LOCK_SH) != 0) {
		switch (errno) {
		case EINTR:
			continue;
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
	st.size = static_cast<std::uint64_t>(s.st_size);
	st.mtime = mtime_of(s);
	return "";
}

std::string restore_file(std::FILE *f, const file_stat &st)
{
	const struct timespec times[2] = {
		{0, UTIME_OMIT}, {static_cast<time_t>(st.mtime / 1000000000), st.mtime % 1000000000}};
	if (ftruncate(fileno(f), static_cast<off_t>(st.size)) != 0 || futimens(fileno(f), times) != 0)
		return errno_text();
	return "";
}

int seek_to(std::FILE *f, std::uint64_t offset)
{
	return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
}

std::string replace_file(const char *from, const char *to)
{
	std::error_code ec;
	std::filesystem::rename(from, to, ec);
	return ec ? ec.message() : "";
}

std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	ssize_t r = 0;
	while ((r = pread(fileno(f), buf, n, static_cast<off_t>(offset))) < 0)
		if (errno != EINTR)
			return errno_text();
	got = static_cast<std::size_t>(r);
	return "";
}

namespace {

// fsync on macOS leaves the bytes in the drive's own cache; F_FULLFSYNC
// has the drive write them, where the file system can (else, fsync).
// Elsewhere a file's bytes take fdatasync, which leaves out the times that
// fsync would write too.
int sync_descriptor(int fd, bool data_only)
{
#if defined(__APPLE__)
	(void)data_only;
	return fcntl(fd, F_FULLFSYNC) == 0 ? 0 : fsync(fd);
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

// XFS, btrfs and, where the server can, overlayfs, NFS 4.2 and CIFS share
// blocks through one ioctl of Linux; the others refuse it, each with its
// own errno.
std::string clone_file([[maybe_unused]] std::FILE *to, [[maybe_unused]] std::FILE *from)
{
#if defined(__linux__) && defined(FICLONE)
	return ioctl(fileno(to), FICLONE, fileno(from)) == 0 ? "" : errno_text();
#else
	return "files cannot share blocks here";
#endif
}

// Windows start at multiples of read_window, which is a multiple of every
// page size.
map_outcome read_mapped(std::FILE *f, std::uint64_t from, std::uint64_t to,
			const std::function<bool(const unsigned char *, std::size_t)> &take,
			std::string &error)
{
	int fd = fileno(f);
	const std::uint64_t first = from - from % read_window;
	for (std::uint64_t at = first; at < to; at += read_window) {
		std::size_t n = read_piece(at, to);
		void *m = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
		if (m == MAP_FAILED) {
			if (at == first)
				return map_outcome::unmappable;
			error = errno_text();
			return map_outcome::failed;
		}
		std::size_t skip = at < from ? static_cast<std::size_t>(from - at) : 0;
		bool go = take(static_cast<const unsigned char *>(m) + skip, n - skip);
		munmap(m, n);
		if (!go)
			return map_outcome::stopped;
	}
	return map_outcome::done;
}

void open_standard_streams()
{
	// In order, so that each open takes the lowest free descriptor: fd.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

namespace {

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler must find: the name to remove, and whether it is
// set. The one global state of the programs, as a handler has no other way
// to reach the run.
char interrupt_remove[256];
volatile std::sig_atomic_t interrupt_armed = 0;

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
	if (interrupt_armed)
		unlink(interrupt_remove);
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
	interrupt_armed = 0;
	if (name != nullptr && std::strlen(name) < sizeof interrupt_remove) {
		std::strcpy(interrupt_remove, name);
		interrupt_armed = 1;
	}
}

void hold_interrupts()
{
	sigset_t set = interrupt_set();
	sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts()
{
	sigset_t set = interrupt_set();
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

unsigned processor_count()
{
#if defined(__linux__)
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return static_cast<unsigned>(CPU_COUNT(&set));
#endif
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}
