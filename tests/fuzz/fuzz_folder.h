// The folder that one fuzzing process works in: made for it alone in the
// temporary folder, under a name that no other process has taken (so that
// libFuzzer's -jobs, or another user's leftover, never shares it), and
// removed when the process exits.
#ifndef FUZZ_FOLDER_H
#define FUZZ_FOLDER_H

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

inline std::filesystem::path &fuzz_folder()
{
	static std::filesystem::path folder;
	return folder;
}

// create_directory makes the folder only if nothing stands at the name, in
// one step, as mkdtemp does.
inline std::filesystem::path make_fuzz_folder(const char *prefix)
{
	std::random_device seed;
	std::mt19937_64 pick(seed());
	std::filesystem::path &folder = fuzz_folder();
	do
		folder = std::filesystem::temp_directory_path() / (prefix + std::to_string(pick()));
	while (!std::filesystem::create_directory(folder));
	std::atexit([] {
		std::error_code ignored;
		std::filesystem::remove_all(fuzz_folder(), ignored);
	});
	return folder;
}

#endif
