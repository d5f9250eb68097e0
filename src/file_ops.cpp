// The table of the system's file calls: those of platform.h, and the C
// library's for writing, flushing and closing a stream.
#include "file_ops.h"

namespace {

std::size_t write_stream(const void *buf, std::size_t n, std::FILE *f)
{
	return std::fwrite(buf, 1, n, f);
}

int flush_stream(std::FILE *f)
{
	return std::fflush(f);
}

int close_stream(std::FILE *f)
{
	return std::fclose(f);
}

} // namespace

// By name, so that two calls of one type cannot change places unseen.
const file_ops system_file_ops = {
	.open = open_file,
	.create = create_file,
	.remove = remove_file,
	.lock = lock_file,
	.duplicate = duplicate_file,
	.stat = stat_file,
	.stat_name = stat_name,
	.restore = restore_file,
	.read = read_at,
	.write = write_stream,
	.seek = seek_to,
	.flush = flush_stream,
	.close = close_stream,
	.checksum = checksum_range,
	.rename = replace_file,
	.exchange = exchange_files,
	.clone = clone_file,
	.sync = sync_file,
	.sync_folder = sync_folder,
};
