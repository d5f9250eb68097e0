// verify_db_bin: checks that images are correctly prepared.
//
//	verify_db_bin [--] [file...]
//	verify_db_bin -h | --help | --version
//
// For each file, Vordalune.bin when none is named, one line on stdout: that
// it is a prepared image, with its version, length and checksum, or the
// first reason that it is not. The files are only read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "crc16.h"
#include "file_io.h"
#include "image_layout.h"
#include "process.h"

namespace {

constexpr char progname[] = "verify_db_bin";
constexpr int exit_prepared = 0;
constexpr int exit_not_prepared = 1;
constexpr int exit_trouble = 2;
constexpr char usage[] = "usage: verify_db_bin [--] [file...]\n";
constexpr char help[] = "       verify_db_bin -h | --help | --version\n"
			"Checks, only reading them, that the files (Vordalune.bin when none is\n"
			"named) are correctly prepared images, and prints a line for each: that it\n"
			"is, with its version, length and checksum, or the first reason it is not.\n"
			"Exit status:\n"
			"  0  every file is a correctly prepared image\n"
			"  1  some file is not, and its line on stdout says why\n"
			"  2  trouble, in one line on stderr: wrong arguments, a file that could\n"
			"     not be read, or standard output that could not take the lines\n";

int trouble(const char *file, const std::string &reason)
{
	std::fprintf(stderr, "%s: %s: %s\n", progname, file, reason.c_str());
	return exit_trouble;
}

int not_prepared(const char *file, const std::string &reason)
{
	std::printf("%s: not prepared: %s\n", file, reason.c_str());
	return exit_not_prepared;
}

std::string hex16(std::uint16_t v)
{
	char s[8];
	std::snprintf(s, sizeof s, "0x%04X", v);
	return s;
}

// Reads exactly n bytes at offset, or says why not.
bool read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::string &error)
{
	clear_error();
	if (seek_to(f, offset) == 0 && std::fread(buf, 1, n, f) == n)
		return true;
	error = std::ferror(f) ? last_error() : ended_early;
	return false;
}

// Whether a prepared image looks prepared twice. A second run appends one
// block, so that its first bytes, up to first (len - 16), are a prepared
// image once their length field holds first, as the first run stamped it.
// Only that field differs from the bytes as they stand, whose register is
// crc_first; by the CRC's linearity the checksum of that image is crc_first
// XOR the difference of the two headers' registers carried over the bytes
// after the header.
bool prepared_twice(const unsigned char *header, std::uint64_t first, std::uint16_t crc_first)
{
	if (first < min_prepared_length)
		return false;
	unsigned char first_header[header_end];
	std::memcpy(first_header, header, header_end);
	put_le32(first_header + length_offset, static_cast<std::uint32_t>(first));
	auto diff = static_cast<std::uint16_t>(crc16_update(0, header, header_end) ^
					       crc16_update(0, first_header, header_end));
	return (crc_first ^ crc16_zeros(diff, first - header_end)) == 0;
}

// The checks in the order of the layout: a whole number of blocks, at least
// a header's worth; the length field; the trailer. A shared lock keeps
// prep_db_bin from changing the file meanwhile.
int verify(const char *name)
{
	file_ptr f;
	file_stat st;
	std::string error = open_file(name, open_mode::read, f);
	if (error.empty())
		error = lock_file(f.get(), false);
	if (error.empty())
		error = stat_file(f.get(), st);
	if (!error.empty())
		return trouble(name, error);
	const std::uint64_t len = st.size;
	if (len < min_prepared_length)
		return not_prepared(name, std::to_string(len) +
						  " bytes, shorter than the smallest prepared image (" +
						  std::to_string(min_prepared_length) + " bytes)");
	if (len % block_size != 0)
		return not_prepared(name, std::to_string(len) + " bytes, not a multiple of " +
						  std::to_string(block_size));

	unsigned char header[header_end];
	if (!read_at(f.get(), 0, header, sizeof header, error))
		return trouble(name, error);
	std::uint32_t field = get_le32(header + length_offset);
	if (field != len)
		return not_prepared(name, "length field says " + std::to_string(field) +
						  " bytes, the file has " + std::to_string(len));

	// Read in two parts, the last block apart, for prepared_twice.
	const std::uint64_t first = len - block_size;
	const std::uint64_t split = first > header_end ? first : header_end;
	std::uint16_t crc = crc16_update(0, header, sizeof header);
	unsigned char last[block_size];
	const auto rest = static_cast<std::size_t>(len - split);
	error = checksum_range(f.get(), header_end, split, crc);
	if (!error.empty() || !read_at(f.get(), split, last, rest, error))
		return trouble(name, error);
	const std::uint16_t crc_first = crc;
	crc = crc16_update(crc, last, rest - trailer_size);
	auto stored = static_cast<std::uint16_t>(last[rest - 2] << 8 | last[rest - 1]);
	if (stored != crc)
		return not_prepared(name, "stored checksum " + hex16(stored) + ", computed " + hex16(crc));

	std::string twice;
	if (prepared_twice(header, first, crc_first))
		twice = "; its first " + std::to_string(first) +
			" bytes are a prepared image too: prepared twice?";
	std::printf("%s: prepared, version %u.%u, %" PRIu64 " bytes, checksum %s%s\n", name,
		    unsigned{get_le16(header + major_offset)}, unsigned{get_le16(header + minor_offset)}, len,
		    hex16(crc).c_str(), twice.c_str());
	return exit_prepared;
}

// verify, with an exception (a lack of memory) as trouble with that file.
int verify_caught(const char *name)
{
	try {
		return verify(name);
	} catch (const std::bad_alloc &) {
		return trouble(name, "out of memory");
	} catch (const std::exception &e) {
		return trouble(name, e.what());
	}
}

// What has been printed must have reached standard output.
int finish_output(int status)
{
	clear_error();
	if (std::fflush(stdout) != 0)
		return trouble("standard output", last_error());
	return status;
}

} // namespace

int main(int argc, char *argv[])
{
	open_standard_streams();
	// An option comes alone, and only the first argument can be one; "--"
	// ends them, before names that begin with "-".
	int first = 1;
	if (argc > 1 && argv[1][0] == '-') {
		std::string_view option = argv[1];
		if (argc == 2 && (option == "-h" || option == "--help")) {
			std::fputs(usage, stdout);
			std::fputs(help, stdout);
			return finish_output(exit_prepared);
		}
		if (argc == 2 && option == "--version") {
			std::printf("%s %s\n", progname, PREP_VERSION);
			return finish_output(exit_prepared);
		}
		if (option != "--") {
			std::fputs(usage, stderr);
			return exit_trouble;
		}
		first = 2;
	}
	int status = exit_prepared;
	const char *const default_files[] = {image_name};
	const char *const *files = argc > first ? argv + first : default_files;
	int count = argc > first ? argc - first : 1;
	for (int i = 0; i < count; i++) {
		int verdict = verify_caught(files[i]);
		if (verdict > status)
			status = verdict;
	}
	return finish_output(status);
}
