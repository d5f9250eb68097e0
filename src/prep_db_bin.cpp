// prep_db_bin: prepare an image for shipping.
//
//	prep_db_bin major minor
//
// Checks that the header of Vordalune.bin in the working directory carries
// the given version, stamps the prepared length into it, appends fill bytes
// and a CRC-16 trailer, and writes a byte-identical copy named after the
// version.
//
// A run either completes or leaves both files as they were. The image is
// read once, in the pass that computes the checksum and writes the copy
// under a temporary name (or, for a large image where the file system can
// share blocks, after the copy has been made a clone of it). Only then is the image touched, by
// two small writes (the length field, then the tail), and the copy is
// renamed into place last. A failure at any step undoes the steps before it.
#include "prep_db_bin.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "crc16.h"
#include "image_layout.h"

namespace {

constexpr char progname[] = "prep_db_bin";
constexpr char usage[] = "usage: prep_db_bin major minor\n";
constexpr char help[] = "Prepares Vordalune.bin in the working directory for shipping: checks that\n"
			"its header holds version major.minor, stamps its prepared length, pads it\n"
			"with fill bytes and a CRC-16 trailer to a multiple of 16 bytes, and writes\n"
			"a copy named Vordalune.0801.0004.major.minor.bin.\n"
			"Exit status: 0 done, 1 version mismatch, 2 trouble (nothing changed).\n";
constexpr char mismatch_message[] = "Major or Minor version numbers do not match\n";
constexpr int exit_done = 0;
constexpr int exit_mismatch = 1;
constexpr int exit_trouble = 2;

// What every step of a run needs: the file calls, and where its lines go.
struct run {
	const file_ops &ops;
	std::FILE *out, *err;
};

// Reports a failure in the one shape the tool has, and gives false so that
// a step can end with `return fail(...)`.
bool fail(const run &r, const char *file, const std::string &reason)
{
	std::fprintf(r.err, "%s: %s: %s\n", progname, file, reason.c_str());
	return false;
}

// For a failed C library call.
bool fail_call(const run &r, const char *file)
{
	return fail(r, file, last_error());
}

bool open_file(const run &r, file_ptr &f, const char *name, const char *mode)
{
	clear_error();
	f.reset(r.ops.open(name, mode));
	return f ? true : fail_call(r, name);
}

bool close_file(const run &r, file_ptr &f, const char *name)
{
	clear_error();
	return r.ops.close(f.release()) == 0 ? true : fail_call(r, name);
}

bool read_fully(const run &r, std::FILE *f, unsigned char *buf, std::size_t n)
{
	clear_error();
	if (r.ops.read(buf, n, f) == n)
		return true;
	if (std::ferror(f))
		return fail_call(r, image_name);
	return fail(r, image_name, ended_early);
}

bool write_fully(const run &r, std::FILE *f, const char *name, const unsigned char *buf, std::size_t n)
{
	clear_error();
	return r.ops.write(buf, n, f) == n ? true : fail_call(r, name);
}

// Scans a version argument as "%d" does: leading white space, an optional
// sign, then digits up to the first character that is not one; without a
// number the value is 0. A number outside the signed 32-bit range has no
// value, so that it matches no version (scanf would wrap it into one).
std::optional<std::int32_t> scan_version(const char *s)
{
	while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
		s++;
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	std::int64_t v = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		v = v * 10 + (*s - '0');
		if (v > std::int64_t{INT32_MAX} + 1)
			return std::nullopt;
	}
	if (negative)
		v = -v;
	if (v > INT32_MAX)
		return std::nullopt;
	return static_cast<std::int32_t>(v);
}

bool version_matches(std::optional<std::int32_t> expected, std::uint16_t field)
{
	return expected && *expected == field;
}

// The image's length, if it can hold the header and be prepared at all.
bool image_length(const run &r, std::uint64_t &len)
{
	if (std::string error = r.ops.size(image_name, len); !error.empty())
		return fail(r, image_name, error);
	if (len < header_end)
		return fail(r, image_name,
			    std::to_string(len) + " bytes, shorter than the " + std::to_string(header_end) +
				    "-byte header");
	if (len > max_image_length)
		return fail(r, image_name,
			    std::to_string(len) + " bytes, too long for the 32-bit length field");
	return true;
}

// Puts the fill bytes and the trailer into tail, with crc the checksum of
// everything before the fill; gives the tail's length.
std::size_t make_tail(unsigned char *tail, std::uint32_t len, std::uint32_t nlen, std::uint16_t crc)
{
	std::size_t fill = nlen - len - trailer_size;
	std::memset(tail, fill_byte, fill);
	crc = crc16_update(crc, tail, fill);
	tail[fill] = static_cast<unsigned char>(crc >> 8);
	tail[fill + 1] = static_cast<unsigned char>(crc);
	return fill + trailer_size;
}

