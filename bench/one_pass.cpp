// one_pass: runs a command with the kernel's ways of copying a file taken
// away, so that prep_db_bin makes every copy in one pass of its own (read,
// checksum, write) and tool_bench.py can set that pass beside the clone on
// the same machine. The clone (the FICLONE ioctl) is refused as file
// systems refuse it (EOPNOTSUPP); splice and copy_file_range, which earlier
// builds called, as where a file system cannot (EINVAL). Linux on x86-64
// only.
//
//	one_pass command [argument...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

constexpr unsigned nr_at = offsetof(seccomp_data, nr);
constexpr unsigned arch_at = offsetof(seccomp_data, arch);
constexpr unsigned request_at = offsetof(seccomp_data, args) + sizeof(__u64); // ioctl's second, low half

constexpr sock_filter refuse(int error)
{
	return BPF_STMT(BPF_RET | BPF_K,
			SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

// A jump's two counts are the instructions it skips when the test holds
// and when it does not.
constexpr sock_filter filter[] = {
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_at),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_at),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_splice, 5, 0),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 4, 0),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	BPF_STMT(BPF_LD | BPF_W | BPF_ABS, request_at),
	BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FICLONE, 1, 2),
	refuse(EINVAL),
	refuse(EOPNOTSUPP),
	BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: one_pass command [argument...]\n");
		return 2;
	}
	sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
			   const_cast<sock_filter *>(filter)};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
		std::perror("one_pass");
		return 2;
	}
	execvp(argv[1], argv + 1);
	std::perror(argv[1]);
	return 127;
}
