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
// writes the copy under a temporary name from the very bytes checksummed
// (or, for a large image whose file system shares blocks, the pass that
// checksums it alone). Only then do the last steps change the image, by
// two small writes, clone it where it is cloned, read it back, see that
// it is still the file at its name, and put the copy in place, with
// interruptions held back. prepare lists the steps in their order; each
// hands up its failure, the file and the reason, and undo, the one place
// that undoes, puts back what was done before the run reports once. With
// --sync each step is on the disk before the next begins, so that a power
// cut at any moment leaves one of the states that a kill can leave.
#include "prep_db_bin.h"

#include <cstdint>
#include <cstring>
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

// What every step of a run needs: the file calls, where its lines go, and
// whether its writes must reach the disk in order (--sync).
struct run {
	const file_ops &ops;
	program prog;
	bool sync;
};

// The image as the run holds it: its stream, which keeps the lock; its
// state before the run's writes, which the undo puts back; its state at
// the run's last look, which the next look compares with; why it could not
// be opened for update, if it could not; its header as read, with the new
// length stamped in it, and the length field that it held; and whether the
// run has tried to write to it, and its tail (from then on it may have
// changed, even by a write that failed).
struct image {
	file_ptr f;
	file_stat st, seen;
	std::string cannot_update;
	unsigned char header[header_end];
	unsigned char old_field[4];
	bool written = false, tail_written = false;
};

// The copy's name, from the header's version, and its temporary name.
struct copy_names {
	char copy[64];
	char temp[64 + sizeof temp_suffix];
};

// The fill bytes and the trailer, as the copy ends with them and the image
// will.
struct image_tail {
	unsigned char bytes[max_tail];
	std::size_t size = 0;
};

// What a look at the image compares with the run's last look, besides its
// size: whether the file at the image's name is still the one open, and
// whether its times are the same.
enum class looks { size, name_and_size, everything };

// The image's length once prepared.
std::uint64_t prepared_size(const image &img)
{
	return prepared_length(static_cast<std::uint32_t>(img.st.size));
}

// The steps of a run, in their order, each defined below in that order.
failure prepare(const run &r, char *const *versions, image &img, copy_names &n, temp_copy &t,
		std::optional<interrupt_hold> &hold, int &status);
failure open_image(const run &r, image &img);
failure refuse_length(const file_stat &st);
failure read_header(const run &r, image &img);
failure prepare_files(const run &r, image &img, const copy_names &n, temp_copy &t,
		      std::optional<interrupt_hold> &hold);
failure unchanged(const run &r, image &img, std::uint64_t size, looks what);
failure read_image(const run &r, const temp_copy &t, const image &img, bool cloned, image_tail &tail);
failure copy_finished(const run &r, temp_copy &t);
failure change_image(const run &r, image &img, const image_tail &tail);
failure copy_cloned(const run &r, temp_copy &t, const image &img);
failure read_back(const run &r, const image &img);
failure folder_synced(const run &r, const char *copy);
void undo(const run &r, image &img, temp_copy &t, failure &f);
void report_failure(const run &r, const failure &f);

// What the steps share, defined beside the step that needs it first.
failure open_for_update(const run &r, image &img);
failure read_failed(read_result result, const std::string &error);
failure checksum_image(const run &r, const image &img, std::uint16_t &crc);
failure copy_image(const run &r, const temp_copy &t, const image &img, std::uint16_t &crc);
failure write_to_copy(const run &r, const temp_copy &t, const unsigned char *p, std::size_t n);
void make_tail(image_tail &tail, std::uint32_t len, std::uint16_t crc);
failure synced(const run &r, std::FILE *f, const std::string &name);
failure write_image(const run &r, std::FILE *out, std::uint64_t offset, const unsigned char *p, std::size_t n,
		    bool &tried);
std::string write_at(const file_ops &ops, std::FILE *f, std::uint64_t offset, const unsigned char *p,
		     std::size_t n, bool &tried);
