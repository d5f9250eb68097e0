// prep_db_bin: prepare an image for shipping.
//
//	prep_db_bin [--sync] major minor
//
// Checks that the header of Vordalune.bin in the working directory carries
// the given version, stamps the prepared length into it, appends fill bytes
// and a CRC-16 trailer, and writes a byte-identical copy named after the
// version.
//
// A run either completes or leaves both files as they were. It holds an
// exclusive lock on the image throughout, so that runs on one image take
// their turns. The image is read once, in the pass that computes the
// checksum and writes the copy under a temporary name, created afresh (or,
// for a large image where the file system can share blocks, after the copy
// has been made a clone of it). Only then is the image touched, by two
// small writes (the length field, then the tail), and the copy is renamed
// into place last; interruptions are held back over these last steps. A
// failure at any step undoes the steps before it, and an interruption
// before them removes the temporary copy.
//
// With --sync each of these steps is on the disk before the next begins
// (the copy before the image is touched, the length field before the tail,
// the tail before the rename, the rename before the exit status), so that
// a power cut at any moment leaves one of the states that a kill can leave.
#include "prep_db_bin.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <string>

#include "crc16.h"
#include "image_layout.h"
#include "process.h"

namespace {

constexpr char progname[] = "prep_db_bin";
constexpr char usage[] = "usage: prep_db_bin [--sync] major minor\n";
constexpr char help[] = "       prep_db_bin -h | --help | --version\n"
			"Prepares Vordalune.bin in the working directory for shipping: checks that\n"
			"its header holds version major.minor, stamps its prepared length, pads it\n"
			"with fill bytes and a CRC-16 trailer to a multiple of 16 bytes, and writes\n"
			"a copy named Vordalune.0801.0004.major.minor.bin.\n"
			"  --sync  exit only once both files are on the disk, in an order that a\n"
			"          power cut cannot break (only as the first of three arguments)\n"
			"Exit status:\n"
			"  0  the image is prepared and its copy written\n"
			"  1  the header holds another version; nothing was changed\n"
			"  2  trouble, in one line on stderr; nothing was changed, except that\n"
			"     after \"prep_db_bin: standard output: ...\" only the run's own line\n"
			"     was lost: if the versions matched, the image and its copy are\n"
			"     prepared, and a new run would grow the image again\n";
constexpr char sync_option[] = "--sync";
constexpr char mismatch_message[] = "Major or Minor version numbers do not match\n";
constexpr int exit_done = 0;
constexpr int exit_mismatch = 1;
constexpr int exit_trouble = 2;

// What every step of a run needs: the file calls, where its lines go, and
// whether its writes must reach the disk in order (--sync).
struct run {
	const file_ops &ops;
	std::FILE *out, *err;
	bool sync;
};

// Reports a failure in the one shape the tool has, and gives false so that
// a step can end with `return fail(...)`. It allocates nothing, so that it
// can report a lack of memory.
bool fail(const run &r, const char *file, const char *reason)
{
	std::fprintf(r.err, "%s: %s: %s\n", progname, file, reason);
	return false;
}

bool fail(const run &r, const char *file, const std::string &reason)
{
	return fail(r, file, reason.c_str());
}

// For a failed C library call.
bool fail_call(const run &r, const char *file)
{
	return fail(r, file, last_error());
}

// For a file call that says why it failed; true when it did not.
bool check(const run &r, const char *file, const std::string &error)
{
	return error.empty() ? true : fail(r, file, error);
}

// Runs a step, turning an exception (a lack of memory, above all) into a
// failure like any other, so that the step's caller undoes what it must.
template <typename step_fn> bool guarded(const run &r, step_fn step)
{
	try {
		return step();
	} catch (const std::bad_alloc &) {
		return fail(r, image_name, "out of memory");
	} catch (const std::exception &e) {
		return fail(r, image_name, e.what());
	}
}

bool close_file(const run &r, file_ptr &f, const char *name)
{
	clear_error();
	return r.ops.close(f.release()) == 0 ? true : fail_call(r, name);
}

// With --sync, what has been written to f is on the disk before the run
// goes on.
bool synced(const run &r, std::FILE *f, const char *name)
{
	return !r.sync || check(r, name, r.ops.sync(f));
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

// Opens the image for update; one that may only be read is opened for
// reading, so that its version is still checked (a mismatch tells the user
// more than "Permission denied"), and cannot_update says why.
bool open_image(const run &r, file_ptr &img, std::string &cannot_update)
{
	cannot_update = r.ops.open(image_name, open_mode::update, img);
	if (cannot_update.empty() || r.ops.open(image_name, open_mode::read, img).empty()) {
		// Unbuffered: every write reaches the file at once, so that a
		// failed one leaves nothing behind in the stream to undo.
		std::setvbuf(img.get(), nullptr, _IONBF, 0);
		return true;
	}
	return fail(r, image_name, cannot_update);
}

// The state of the locked image, if it can hold the header and be prepared.
bool measure_image(const run &r, std::FILE *img, file_stat &st)
{
	if (!check(r, image_name, r.ops.lock(img, true)) || !check(r, image_name, r.ops.stat(img, st)))
		return false;
	if (st.size < header_end)
		return fail(r, image_name,
			    std::to_string(st.size) + " bytes, shorter than the " +
				    std::to_string(header_end) + "-byte header");
	if (st.size > max_image_length)
		return fail(r, image_name,
			    std::to_string(st.size) + " bytes, too long for the 32-bit length field");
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

// Writes the prepared image to out: the header with the new length stamped
// in, the rest of the image's content, then the fill bytes and the trailer,
// which are left in tail for the image itself. Where the file system can,
// the copy of a large image starts as a clone that shares its blocks, so
// that only the header and the tail need writing, and the image is read
// for the checksum alone; else the content is written as it is read.
bool fill_copy(const run &r, std::FILE *img, file_ptr &out, const char *temp, unsigned char *header,
	       std::uint32_t len, std::uint32_t nlen, unsigned char *tail)
{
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
		written = write_fully(r, out.get(), temp, p, n);
		return written;
	};
	// Read for the checksum alone, the image goes through buffers, on
	// several threads when it is long.
	if (cloned) {
		if (!check(r, image_name, r.ops.checksum(img, header_end, len, crc)))
			return false;
	} else if (!r.ops.read_range(img, header_end, len, read_method::mapped, take, error)) {
		return written ? fail(r, image_name, error) : false;
	}

	std::size_t n = make_tail(tail, len, nlen, crc);
	clear_error();
	if (cloned && r.ops.seek(out.get(), len) != 0)
		return fail_call(r, temp);
	if (!write_fully(r, out.get(), temp, tail, n))
		return false;
	return synced(r, out.get(), temp) && close_file(r, out, temp);
}

// Makes the complete copy under the name temp. Whatever stood there is a
// leftover of an interrupted run, or planted: the name is removed (not what
// it points to) and the copy created afresh. From then until the copy is in
// place, an interruption removes it, and so does a failure here.
bool make_copy(const run &r, std::FILE *img, const char *temp, unsigned char *header, std::uint32_t len,
	       std::uint32_t nlen, unsigned char *tail)
{
	file_ptr out;
	if (!check(r, temp, r.ops.remove(temp)))
		return false;
	remove_on_interrupt(temp);
	bool created = check(r, temp, r.ops.create(temp, out));
	if (created && guarded(r, [&] { return fill_copy(r, img, out, temp, header, len, nlen, tail); }))
		return true;
	out.reset();
	if (created)
		r.ops.remove(temp);
	remove_on_interrupt(nullptr);
	return false;
}

// Puts the new length and the tail into the image, in place. Between the
// two writes the image differs from the original in its length field only,
// so that a run killed there (or, with --sync, cut off by a power cut) and
// run again gives the same prepared image. Should the tail not fit,
// restore_image undoes both.
bool update_image(const run &r, std::FILE *img, std::uint32_t len, std::uint32_t nlen,
		  const unsigned char *tail)
{
	unsigned char field[4];
	put_le32(field, nlen);
	std::size_t n = nlen - len;
	clear_error();
	if (r.ops.seek(img, length_offset) != 0 || r.ops.write(field, sizeof field, img) != sizeof field ||
	    r.ops.flush(img) != 0)
		return fail_call(r, image_name);
	if (!synced(r, img, image_name))
		return false;
	clear_error();
	if (r.ops.seek(img, len) != 0 || r.ops.write(tail, n, img) != n || r.ops.flush(img) != 0)
		return fail_call(r, image_name);
	return synced(r, img, image_name);
}

// Puts the image back as it was before update_image: its old length, the
// old length field and modification time. The tail goes first, so that on
// the way back too the image is never anything but the stamped one between
// the original and the prepared. When that fails the image is damaged, and
// the user must hear of it.
void restore_image(const run &r, std::FILE *img, const file_stat &st, const unsigned char *old_field)
{
	std::clearerr(img);
	auto sync = [&] {
		return !r.sync || r.ops.sync(img).empty();
	};
	bool ok = r.ops.restore(img, st).empty() && sync() && r.ops.seek(img, length_offset) == 0 &&
		  r.ops.write(old_field, 4, img) == 4 && r.ops.flush(img) == 0 &&
		  r.ops.restore(img, st).empty() && sync();
	if (!ok)
		fail(r, image_name, "could not be restored; it is damaged");
}

// The image must be as it was measured: another program that wrote to it
// meanwhile would have its bytes overwritten, or left out of the copy.
bool unchanged(const run &r, std::FILE *img, const file_stat &st)
{
	file_stat now;
	if (!check(r, image_name, r.ops.stat(img, now)))
		return false;
	if (now.size != st.size || now.mtime != st.mtime)
		return fail(r, image_name, "changed during the run; left as it is");
	return true;
}

// The last steps, which change the image and put the copy in place; the
// caller holds interruptions back over them. The image is written through a
// stream of its own, closed before the rename, so that even a failing close
// is undone through img, which keeps the lock to the end.
bool put_in_place(const run &r, file_ptr img, const file_stat &st, const unsigned char *old_field,
		  const char *temp, const char *copy, std::uint32_t nlen, const unsigned char *tail)
{
	auto len = static_cast<std::uint32_t>(st.size);
	bool touched = false;
	bool done = guarded(r, [&] {
		file_ptr out;
		if (!unchanged(r, img.get(), st) || !check(r, image_name, r.ops.duplicate(img.get(), out)))
			return false;
		std::setvbuf(out.get(), nullptr, _IONBF, 0);
		touched = true;
		return update_image(r, out.get(), len, nlen, tail) && close_file(r, out, image_name) &&
		       check(r, copy, r.ops.rename(temp, copy)) &&
		       (!r.sync || check(r, copy, r.ops.sync_folder(".")));
	});
	if (!done) {
		if (touched)
			restore_image(r, img.get(), st, old_field);
		r.ops.remove(temp);
	}
	remove_on_interrupt(nullptr);
	return done;
}

int prepare(const run &r, std::optional<std::int32_t> want_major, std::optional<std::int32_t> want_minor)
{
	file_ptr img;
	std::string cannot_update;
	file_stat st;
	unsigned char header[header_end];
	if (!open_image(r, img, cannot_update) || !measure_image(r, img.get(), st) ||
	    !read_fully(r, img.get(), header, sizeof header))
		return exit_trouble;
	std::uint16_t major = get_le16(header + major_offset);
	std::uint16_t minor = get_le16(header + minor_offset);
	if (!version_matches(want_major, major) || !version_matches(want_minor, minor)) {
		std::fputs(mismatch_message, r.out);
		return exit_mismatch;
	}
	if (!cannot_update.empty()) {
		fail(r, image_name, cannot_update);
		return exit_trouble;
	}

	auto len = static_cast<std::uint32_t>(st.size);
	std::uint32_t nlen = prepared_length(len);
	unsigned char old_field[4];
	std::memcpy(old_field, header + length_offset, sizeof old_field);
	char copy[64], temp[sizeof copy + sizeof temp_suffix];
	std::snprintf(copy, sizeof copy, copy_name_format, major, minor);
	std::snprintf(temp, sizeof temp, "%s%s", copy, temp_suffix);
	unsigned char tail[max_tail];
	if (!make_copy(r, img.get(), temp, header, len, nlen, tail))
		return exit_trouble;
	hold_interrupts();
	bool done = put_in_place(r, std::move(img), st, old_field, temp, copy, nlen, tail);
	release_interrupts();
	if (!done)
		return exit_trouble;
	std::fprintf(r.out, "major %d, minor %d, len %x nlen %x\n", major, minor, len, nlen);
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
	// The option counts only as the first of exactly three arguments;
	// anywhere else "--sync" is a version number like any other.
	const bool sync = argc == 4 && std::strcmp(argv[1], sync_option) == 0;
	const run r{ops, out, err, sync};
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
	int status = exit_trouble;
	// Past the steps that undo themselves, an exception has nothing to undo.
	guarded(r, [&] {
		char *const *versions = argv + (sync ? 2 : 1);
		status = prepare(r, scan_version(versions[0]), scan_version(versions[1]));
		return true;
	});
	return finish_output(r, status);
}
