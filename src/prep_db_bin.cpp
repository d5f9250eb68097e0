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
// for a large image, after the file system made the copy: a clone where it
// can share blocks, else the kernel's copy, made while the image is read
// for the checksum). Only then do the last steps (last_steps, which lists
// them in their order) change the image, by two small writes, and put the
// copy in place (exchanged with an earlier copy, or renamed), with
// interruptions held back. A failure
// at any step undoes the steps before it, and an interruption before them
// removes the temporary copy. With --sync each step is on the disk before
// the next begins, so that a power cut at any moment leaves one of the
// states that a kill can leave.
#include "prep_db_bin.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "command_line.h"
#include "crc16.h"
#include "image_layout.h"
#include "temp_copy.h"

namespace {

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
			"  1  the header holds another version; nothing was changed (its\n"
			"     \"version\" in verify_db_bin --json Vordalune.bin)\n"
			"  2  trouble, in one line on stderr (on stdout where stderr writes to the\n"
			"     image or a copy); nothing was changed, except that\n"
			"     after \"prep_db_bin: standard output: ...\" only the run's own line\n"
			"     was lost: if the versions matched, the image and its copy are\n"
			"     prepared, and a new run would grow the image again; and that a\n"
			"     line ending \"the new copy is in place\" says so\n";
constexpr char sync_option[] = "--sync";
constexpr char mismatch_message[] = "Major or Minor version numbers do not match\n";
constexpr char changed[] = "changed during the run; left as it is";
// Said of the image when a standard stream writes to it or to its copy.
constexpr char not_changed[] = "not changed";
constexpr int exit_done = 0;
constexpr int exit_mismatch = 1;
// How often a run opens the image again when it finds another file at the
// name once it holds the lock, before it gives up.
constexpr int max_reopens = 100;

// The first failure of a run, and a failure of its undo, if any: reported
// together, in one line, once everything is undone.
struct failure {
	const char *file = nullptr;
	std::string reason;
	const char *undo_file = nullptr;
	std::string undo_reason;
};

// What every step of a run needs: the file calls, where its lines go,
// whether its writes must reach the disk in order (--sync), the names of
// the copy and of its temporary, and what failed. The failure points to
// these names, so they live as long as the run.
struct run {
	const file_ops &ops;
	program prog;
	bool sync;
	char copy[64], temp[64 + sizeof temp_suffix];
	failure failed;
	// After a mismatch, which versions they were: for stderr, once the
	// mismatch line has reached stdout.
	std::string versions;
};

// Records a failure, the first of the run, and gives false, so that a step
// can end with `return fail(...)`.
bool fail(run &r, const char *file, const std::string &reason)
{
	if (r.failed.file == nullptr) {
		r.failed.file = file;
		r.failed.reason = reason;
	}
	return false;
}

// For a failed C library call.
bool fail_call(run &r, const char *file)
{
	return fail(r, file, last_error());
}

// For a file call that says why it failed; true when it did not.
bool check(run &r, const char *file, const std::string &error)
{
	return error.empty() ? true : fail(r, file, error);
}

// An undo that failed after the first failure.
void undo_failed(run &r, const char *file, const std::string &reason)
{
	if (r.failed.undo_file == nullptr) {
		r.failed.undo_file = file;
		r.failed.undo_reason = reason;
	}
}

// For a read of the image: one that ends early means another program cut
// it short meanwhile.
bool check_read(run &r, read_result result, const std::string &error)
{
	if (result == read_result::ended_early)
		return fail(r, image_name, changed);
	return result == read_result::failed ? fail(r, image_name, error) : true;
}

// Runs a step, turning an exception into a failure like any other, so that
// the step's caller undoes what it must.
template <typename step_fn> bool guarded(run &r, step_fn step)
{
	std::string why;
	return caught(step, why) ? true : !why.empty() ? fail(r, image_name, why) : false;
}

bool close_file(run &r, file_ptr &f, const char *name)
{
	clear_error();
	return r.ops.close(f.release()) == 0 ? true : fail_call(r, name);
}

// With --sync, what has been written to f is on the disk before the run
// goes on.
bool synced(run &r, std::FILE *f, const char *name)
{
	return !r.sync || check(r, name, r.ops.sync(f));
}

bool write_fully(run &r, std::FILE *f, const char *name, const unsigned char *buf, std::size_t n)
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

// Whether f is still the file at the image's name, as it was when st was
// taken: the same file, size and modification time.
bool still_at_name(run &r, std::FILE *f, const file_stat &st, bool &same)
{
	file_stat now, at_name;
	if (!check(r, image_name, r.ops.stat_name(image_name, at_name)) ||
	    !check(r, image_name, r.ops.stat(f, now)))
		return false;
	same = same_file(now, at_name) && same_file(now, st) && now.size == st.size && now.mtime == st.mtime;
	return true;
}

// Opens the image for update; one that may only be read is opened for
// reading, so that its version is still checked (a mismatch tells the user
// more than "Permission denied"), and cannot_update says why.
bool open_for_update(run &r, file_ptr &img, std::string &cannot_update)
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

// Opens and locks the file that is at the image's name once the lock is
// held: a build may rename a new image into place while the run waits, and
// the run must then prepare that one. st is its state.
bool open_image(run &r, file_ptr &img, std::string &cannot_update, file_stat &st)
{
	// Once per run, however often the file at the name is another one
	// that another program holds locked.
	bool said = false;
	auto say_waiting = [&] {
		if (!std::exchange(said, true))
			report(r.prog, image_name, waiting_line);
	};
	for (int tries = 0; tries < max_reopens; tries++) {
		bool same = false;
		if (!open_for_update(r, img, cannot_update) ||
		    !check(r, image_name, wait_for_lock(r.ops.lock, img.get(), true, say_waiting)) ||
		    !check(r, image_name, r.ops.stat(img.get(), st)) ||
		    !still_at_name(r, img.get(), st, same))
			return false;
		if (same)
			return true;
		img.reset();
	}
	return fail(r, image_name, "replaced again and again while the run waited; left as it is");
}

// Whether the image can hold the header and be prepared.
bool measure_image(run &r, const file_stat &st)
{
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

// Removes the temporary copy, after a failure.
void discard(run &r, temp_copy &t)
{
	std::string why;
	caught(
		[&] {
			if (std::string error = t.discard(); !error.empty())
				undo_failed(r, t.name(), "could not be removed: " + error);
			return true;
		},
		why);
}

// Puts the copy in place under its name, once steps are done. Should the
// earlier copy, exchanged for the new one, not go back to its name after a
// failure, the user must hear where it is.
bool commit(run &r, temp_copy &t, const std::function<bool()> &steps)
{
	std::string error, undo;
	const char *failed = r.copy;
	if (t.commit(r.copy, r.sync, steps, error, failed, undo))
		return true;
	if (error.empty())
		return false;
	fail(r, failed, error);
	if (!undo.empty())
		undo_failed(r, r.copy,
			    "could not be restored (" + undo + "); the earlier copy is " + t.name());
	return false;
}

// The copy of a large image made by the file system, as far as it goes:
// a clone (a refused one leaves the copy empty), else the kernel's copy,
// beside the checksum threads. copied is how much of the image, from its
// start, it holds; where that is anything, crc is carried over the image's
// content past the header.
bool made_by_file_system(run &r, temp_copy &t, std::FILE *img, std::uint32_t len, std::uint16_t &crc,
			 std::uint64_t &copied)
{
	std::string error, copy_error;
	std::uint16_t summed = crc;
	read_result read = read_result::done;
	if (t.clone_of(img).empty()) {
		copied = len;
		read = r.ops.checksum(img, header_end, len, summed, error);
	} else {
		read = t.copy_of(img, header_end, len, summed, error, copied, copy_error);
	}
	if (!check(r, t.name(), copy_error) || (copied > 0 && !check_read(r, read, error)))
		return false;
	if (copied > 0)
		crc = summed;
	return true;
}

// Writes the image's content from copied on (past the header) to the copy,
// as it is read, and carries crc over it unless summed already.
bool write_rest(run &r, temp_copy &t, std::FILE *img, std::uint64_t copied, std::uint32_t len, bool summed,
		std::uint16_t &crc)
{
	std::FILE *out = t.file();
	auto take = [&](const unsigned char *p, std::size_t n) {
		if (!summed)
			crc = crc16_update(crc, p, n);
		return write_fully(r, out, t.name(), p, n);
	};
	const std::uint64_t from = copied > header_end ? copied : header_end;
	clear_error();
	if (from > header_end && r.ops.seek(out, from) != 0)
		return fail_call(r, t.name());
	std::string error;
	return check_read(r, read_range(r.ops.read, img, from, len, take, error), error) &&
	       r.failed.file == nullptr;
}

// Writes the prepared image to the copy: the header with the new length
// stamped in, the rest of the image's content, then the fill bytes and the
// trailer, which are left in tail for the image itself. The copy of a large
// image is made by the file system where it can: a clone that shares the
// image's blocks, else the kernel's copy (which on some file systems
// shares them too), made while the image is read for the checksum alone,
// on several threads; only the header and the tail are then written, and
// whatever the kernel did not copy. Else the content is written as it is
// read and checksummed.
bool write_copy(run &r, temp_copy &t, std::FILE *img, unsigned char *header, std::uint32_t len,
		std::uint32_t nlen, unsigned char *tail)
{
	std::FILE *out = t.file();
	put_le32(header + length_offset, nlen);
	std::uint16_t crc = crc16_update(0, header, header_end);
	// How much of the image, from its start, the file system copied.
	std::uint64_t copied = 0;
	if (len >= min_clone_length && !made_by_file_system(r, t, img, len, crc, copied))
		return false;
	if (!write_fully(r, out, t.name(), header, header_end))
		return false;
	if (copied < len && !write_rest(r, t, img, copied, len, copied > 0, crc))
		return false;

	std::size_t n = make_tail(tail, len, nlen, crc);
	clear_error();
	if (copied >= len && r.ops.seek(out, len) != 0)
		return fail_call(r, t.name());
	return write_fully(r, out, t.name(), tail, n);
}

// Writes n bytes at offset of f, through to the file; false, with the
// reason in last_error, should that fail.
bool put_at(const file_ops &ops, std::FILE *f, std::uint64_t offset, const unsigned char *p, std::size_t n)
{
	clear_error();
	return ops.seek(f, offset) == 0 && ops.write(p, n, f) == n && ops.flush(f) == 0;
}

// The same for the image's own writes in the last steps; written becomes
// true once a write is tried, which may have changed the image even when
// it fails.
bool write_image(run &r, std::FILE *f, std::uint64_t offset, const unsigned char *p, std::size_t n,
		 bool &written)
{
	clear_error();
	if (r.ops.seek(f, offset) != 0)
		return fail_call(r, image_name);
	written = true;
	return (r.ops.write(p, n, f) == n && r.ops.flush(f) == 0) || fail_call(r, image_name);
}

// With --sync, the rename on the disk. It comes after the rename, which
// cannot be undone: should it fail, the line says that the new copy is in
// place.
bool folder_synced(run &r)
{
	std::string error = r.sync ? r.ops.sync_folder(".") : "";
	return error.empty() || fail(r, r.copy, error + "; the new copy is in place");
}

// Puts the image back as it was before the last steps: its old length, the
// old length field and modification time. The tail goes first, so that on
// the way back too the image is never anything but the stamped one between
// the original and the prepared (with --sync, on the disk too). When that
// fails the image is damaged, and the user must hear of it.
void restore_image(run &r, std::FILE *img, const file_stat &st, const unsigned char *old_field)
{
	std::string why;
	auto restored = [&] {
		why = r.ops.restore(img, st);
		if (why.empty() && r.sync)
			why = r.ops.sync(img);
		return why.empty();
	};
	bool ok = caught(
		[&] {
			std::clearerr(img);
			if (!restored())
				return false;
			if (!put_at(r.ops, img, length_offset, old_field, 4)) {
				why = last_error();
				return false;
			}
			// The write of the old field dated the image anew.
			return restored();
		},
		why);
	if (!ok)
		undo_failed(r, image_name, "could not be restored (" + why + "); it is damaged");
}

// The image must be as it was measured, and still at its name: another
// program that wrote to it meanwhile would have its bytes overwritten, or
// left out of the copy; one that replaced it would have the old file
// prepared.
bool unchanged(run &r, std::FILE *img, const file_stat &st)
{
	bool same = false;
	return still_at_name(r, img, st, same) && (same || fail(r, image_name, changed));
}

// The last steps, in their order. The copy is complete (with --sync, on
// the disk) and closed before the image is touched. Then, with
// interruptions held back: the image checked unchanged, its length field
// written, then its tail, each on the disk before the next with --sync; the
// image's stream closed; the copy renamed into place; and with --sync the
// folder flushed, so that the rename is on the disk before the exit status.
// Between the two writes the image differs from the original in its length
// field only, so that a run killed there (or, with --sync, cut off by a
// power cut) and run again gives the same prepared image. The image is
// written through a stream of its own, closed before the rename, so that
// even a failing close is undone through img, which keeps the lock to the
// end; restore_image undoes every step that wrote to the image, and only
// then is it needed.
bool last_steps(run &r, temp_copy &t, std::FILE *img, const file_stat &st, const unsigned char *old_field,
		std::uint32_t nlen, const unsigned char *tail)
{
	auto len = static_cast<std::uint32_t>(st.size);
	unsigned char field[4];
	put_le32(field, nlen);
	bool written = false;
	auto change_image = [&] {
		file_ptr out;
		if (!unchanged(r, img, st) || !check(r, image_name, r.ops.duplicate(img, out)))
			return false;
		std::setvbuf(out.get(), nullptr, _IONBF, 0);
		return write_image(r, out.get(), length_offset, field, sizeof field, written) &&
		       synced(r, out.get(), image_name) &&
		       write_image(r, out.get(), len, tail, nlen - len, written) &&
		       synced(r, out.get(), image_name) && close_file(r, out, image_name);
	};
	bool done = guarded(r, [&] {
		return synced(r, t.file(), t.name()) && check(r, t.name(), t.close()) &&
		       commit(r, t, change_image) && folder_synced(r);
	});
	if (!done && written)
		restore_image(r, img, st, old_field);
	return done;
}

// The versions asked for, and the arguments after them, which are ignored.
struct arguments {
	const char *major, *minor;
	char *const *ignored;
	int ignored_count;
};

// The version asked for as the run compares it: the number scanned, or the
// argument itself when it has none.
std::string asked(const char *arg, std::optional<std::int32_t> v)
{
	return v ? std::to_string(*v) : std::string(arg);
}

// An ignored argument that looks like an option was likely meant as one:
// --sync put last asks for flushes that the run would not make.
void say_ignored(const run &r, const arguments &a)
{
	for (int i = 0; i < a.ignored_count; i++)
		if (a.ignored[i][0] == '-')
			std::fprintf(r.prog.err,
				     "%s: %s: ignored, as every argument after the versions is; %s goes "
				     "before them\n",
				     r.prog.name, a.ignored[i], sync_option);
}

int prepare(run &r, const arguments &a)
{
	file_ptr img;
	std::string cannot_update, error;
	file_stat st;
	unsigned char header[header_end];
	if (!open_image(r, img, cannot_update, st))
		return exit_trouble;
	if (stream_is_file(r.prog, st, image_name, not_changed))
		return exit_trouble;
	if (!measure_image(r, st) ||
	    !check_read(r, read_exactly(r.ops.read, img.get(), 0, header, sizeof header, error), error))
		return exit_trouble;
	std::uint16_t major = get_le16(header + major_offset);
	std::uint16_t minor = get_le16(header + minor_offset);
	std::snprintf(r.copy, sizeof r.copy, copy_name_format, major, minor);
	// Nor at the temporary copy's name, which the run removes and writes.
	if (stream_is_named_file(r.prog, r.copy, not_changed) ||
	    stream_is_named_file(r.prog, (std::string(r.copy) + temp_suffix).c_str(), not_changed))
		return exit_trouble;
	say_ignored(r, a);
	const std::optional<std::int32_t> want_major = scan_version(a.major),
					  want_minor = scan_version(a.minor);
	if (!version_matches(want_major, major) || !version_matches(want_minor, minor)) {
		std::fputs(mismatch_message, r.prog.out);
		r.versions = std::string(r.prog.name) + ": " + image_name + " holds version " +
			     std::to_string(major) + "." + std::to_string(minor) + ", not " +
			     asked(a.major, want_major) + "." + asked(a.minor, want_minor) + "\n";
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
	std::snprintf(r.temp, sizeof r.temp, "%.*s%s", static_cast<int>(sizeof r.copy - 1), r.copy,
		      temp_suffix);
	unsigned char tail[max_tail];
	temp_copy t(r.ops, r.temp);
	if (!check(r, r.temp, t.create(st.mode)) ||
	    !guarded(r, [&] { return write_copy(r, t, img.get(), header, len, nlen, tail); }) ||
	    !last_steps(r, t, img.get(), st, old_field, nlen, tail)) {
		discard(r, t);
		return exit_trouble;
	}
	std::fprintf(r.prog.out, "major %d, minor %d, len %x nlen %x\n", major, minor, len, nlen);
	return exit_done;
}

// The run's failure, in one line, with the failure of its undo, if any.
void report_failure(const run &r)
{
	const failure &f = r.failed;
	if (f.file == nullptr)
		return;
	std::string reason = f.reason;
	if (f.undo_file != nullptr)
		reason += std::string("; ") + f.undo_file + ": " + f.undo_reason;
	report(r.prog, f.file, reason);
}

} // namespace

int prep_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err)
{
	// The option counts only as the first of exactly three arguments;
	// anywhere else "--sync" is a version number like any other.
	const bool sync = argc == 4 && std::strcmp(argv[1], sync_option) == 0;
	run r{ops, {"prep_db_bin", usage, help, out, err}, sync, "", "", {}, {}};
	// With two arguments or more there are no options: they are versions.
	if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
		return show_help(r.prog);
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
		return show_version(r.prog);
	if (argc < 3) {
		std::fputs(usage, err);
		return exit_trouble;
	}
	int status = exit_trouble;
	// Past the steps that undo themselves, an exception has nothing to undo.
	guarded(r, [&] {
		char *const *versions = argv + (sync ? 2 : 1);
		const arguments a{versions[0], versions[1], versions + 2,
				  static_cast<int>(argv + argc - versions) - 2};
		status = prepare(r, a);
		return true;
	});
	if (r.failed.file != nullptr)
		status = exit_trouble;
	report_failure(r);
	status = finish_output(r.prog, status);
	std::fputs(r.versions.c_str(), err);
	return status;
}
