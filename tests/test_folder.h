// The folders that the end-to-end and fault tests work in, and snapshots of
// what a folder holds, to compare before and after a run.
#ifndef TEST_FOLDER_H
#define TEST_FOLDER_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

// Where the tests make their folders: PREP_DB_BIN_TEST_DIR, so that they
// can run on a file system of one's choice, or the temporary folder.
inline std::filesystem::path test_root()
{
	const char *dir = std::getenv("PREP_DB_BIN_TEST_DIR");
	return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

inline std::string read_file(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// A file of a folder: its contents ("<dir>" for a folder) and modification
// time, which a build that watches the file would see change.
struct entry {
	std::string content;
	std::filesystem::file_time_type mtime;
	bool operator==(const entry &) const = default;
};
using snapshot = std::map<std::string, entry>;

inline snapshot folder_snapshot(const std::filesystem::path &dir)
{
	snapshot s;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		s[e.path().filename().string()] = {e.is_directory() ? "<dir>" : read_file(e.path()),
						   std::filesystem::last_write_time(e.path())};
	return s;
}

#endif
