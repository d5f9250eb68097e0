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
#include <utility>

#include "file_io.h"

// How a step failed: the file and the reason, and the first undo that
// failed after it, if any, reported together in one line once everything
// is undone. Empty when the step did not fail. The one form of failure of
// the run and of its temporary copy.
struct failure {
	std::string file, reason;
	std::string undo_file, undo_reason;

	failure() = default;
	failure(std::string of, std::string why) : file(std::move(of)), reason(std::move(why)) {}
	explicit operator bool() const { return !file.empty(); }
	void undo_failed(const std::string &of, const std::string &why)
	{
		if (undo_file.empty()) {
			undo_file = of;
			undo_reason = why;
		}
	}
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
