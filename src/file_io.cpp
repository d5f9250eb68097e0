// The part of the file access that is the same on every platform: plain
// windowed reading, the choice between it and mapped reading, and the table
// of calls that the preparer goes through.
#include "file_io.h"

#include <memory>

namespace {

using take_fn = std::function<bool(const unsigned char *, std::size_t)>;

map_outcome read_plain(std::FILE *f, std::uint64_t from, std::uint64_t to, const take_fn &take,
		       std::string &error)
{
	clear_error();
	if (seek_to(f, from) != 0) {
		error = last_error();
		return map_outcome::failed;
	}
	auto buf = std::make_unique_for_overwrite<unsigned char[]>(read_piece(from, to));
	for (std::uint64_t at = from; at < to;) {
		std::size_t n = read_piece(at, to);
		clear_error();
		if (std::fread(buf.get(), 1, n, f) != n) {
			error = std::ferror(f) ? last_error() : ended_early;
			return map_outcome::failed;
		}
		if (!take(buf.get(), n))
			return map_outcome::stopped;
		at += n;
	}
	return map_outcome::done;
}

std::size_t read_file(void *buf, std::size_t n, std::FILE *f)
{
	return std::fread(buf, 1, n, f);
}

std::size_t write_file(const void *buf, std::size_t n, std::FILE *f)
{
	return std::fwrite(buf, 1, n, f);
}

int flush_file(std::FILE *f)
{
	return std::fflush(f);
}

int close_file(std::FILE *f)
{
	return std::fclose(f);
}

} // namespace

bool read_range(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how, const take_fn &take,
		std::string &error)
{
	error.clear();
	map_outcome r =
		how == read_method::mapped ? read_mapped(f, from, to, take, error) : map_outcome::unmappable;
	if (r == map_outcome::unmappable)
		r = read_plain(f, from, to, take, error);
	return r == map_outcome::done;
}

const file_ops system_file_ops = {
	open_file,    create_file,    remove_file,  lock_file,  duplicate_file, stat_file,
	restore_file, read_file,      write_file,   seek_to,    flush_file,     close_file,
	read_range,   checksum_range, replace_file, clone_file, sync_file,      sync_folder,
};
