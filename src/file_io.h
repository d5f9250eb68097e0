// The file access that differs between platforms: error texts, 64-bit
// seeks, replacing a file by rename, reading a file a window at a time
// through memory maps where the platform has them (POSIX and Windows), with
// plain reads as the fallback everywhere else, and making a file share
// another's blocks where the file system can (Linux).
#ifndef FILE_IO_H
#define FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

struct file_closer {
	void operator()(std::FILE *f) const { std::fclose(f); }
};
// A stream that is closed, unchecked, when it goes out of scope; a close
// whose failure matters is made explicitly.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The most a piece handed out by read_range holds, and so the most memory
// that reading needs: small enough to stay in the CPU's cache between the
// checksum and the copy.
inline constexpr std::size_t read_window = std::size_t{1} << 20;

// Shorter images are copied, not cloned: a clone's fixed costs (its
// transaction, then copy-on-write for every later write into either file)
// are those of writing several MiB.
inline constexpr std::uint64_t min_clone_length = std::uint64_t{16} << 20;

enum class read_method { mapped, plain };

// Why a file held fewer bytes than its size promised.
inline constexpr char ended_early[] = "file ended early; was it changed meanwhile?";

// Forgets the last error, before a call whose failure is to be reported.
void clear_error();

// Why the last failed C library call failed, in the system's own words: on
// Windows the message for the underlying system error, elsewhere the text
// of errno.
std::string last_error();

// Moves f to offset from the start; 0 on success, as fseek.
int seek_to(std::FILE *f, std::uint64_t offset);

// Renames from to to, replacing any file there; "" on success, else why not.
std::string replace_file(const char *from, const char *to);

// Hands the bytes [from, to) of f to take, in order, in pieces of at most
// read_window bytes. Mapped reading falls back to plain reading where the
// file cannot be mapped. Gives true when every piece was read and taken;
// false when take returned false (error left empty) or when reading failed
// (error says why). The stream's position afterwards is unspecified.
bool read_range(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how,
		const std::function<bool(const unsigned char *, std::size_t)> &take, std::string &error);

// Every call through which the preparer touches the file system, so that a
// test can make any one of them fail; the programs use system_file_ops.
// Each is the C library's or the function above of the same name.
struct file_ops {
	std::FILE *(*open)(const char *name, const char *mode);
	std::size_t (*read)(void *buf, std::size_t n, std::FILE *f);
	std::size_t (*write)(const void *buf, std::size_t n, std::FILE *f);
	int (*seek)(std::FILE *f, std::uint64_t offset);
	int (*flush)(std::FILE *f);
	int (*close)(std::FILE *f);
	// The size of a file; "" on success, else why it is not known.
	std::string (*size)(const char *name, std::uint64_t &size);
	bool (*read_range)(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how,
			   const std::function<bool(const unsigned char *, std::size_t)> &take,
			   std::string &error);
	std::string (*rename)(const char *from, const char *to);
	// Cuts a file back to size; "" on success, else why not.
	std::string (*resize)(const char *name, std::uint64_t size);
	int (*remove)(const char *name);
	// Makes to, an empty file, share all the blocks of from, so that it
	// holds the same bytes without their being copied; "" on success, else
	// why not (most file systems and platforms cannot).
	std::string (*clone)(std::FILE *to, std::FILE *from);
};

extern const file_ops system_file_ops;

#endif
