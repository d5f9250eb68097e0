// The calls of platform.h that Linux makes with calls of its own: the
// exchange of two files, clones, and the processors that the process may
// run on.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
