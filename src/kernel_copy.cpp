// The kernel's copy, put together from the calls of file_ops; what each
// call does on each platform is in the platform's file.
#include "kernel_copy.h"

#include <new>
#include <system_error>

namespace {

// The most that an unprivileged process may make a pipe hold (unless
// /proc/sys/fs/pipe-max-size says otherwise): docs/performance.md has why
// a pipe this large.
constexpr std::size_t pipe_size = std::size_t{1} << 20;

// At most what one copy_in_kernel copies anyway, in a size_t of any width.
constexpr std::uint64_t most_in_one_call = std::uint64_t{1} << 30;

// Up to n bytes of from at offset into a pipe, and on into to, a pipe's
// worth at a time. What went into the pipe goes on to the copy, or the copy
// fails: got counts only what reached to. A process with no pipe to spare
// copies nothing, which is no failure.
std::string splice_range(const file_ops &ops, std::FILE *to, std::FILE *from, std::uint64_t offset,
			 std::uint64_t n, std::uint64_t &got)
{
	kernel_pipe p;
	if (!ops.open_pipe(p).empty())
		return "";
	(void)ops.size_pipe(p, pipe_size); // a smaller pipe only copies in smaller pieces
	while (got < n) {
		const std::size_t want = n - got < pipe_size ? static_cast<std::size_t>(n - got) : pipe_size;
		std::size_t in = 0, out = 0;
		if (std::string error = ops.splice_in(from, offset + got, p, want, in);
		    !error.empty() || in == 0)
			return error;
		for (; in > 0; in -= out, got += out) {
			if (std::string error = ops.splice_out(p, to, offset + got, in, out); !error.empty())
				return error;
			if (out == 0)
				return "no progress";
		}
	}
	return "";
}

// From copied up to to of from into out, as far as the kernel goes.
std::string copy_by_kernel(const file_ops &ops, std::FILE *out, std::FILE *from, std::uint64_t to,
			   std::uint64_t &copied) noexcept
{
	try {
		for (std::uint64_t got = 0; copied < to; copied += got)
			if (std::string error = copy_range(ops, out, from, copied, to - copied, got);
			    !error.empty() || got == 0)
				return error;
	} catch (const std::bad_alloc &) {
		return "out of memory"; // short enough to need no memory
	}
	return "";
}

// A clone of from into out, else the kernel's copy of as much as it copies.
std::string clone_or_copy(const file_ops &ops, std::FILE *out, std::FILE *from, std::uint64_t to,
			  std::uint64_t &copied) noexcept
{
	try {
		if (ops.clone(out, from).empty()) {
			copied = to;
			return "";
		}
	} catch (const std::bad_alloc &) {
		// A refusal whose reason found no memory: the kernel copies.
	}
	return copy_by_kernel(ops, out, from, to, copied);
}

} // namespace

std::string copy_range(const file_ops &ops, std::FILE *to, std::FILE *from, std::uint64_t offset,
		       std::uint64_t n, std::uint64_t &got)
{
	got = 0;
	if (ops.copies_through_pipe(to))
		return splice_range(ops, to, from, offset, n, got);
	std::size_t one = 0;
	std::string error = ops.copy_in_kernel(
		to, from, offset, static_cast<std::size_t>(n < most_in_one_call ? n : most_in_one_call), one);
	got = one;
	return error;
}

kernel_copy_result copy_and_checksum(const file_ops &ops, std::FILE *out, std::FILE *f, std::uint64_t from,
				     std::uint64_t to, const copy_plan &plan, std::uint16_t &crc)
{
	kernel_copy_result k;
	const bool clone = plan.way == copy_way::clone;
	if (!clone) {
		// The first window tells whether the kernel copies these files at all.
		k.copy_error = copy_range(ops, out, f, 0, to < read_window ? to : read_window, k.copied);
		if (!k.copy_error.empty() || k.copied == 0)
			return k;
	}
	auto copy = [&] {
		k.copy_error = clone ? clone_or_copy(ops, out, f, to, k.copied)
				     : copy_by_kernel(ops, out, f, to, k.copied);
	};
	bool beside = false;
	{
		joined_threads copier;
		if (plan.beside) {
			try {
				copier.threads.emplace_back(copy);
				beside = true;
			} catch (const std::system_error &) {
				// No thread to be had: the copy follows the checksum.
			}
		}
		k.read = ops.checksum(f, from, to, plan.threads, crc, k.read_error);
		k.checksummed = true;
	}
	if (!beside && k.read == read_result::done)
		copy();
	return k;
}

copy_plan plan_copy(std::uint64_t length, unsigned processors, file_system_kind fs)
{
	// One processor of the affinity is left to the copy's thread.
	const unsigned for_checksum = processors > 1 ? processors - 1 : 1;
	copy_plan plan{copy_way::kernel_copy, checksum_threads(length, for_checksum), processors > 1};
	if (length < min_clone_length)
		plan = {};
	else if (fs == file_system_kind::shares_blocks)
		plan.way = copy_way::clone;
	else if (processors < min_kernel_copy_processors ||
		 (fs == file_system_kind::memory && length < min_memory_copy_length))
		plan.way = copy_way::one_pass;
	return plan;
}

copy_plan machine_copy_plan(std::FILE *image, std::uint64_t length)
{
	return plan_copy(length, processor_count(), file_system_of(image));
}
