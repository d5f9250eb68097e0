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
// their turns. The image is read once, in the pass that checksums it and
// writes the copy under a temporary name (or, for a large image, beside the
// file system's own copy). Only then do the last steps change the image, by
// two small writes, read it back, and put the copy in place, with
// interruptions held back. Each step hands up its failure, the file and the reason; the step
// that owns what was done undoes it, and the run reports once, at the top.
// With --sync each step is on the disk before the next begins, so that a
// power cut at any moment leaves one of the states that a kill can leave.
#include "prep_db_bin.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "command_line.h"
#include "crc16.h"
#include "image_layout.h"
#include "kernel_copy.h"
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
			"     image or a copy): nothing was changed, unless the line ends \"the new\n"
			"     copy is in place\". After \"prep_db_bin: standard output: ...\" only\n"
			"     the run's own line was lost: if the versions matched, the image and\n"
			"     its copy are prepared, and a new run would grow the image again.\n";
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

// How a step failed: the file and the reason, and the first undo that
// failed after it, if any; reported together, in one line, once everything
// is undone. Empty when the step did not fail.
struct failure {
	std::string file, reason;
	std::string undo_file, undo_reason;

	failure() = default;
	failure(std::string of, std::string why) : file(std::move(of)), reason(std::move(why)) {}
	explicit operator bool() const { return !file.empty(); }
	void undo_failed(const std::string &of, const std::string &why)
	{
		if (undo_file.empty()) {
			undo_file = of;
			undo_reason = why;
		}
	}
};

// What every step of a run needs: the file calls, where its lines go, and
// whether its writes must reach the disk in order (--sync).
struct run {
	const file_ops &ops;
	program prog;
	bool sync;
};

// The image as the run holds it: its stream, which keeps the lock; its
// state when the lock was taken, which the run must find again before it
// writes; why it could not be opened for update, if it could not; its
// header as read, and the length field in it before the run stamped its
// own; and whether the run has tried to write to it, and its tail (from
// then on it may have changed, even by a write that failed).
struct image {
	file_ptr f;
	file_stat st;
	std::string cannot_update;
	unsigned char header[header_end];
	unsigned char old_field[4];
	bool written = false, tail_written = false;
};

// The fill bytes and the trailer, as the copy ends with them and the image
// will.
struct image_tail {
	unsigned char bytes[max_tail];
	std::size_t size = 0;
};

// The steps of a run, in their order, each defined below in that order.
failure prepare(const run &r, const char *want_major, const char *want_minor, int &status);
failure open_image(const run &r, image &img);
failure refuse_length(const file_stat &st);
failure read_header(const run &r, image &img);
failure prepare_files(const run &r, image &img, const char *copy);
failure write_copy(const run &r, temp_copy &t, image &img, image_tail &tail);
failure fill_copy(const run &r, temp_copy &t, const image &img, std::uint16_t &crc);
failure last_steps(const run &r, temp_copy &t, image &img, const char *copy, const image_tail &tail);
failure change_and_commit(const run &r, temp_copy &t, image &img, const char *copy, const image_tail &tail);
failure refuse_changed(const run &r, const image &img);
failure change_image(const run &r, image &img, const image_tail &tail);
failure read_back(const run &r, const image &img);
failure committed(temp_copy &t, const char *copy, bool sync);
failure folder_synced(const run &r, const char *copy);
void restore_image(const run &r, image &img, failure &f);
std::string put_back(const run &r, image &img);
std::string as_found(const run &r, const image &img, const std::string &why);
void report_failure(const run &r, const failure &f);

// What the steps share, defined beside the step that needs it first.
failure open_for_update(const run &r, image &img);
failure still_at_name(const run &r, std::FILE *f, const file_stat &st, bool &same);
failure read_failed(read_result result, const std::string &error);
failure write_rest(const run &r, const temp_copy &t, const image &img, std::uint64_t from, bool summed,
		   std::uint16_t &crc);
failure write_to_copy(const run &r, const temp_copy &t, const unsigned char *p, std::size_t n);
void make_tail(image_tail &tail, std::uint32_t len, std::uint16_t crc);
failure synced(const run &r, std::FILE *f, const std::string &name);
failure refuse_resized(const run &r, const image &img, std::uint64_t size);
failure write_image(const run &r, std::FILE *out, std::uint64_t offset, const unsigned char *p, std::size_t n,
		    bool &tried);
