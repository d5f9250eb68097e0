// What the tool's file access does the same way on every platform, on top
// of the platform's calls (platform.h): reading a range of a file in
// windows, reading a fixed number of bytes, checksumming a range on several
// threads (file_checksum.cpp), waiting for a lock, and the buffers that
// every read and write goes through.
#ifndef FILE_IO_H
#define FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

// Every buffer that the kernel reads into or writes from starts at a page
// boundary (docs/performance.md says why).
inline constexpr std::size_t io_alignment = 4096;

struct io_buffer_free {
	void operator()(unsigned char *p) const noexcept
	{
		::operator delete[](p, std::align_val_t{io_alignment});
	}
};
using io_buffer = std::unique_ptr<unsigned char[], io_buffer_free>;

// n bytes, not initialised, starting at a page boundary; std::bad_alloc
// when there is no memory for them. The one way the tool gets an I/O
// buffer.
io_buffer make_io_buffer(std::size_t n);

// The most a piece handed out by read_range holds, and so the most memory
// that reading needs.
inline constexpr std::size_t read_window = std::size_t{1} << 20;

// The length of the piece that starts at at, in a range that ends at to:
// pieces end at multiples of window, so that every read but the first and
// the last is of whole, aligned windows.
constexpr std::size_t read_piece(std::uint64_t at, std::uint64_t to, std::size_t window = read_window)
{
	std::uint64_t end = (at / window + 1) * window;
	return static_cast<std::size_t>((end < to ? end : to) - at);
}

// Images shorter than this are written in the pass that checksums them,
// never cloned (docs/performance.md).
inline constexpr std::uint64_t min_clone_length = std::uint64_t{16} << 20;

// How long a run waits quietly for another program's lock before it says
// that it waits, and how often it looks meanwhile.
inline constexpr unsigned lock_quiet_ms = 1000;
inline constexpr unsigned lock_poll_ms = 10;

using read_at_fn = std::string (*)(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
				   std::size_t &got);
using take_fn = std::function<bool(const unsigned char *, std::size_t)>;
using lock_fn = std::string (*)(std::FILE *f, bool exclusive, bool wait, bool &busy);

// How a read of a range ended: every byte read and taken; stopped by take;
// the file ended before the range did (another program cut it short);
// reading failed, error says why.
enum class read_result { done, stopped, ended_early, failed };

// Why a read that ended as result failed, for its line: a file that ended
// early was changed by another program, which each program says in its own
// words; "" for a read that did not fail.
inline std::string read_failure(read_result result, const std::string &error, const char *changed)
{
	return result == read_result::ended_early ? changed : result == read_result::failed ? error : "";
}

// Hands the bytes [from, to) of f, read through read into buf, which holds
// window bytes, to take, in order, in the pieces of read_piece. The one
// loop through which the programs read a range.
read_result read_windows(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
			 unsigned char *buf, std::size_t window, const take_fn &take, std::string &error);

// The same in pieces of at most read_window bytes, into a buffer of its own.
read_result read_range(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
		       const take_fn &take, std::string &error);

// Reads exactly n bytes of f at offset into buf.
read_result read_exactly(read_at_fn read, std::FILE *f, std::uint64_t offset, unsigned char *buf,
			 std::size_t n, std::string &error);

// The checksum of a long range is cut into slices that threads take in
// turn, each reading into a buffer of its own of checksum_window bytes,
// which each thread but the calling one makes itself: one that finds no
// memory for it leaves its slices to the others. Threads start only where
// each gets at least min_checksum_slice bytes, and at most
// max_checksum_threads of them.
inline constexpr std::size_t checksum_window = std::size_t{256} << 10;
inline constexpr std::uint64_t min_checksum_slice = std::uint64_t{8} << 20;
inline constexpr unsigned max_checksum_threads = 8;

// How many threads checksum length bytes for a process that may run on
// processors of them.
unsigned checksum_threads(std::uint64_t length, unsigned processors);

// Carries crc over the bytes [from, to) of f, read through read, on threads
// threads (1 or more), the calling thread one of them (and the only one,
// should no other start), joining the slices' checksums by crc16_combine.
// done, or how the first slice that failed ended (never stopped); crc is
// changed only when done.
read_result checksum_slices(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
			    unsigned threads, std::uint16_t &crc, std::string &error);

// checksum_slices through the platform's read_at.
read_result checksum_range(std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned threads,
			   std::uint16_t &crc, std::string &error);

// Threads that are joined however their scope is left.
struct joined_threads {
	std::vector<std::thread> threads;
	joined_threads() = default;
	joined_threads(const joined_threads &) = delete;
	joined_threads &operator=(const joined_threads &) = delete;
	~joined_threads()
	{
		for (std::thread &t : threads)
			t.join();
	}
};

// Takes the lock through lock; should another program hold it for longer
// than lock_quiet_ms, calls waiting once and then waits for it.
std::string wait_for_lock(lock_fn lock, std::FILE *f, bool exclusive, const std::function<void()> &waiting);

#endif
