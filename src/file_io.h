// What the tool's file access does the same way on every platform, on top
// of the platform's calls (platform.h): reading a range of a file in
// windows, reading a fixed number of bytes, and waiting for a lock.
#ifndef FILE_IO_H
#define FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform.h"

// The most a piece handed out by read_range holds, and so the most memory
// that reading needs: small enough to stay in the CPU's cache between the
// checksum and the copy.
inline constexpr std::size_t read_window = std::size_t{1} << 20;

// The length of the piece that starts at at, in a range that ends at to:
// pieces end at multiples of read_window, so that every read but the first
// and the last, and every write of the copy after them, is of whole,
// aligned windows.
constexpr std::size_t read_piece(std::uint64_t at, std::uint64_t to)
{
	std::uint64_t end = (at / read_window + 1) * read_window;
	return static_cast<std::size_t>((end < to ? end : to) - at);
}

// Shorter images are copied, not cloned: a clone's fixed costs (its
// transaction, then copy-on-write for every later write into either file)
// are those of writing several MiB.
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

// Hands the bytes [from, to) of f, read through read, to take, in order,
// in pieces of at most read_window bytes.
read_result read_range(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
		       const take_fn &take, std::string &error);

// Reads exactly n bytes of f at offset into buf.
read_result read_exactly(read_at_fn read, std::FILE *f, std::uint64_t offset, unsigned char *buf,
			 std::size_t n, std::string &error);

// Takes the lock through lock; should another program hold it for longer
// than lock_quiet_ms, calls waiting once and then waits for it.
std::string wait_for_lock(lock_fn lock, std::FILE *f, bool exclusive, const std::function<void()> &waiting);

#endif
