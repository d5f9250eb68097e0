// The tool's one seam with the file system. The calls that differ between
// platforms (opening without blocking, exclusive creation, locks, the state
// of an open file, error texts, 64-bit seeks, reads at an offset, replacing
// a file by rename, memory maps, clones, flushes to the disk) are declared
// here and defined once per platform, in platform_posix.cpp and
// platform_windows.cpp; file_io.cpp and file_checksum.cpp hold what is the
// same everywhere. Calls that can fail give "" on success, else why not.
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

// The length of the piece that starts at at, in a range that ends at to.
constexpr std::size_t read_piece(std::uint64_t at, std::uint64_t to)
{
	return to - at < read_window ? static_cast<std::size_t>(to - at) : read_window;
}

// Shorter images are copied, not cloned: a clone's fixed costs (its
// transaction, then copy-on-write for every later write into either file)
// are those of writing several MiB.
inline constexpr std::uint64_t min_clone_length = std::uint64_t{16} << 20;

enum class read_method { mapped, plain };
enum class open_mode { read, update };

// What a run needs to know of an open file to see whether it changed, and
// to put it back: its size, and its modification time in the platform's
// own units (only compared and restored, never shown).
struct file_stat {
	std::uint64_t size = 0;
	std::int64_t mtime = 0;
};

// Why a file held fewer bytes than its size promised.
inline constexpr char ended_early[] = "file ended early; was it changed meanwhile?";
inline constexpr char not_regular[] = "not a regular file";

// Forgets the last error, before a call whose failure is to be reported.
void clear_error();

// Why the last failed C library call failed, in the system's own words: on
// Windows the message for the underlying system error, elsewhere the text
// of errno.
std::string last_error();

// Opens an existing file for reading, or reading and writing, without
// waiting for a writer should it be a FIFO, and without its becoming the
// process's terminal should it be one.
std::string open_file(const char *name, open_mode how, file_ptr &f);

// Creates the file name for writing, only if nothing at all stands there:
// never through a link, never over an existing file.
std::string create_file(const char *name, file_ptr &f);

// Removes the name (a link itself, not what it points to), unless it is a
// directory; "" also when there was nothing there.
std::string remove_file(const char *name);

// A second stream on the open file f, for reading and writing: closing it
// leaves f open, and f's lock held.
std::string duplicate_file(std::FILE *f, file_ptr &copy);

// Waits for a lock on the whole of f, exclusive or shared, held until f is
// closed (and any duplicate of it). "" also where the file system has no locks: the run goes on.
std::string lock_file(std::FILE *f, bool exclusive);

// The size and modification time of the open file f, which must be a
// regular file (else the reason is not_regular).
std::string stat_file(std::FILE *f, file_stat &st);

// Cuts the open file f back to st.size and gives it back st.mtime, after
// its changes have been flushed.
std::string restore_file(std::FILE *f, const file_stat &st);

// Moves f to offset from the start; 0 on success, as fseek.
int seek_to(std::FILE *f, std::uint64_t offset);

// Renames from to to, replacing any file there.
std::string replace_file(const char *from, const char *to);

// Writes what f holds to the disk itself, past every cache that a power cut
// would empty, and waits for it: f's bytes and its length.
std::string sync_file(std::FILE *f);

// The same for the names in the folder name: a rename made there survives a
// power cut once this is done.
std::string sync_folder(const char *name);

// Makes to, an empty file open for writing, share all the blocks of from,
// so that it holds the same bytes without their being copied. Most file
// systems and platforms cannot: the reason is then why not.
std::string clone_file(std::FILE *to, std::FILE *from);

// Hands the bytes [from, to) of f to take, in order, in pieces of at most
// read_window bytes. Mapped reading falls back to plain reading where the
// file cannot be mapped. Gives true when every piece was read and taken;
// false when take returned false (error left empty) or when reading failed
// (error says why). The stream's position afterwards is unspecified.
bool read_range(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how,
		const std::function<bool(const unsigned char *, std::size_t)> &take, std::string &error);

// Reads up to n bytes of f at offset into buf, without using or moving the stream's buffer;
// got is how many were read, 0 at the end of the file. "" on success, else why not.
std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got);

// The checksum of a long range is cut into slices that threads take in
// turn, each reading with read_at into a buffer of its own, of
// checksum_window bytes: smaller than read_window, as each thread's buffer
// is fresh memory, whose first use costs a page fault for every page, and
// so that it stays in the CPU's cache between the read and the checksum.
// Threads start only where each gets at least min_checksum_slice bytes,
// below which starting one costs more than it saves, and at most
// max_checksum_threads of them: more gained nothing measurable on a
// machine that a build shares, and each would take a processor from the
// rest of the build. Their buffers take 2 MiB at most.
inline constexpr std::size_t checksum_window = std::size_t{256} << 10;
inline constexpr std::uint64_t min_checksum_slice = std::uint64_t{8} << 20;
inline constexpr unsigned max_checksum_threads = 8;

// How many threads checksum length bytes for a process that may run on
// processors of them.
unsigned checksum_threads(std::uint64_t length, unsigned processors);

// Carries crc over the bytes [from, to) of f on threads threads (1 or
// more), the calling thread one of them (and the only one, should no other
// start), joining the slices' checksums by crc16_combine. A file that ends early is
// ended_early; a failure on any slice is the run's failure, the first
// slice's reason. crc is changed only on success.
std::string checksum_slices(std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned threads,
			    std::uint16_t &crc);

// checksum_slices on as many threads as checksum_threads gives for the
// processors that the process may run on.
std::string checksum_range(std::FILE *f, std::uint64_t from, std::uint64_t to, std::uint16_t &crc);

// Every call through which the preparer touches the file system, so that a
// test can make any one of them fail; the programs use system_file_ops.
// Each is the function above or the C library's of the same name.
struct file_ops {
	std::string (*open)(const char *name, open_mode how, file_ptr &f);
	std::string (*create)(const char *name, file_ptr &f);
	std::string (*remove)(const char *name);
	std::string (*lock)(std::FILE *f, bool exclusive);
	std::string (*duplicate)(std::FILE *f, file_ptr &copy);
	std::string (*stat)(std::FILE *f, file_stat &st);
	std::string (*restore)(std::FILE *f, const file_stat &st);
	std::size_t (*read)(void *buf, std::size_t n, std::FILE *f);
	std::size_t (*write)(const void *buf, std::size_t n, std::FILE *f);
	int (*seek)(std::FILE *f, std::uint64_t offset);
	int (*flush)(std::FILE *f);
	int (*close)(std::FILE *f);
	bool (*read_range)(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how,
			   const std::function<bool(const unsigned char *, std::size_t)> &take,
			   std::string &error);
	std::string (*checksum)(std::FILE *f, std::uint64_t from, std::uint64_t to, std::uint16_t &crc);
	std::string (*rename)(const char *from, const char *to);
	std::string (*clone)(std::FILE *to, std::FILE *from);
	std::string (*sync)(std::FILE *f);
	std::string (*sync_folder)(const char *name);
};

extern const file_ops system_file_ops;

// read_range's mapped half, defined per platform: unmappable when the file
// cannot be mapped at all, so that read_range reads it plainly instead.
enum class map_outcome { done, stopped, failed, unmappable };
map_outcome read_mapped(std::FILE *f, std::uint64_t from, std::uint64_t to,
			const std::function<bool(const unsigned char *, std::size_t)> &take,
			std::string &error);

#endif
