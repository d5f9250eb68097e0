// A named temporary file holding given bytes, open for reading and writing
// at its start, and removed at the end of the test. (std::tmpfile would do,
// but on Windows it needs rights that users seldom have.)
#ifndef TEMP_FILE_H
#define TEMP_FILE_H

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

// A name for a test's temporary file or folder that no other test program
// uses: the suite may run more than once at a time on one machine.
inline std::string unique_name(const std::string &prefix)
{
	static const std::string program = std::to_string(std::random_device{}());
	static std::atomic<int> serial;
	const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
	return prefix + "." + program + "." + test->name() + "." + std::to_string(serial++);
}

struct temp_file {
	std::filesystem::path path;
	std::FILE *f = nullptr;

	explicit temp_file(const std::string &content)
	{
		path = std::filesystem::temp_directory_path() / unique_name("prep_db_bin_unit");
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
