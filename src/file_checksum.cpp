// The checksum of a range of a file, on several threads where it is long
// enough to gain from them: each thread reads and checksums a slice of its
// own, and the slices' checksums are joined in order.
#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crc16.h"
#include "file_io.h"
#include "process.h"

namespace {

struct slice {
	std::uint64_t from = 0, to = 0;
	std::uint16_t crc = 0;
	std::string error;
};

// Runs on a thread of its own, where an exception would end the process:
// every failure, a lack of memory too, is left in the slice.
void checksum_slice(std::FILE *f, slice &s) noexcept
{
	try {
		auto buf = std::make_unique_for_overwrite<unsigned char[]>(read_piece(s.from, s.to));
		for (std::uint64_t at = s.from; at < s.to;) {
			std::size_t got = 0;
			s.error = read_at(f, at, buf.get(), read_piece(at, s.to), got);
			if (s.error.empty() && got == 0)
				s.error = ended_early;
			if (!s.error.empty())
				return;
			s.crc = crc16_update(s.crc, buf.get(), got);
			at += got;
		}
	} catch (const std::bad_alloc &) {
		s.error = "out of memory";
	}
}

// Joins every thread started, however the scope is left.
struct joined_threads {
	std::vector<std::thread> threads;
	~joined_threads()
	{
		for (std::thread &t : threads)
			t.join();
	}
};

} // namespace

unsigned checksum_threads(std::uint64_t length, unsigned processors)
{
	std::uint64_t n = length / min_checksum_slice;
	if (n > processors)
		n = processors;
	if (n > max_checksum_threads)
		n = max_checksum_threads;
	return n > 1 ? static_cast<unsigned>(n) : 1;
}

std::string checksum_slices(std::FILE *f, std::uint64_t from, std::uint64_t to, unsigned threads,
			    std::uint16_t &crc)
{
	const std::uint64_t each = (to - from + threads - 1) / threads;
	std::vector<slice> slices(threads);
	for (unsigned i = 0; i < threads; i++) {
		slices[i].from = from + std::min(to - from, i * each);
		slices[i].to = from + std::min(to - from, (i + 1) * each);
	}
	{
		joined_threads workers;
		workers.threads.reserve(threads);
		std::size_t started = 1;
		try {
			for (; started < slices.size(); started++)
				workers.threads.emplace_back(checksum_slice, f, std::ref(slices[started]));
		} catch (const std::system_error &) {
			// No more threads to be had: the rest is done here.
		}
		checksum_slice(f, slices[0]);
		for (std::size_t i = started; i < slices.size(); i++)
			checksum_slice(f, slices[i]);
	}
	std::uint16_t joined = crc;
	for (const slice &s : slices) {
		if (!s.error.empty())
			return s.error;
		joined = crc16_combine(joined, s.crc, s.to - s.from);
	}
	crc = joined;
	return "";
}

std::string checksum_range(std::FILE *f, std::uint64_t from, std::uint64_t to, std::uint16_t &crc)
{
	return checksum_slices(f, from, to, checksum_threads(to - from, processor_count()), crc);
}
