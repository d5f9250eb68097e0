// The kernel's copy where the platform has none (all but Linux): every call
// refuses, and the run writes the copy itself. Windows's CopyFileEx copies
// whole files only, between names, not open files.
#include "platform.h"

void close_pipe(kernel_pipe &)
{
}

std::string open_pipe(kernel_pipe &)
{
	return "no kernel copy here";
}

std::string size_pipe(const kernel_pipe &, std::size_t)
{
	return "no kernel copy here";
}

bool copies_through_pipe(std::FILE *)
{
	return false;
}

std::string splice_in(std::FILE *, std::uint64_t, const kernel_pipe &, std::size_t, std::size_t &got)
{
	got = 0;
	return "";
}

std::string splice_out(const kernel_pipe &, std::FILE *, std::uint64_t, std::size_t, std::size_t &got)
{
	got = 0;
	return "";
}

std::string copy_in_kernel(std::FILE *, std::FILE *, std::uint64_t, std::size_t, std::size_t &got)
{
	got = 0;
	return "";
}
