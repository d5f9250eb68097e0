// A named temporary file holding given bytes, open for reading and writing
// at its start, and removed at the end of the test. (std::tmpfile would do,
// but on Windows it needs rights that users seldom have.)
#ifndef TEMP_FILE_H
#define TEMP_FILE_H

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

struct temp_file {
	std::filesystem::path path;
	std::FILE *f = nullptr;

	explicit temp_file(const std::string &content)
	{
		static std::atomic<int> serial;
		const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
		path = std::filesystem::temp_directory_path() /
		       (std::string("prep_db_bin_unit.") + test->name() + "." + std::to_string(serial++));
		f = std::fopen(path.string().c_str(), "w+b");
		if (f) {
			std::fwrite(content.data(), 1, content.size(), f);
			std::rewind(f);
		}
	}
	~temp_file()
	{
		if (f)
			std::fclose(f);
		std::filesystem::remove(path);
	}
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;
};

#endif
