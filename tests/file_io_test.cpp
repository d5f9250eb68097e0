// Windowed reading: the same bytes in the same order, in pieces no larger
// than a window, whatever the range's ends and however short the reads
// that the platform gives, into buffers at a page boundary.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc16.h"
#include "file_io.h"
#include "temp_file.h"

namespace {

// Reads as read_at does, but never more than a few bytes at a time.
std::string read_little(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
			std::size_t &got)
{
	return read_at(f, offset, buf, n < 4093 ? n : 4093, got);
}

const read_at_fn methods[] = {read_at, read_little};

std::string content_of_size(std::size_t size)
{
	std::string content;
	for (std::size_t i = 0; i < size; i++)
		content += static_cast<char>(i * 131 + i / 4093);
	return content;
}

struct read_file : temp_file {
	std::string content;

	explicit read_file(std::size_t size)
	    : temp_file(content_of_size(size)), content(content_of_size(size))
	{
		std::fflush(f);
	}
};

TEST(ReadRange, EveryMethodReadsTheRangeInOrder)
{
	const std::size_t w = read_window;
	read_file file(3 * w + 100);
	const std::pair<std::size_t, std::size_t> ranges[] = {
		{0, 0},         {0, 1},     {396, 4096},        {0, w},
		{w - 1, w + 1}, {w, 2 * w}, {396, 3 * w + 100}, {2 * w + 5, 3 * w + 100},
	};
	for (read_at_fn how : methods) {
		for (auto [from, to] : ranges) {
			SCOPED_TRACE((how == read_at ? "whole " : "little ") + std::to_string(from) + ".." +
				     std::to_string(to));
			std::string got, error;
			bool small = true;
			auto take = [&](const unsigned char *p, std::size_t n) {
				got.append(reinterpret_cast<const char *>(p), n);
				small = small && n <= w;
				return true;
			};
			EXPECT_EQ(read_range(how, file.f, from, to, take, error), read_result::done);
			EXPECT_EQ(error, "");
			EXPECT_TRUE(got == file.content.substr(from, to - from));
			EXPECT_TRUE(small);
		}
	}
}

TEST(ReadRange, TakeStopsTheReading)
{
	read_file file(3 * read_window);
	for (read_at_fn how : methods) {
		int pieces = 0;
		std::string error;
		EXPECT_EQ(read_range(
				  how, file.f, 0, 3 * read_window,
				  [&](const unsigned char *, std::size_t) { return ++pieces < 2; }, error),
			  read_result::stopped);
		EXPECT_EQ(pieces, 2);
		EXPECT_EQ(error, "");
	}
}

// A file that ends before the range does was cut short: never a crash, and
// no piece past its end.
TEST(ReadRange, ReadingPastTheEndEndsEarly)
{
	read_file file(read_window + 1000);
	for (read_at_fn how : methods) {
		std::string error;
		std::size_t taken = 0;
		auto take = [&](const unsigned char *, std::size_t n) {
			taken += n;
			return true;
		};
		EXPECT_EQ(read_range(how, file.f, 0, 2 * read_window, take, error), read_result::ended_early);
		EXPECT_EQ(taken, read_window);
		unsigned char buf[2000];
		EXPECT_EQ(read_exactly(how, file.f, read_window, buf, sizeof buf, error),
			  read_result::ended_early);
		EXPECT_EQ(read_exactly(how, file.f, read_window, buf, 1000, error), read_result::done);
	}
}

std::uint16_t crc_of(std::uint16_t crc, const std::string &s)
{
	return crc16_bytewise(crc, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Slices of every length, on up to more threads than there are bytes, with
// ends inside and at the read windows, whole reads and short ones: the
// one-thread checksum of the range, carried on from the register given.
TEST(ChecksumSlices, GiveTheChecksumOfTheRange)
{
	const std::size_t w = checksum_window;
	read_file file(2 * w + 4099);
	const std::pair<std::size_t, std::size_t> ranges[] = {
		{0, 0}, {0, 1}, {396, 397}, {396, 4099}, {1, w + 1}, {w - 3, 2 * w + 3}, {396, 2 * w + 4099},
	};
	for (read_at_fn how : methods) {
		for (auto [from, to] : ranges) {
			for (unsigned threads : {1u, 2u, 3u, 7u, 8u, 13u}) {
				SCOPED_TRACE((how == read_at ? "whole " : "little ") + std::to_string(from) +
					     ".." + std::to_string(to) + " on " + std::to_string(threads) +
					     " threads");
				std::uint16_t crc = 0x5A5A;
				std::string error;
				EXPECT_EQ(checksum_slices(how, file.f, from, to, threads, crc, error),
					  read_result::done);
				EXPECT_EQ(crc, crc_of(0x5A5A, file.content.substr(from, to - from)));
			}
		}
	}
}

std::string read_fails(std::FILE *, std::uint64_t, unsigned char *, std::size_t, std::size_t &got)
{
	got = 0;
	return "Input/output error";
}

// A file shorter than the range fails on whichever slice reaches past its
// end, the last one or several, and a failing read on every slice; the
// register is left as it was.
TEST(ChecksumSlices, FileThatEndsEarlyFails)
{
	read_file file(3000);
	for (unsigned threads : {1u, 2u, 4u}) {
		std::uint16_t crc = 0x1234;
		std::string error;
		EXPECT_EQ(checksum_slices(read_at, file.f, 396, 6000, threads, crc, error),
			  read_result::ended_early)
			<< threads;
		EXPECT_EQ(checksum_slices(read_fails, file.f, 396, 2000, threads, crc, error),
			  read_result::failed);
		EXPECT_EQ(error, "Input/output error");
		EXPECT_EQ(crc, 0x1234);
	}
}

// Whether every read given to read_aligned went into a buffer at a page
// boundary; reads run on several threads.
std::atomic<int> reads_seen{0}, misaligned_reads{0};

std::string read_aligned(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
			 std::size_t &got)
{
	++reads_seen;
	if (reinterpret_cast<std::uintptr_t>(buf) % io_alignment != 0)
		++misaligned_reads;
	return read_at(f, offset, buf, n, got);
}

// The windows of read_range and the buffers of every checksum thread, for
// ranges that start anywhere in the file: the kernel copies into each at a
// page boundary (a read that a file gives short goes on past the
// boundary, which whole reads of a regular file never are).
TEST(Buffers, EveryReadGoesIntoAPageAlignedBuffer)
{
	const std::size_t w = read_window;
	read_file file(2 * w + 4099);
	for (std::size_t n : {std::size_t{1}, io_alignment + 1, w})
		EXPECT_EQ(reinterpret_cast<std::uintptr_t>(make_io_buffer(n).get()) % io_alignment, 0u) << n;
	for (std::size_t from : {std::size_t{0}, std::size_t{396}, w - 1}) {
		SCOPED_TRACE("from " + std::to_string(from));
		reads_seen = misaligned_reads = 0;
		std::string error;
		EXPECT_EQ(read_range(
				  read_aligned, file.f, from, file.content.size(),
				  [](const unsigned char *, std::size_t) { return true; }, error),
			  read_result::done);
		for (unsigned threads : {1u, 3u, 8u}) {
			std::uint16_t crc = 0;
			EXPECT_EQ(checksum_slices(read_aligned, file.f, from, file.content.size(), threads,
						  crc, error),
				  read_result::done);
		}
		EXPECT_GT(reads_seen, 0);
		EXPECT_EQ(misaligned_reads, 0);
	}
}

// Two files swapped in one step where the platform can; where it cannot,
// or one of them is missing, nothing happens and nothing fails.
TEST(Exchange, SwapsTwoFilesOrLeavesThem)
{
	const auto dir = std::filesystem::temp_directory_path() / unique_name("prep_db_bin_exchange");
	std::filesystem::create_directories(dir);
	const std::string a = (dir / "a").string(), b = (dir / "b").string(), none = (dir / "none").string();
	auto content = [](const std::string &name) {
		std::string s;
		if (std::FILE *f = std::fopen(name.c_str(), "rb")) {
			for (int c; (c = std::fgetc(f)) != EOF;)
				s += static_cast<char>(c);
			std::fclose(f);
		}
		return s;
	};
	for (const auto &[name, text] : {std::pair{a, "first"}, std::pair{b, "second"}})
		if (std::FILE *f = std::fopen(name.c_str(), "wb")) {
			std::fputs(text, f);
			std::fclose(f);
		}
	bool exchanged = true;
	EXPECT_EQ(exchange_files(a.c_str(), b.c_str(), exchanged), "");
	EXPECT_EQ(content(a), exchanged ? "second" : "first");
	EXPECT_EQ(content(b), exchanged ? "first" : "second");
	EXPECT_EQ(exchange_files(a.c_str(), none.c_str(), exchanged), "");
	EXPECT_FALSE(exchanged);
	EXPECT_TRUE(std::filesystem::exists(a));
	std::filesystem::remove_all(dir);
}

TEST(ChecksumSlices, ThreadsOnlyForLongRangesAndUpToTheCap)
{
	const std::uint64_t s = min_checksum_slice;
	const struct {
		std::uint64_t length;
		unsigned processors, threads;
	} cases[] = {
		{0, 8, 1},         {s - 1, 8, 1},
		{2 * s - 1, 8, 1}, {2 * s, 8, 2},
		{5 * s, 8, 5},     {100 * s, 2, 2},
		{100 * s, 1, 1},   {100 * s, 64, max_checksum_threads},
		{100 * s, 0, 1},   {1000 * s, 15, max_checksum_threads},
	};
	for (const auto &c : cases)
		EXPECT_EQ(checksum_threads(c.length, c.processors), c.threads)
			<< c.length << " bytes, " << c.processors << " processors";
}

} // namespace
