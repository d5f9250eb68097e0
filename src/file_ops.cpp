// The table of the system's file calls: those of platform.h, and the C
// library's for writing, flushing and closing a stream.
#include "file_ops.h"

namespace {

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

const file_ops system_file_ops = {
	open_file,      create_file, remove_file,       lock_file,      duplicate_file,
	stat_file,      stat_name,   restore_file,      read_at,        write_file,
	seek_to,        flush_file,  close_file,        checksum_range, replace_file,
	exchange_files, clone_file,  copy_and_checksum, sync_file,      sync_folder,
};
