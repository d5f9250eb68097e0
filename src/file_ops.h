// Every call through which the preparer touches the file system, so that a
// test can make any one of them fail; the programs use system_file_ops,
// whose calls are those of platform.h, or the C library's of the same name.
#ifndef FILE_OPS_H
#define FILE_OPS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "file_io.h"

// How the copy of an image is made: written in one pass as the image is
// read and checksummed; or by the file system, the kernel's copy or a
// clone (the kernel's copy where the clone is refused), while the image is
// read for the checksum alone, on threads threads, with the copy on a
// thread of its own beside them, or after them.
enum class copy_way { one_pass, kernel_copy, clone };
struct copy_plan {
	copy_way way = copy_way::one_pass;
	unsigned threads = 1;
	bool beside = false;
};

struct file_ops {
	std::string (*open)(const char *name, open_mode how, file_ptr &f);
	std::string (*create)(const char *name, unsigned mode, file_ptr &f, bool &made);
	std::string (*remove)(const char *name);
	lock_fn lock;
	std::string (*duplicate)(std::FILE *f, file_ptr &copy);
	std::string (*stat)(std::FILE *f, file_stat &st);
	std::string (*stat_name)(const char *name, file_stat &st);
	std::string (*restore)(std::FILE *f, const file_stat &st);
	read_at_fn read;
	std::size_t (*write)(const void *buf, std::size_t n, std::FILE *f);
	int (*seek)(std::FILE *f, std::uint64_t offset);
	int (*flush)(std::FILE *f);
	int (*close)(std::FILE *f);
	// Apart from read, as its reads run on several threads at once.
	read_result (*checksum)(std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned threads,
				std::uint16_t &crc, std::string &error);
	std::string (*rename)(const char *from, const char *to, bool sync);
	std::string (*exchange)(const char *from, const char *to, bool &exchanged);
	std::string (*clone)(std::FILE *to, std::FILE *from);
	// The way for the copy of image, length bytes long, on this machine
	// (plan_copy in kernel_copy.h).
	copy_plan (*plan)(std::FILE *image, std::uint64_t length);
	// The calls of the kernel's copy (kernel_copy.h).
	std::string (*open_pipe)(kernel_pipe &p);
	std::string (*size_pipe)(const kernel_pipe &p, std::size_t n);
	bool (*copies_through_pipe)(std::FILE *f);
	std::string (*splice_in)(std::FILE *from, std::uint64_t offset, const kernel_pipe &p, std::size_t n,
				 std::size_t &got);
	std::string (*splice_out)(const kernel_pipe &p, std::FILE *to, std::uint64_t offset, std::size_t n,
				  std::size_t &got);
	std::string (*copy_in_kernel)(std::FILE *to, std::FILE *from, std::uint64_t offset, std::size_t n,
				      std::size_t &got);
	std::string (*sync)(std::FILE *f);
	std::string (*sync_folder)(const char *name);
};

// The calls of file_ops, in the order of its members, as X(call): the one
// list from which the tests build the tables that fail, interrupt or record
// every call.
#define FILE_OPS_CALLS(X)                                                                                    \
	X(open)                                                                                              \
	X(create)                                                                                            \
	X(remove)                                                                                            \
	X(lock)                                                                                              \
	X(duplicate)                                                                                         \
	X(stat)                                                                                              \
	X(stat_name)                                                                                         \
	X(restore)                                                                                           \
	X(read)                                                                                              \
	X(write)                                                                                             \
	X(seek)                                                                                              \
	X(flush)                                                                                             \
	X(close)                                                                                             \
	X(checksum)                                                                                          \
	X(rename)                                                                                            \
	X(exchange)                                                                                          \
	X(clone)                                                                                             \
	X(plan)                                                                                              \
	X(open_pipe)                                                                                         \
	X(size_pipe)                                                                                         \
	X(copies_through_pipe)                                                                               \
	X(splice_in)                                                                                         \
	X(splice_out)                                                                                        \
	X(copy_in_kernel)                                                                                    \
	X(sync)                                                                                              \
	X(sync_folder)

#define FILE_OPS_ENUMERATOR(call) call,
enum class file_call { FILE_OPS_CALLS(FILE_OPS_ENUMERATOR) };
#undef FILE_OPS_ENUMERATOR

#define FILE_OPS_NAME(call) #call,
inline constexpr const char *file_call_names[] = {FILE_OPS_CALLS(FILE_OPS_NAME)};
#undef FILE_OPS_NAME

static_assert(sizeof(file_ops) == std::size(file_call_names) * sizeof(&std::fflush),
	      "FILE_OPS_CALLS lists every member of file_ops");

extern const file_ops system_file_ops;

#endif
