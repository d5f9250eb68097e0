// The calls of platform.h that Linux makes with calls of its own: the
// exchange of two files, clones, and the processors that the process may
// run on.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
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
		// Any program may name itself: no control byte of its name reaches
		// the terminal.
		std::replace_if(
			name.begin(), name.end(),
			[](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
		holders += (holders.empty() ? "" : ", ") + (name.empty() ? "" : name + " ") + "(pid " +
			   std::to_string(pid) + ")";
	}
	return holders;
}