// Writes the prepared image to the file temp: the header with the new length
// stamped in, the rest of the image's content, then the fill bytes and the
// trailer, which are left in tail for the image itself. Where the file
// system can, the copy of a large image starts as a clone that shares its
// blocks, so that only the header and the tail need writing, and the image
// is read for the checksum alone; else the content is written as it is read.
bool write_copy(const run &r, std::FILE *img, const char *temp, unsigned char *header, std::uint32_t len,
		std::uint32_t nlen, unsigned char *tail)
{
	file_ptr out;
	if (!open_file(r, out, temp, "wb"))
		return false;
	// The content goes out in large pieces; a buffer would only copy it again.
	std::setvbuf(out.get(), nullptr, _IONBF, 0);
	// Whatever a refused clone may have left, the full pass writes over.
	const bool cloned = len >= min_clone_length && r.ops.clone(out.get(), img).empty();

	put_le32(header + length_offset, nlen);
	std::uint16_t crc = crc16_update(0, header, header_end);
	if (!write_fully(r, out.get(), temp, header, header_end))
		return false;
	std::string error;
	bool written = true;
	auto take = [&](const unsigned char *p, std::size_t n) {
		crc = crc16_update(crc, p, n);
		written = cloned || write_fully(r, out.get(), temp, p, n);
		return written;
	};
	// Read for the checksum alone, the image goes faster through a buffer
	// than through maps, whose page faults then cost more than the copying
	// into the buffer that they save.
	read_method how = cloned ? read_method::plain : read_method::mapped;
	if (!r.ops.read_range(img, header_end, len, how, take, error))
		return written ? fail(r, image_name, error) : false;

	std::size_t n = make_tail(tail, len, nlen, crc);
	clear_error();
	if (cloned && r.ops.seek(out.get(), len) != 0)
		return fail_call(r, temp);
	if (!write_fully(r, out.get(), temp, tail, n))
		return false;
	return close_file(r, out, temp);
}

// Puts the new length and the tail into the image, in place. Between the
// two writes the image differs from the original in its length field only,
// so that a run killed there and run again gives the same prepared image.
// Should the tail not fit, restore_image undoes both.
bool update_image(const run &r, file_ptr img, std::uint32_t len, std::uint32_t nlen,
		  const unsigned char *tail)
{
	unsigned char field[4];
	put_le32(field, nlen);
	std::size_t n = nlen - len;
	clear_error();
	bool ok = r.ops.seek(img.get(), length_offset) == 0 &&
		  r.ops.write(field, sizeof field, img.get()) == sizeof field &&
		  r.ops.flush(img.get()) == 0 && r.ops.seek(img.get(), len) == 0 &&
		  r.ops.write(tail, n, img.get()) == n && r.ops.flush(img.get()) == 0;
	if (!ok)
		return fail_call(r, image_name);
	return close_file(r, img, image_name);
}

// Puts the image back as it was before update_image: the old length field,
// and the file cut back to its old length. When that fails too the image
// is damaged, and the user must hear of it.
void restore_image(const run &r, std::uint64_t len, const unsigned char *old_field)
{
	file_ptr img(r.ops.open(image_name, "r+b"));
	bool ok = img && r.ops.seek(img.get(), length_offset) == 0 &&
		  r.ops.write(old_field, 4, img.get()) == 4 && r.ops.close(img.release()) == 0;
	if (!r.ops.resize(image_name, len).empty() || !ok)
		fail(r, image_name, "could not be restored; it is damaged");
}

bool rename_copy(const run &r, const char *temp, const char *copy)
{
	std::string error = r.ops.rename(temp, copy);
	return error.empty() ? true : fail(r, copy, error);
}

int prepare(const run &r, std::optional<std::int32_t> want_major, std::optional<std::int32_t> want_minor)
{
	file_ptr img;
	std::uint64_t len64;
	if (!open_file(r, img, image_name, "r+b") || !image_length(r, len64))
		return exit_trouble;
	auto len = static_cast<std::uint32_t>(len64);

	unsigned char header[header_end];
	if (!read_fully(r, img.get(), header, sizeof header))
		return exit_trouble;
	std::uint16_t major = get_le16(header + major_offset);
	std::uint16_t minor = get_le16(header + minor_offset);
	if (!version_matches(want_major, major) || !version_matches(want_minor, minor)) {
		std::fputs(mismatch_message, r.out);
		return exit_mismatch;
	}
	std::uint32_t nlen = prepared_length(len);
	unsigned char old_field[4];
	std::memcpy(old_field, header + length_offset, sizeof old_field);

	char copy[64], temp[sizeof copy + sizeof temp_suffix];
	std::snprintf(copy, sizeof copy, copy_name_format, major, minor);
	std::snprintf(temp, sizeof temp, "%s%s", copy, temp_suffix);
	unsigned char tail[max_tail];
	if (!write_copy(r, img.get(), temp, header, len, nlen, tail)) {
		r.ops.remove(temp);
		return exit_trouble;
	}
	if (!update_image(r, std::move(img), len, nlen, tail) || !rename_copy(r, temp, copy)) {
		r.ops.remove(temp);
		restore_image(r, len, old_field);
		return exit_trouble;
	}
	std::fprintf(r.out, "major %d, minor %d, len %x nlen %x\n", major, minor, static_cast<unsigned>(len),
		     static_cast<unsigned>(nlen));
	return exit_done;
}

// What has been printed must have reached its stream.
int finish_output(const run &r, int status)
{
	clear_error();
	if (std::fflush(r.out) != 0) {
		fail_call(r, "standard output");
		return exit_trouble;
	}
	return status;
}

} // namespace

int prep_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err)
{
	const run r{ops, out, err};
	// With two arguments or more there are no options: they are versions.
	if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
		std::fputs(usage, out);
		std::fputs(help, out);
		return finish_output(r, exit_done);
	}
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
		std::fprintf(out, "%s %s\n", progname, PREP_VERSION);
		return finish_output(r, exit_done);
	}
	if (argc < 3) {
		std::fputs(usage, err);
		return exit_trouble;
	}
	return finish_output(r, prepare(r, scan_version(argv[1]), scan_version(argv[2])));
}
