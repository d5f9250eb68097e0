// The copy of a large image made inside the kernel, where the platform can,
// while the image is read for its checksum: through the calls of file_ops,
// so that each of them can be made to fail, or to come back short.
#ifndef KERNEL_COPY_H
#define KERNEL_COPY_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "file_ops.h"

// Copies up to n bytes of from at offset into to at the same offset: through
// a pipe where copies_through_pipe says so, else by copy_in_kernel. got is
// how many: 0 with "" where the kernel cannot copy these files, or copies
// nothing more (the end of from, among others), so that the caller writes
// the rest itself.
std::string copy_range(const file_ops &ops, std::FILE *to, std::FILE *from, std::uint64_t offset,
		       std::uint64_t n, std::uint64_t &got);

// How the kernel's copy and the checksum beside it went: how many bytes
// from the start the kernel copied, and why it stopped should it have
// failed ("" when it went no further, or to the end); how the checksum
// ended, as checksum_range, and why it failed.
struct kernel_copy_result {
	std::uint64_t copied = 0;
	std::string copy_error;
	read_result read = read_result::done;
	std::string read_error;
};

// The kernel's copy of the bytes [0, to) of f into out at the same offsets,
// made while ops.checksum carries crc over [from, to) of f: on a thread of
// its own where the checksum has threads too, else after the checksum.
// Where the kernel copies nothing at all, the checksum is not taken either,
// so that the caller reads the image once, to checksum it and write it.
kernel_copy_result copy_and_checksum(const file_ops &ops, std::FILE *out, std::FILE *f, std::uint64_t from,
				     std::uint64_t to, std::uint16_t &crc);

#endif
