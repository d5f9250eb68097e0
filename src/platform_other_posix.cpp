// The calls of platform.h that only Linux has, as the other POSIX systems
// (macOS, the BSDs) do without them: each refuses, and the run renames
// and writes the copy itself.
#include <thread>

#include "platform.h"

std::string exchange_files(const char *, const char *, bool &exchanged)
{
	exchanged = false;
	return "";
}

std::string clone_file(std::FILE *, std::FILE *)
{
	return "files cannot share blocks here";
}

unsigned processor_count()
{
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}

// Nor do they say who holds a lock.
std::string lock_holders(std::FILE *, const char *)
{
	return "";
}
