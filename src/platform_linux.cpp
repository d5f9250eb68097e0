// The calls of platform.h that Linux makes with calls of its own: the
// exchange of two files, clones, the kernel's copy, the kind of a file
// system, and the processors that the process may run on.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform.h"

// Through the system call itself, which older C libraries do not wrap.
// Refused by kernels older than the call, and by file systems that cannot
// exchange (EINVAL); a missing file is ENOENT. Only a regular file at to is
// exchanged: anything else (a folder) is left to the rename, whose failure
// names it.
std::string exchange_files(const char *from, const char *to, bool &exchanged)
{
	exchanged = false;
	struct stat s {};
	if (lstat(to, &s) != 0 || !S_ISREG(s.st_mode))
		return "";
	if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
		exchanged = true;
		return "";
	}
	return errno == ENOSYS || errno == EINVAL || errno == ENOENT || errno == EOPNOTSUPP ? ""
											    : last_error();
}

// XFS, btrfs and, where the server can, overlayfs, NFS 4.2 and CIFS share
// blocks through one ioctl; the others refuse it, each with its own errno.
std::string clone_file(std::FILE *to, std::FILE *from)
{
	return ioctl(fileno(to), FICLONE, fileno(from)) == 0 ? "" : last_error();
}

void close_pipe(kernel_pipe &p)
{
	for (int *fd : {&p.read_end, &p.write_end})
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
}

std::string open_pipe(kernel_pipe &p)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return last_error();
	p.read_end = ends[0];
	p.write_end = ends[1];
	return "";
}

std::string size_pipe(const kernel_pipe &p, std::size_t n)
{
	return fcntl(p.write_end, F_SETPIPE_SZ, static_cast<int>(n)) >= 0 ? "" : last_error();
}

// Where copy_file_range would only copy through a pipe of its own: what the
// kernel does where the file system has no copy of its own, in smaller
// pieces than the tool's pipe takes (docs/performance.md). These file
// systems have nothing else for copy_file_range to do: they cannot share
// blocks (XFS can, and has done so by the clone already where it can), and
// have no server that could copy. Elsewhere (NFS, SMB, FUSE and any not
// known here) copy_file_range does what the file system does best.
bool copies_through_pipe(std::FILE *f)
{
	struct statfs fs {};
	if (fstatfs(fileno(f), &fs) != 0)
		return false;
	switch (fs.f_type) {
	case EXT4_SUPER_MAGIC: // ext2 and ext3 too
	case TMPFS_MAGIC:
	case XFS_SUPER_MAGIC:
		return true;
	default:
		return false;
	}
}

// XFS and btrfs share blocks through the clone, where the files allow;
// tmpfs and ramfs hold files in memory.
file_system_kind file_system_of(std::FILE *f)
{
	struct statfs fs {};
	if (fstatfs(fileno(f), &fs) != 0)
		return file_system_kind::other;
	switch (fs.f_type) {
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
		return file_system_kind::shares_blocks;
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
		return file_system_kind::memory;
	default:
		return file_system_kind::other;
	}
}

namespace {

// A splice, again after an interruption. A file system that cannot splice
// refuses at once (EINVAL): no failure, and nothing moved.
std::string spliced(int from, loff_t *from_at, int to, loff_t *to_at, std::size_t n, std::size_t &got)
{
	ssize_t r;
	do
		r = splice(from, from_at, to, to_at, n, 0);
	while (r < 0 && errno == EINTR);
	got = r > 0 ? static_cast<std::size_t>(r) : 0;
	return r >= 0 || errno == EINVAL ? "" : last_error();
}

} // namespace

std::string splice_in(std::FILE *from, std::uint64_t offset, const kernel_pipe &p, std::size_t n,
		      std::size_t &got)
{
	auto at = static_cast<loff_t>(offset);
	return spliced(fileno(from), &at, p.write_end, nullptr, n, got);
}

std::string splice_out(const kernel_pipe &p, std::FILE *to, std::uint64_t offset, std::size_t n,
		       std::size_t &got)
{
	auto at = static_cast<loff_t>(offset);
	return spliced(p.read_end, nullptr, fileno(to), &at, n, got);
}

// Refused where the kernel is older than the call (ENOSYS), the files lie
// on two file systems that it cannot copy between (EXDEV), or their file
// system cannot copy (EOPNOTSUPP, EINVAL): each a reason to write the copy
// instead, not a failure.
std::string copy_in_kernel(std::FILE *to, std::FILE *from, std::uint64_t offset, std::size_t n,
			   std::size_t &got)
{
	auto in = static_cast<loff_t>(offset), out = in;
	ssize_t r;
	do
		r = copy_file_range(fileno(from), &in, fileno(to), &out, n, 0);
	while (r < 0 && errno == EINTR);
	got = r > 0 ? static_cast<std::size_t>(r) : 0;
	if (r >= 0)
		return "";
	switch (errno) {
	case EXDEV:
	case ENOSYS:
	case EOPNOTSUPP:
	case EINVAL:
		return "";
	default:
		return last_error();
	}
}

// The CPU affinity, which a container or taskset may have narrowed below
// the machine's processors.
unsigned processor_count()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return static_cast<unsigned>(CPU_COUNT(&set));
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}

// Who holds a lock: the holders of flock's locks on f, by /proc/locks: a line for each lock,
// "3: FLOCK  ADVISORY  WRITE 4242 fe:00:10953681 0 EOF", with the holder's
// pid, then the file system's device (major:minor, in hexadecimal) and the
// file's inode; a program waiting for the lock has a line with "->", left
// out. Each holder is named by /proc/PID/comm.
std::string lock_holders(std::FILE *f, const char *)
{
	std::string holders;
	struct stat s {};
	std::ifstream locks("/proc/locks");
	if (fstat(fileno(f), &s) != 0 || !locks)
		return holders;
	char file[64];
	std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(s.st_dev), minor(s.st_dev),
		      static_cast<unsigned long long>(s.st_ino));
	std::vector<long> pids;
	for (std::string line; std::getline(locks, line);) {
		std::istringstream fields(line);
		std::string number, type, kind, access, id;
		long pid = 0;
		if (line.find("->") != std::string::npos ||
		    !(fields >> number >> type >> kind >> access >> pid >> id) || type != "FLOCK" ||
		    id != file || pid <= 0 || pid == getpid() ||
		    std::count(pids.begin(), pids.end(), pid) > 0)
			continue;
		pids.push_back(pid);
		std::string name;
		std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
		holders += (holders.empty() ? "" : ", ") + (name.empty() ? "" : name + " ") + "(pid " +
			   std::to_string(pid) + ")";
	}
	return holders;
}
