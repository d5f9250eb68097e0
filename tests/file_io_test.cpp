// Windowed reading, mapped and plain: the same bytes in the same order, in
// pieces no larger than a window, whatever the range's ends.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io.h"
#include "temp_file.h"

namespace {

const read_method methods[] = {read_method::mapped, read_method::plain};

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
	for (read_method how : methods) {
		for (auto [from, to] : ranges) {
			SCOPED_TRACE((how == read_method::mapped ? "mapped " : "plain ") +
				     std::to_string(from) + ".." + std::to_string(to));
			std::string got, error;
			bool small = true;
			auto take = [&](const unsigned char *p, std::size_t n) {
				got.append(reinterpret_cast<const char *>(p), n);
				small = small && n <= w;
				return true;
			};
			EXPECT_TRUE(read_range(file.f, from, to, how, take, error));
			EXPECT_EQ(error, "");
			EXPECT_TRUE(got == file.content.substr(from, to - from));
			EXPECT_TRUE(small);
		}
	}
}

TEST(ReadRange, TakeStopsTheReading)
{
	read_file file(3 * read_window);
	for (read_method how : methods) {
		int pieces = 0;
		std::string error;
		EXPECT_FALSE(read_range(
			file.f, 0, 3 * read_window, how,
			[&](const unsigned char *, std::size_t) { return ++pieces < 2; }, error));
		EXPECT_EQ(pieces, 2);
		EXPECT_EQ(error, "");
	}
}

TEST(ReadRange, PlainReadingPastTheEndFails)
{
	read_file file(1000);
	std::string error;
	EXPECT_FALSE(read_range(
		file.f, 0, 2000, read_method::plain, [](const unsigned char *, std::size_t) { return true; },
		error));
	EXPECT_EQ(error, "file ended early; was it changed meanwhile?");
}

} // namespace
