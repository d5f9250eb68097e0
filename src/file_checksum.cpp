// The checksum of a range of a file, on several threads where it is long
// enough to gain from them: the range is cut into slices, which the threads
// take in turn and checksum, each reading into a buffer of its own; the
// slices' checksums are then joined in order. Taken in turn, not dealt out
// in advance, so that a thread that the machine runs slower than the others
// (it has other work) takes fewer.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crc16.h"
#include "file_io.h"

namespace {

// Enough slices for each thread that the last to finish waits little.
constexpr unsigned slices_per_thread = 8;

struct slice {
	std::uint64_t from = 0, to = 0;
	std::uint16_t crc = 0;
	read_result result = read_result::done;
	std::string error;
};

// A gate that the threads wait at until the calling thread has started them
// all: Linux puts a new thread on the processor of the thread that starts
// it, so that one that set to work at once would hold the calling thread off
// its processor until the scheduler moved one of the two, which can take
// milliseconds. A mutex and a condition, not std::latch, whose wait misses
// its wake-up now and then where the library has no wait of the system's
// own to build it on (MinGW's).
struct gate {
	std::mutex m;
	std::condition_variable opened;
	bool open = false;
};

void wait_at(gate &g)
{
	std::unique_lock lock(g.m);
	g.opened.wait(lock, [&g] { return g.open; });
}

void open_gate(gate &g)
{
	{
		std::lock_guard lock(g.m);
		g.open = true;
	}
	g.opened.notify_all();
}

// What the threads share: the slices, the number of the next to take, and
// the gate they start at.
struct shared_slices {
	read_at_fn read = nullptr;
	std::FILE *f = nullptr;
	std::vector<slice> slices;
	std::atomic<std::size_t> next{0};
	gate start;
};

// The most that a checksum's buffer needs to hold, for the range [at, to).
std::size_t window_at(std::uint64_t at, std::uint64_t to)
{
	return to - at < checksum_window ? static_cast<std::size_t>(to - at) : checksum_window;
}

// buf holds window bytes. Every failure, a lack of memory for the
// reason's text too, is left in the slice: an exception would end the
// process on a thread of its own.
bool checksum_slice(read_at_fn read, std::FILE *f, slice &s, unsigned char *buf, std::size_t window) noexcept
{
	try {
		s.result = read_windows(
			read, f, s.from, s.to, buf, window,
			[&s](const unsigned char *p, std::size_t n) {
				s.crc = crc16_update(s.crc, p, n);
				return true;
			},
			s.error);
	} catch (const std::bad_alloc &) {
		s.result = read_result::failed;
		s.error = "out of memory";
	}
	return s.result == read_result::done;
}

void take_slices(shared_slices &work, unsigned char *buf, std::size_t window) noexcept
{
	for (std::size_t i = 0; (i = work.next++) < work.slices.size();)
		if (!checksum_slice(work.read, work.f, work.slices[i], buf, window))
			work.next = work.slices.size(); // the run has failed: the rest is not needed
}

// A thread besides the calling one, with a buffer of its own made on it:
// when memory is short for the buffer, the thread ends at once and leaves
// its slices to the others, so that the outcome is that of fewer threads.
void take_slices_on_thread(shared_slices &work, std::size_t window) noexcept
{
	io_buffer buf;
	try {
		buf = make_io_buffer(window);
	} catch (const std::bad_alloc &) {
		return;
	}
	wait_at(work.start);
	take_slices(work, buf.get(), window);
}

// [from, to) in count slices, whose lengths differ by a byte at most.
std::vector<slice> cut(std::uint64_t from, std::uint64_t to, std::uint64_t count)
{
	std::vector<slice> slices(count);
	const std::uint64_t each = (to - from) / count, rest = (to - from) % count;
	for (std::uint64_t i = 0; i < count; i++) {
		slices[i].from = from + each * i + std::min(i, rest);
		slices[i].to = from + each * (i + 1) + std::min(i + 1, rest);
	}
	return slices;
}

} // namespace

unsigned checksum_threads(std::uint64_t length, unsigned processors)
{
	std::uint64_t n = std::min({length / min_checksum_slice, std::uint64_t{processors},
				    std::uint64_t{max_checksum_threads}});
	return n > 1 ? static_cast<unsigned>(n) : 1;
}

read_result checksum_slices(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
			    unsigned threads, std::uint16_t &crc, std::string &error)
{
	error.clear();
	shared_slices work;
	work.read = read;
	work.f = f;
	// The calling thread's buffer first, as one thread alone would make it:
	// should memory be short for it, the run fails as on one processor.
	const std::size_t window = window_at(from, to);
	io_buffer buf = make_io_buffer(window);
	try {
		work.slices = cut(from, to, threads == 1 ? 1 : std::uint64_t{threads} * slices_per_thread);
	} catch (const std::bad_alloc &) {
		threads = 1;
		work.slices = cut(from, to, 1);
	}
	{
		joined_threads workers;
		// Threads that cannot be had, for want of memory or of threads
		// (an exception of any kind), leave their slices to those started.
		try {
			workers.threads.reserve(threads - 1);
			for (unsigned i = 1; i < threads; i++)
				workers.threads.emplace_back(take_slices_on_thread, std::ref(work), window);
		} catch (...) {
		}
		open_gate(work.start);
		take_slices(work, buf.get(), window);
	}
	std::uint16_t joined = crc;
	for (slice &s : work.slices) {
		if (s.result != read_result::done) {
			error = std::move(s.error);
			return s.result;
		}
		joined = crc16_combine(joined, s.crc, s.to - s.from);
	}
	crc = joined;
	return read_result::done;
}

read_result checksum_range(std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned threads,
			   std::uint16_t &crc, std::string &error)
{
	return checksum_slices(read_at, f, from, to, threads, crc, error);
}
