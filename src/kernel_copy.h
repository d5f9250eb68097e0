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

// How the kernel's copy (or the clone) and the checksum beside it went: how
// many bytes from the start were copied, and whether the checksum was
// taken; why the copy stopped should it have failed ("" when it went no
// further, or to the end); how the checksum ended, as checksum_range, and
// why it failed.
struct kernel_copy_result {
	std::uint64_t copied = 0;
	bool checksummed = false;
	std::string copy_error;
	read_result read = read_result::done;
	std::string read_error;
};

// The copy of the bytes [0, to) of f into out, by the kernel or a clone as
// plan says, made while ops.checksum carries crc over [from, to) of f: on a
// thread of its own where plan puts it beside the checksum, else after it.
// Where the kernel copies nothing at all, its copy is tried on the first
// window before the checksum is taken, and the checksum is then not taken
// either, so that the caller reads the image once, to checksum it and write
// it. A clone is not tried first: where it is refused, the kernel copies.
kernel_copy_result copy_and_checksum(const file_ops &ops, std::FILE *out, std::FILE *f, std::uint64_t from,
				     std::uint64_t to, const copy_plan &plan, std::uint16_t &crc);

// The way for the copy of an image of length bytes by a process that may run
// on processors processors, into a file system of kind fs.
copy_plan plan_copy(std::uint64_t length, unsigned processors, file_system_kind fs);

// plan_copy for this process and the file system that holds image.
copy_plan machine_copy_plan(std::FILE *image, std::uint64_t length);

#endif