std::string write_at(const file_ops &ops, std::FILE *f, std::uint64_t offset, const unsigned char *p,
		     std::size_t n, bool &tried);
bool version_matches(const char *asked, std::uint16_t field);
std::optional<std::int32_t> scan_version(const char *s);

// Runs step, with an exception (a lack of memory, above all) as a failure
// of the image like any other, so that the step's caller undoes what it
// must.
template <typename step_fn> failure guarded(step_fn step)
{
	failure f;
	std::string why;
	if (!caught(
		    [&] {
			    f = step();
			    return true;
		    },
		    why))
		f = {image_name, why};
	return f;
}

} // namespace

int prep_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err)
{
	// The option counts only as the first of exactly three arguments;
	// anywhere else "--sync" is a version number like any other.
	const bool sync = argc == 4 && std::strcmp(argv[1], sync_option) == 0;
	const run r{ops, {"prep_db_bin", usage, help, out, err}, sync};
	// With two arguments or more there are no options: they are versions.
	if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
		return show_help(r.prog);
	if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
		return show_version(r.prog);
	if (argc < 3) {
		std::fputs(usage, err);
		return exit_trouble;
	}
	// Arguments after the two versions are ignored.
	char *const *versions = argv + (sync ? 2 : 1);
	int status = exit_trouble;
	if (const failure f = guarded([&] { return prepare(r, versions[0], versions[1], status); })) {
		report_failure(r, f);
		status = exit_trouble;
	}
	return finish_output(r.prog, status);
}

