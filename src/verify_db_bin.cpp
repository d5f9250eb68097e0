// verify_db_bin: checks that images are correctly prepared.
//
//	verify_db_bin [--] [file...]
//	verify_db_bin -h | --help | --version
//
// For each file, Vordalune.bin when none is named, one line on stdout: that
// it is a prepared image, with its version, length and checksum, or the
// first reason that it is not. The files are only read, under a shared
// lock; the run waits for another program's lock, and says so after a
// second.
#include "verify_db_bin.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "command_line.h"
#include "crc16.h"
#include "image_layout.h"

namespace {

constexpr int exit_prepared = 0;
constexpr int exit_not_prepared = 1;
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
constexpr char changed[] = "changed while being read";

struct run {
	const file_ops &ops;
	program prog;
};

int trouble(const run &r, const char *file, const std::string &reason)
{
	report(r.prog, file, reason);
	return exit_trouble;
}

int not_prepared(const run &r, const char *file, const std::string &reason)
{
	std::fprintf(r.prog.out, "%s: not prepared: %s\n", file, reason.c_str());
	return exit_not_prepared;
}

std::string hex16(std::uint16_t v)
{
	char s[8];
	std::snprintf(s, sizeof s, "0x%04X", v);
	return s;
}

// Why a read failed: a file that ends early was cut short meanwhile.
std::string read_error(read_result result, const std::string &error)
{
	return result == read_result::ended_early ? changed : error;
}

// Opens, locks and measures the file.
std::string open_locked(const run &r, const char *name, file_ptr &f, file_stat &st)
{
	std::string error = r.ops.open(name, open_mode::read, f);
	if (error.empty())
		error = wait_for_lock(r.ops.lock, f.get(), false,
				      [&] { report(r.prog, name, waiting_line); });
	if (error.empty())
		error = r.ops.stat(f.get(), st);
	return error;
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
int verify(const run &r, const char *name)
{
	file_ptr f;
	file_stat st;
	if (std::string error = open_locked(r, name, f, st); !error.empty())
		return trouble(r, name, error);
	const std::uint64_t len = st.size;
	if (len < min_prepared_length)
		return not_prepared(r, name,
				    std::to_string(len) +
					    " bytes, shorter than the smallest prepared image (" +
					    std::to_string(min_prepared_length) + " bytes)");
	if (len % block_size != 0)
		return not_prepared(r, name,
				    std::to_string(len) + " bytes, not a multiple of " +
					    std::to_string(block_size));

	unsigned char header[header_end];
	std::string error;
	if (read_result res = read_exactly(r.ops.read, f.get(), 0, header, sizeof header, error);
	    res != read_result::done)
		return trouble(r, name, read_error(res, error));
	std::uint32_t field = get_le32(header + length_offset);
	if (field != len)
		return not_prepared(r, name,
				    "length field says " + std::to_string(field) + " bytes, the file has " +
					    std::to_string(len));

	// Read in two parts, the last block apart, for prepared_twice.
	const std::uint64_t first = len - block_size;
	const std::uint64_t split = first > header_end ? first : header_end;
	std::uint16_t crc = crc16_update(0, header, sizeof header);
	unsigned char last[block_size];
	const auto rest = static_cast<std::size_t>(len - split);
	read_result res = r.ops.checksum(f.get(), header_end, split, crc, error);
	if (res == read_result::done)
		res = read_exactly(r.ops.read, f.get(), split, last, rest, error);
	if (res != read_result::done)
		return trouble(r, name, read_error(res, error));
	// A program that ignores the lock may have written meanwhile.
	file_stat now;
	if (error = r.ops.stat(f.get(), now); !error.empty())
		return trouble(r, name, error);
	if (now.size != st.size || now.mtime != st.mtime)
		return trouble(r, name, changed);
	const std::uint16_t crc_first = crc;
	crc = crc16_update(crc, last, rest - trailer_size);
	auto stored = static_cast<std::uint16_t>(last[rest - 2] << 8 | last[rest - 1]);
	if (stored != crc)
		return not_prepared(r, name, "stored checksum " + hex16(stored) + ", computed " + hex16(crc));

	std::string twice;
	if (prepared_twice(header, first, crc_first))
		twice = "; its first " + std::to_string(first) +
			" bytes are a prepared image too: prepared twice?";
	std::fprintf(r.prog.out, "%s: prepared, version %u.%u, %" PRIu64 " bytes, checksum %s%s\n", name,
		     unsigned{get_le16(header + major_offset)}, unsigned{get_le16(header + minor_offset)},
		     len, hex16(crc).c_str(), twice.c_str());
	return exit_prepared;
}

// verify, with an exception (a lack of memory) as trouble with that file.
int verify_caught(const run &r, const char *name)
{
	int status = exit_trouble;
	std::string why;
	if (!caught(
		    [&] {
			    status = verify(r, name);
			    return true;
		    },
		    why))
		return trouble(r, name, why);
	return status;
}

} // namespace

int verify_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err)
{
	const run r{ops, {"verify_db_bin", usage, help, out, err}};
	// An option comes alone, and only the first argument can be one; "--"
	// ends them, before names that begin with "-".
	int first = 1;
	if (argc > 1 && argv[1][0] == '-') {
		std::string_view option = argv[1];
		if (argc == 2 && (option == "-h" || option == "--help"))
			return show_help(r.prog);
		if (argc == 2 && option == "--version")
			return show_version(r.prog);
		if (option != "--") {
			std::fputs(usage, err);
			return exit_trouble;
		}
		first = 2;
	}
	int status = exit_prepared;
	const char *const default_files[] = {image_name};
	const char *const *files = argc > first ? argv + first : default_files;
	int count = argc > first ? argc - first : 1;
	for (int i = 0; i < count; i++) {
		int verdict = verify_caught(r, files[i]);
		if (verdict > status)
			status = verdict;
	}
	return finish_output(r.prog, status);
}
