// Fuzzes a whole run of prep_db_bin: the input is the two arguments, each
// ended by a NUL byte, followed by the image's bytes. After every run the
// folder must hold either the image unchanged and nothing else (a refused
// run), or the prepared image and its identical copy (a completed one).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "crc16.h"
#include "fuzz_folder.h"
#include "image_layout.h"
#include "prep_db_bin.h"

namespace fs = std::filesystem;

namespace {

// The folder each run works in, and the one to return to after it, where
// libFuzzer keeps its corpus by relative names.
fs::path work, home;
std::FILE *devnull;

std::string contents(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "prepare_fuzz: broken: %s\n", what);
		std::abort();
	}
}

// Splits off the text up to the next NUL byte (or the end).
std::string take_arg(std::string &in)
{
	std::size_t end = in.find('\0');
	std::string arg = in.substr(0, end);
	in.erase(0, end == std::string::npos ? in.size() : end + 1);
	return arg;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	home = fs::current_path();
	work = make_fuzz_folder("prepare_fuzz.");
	devnull = std::fopen("/dev/null", "w");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
	std::string in(reinterpret_cast<const char *>(data), size);
	std::string major = take_arg(in), minor = take_arg(in);
	const std::string &before = in;

	fs::current_path(work);
	for (const auto &e : fs::directory_iterator(work))
		fs::remove_all(e.path());
	std::ofstream(image_name, std::ios::binary) << before;

	char arg0[] = "prep_db_bin";
	char *argv[] = {arg0, major.data(), minor.data(), nullptr};
	int status = prep_db_bin(3, argv, system_file_ops, devnull, devnull);

	std::size_t files = std::distance(fs::directory_iterator(work), {});
	std::string after = contents(image_name);
	if (status != 0) {
		check(status == 1 || status == 2, "exit status");
		check(after == before, "a refused run changed the image");
		check(files == 1, "a refused run left a file behind");
		fs::current_path(home);
		return 0;
	}
	auto len = static_cast<std::uint32_t>(before.size());
	auto p = reinterpret_cast<const unsigned char *>(after.data());
	check(before.size() >= header_end, "an image too short to hold a header was prepared");
	check(after.size() == prepared_length(len), "prepared length");
	check(after.size() % block_size == 0 && after.size() - len >= 2 && after.size() - len <= max_tail,
	      "growth");
	check(get_le32(p + length_offset) == after.size(), "length field");
	check(after.compare(0, length_offset, before, 0, length_offset) == 0 &&
		      after.compare(header_end, len - header_end, before, header_end) == 0,
	      "content");
	check(crc16_update(0, p, after.size()) == 0, "checksum");
	char copy[64];
	std::snprintf(copy, sizeof copy, copy_name_format, get_le16(p + major_offset),
		      get_le16(p + minor_offset));
	check(files == 2 && contents(copy) == after, "copy");
	fs::current_path(home);
	return 0;
}