namespace {

// The whole run: the image opened and locked, its version checked, then
// the copy made and the image changed. status is the run's exit status
// unless it fails; it stays trouble where a standard stream writes to one
// of the files, which has a line of its own.
failure prepare(const run &r, const char *want_major, const char *want_minor, int &status)
{
	image img;
	if (failure f = open_image(r, img))
		return f;
	if (stream_is_file(r.prog, img.st, image_name, not_changed))
		return {};
	if (failure f = refuse_length(img.st))
		return f;
	if (failure f = read_header(r, img))
		return f;
	const std::uint16_t major = get_le16(img.header + major_offset);
	const std::uint16_t minor = get_le16(img.header + minor_offset);
	char copy[64];
	std::snprintf(copy, sizeof copy, copy_name_format, major, minor);
	// Nor at the temporary copy's name, which the run removes and writes.
	if (stream_is_named_file(r.prog, copy, not_changed) ||
	    stream_is_named_file(r.prog, (std::string(copy) + temp_suffix).c_str(), not_changed))
		return {};
	if (!version_matches(want_major, major) || !version_matches(want_minor, minor)) {
		std::fputs(mismatch_message, r.prog.out);
		status = exit_mismatch;
		return {};
	}
	if (!img.cannot_update.empty())
		return {image_name, img.cannot_update};
	if (failure f = prepare_files(r, img, copy))
		return f;
	const auto len = static_cast<std::uint32_t>(img.st.size);
	std::fprintf(r.prog.out, "major %d, minor %d, len %x nlen %x\n", major, minor, len,
		     prepared_length(len));
	status = exit_done;
	return {};
}

// Opens and locks the file that is at the image's name once the lock is
// held: a build may rename a new image into place while the run waits, and
// the run must then prepare that one.
failure open_image(const run &r, image &img)
{
	// Once per run, however often the file at the name is another one
	// that another program holds locked.
	bool said = false;
	auto say_waiting = [&] {
		if (!std::exchange(said, true))
			report_waiting(r.prog, image_name, img.f.get());
	};
	for (int tries = 0; tries < max_reopens; tries++) {
		if (failure f = open_for_update(r, img))
			return f;
		std::string error = wait_for_lock(r.ops.lock, img.f.get(), true, say_waiting);
		if (error.empty())
			error = r.ops.stat(img.f.get(), img.st);
		if (!error.empty())
			return {image_name, error};
		bool same = false;
		if (failure f = still_at_name(r, img.f.get(), img.st, same))
			return f;
		if (same)
			return {};
		img.f.reset();
	}
	return {image_name, "replaced again and again while the run waited; left as it is"};
}

// Opens the image for update; one that may only be read is opened for
// reading, so that its version is still checked (a mismatch tells the user
// more than "Permission denied"), and cannot_update says why.
failure open_for_update(const run &r, image &img)
{
	img.cannot_update = r.ops.open(image_name, open_mode::update, img.f);
	if (!img.cannot_update.empty() && !r.ops.open(image_name, open_mode::read, img.f).empty())
		return {image_name, img.cannot_update};
	// Unbuffered: every write reaches the file at once, so that a failed
	// one leaves nothing behind in the stream to undo.
	std::setvbuf(img.f.get(), nullptr, _IONBF, 0);
	return {};
}

// Whether the file at the image's name is still f, as it was when st was
// taken.
failure still_at_name(const run &r, std::FILE *f, const file_stat &st, bool &same)
{
	file_stat now, at_name;
	if (std::string error = r.ops.stat_name(image_name, at_name); !error.empty())
		return {image_name, error};
	if (std::string error = r.ops.stat(f, now); !error.empty())
		return {image_name, error};
	same = same_file(now, at_name) && unchanged_since(st, now);
	return {};
}

// An image too short for the header, or too long for its length field once
// prepared, is refused.
failure refuse_length(const file_stat &st)
{
	if (st.size < header_end)
		return {image_name, std::to_string(st.size) + " bytes, shorter than the " +
					    std::to_string(header_end) + "-byte header"};
	if (st.size > max_image_length)
		return {image_name, std::to_string(st.size) + " bytes, too long for the 32-bit length field"};
	return {};
}

failure read_header(const run &r, image &img)
{
	std::string error;
	const read_result result =
		read_exactly(r.ops.read, img.f.get(), 0, img.header, sizeof img.header, error);
	std::memcpy(img.old_field, img.header + length_offset, sizeof img.old_field);
	return read_failed(result, error);
}

// A failed read of the image, or one that found it cut short meanwhile.
failure read_failed(read_result result, const std::string &error)
{
	const std::string why = read_failure(result, error, changed);
	return why.empty() ? failure{} : failure{image_name, why};
}

// The copy of a prepared image is written in full under its temporary
// name, then the last steps change the image and put the copy in place.
// Whatever failed, the temporary copy goes; the last steps put the image
// back themselves.
failure prepare_files(const run &r, image &img, const char *copy)
{
	char temp[64 + sizeof temp_suffix];
	std::snprintf(temp, sizeof temp, "%s%s", copy, temp_suffix);
	temp_copy t(r.ops, temp);
	image_tail tail;
	failure f = guarded([&] { return write_copy(r, t, img, tail); });
	if (!f)
		f = last_steps(r, t, img, copy, tail);
	if (f) {
		const failure removal = guarded([&] { return failure{t.name(), t.remove()}; });
		if (!removal.reason.empty())
			f.undo_failed(t.name(), "could not be removed: " + removal.reason);
	}
	return f;
}

// Creates the copy and writes the prepared image to it: the content, with
// the new length stamped into the header, then the fill bytes and the
// trailer, which are left in tail for the image itself.
failure write_copy(const run &r, temp_copy &t, image &img, image_tail &tail)
{
	if (const copy_failure c = t.create(img.st.mode))
		return {c.file, c.reason};
	const auto len = static_cast<std::uint32_t>(img.st.size);
	put_le32(img.header + length_offset, prepared_length(len));
	std::uint16_t crc = 0;
	if (failure f = fill_copy(r, t, img, crc))
		return f;
	make_tail(tail, len, crc);
	return write_to_copy(r, t, tail.bytes, tail.size);
}

// Fills the copy with the image's content, its header stamped, and leaves
// its stream at the end of it; crc becomes the checksum of it all. The copy
// of a large image is made by the file system where the machine gains from
// it (plan_copy): a clone that shares the image's blocks, else the kernel's
// copy (which on some file systems shares them too), made while the image
// is read for the checksum alone, on several threads; the run then writes
// the header, and whatever the file system did not copy. A small image, or
// one that the file system does not copy, is written in one pass as it is
// read and checksummed. A file system not known to share blocks may still
// (NFS, an overlay on one that does): the clone is tried first for every
// large image, and refused at once by those that cannot.
failure fill_copy(const run &r, temp_copy &t, const image &img, std::uint16_t &crc)
{
	std::FILE *out = t.file(), *in = img.f.get();
	const std::uint64_t len = img.st.size;
	crc = crc16_update(0, img.header, header_end);
	const copy_plan plan = r.ops.plan(in, len);
	// How much of the image, from its start, the file system copied, and
	// whether the content past the header was checksummed beside it.
	std::uint64_t copied = 0;
	bool summed = false;
	std::string error;
	read_result read = read_result::done;
	const bool try_clone = plan.way == copy_way::kernel_copy ||
			       (plan.way == copy_way::one_pass && len >= min_clone_length);
	if (try_clone && r.ops.clone(out, in).empty()) {
		copied = len;
		summed = true;
		read = r.ops.checksum(in, header_end, len, plan.threads, crc, error);
	} else if (plan.way != copy_way::one_pass) {
		kernel_copy_result k = copy_and_checksum(r.ops, out, in, header_end, len, plan, crc);
		if (!k.copy_error.empty())
			return {t.name(), k.copy_error};
		copied = k.copied;
		summed = k.checksummed;
		read = k.read;
		error = k.read_error;
	}
	if (failure f = read_failed(read, error))
		return f;
	if (failure f = write_to_copy(r, t, img.header, header_end))
		return f;
	const std::uint64_t from = copied > header_end ? copied : header_end;
	clear_error();
	if (from > header_end && r.ops.seek(out, from) != 0)
		return {t.name(), last_error()};
	return from < len ? write_rest(r, t, img, from, summed, crc) : failure{};
}

// The image's content from `from` on to the copy, as it is read; crc is
// carried over it unless it was checksummed already.
failure write_rest(const run &r, const temp_copy &t, const image &img, std::uint64_t from, bool summed,
		   std::uint16_t &crc)
{
	failure wrote;
	auto take = [&](const unsigned char *p, std::size_t n) {
		if (!summed)
			crc = crc16_update(crc, p, n);
		wrote = write_to_copy(r, t, p, n);
		return !wrote;
	};
	std::string error;
	const read_result result = read_range(r.ops.read, img.f.get(), from, img.st.size, take, error);
	return wrote ? wrote : read_failed(result, error);
}

// Writes n bytes to the copy, where its stream stands.
failure write_to_copy(const run &r, const temp_copy &t, const unsigned char *p, std::size_t n)
{
	clear_error();
	return r.ops.write(p, n, t.file()) == n ? failure{} : failure{t.name(), last_error()};
}

// The fill bytes and the trailer of an image of len bytes, with crc the
// checksum of everything before the fill.
void make_tail(image_tail &tail, std::uint32_t len, std::uint16_t crc)
{
	const std::size_t fill = prepared_length(len) - len - trailer_size;
	std::memset(tail.bytes, fill_byte, fill);
	crc = crc16_update(crc, tail.bytes, fill);
	tail.bytes[fill] = static_cast<unsigned char>(crc >> 8);
	tail.bytes[fill + 1] = static_cast<unsigned char>(crc);
	tail.size = fill + trailer_size;
}

// The last steps, in their order, once the copy is written: the copy on
// the disk (with --sync) and closed before the image is touched; then, with
// interruptions held back, the image changed and the copy put in place
// (change_and_commit). Should any of these fail, the image is put back as
// it was, still with interruptions held back, so that no interruption comes
// between a failure and its undo.
failure last_steps(const run &r, temp_copy &t, image &img, const char *copy, const image_tail &tail)
{
	if (failure f = synced(r, t.file(), t.name()))
		return f;
	if (std::string error = t.close(); !error.empty())
		return {t.name(), error};
	const interrupt_hold hold;
	failure f = guarded([&] { return change_and_commit(r, t, img, copy, tail); });
	if (f && img.written)
		restore_image(r, img, f);
	return f;
}

// With --sync, what has been written to f is on the disk before the run
// goes on.
failure synced(const run &r, std::FILE *f, const std::string &name)
{
	std::string error = r.sync ? r.ops.sync(f) : "";
	return error.empty() ? failure{} : failure{name, error};
}

// The steps that change the image and put the copy in place, in their
// order: the image checked unchanged; its two writes; the image read back;
// the copy renamed into place; with --sync, the folder flushed, so that the
// rename is on the disk before the exit status.
failure change_and_commit(const run &r, temp_copy &t, image &img, const char *copy, const image_tail &tail)
{
	if (failure f = refuse_changed(r, img))
		return f;
	if (failure f = change_image(r, img, tail))
		return f;
	if (failure f = read_back(r, img))
		return f;
	if (failure f = committed(t, copy, r.sync))
		return f;
	return folder_synced(r, copy);
}

// The image as it was when the lock was taken, and still at its name:
// another program that wrote to it meanwhile would have its bytes
// overwritten, or left out of the copy; one that replaced it would have the
// old file prepared.
failure refuse_changed(const run &r, const image &img)
{
	bool same = false;
	if (failure f = still_at_name(r, img.f.get(), img.st, same))
		return f;
	return same ? failure{} : failure{image_name, changed};
}

// The image's length field written, then its tail, through a stream of its
// own, closed before the rename, so that even a failing close is undone
// through img.f, which keeps the lock to the end. Between the two writes
// the image differs from the original in its length field only, so that a
// run killed there (or, with --sync, cut off by a power cut) and run again
// gives the same prepared image. The tail goes where the image ends, so
// that it is first seen to end there still.
failure change_image(const run &r, image &img, const image_tail &tail)
{
	file_ptr out;
	if (std::string error = r.ops.duplicate(img.f.get(), out); !error.empty())
		return {image_name, error};
	std::setvbuf(out.get(), nullptr, _IONBF, 0);
	if (failure f = write_image(r, out.get(), length_offset, img.header + length_offset,
				    sizeof img.old_field, img.written))
		return f;
	if (failure f = refuse_resized(r, img, img.st.size))
		return f;
	if (failure f = write_image(r, out.get(), img.st.size, tail.bytes, tail.size, img.tail_written))
		return f;
	clear_error();
	return r.ops.close(out.release()) == 0 ? failure{} : failure{image_name, last_error()};
}

// The image still size bytes long: another program that cut it short or
// extended it meanwhile (the run's writes give it a new time, so that only
// its size tells) has changed it.
failure refuse_resized(const run &r, const image &img, std::uint64_t size)
{
	file_stat now;
	if (std::string error = r.ops.stat(img.f.get(), now); !error.empty())
		return {image_name, error};
	return now.size == size ? failure{} : failure{image_name, changed};
}

// One of the image's two writes, on the disk with --sync before the next.
failure write_image(const run &r, std::FILE *out, std::uint64_t offset, const unsigned char *p, std::size_t n,
		    bool &tried)
{
	if (std::string error = write_at(r.ops, out, offset, p, n, tried); !error.empty())
		return {image_name, error};
	return synced(r, out, image_name);
}

// The image read back once written, as verify_db_bin reads a prepared one:
// its header as stamped, a checksum of 0 over all of it (the trailer's own
// bytes included), and then its prepared length, so that what another
// program wrote, cut or appended over the last steps never passes for the
// prepared image. The bytes were just written, so that the system reads
// them from its cache, on the checksum's threads.
failure read_back(const run &r, const image &img)
{
	std::FILE *in = img.f.get();
	unsigned char header[header_end];
	std::string error;
	if (failure f = read_failed(read_exactly(r.ops.read, in, 0, header, header_end, error), error))
		return f;
	if (std::memcmp(header, img.header, header_end) != 0)
		return {image_name, changed};
	const std::uint64_t len = prepared_length(static_cast<std::uint32_t>(img.st.size));
	std::uint16_t crc = crc16_update(0, header, header_end);
	const unsigned threads = checksum_threads(len - header_end, processor_count());
	if (failure f = read_failed(r.ops.checksum(in, header_end, len, threads, crc, error), error))
		return f;
	if (crc != 0)
		return {image_name, changed};
	return refuse_resized(r, img, len);
}

// Writes n bytes at offset of f, through to the file; why not, should that
// fail. tried becomes true once the write itself is tried: from then on f
// may have changed, even if it fails.
std::string write_at(const file_ops &ops, std::FILE *f, std::uint64_t offset, const unsigned char *p,
		     std::size_t n, bool &tried)
{
	clear_error();
	if (ops.seek(f, offset) != 0)
		return last_error();
	tried = true;
	return ops.write(p, n, f) == n && ops.flush(f) == 0 ? "" : last_error();
}

// The copy put in place. Should the earlier copy, exchanged for the new
// one, not go back to its name after a failure, the user must hear where
// it is.
failure committed(temp_copy &t, const char *copy, bool sync)
{
	const copy_failure c = t.commit(copy, sync);
	if (!c)
		return {};
	failure f{c.file, c.reason};
	if (!c.undo.empty())
		f.undo_failed(copy,
			      "could not be restored (" + c.undo + "); the earlier copy is " + t.name());
	return f;
}

// With --sync, the rename on the disk. It comes after the rename, which
// cannot be undone: should it fail, the line says that the new copy is in
// place.
failure folder_synced(const run &r, const char *copy)
{
	std::string error = r.sync ? r.ops.sync_folder(".") : "";
	return error.empty() ? failure{} : failure{copy, error + "; the new copy is in place"};
}

// Puts the image back as it was before the last steps, as far as the file
// allows: its old length, the old length field and modification time. The
// tail goes first, so that on the way back too the image is never anything
// but the stamped one between the original and the prepared (with --sync,
// on the disk too). When the undo fails, the line says what the image then
// is, read back.
void restore_image(const run &r, image &img, failure &f)
{
	std::string why, found;
	caught(
		[&] {
			why = put_back(r, img);
			if (!why.empty())
				found = as_found(r, img, why);
			return true;
		},
		why);
	if (!why.empty())
		f.undo_failed(image_name, found.empty()
						  ? "could not be restored (" + why + "); it may be damaged"
						  : found);
}

// The undo itself. What another program left stays: the tail is cut off
// only where the image is no shorter than it was and no longer than the
// run made it, so that a cut is never filled with zeros nor appended bytes
// cut off, and the old time comes back only with the old length; the old
// length field goes back wherever the file still holds it.
std::string put_back(const run &r, image &img)
{
	std::FILE *in = img.f.get();
	std::clearerr(in);
	file_stat now;
	if (std::string why = r.ops.stat(in, now); !why.empty())
		return why;
	const std::uint64_t len = img.st.size;
	const std::uint64_t most = img.tail_written ? prepared_length(static_cast<std::uint32_t>(len)) : len;
	const bool as_left = now.size >= len && now.size <= most;
	auto restored = [&] {
		const std::string why = r.ops.restore(in, img.st);
		return why.empty() && r.sync ? r.ops.sync(in) : why;
	};
	std::string why = as_left ? restored() : "";
	if (why.empty() && now.size >= length_offset + sizeof img.old_field)
		why = write_at(r.ops, in, length_offset, img.old_field, sizeof img.old_field, img.written);
	// The write of the old field dated the image anew.
	if (why.empty())
		why = as_left ? restored() : r.sync ? r.ops.sync(in) : "";
	return why;
}

// Why the undo failed, and what the image is, read back: as it was where its
// length and length field are (the run wrote nothing else), but for its
// time where that is new; damaged where they are not.
std::string as_found(const run &r, const image &img, const std::string &why)
{
	std::FILE *in = img.f.get();
	file_stat now;
	unsigned char field[sizeof img.old_field];
	std::string error = r.ops.stat(in, now);
	read_result result = read_result::failed;
	if (error.empty())
		result = read_exactly(r.ops.read, in, length_offset, field, sizeof field, error);
	const std::string failed = "could not be restored (" + why + ")";
	if (result == read_result::failed)
		return failed + " nor read back (" + error + "); it may be damaged";
	if (result != read_result::done || now.size != img.st.size ||
	    std::memcmp(field, img.old_field, sizeof field) != 0)
		return failed + "; it is damaged";
	if (now.mtime != img.st.mtime)
		return failed + "; it is as it was but for its modification time";
	return "its undo failed (" + why + "); it is as it was";
}

// The run's failure, in one line, with the failure of its undo, if any.
void report_failure(const run &r, const failure &f)
{
	std::string reason = f.reason;
	if (!f.undo_file.empty())
		reason += "; " + f.undo_file + ": " + f.undo_reason;
	report(r.prog, f.file.c_str(), reason);
}

bool version_matches(const char *asked, std::uint16_t field)
{
	const std::optional<std::int32_t> v = scan_version(asked);
	return v && *v == field;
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

} // namespace