void restore_image(const run &r, image &img, failure &f);
std::string put_back(const run &r, image &img);
std::string as_found(const run &r, const image &img, const std::string &why);
bool version_matches(const char *asked, std::uint16_t field);
std::optional<std::int32_t> scan_version(const char *s);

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
		put_text(usage, err);
		return exit_trouble;
	}
	// Arguments after the two versions are ignored.
	char *const *versions = argv + (sync ? 2 : 1);
	image img;
	copy_names n{};
	temp_copy t(ops, n.temp);
	// Taken before the last steps, and let go once they are done or
	// undone, so that no interruption comes between a failure and its undo.
	std::optional<interrupt_hold> hold;
	int status = exit_trouble;
	// The one boundary of exceptions (a lack of memory, above all): one is
	// a failure of the image like any other, undone as any other.
	failure f;
	std::string why;
	if (!caught(
		    [&] {
			    f = prepare(r, versions, img, n, t, hold, status);
			    return true;
		    },
		    why))
		f = {image_name, why};
	if (f) {
		undo(r, img, t, f);
		hold.reset();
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
failure prepare(const run &r, char *const *versions, image &img, copy_names &n, temp_copy &t,
		std::optional<interrupt_hold> &hold, int &status)
{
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
	std::snprintf(n.copy, sizeof n.copy, copy_name_format, major, minor);
	std::snprintf(n.temp, sizeof n.temp, "%s%s", n.copy, temp_suffix);
	// Nor at the temporary copy's name, which the run removes and writes.
	if (stream_is_named_file(r.prog, n.copy, not_changed) ||
	    stream_is_named_file(r.prog, n.temp, not_changed))
		return {};
	if (!version_matches(versions[0], major) || !version_matches(versions[1], minor)) {
		put_text(mismatch_message, r.prog.out);
		status = exit_mismatch;
		return {};
	}
	if (!img.cannot_update.empty())
		return {image_name, img.cannot_update};
	if (failure f = prepare_files(r, img, n, t, hold))
		return f;
	hold.reset();
	const auto len = static_cast<std::uint32_t>(img.st.size);
	char line[64];
	std::snprintf(line, sizeof line, "major %d, minor %d, len %x nlen %x\n", major, minor, len,
		      prepared_length(len));
	put_text(line, r.prog.out);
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
		file_stat at_name;
		std::string error = wait_for_lock(r.ops.lock, img.f.get(), true, say_waiting);
		if (error.empty())
			error = r.ops.stat_name(image_name, at_name);
		if (error.empty())
			error = r.ops.stat(img.f.get(), img.st);
		if (!error.empty())
			return {image_name, error};
		img.seen = img.st;
		if (same_file(img.st, at_name))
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

// The header read, its length field kept, and the new length stamped in
// its place, as the copy and the image will hold it.
failure read_header(const run &r, image &img)
{
	std::string error;
	const read_result result =
		read_exactly(r.ops.read, img.f.get(), 0, img.header, sizeof img.header, error);
	std::memcpy(img.old_field, img.header + length_offset, sizeof img.old_field);
	put_le32(img.header + length_offset, prepared_size(img));
	return read_failed(result, error);
}

// A failed read of the image, or one that found it cut short meanwhile.
failure read_failed(read_result result, const std::string &error)
{
	const std::string why = read_failure(result, error, changed);
	return why.empty() ? failure{} : failure{image_name, why};
}

// The copy made and the image changed, in their order: the temporary copy
// created (whatever stood at its name removed: a hard link to the image
// there changes the image's change time, so that the image is looked at
// anew, as the run reads it, only then); a large image cloned where its
// file system shares blocks; the image read once, and the copy written from
// the very bytes checksummed, on the disk (with --sync) and closed before
// the image is touched, unless it is cloned; then, with interruptions held
// back, the image seen as it was read, its two writes, the clone of the
// image so changed, the image read back, seen as it was read back and
// still at its name, the copy put in place and, with --sync, the folder
// flushed, so that the rename is on the disk before the exit status.
failure prepare_files(const run &r, image &img, const copy_names &n, temp_copy &t,
		      std::optional<interrupt_hold> &hold)
{
	if (failure f = t.create(img.st.mode))
		return f;
	const bool cloned = img.st.size >= min_clone_length && r.ops.clone(t.file(), img.f.get()).empty();
	if (failure f = unchanged(r, img, img.st.size, looks::name_and_size))
		return f;
	img.st = img.seen;
	image_tail tail;
	if (failure f = read_image(r, t, img, cloned, tail))
		return f;
	if (!cloned)
		if (failure f = copy_finished(r, t))
			return f;
	hold.emplace();
	if (failure f = unchanged(r, img, img.st.size, looks::everything))
		return f;
	if (failure f = change_image(r, img, tail))
		return f;
	if (cloned)
		if (failure f = copy_cloned(r, t, img))
			return f;
	if (failure f = read_back(r, img))
		return f;
	if (failure f = unchanged(r, img, prepared_size(img), looks::everything))
		return f;
	if (failure f = t.commit(n.copy, r.sync))
		return f;
	return folder_synced(r, n.copy);
}

// The one look at the image: still size bytes long and, as what says, the
// file at its name, with the times of the run's last look (what another
// program that wrote to it, cut it or replaced it changes, since the run's
// own last change). What it sees becomes the run's last look.
failure unchanged(const run &r, image &img, std::uint64_t size, looks what)
{
	file_stat now, at_name;
	if (what != looks::size)
		if (std::string error = r.ops.stat_name(image_name, at_name); !error.empty())
			return {image_name, error};
	if (std::string error = r.ops.stat(img.f.get(), now); !error.empty())
		return {image_name, error};
	const bool same = now.size == size && (what == looks::size || same_file(now, at_name)) &&
			  (what != looks::everything || unchanged_since(img.seen, now));
	img.seen = now;
	return same ? failure{} : failure{image_name, changed};
}

// The image read once, its header as stamped: the checksum carried over it
// all, and the tail made from it. In the one pass the copy is written from
// the very bytes checksummed, tail included; an image to be cloned is read
// for its checksum alone, on several threads.
failure read_image(const run &r, const temp_copy &t, const image &img, bool cloned, image_tail &tail)
{
	std::uint16_t crc = crc16_update(0, img.header, header_end);
	if (failure f = cloned ? checksum_image(r, img, crc) : copy_image(r, t, img, crc))
		return f;
	make_tail(tail, static_cast<std::uint32_t>(img.st.size), crc);
	return cloned ? failure{} : write_to_copy(r, t, tail.bytes, tail.size);
}

// crc carried over the image's content, its length as the run found it.
failure checksum_image(const run &r, const image &img, std::uint16_t &crc)
{
	const std::uint64_t len = img.st.size;
	std::string error;
	const unsigned threads = checksum_threads(len - header_end, processor_count());
	return read_failed(r.ops.checksum(img.f.get(), header_end, len, threads, crc, error), error);
}

// The header, then the image's content as it is read, to the copy, with
// crc carried over the content.
failure copy_image(const run &r, const temp_copy &t, const image &img, std::uint16_t &crc)
{
	if (failure f = write_to_copy(r, t, img.header, header_end))
		return f;
	failure wrote;
	auto take = [&](const unsigned char *p, std::size_t n) {
		crc = crc16_update(crc, p, n);
		wrote = write_to_copy(r, t, p, n);
		return !wrote;
	};
	std::string error;
	const read_result result = read_range(r.ops.read, img.f.get(), header_end, img.st.size, take, error);
	return result == read_result::stopped ? wrote : read_failed(result, error);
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

// The complete copy on the disk (with --sync), and closed.
failure copy_finished(const run &r, temp_copy &t)
{
	if (failure f = synced(r, t.file(), t.name()))
		return f;
	return t.close();
}

// With --sync, what has been written to f is on the disk before the run
// goes on.
failure synced(const run &r, std::FILE *f, const std::string &name)
{
	std::string error = r.sync ? r.ops.sync(f) : "";
	return error.empty() ? failure{} : failure{name, error};
}

// The image's length field written, then its tail, through a stream of its
// own, closed before the rename, so that even a failing close is undone
// through img.f, which keeps the lock to the end. Between the two writes
// the image differs from the original in its length field only, so that a
// run killed there (or, with --sync, cut off by a power cut) and run again
// gives the same prepared image. The tail goes where the image ends, so
// that it is first seen to end there still (the run's write gave it new
// times, so that only its size tells); then the image is looked at once
// more, as the run left it, for the look after the read-back.
failure change_image(const run &r, image &img, const image_tail &tail)
{
	file_ptr out;
	if (std::string error = r.ops.duplicate(img.f.get(), out); !error.empty())
		return {image_name, error};
	std::setvbuf(out.get(), nullptr, _IONBF, 0);
	if (failure f = write_image(r, out.get(), length_offset, img.header + length_offset,
				    sizeof img.old_field, img.written))
		return f;
	if (failure f = unchanged(r, img, img.st.size, looks::size))
		return f;
	if (failure f = write_image(r, out.get(), img.st.size, tail.bytes, tail.size, img.tail_written))
		return f;
	clear_error();
	if (r.ops.close(out.release()) != 0)
		return {image_name, last_error()};
	return unchanged(r, img, prepared_size(img), looks::size);
}

// One of the image's two writes, on the disk with --sync before the next.
failure write_image(const run &r, std::FILE *out, std::uint64_t offset, const unsigned char *p, std::size_t n,
		    bool &tried)
{
	if (std::string error = write_at(r.ops, out, offset, p, n, tried); !error.empty())
		return {image_name, error};
	return synced(r, out, image_name);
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

// The copy of a large image whose file system shares blocks: a clone of the
// image as the run changed it, which the read-back that follows shows to be
// prepared, on the disk (with --sync) and closed.
failure copy_cloned(const run &r, temp_copy &t, const image &img)
{
	if (std::string error = r.ops.clone(t.file(), img.f.get()); !error.empty())
		return {t.name(), error};
	return copy_finished(r, t);
}

// The image read back once written, as verify_db_bin reads a prepared one:
// its header as stamped and a checksum of 0 over all of it (the trailer's
// own bytes included), so that what another program wrote or cut over the
// last steps never passes for the prepared image; its length, its name and
// its times are seen after it. The bytes were just written, so that the
// system reads them from its cache, on the checksum's threads.
failure read_back(const run &r, const image &img)
{
	std::FILE *in = img.f.get();
	unsigned char header[header_end];
	std::string error;
	if (failure f = read_failed(read_exactly(r.ops.read, in, 0, header, header_end, error), error))
		return f;
	if (std::memcmp(header, img.header, header_end) != 0)
		return {image_name, changed};
	const std::uint64_t len = prepared_size(img);
	std::uint16_t crc = crc16_update(0, header, header_end);
	const unsigned threads = checksum_threads(len - header_end, processor_count());
	if (failure f = read_failed(r.ops.checksum(in, header_end, len, threads, crc, error), error))
		return f;
	return crc == 0 ? failure{} : failure{image_name, changed};
}

// With --sync, the rename on the disk. It comes after the rename, which
// cannot be undone: should it fail, the line says that the new copy is in
// place.
failure folder_synced(const run &r, const char *copy)
{
	std::string error = r.sync ? r.ops.sync_folder(".") : "";
	return error.empty() ? failure{} : failure{copy, error + "; the new copy is in place"};
}

// The one undo, after any failure: the image put back as it was before the
// last steps, where the run tried to write to it, and then the temporary
// copy removed. Each undo catches what it throws (a lack of memory), so
// that the next is still tried, and a failed one is named in the line.
void undo(const run &r, image &img, temp_copy &t, failure &f)
{
	std::string why;
	if (img.written && !caught(
				   [&] {
					   restore_image(r, img, f);
					   return true;
				   },
				   why))
		f.undo_failed(image_name, "could not be restored (" + why + "); it may be damaged");
	std::string removal;
	if (!caught(
		    [&] {
			    removal = t.remove();
			    return true;
		    },
		    removal) ||
	    !removal.empty())
		f.undo_failed(t.name(), "could not be removed: " + removal);
}

// Puts the image back as it was before the last steps, as far as the file
// allows: its old length, the old length field and modification time. The
// tail goes first, so that on the way back too the image is never anything
// but the stamped one between the original and the prepared (with --sync,
// on the disk too). When the undo fails, the line says what the image then
// is, read back.
void restore_image(const run &r, image &img, failure &f)
{
	if (const std::string why = put_back(r, img); !why.empty())
		f.undo_failed(image_name, as_found(r, img, why));
}

// The undo itself. What another program left stays: the tail is cut off
// only where the image is no shorter than it was and no longer than the
// run made it, so that a cut is never filled with zeros nor appended bytes
// cut off, and the old time comes back only with the old length; every
// byte of the old length field that the file still holds goes back.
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
	const std::uint64_t field = now.size <= length_offset ? 0 : now.size - length_offset;
	if (why.empty() && field > 0)
		why = write_at(r.ops, in, length_offset, img.old_field,
			       field < sizeof img.old_field ? static_cast<std::size_t>(field)
							    : sizeof img.old_field,
			       img.written);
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
