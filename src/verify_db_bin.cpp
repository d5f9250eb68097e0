// verify_db_bin: checks that images are correctly prepared.
//
//	verify_db_bin [--] [file...]
//	verify_db_bin -h | --help | --version
//
// For each file, Vordalune.bin when none is named, one line on stdout: that
// it is a prepared image, with its version, length and checksum, or the
// first reason that it is not. The files are only read, under a shared
// lock; the run waits for another program's lock, and says so after a
// second on a terminal.
#include "verify_db_bin.h"

#include <cstring>
#include <string>
#include <string_view>

#include "command_line.h"
#include "crc16.h"
#include "image_layout.h"

namespace {

constexpr int exit_prepared = 0;
constexpr int exit_not_prepared = 1;
constexpr char usage[] = "usage: verify_db_bin [--expect major.minor] [--strict] [--json] [--] [file...]\n";
constexpr char help[] = "       verify_db_bin -h | --help | --version\n"
			"Checks, only reading them, that the files (Vordalune.bin when none is\n"
			"named) are correctly prepared images, and prints a line for each: that it\n"
			"is, with its version, length and checksum, or the first reason it is not.\n"
			"  --expect major.minor  an image of another version is not prepared\n"
			"  --strict              nor is one that looks prepared twice\n"
			"  --json                each line a JSON object: file, verdict (\"prepared\"\n"
			"                        or \"not prepared\"), version, length, checksum,\n"
			"                        note and reason, null where there is none\n"
			"Exit status:\n"
			"  0  every file is a correctly prepared image\n"
			"  1  some file is not, and its line on stdout says why\n"
			"  2  trouble, in one line on stderr (on stdout where stderr writes to a\n"
			"     file named): wrong arguments, a file that could not be read, or\n"
			"     standard output that could not take the lines\n";
constexpr char changed[] = "changed while being read";

// What the options ask of every file: a version, if any; whether an image
// that looks prepared twice is refused; whether the lines are JSON.
struct options {
	bool expect = false, strict = false, json = false;
	std::uint16_t major = 0, minor = 0;
};

struct run {
	const file_ops &ops;
	program prog;
	options opt;
};

// What was found of one file: its length, and as far as the checks went,
// its version and its checksum, and the length of the prepared image that
// its first bytes are, if they are one (prepared twice); a reason if it is
// not prepared, and a note if it is.
struct verdict {
	std::uint64_t length = 0, prepared_first = 0;
	bool has_version = false, has_checksum = false;
	std::uint16_t major = 0, minor = 0, checksum = 0;
	std::string reason, note;
};

// Trouble with a file: its line on stderr, and false.
bool trouble(const run &r, const char *file, const std::string &reason)
{
	report(r.prog, file, reason);
	return false;
}

std::string hex16(std::uint16_t v)
{
	char s[8];
	std::snprintf(s, sizeof s, "0x%04X", v);
	return s;
}

std::string version_text(std::uint16_t major, std::uint16_t minor)
{
	return std::to_string(major) + "." + std::to_string(minor);
}

std::string json_or_null(bool has, const std::string &s)
{
	return has ? json_string(s) : "null";
}

// The verdict on stdout, as a line of text or a JSON object; the status.
int print_verdict(const run &r, const char *name, const verdict &v)
{
	const bool prepared = v.reason.empty();
	const std::string version = version_text(v.major, v.minor), checksum = hex16(v.checksum);
	std::string line;
	if (r.opt.json)
		line = "{\"file\":" + json_string(name) + ",\"verdict\":\"" +
		       (prepared ? "prepared" : "not prepared") +
		       "\",\"version\":" + json_or_null(v.has_version, version) +
		       ",\"length\":" + std::to_string(v.length) +
		       ",\"checksum\":" + json_or_null(v.has_checksum, checksum) +
		       ",\"note\":" + json_or_null(!v.note.empty(), v.note) +
		       ",\"reason\":" + json_or_null(!prepared, v.reason) + "}\n";
	else if (prepared)
		line = escaped(name) + ": prepared, version " + version + ", " + std::to_string(v.length) +
		       " bytes, checksum " + checksum + (v.note.empty() ? "" : "; ") + v.note + "\n";
	else
		line = escaped(name) + ": not prepared" + (v.has_version ? ", version " + version : "") +
		       ": " + v.reason + "\n";
	put_text(line.c_str(), r.prog.out);
	return prepared ? exit_prepared : exit_not_prepared;
}

// Opens, locks and measures the file.
std::string open_locked(const run &r, const char *name, file_ptr &f, file_stat &st)
{
	std::string error = r.ops.open(name, open_mode::read, f);
	if (error.empty())
		error = wait_for_lock(r.ops.lock, f.get(), false,
				      [&] { report_waiting(r.prog, name, f.get()); });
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

// What the options refuse in an image that is correctly prepared: another
// version than the one expected (the line names the one it holds); with
// --strict, an image that looks prepared twice, which is otherwise noted.
void apply_options(const options &opt, verdict &v)
{
	const std::string twice = v.prepared_first == 0 ? ""
							: "its first " + std::to_string(v.prepared_first) +
								  " bytes are a prepared image too";
	if (opt.expect && (v.major != opt.major || v.minor != opt.minor))
		v.reason = "expected " + version_text(opt.major, opt.minor);
	if (opt.strict && !twice.empty() && v.reason.empty())
		v.reason = "prepared twice: " + twice;
	else if (!twice.empty())
		v.note = twice + ": prepared twice?";
}

// The version, where there is a header; then the checks in the order of
// the layout: a whole number of blocks, at least a header's worth; the
// length field; the trailer. A shared lock keeps
// prep_db_bin from changing the file meanwhile. The verdict goes into v;
// false after trouble, reported here.
bool find_verdict(const run &r, const char *name, verdict &v)
{
	file_ptr f;
	file_stat st;
	if (std::string error = open_locked(r, name, f, st); !error.empty())
		return trouble(r, name, error);
	const std::uint64_t len = v.length = st.size;
	// The version first, for every line: what a user wants to know of an
	// image that is not prepared.
	unsigned char header[header_end];
	std::string error;
	if (len >= header_end) {
		if (read_result res = read_exactly(r.ops.read, f.get(), 0, header, sizeof header, error);
		    res != read_result::done)
			return trouble(r, name, read_failure(res, error, changed));
		v.has_version = true;
		v.major = get_le16(header + major_offset);
		v.minor = get_le16(header + minor_offset);
	}
	if (len < min_prepared_length) {
		v.reason = std::to_string(len) + " bytes, shorter than the smallest prepared image (" +
			   std::to_string(min_prepared_length) + " bytes)";
		return true;
	}
	if (len % block_size != 0) {
		v.reason = std::to_string(len) + " bytes, not a multiple of " + std::to_string(block_size);
		return true;
	}

	std::uint32_t field = get_le32(header + length_offset);
	if (field != len) {
		v.reason = "length field says " + std::to_string(field) + " bytes, the file has " +
			   std::to_string(len);
		return true;
	}

	// Read in two parts, the last block apart, for prepared_twice.
	const std::uint64_t first = len - block_size;
	const std::uint64_t split = first > header_end ? first : header_end;
	std::uint16_t crc = crc16_update(0, header, sizeof header);
	unsigned char last[block_size];
	const auto rest = static_cast<std::size_t>(len - split);
	read_result res = r.ops.checksum(f.get(), header_end, split,
					 checksum_threads(split - header_end, processor_count()), crc, error);
	if (res == read_result::done)
		res = read_exactly(r.ops.read, f.get(), split, last, rest, error);
	if (res != read_result::done)
		return trouble(r, name, read_failure(res, error, changed));
	// A program that ignores the lock may have written meanwhile.
	file_stat now;
	if (error = r.ops.stat(f.get(), now); !error.empty())
		return trouble(r, name, error);
	if (!unchanged_since(st, now))
		return trouble(r, name, changed);
	const std::uint16_t crc_first = crc;
	crc = crc16_update(crc, last, rest - trailer_size);
	auto stored = static_cast<std::uint16_t>(last[rest - 2] << 8 | last[rest - 1]);
	if (stored != crc) {
		v.reason = "stored checksum " + hex16(stored) + ", computed " + hex16(crc);
		return true;
	}
	v.has_checksum = true;
	v.checksum = crc;
	if (prepared_twice(header, first, crc_first))
		v.prepared_first = first;
	apply_options(r.opt, v);
	return true;
}

// The file's verdict on stdout, or its trouble on stderr; the status.
int verify(const run &r, const char *name)
{
	verdict v;
	return find_verdict(r, name, v) ? print_verdict(r, name, v) : exit_trouble;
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
		trouble(r, name, why);
	return status;
}

// A version as --expect takes it, major.minor in decimal, each at most
// 65535.
bool parse_version(std::string_view s, options &opt)
{
	auto number = [&s](std::uint16_t &v) {
		std::uint32_t n = 0;
		std::size_t i = 0;
		for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && n <= 0xFFFF; i++)
			n = n * 10 + static_cast<std::uint32_t>(s[i] - '0');
		v = static_cast<std::uint16_t>(n);
		s.remove_prefix(i);
		return i > 0 && n <= 0xFFFF;
	};
	if (!number(opt.major) || s.empty() || s[0] != '.')
		return false;
	s.remove_prefix(1);
	return number(opt.minor) && s.empty();
}

// The options before the files: --expect, --strict and --json in any
// order, "--" ending them before names that begin with "-". The index of
// the first file; 0 after a usage error, reported here.
int parse_options(int argc, char *argv[], const program &p, options &opt)
{
	constexpr std::string_view expect = "--expect", expect_is = "--expect=";
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		const std::string_view o = argv[i];
		if (o == "--")
			return i + 1;
		if (o == "--strict") {
			opt.strict = true;
		} else if (o == "--json") {
			opt.json = true;
		} else if ((o == expect && i + 1 < argc) || o.starts_with(expect_is)) {
			const std::string value(o == expect ? std::string_view(argv[++i])
							    : o.substr(expect_is.size()));
			opt.expect = parse_version(value, opt);
			if (!opt.expect) {
				report(p, ("--expect " + value).c_str(), "not a version, as major.minor");
				return 0;
			}
		} else {
			put_text(p.usage, p.err);
			return 0;
		}
	}
	return i;
}

} // namespace

int verify_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err)
{
	run r{ops, {"verify_db_bin", usage, help, out, err}, {}};
	// Help and version come alone.
	if (argc == 2) {
		const std::string_view option = argv[1];
		if (option == "-h" || option == "--help")
			return show_help(r.prog);
		if (option == "--version")
			return show_version(r.prog);
	}
	const int first = parse_options(argc, argv, r.prog, r.opt);
	if (first == 0)
		return exit_trouble;
	const char *const default_files[] = {image_name};
	const char *const *files = argc > first ? argv + first : default_files;
	const int count = argc > first ? argc - first : 1;
	// A line written to a file before it is read would change its verdict.
	for (int i = 0; i < count; i++)
		if (stream_is_named_file(r.prog, files[i], "nothing verified"))
			return exit_trouble;
	int status = exit_prepared;
	for (int i = 0; i < count; i++) {
		const int of_file = verify_caught(r, files[i]);
		if (of_file > status)
			status = of_file;
	}
	return finish_output(r.prog, status);
}
