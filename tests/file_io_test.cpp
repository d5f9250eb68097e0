// Windowed reading: the same bytes in the same order, in pieces no larger
// than a window, whatever the range's ends and however short the reads
// that the platform gives.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

} // namespace
