// The part of the file access that is the same on every platform: windowed
// reading into aligned buffers, the kernel's copy beside the checksum, and
// the wait for a lock.
#include "file_io.h"

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Reads n bytes from offset on into buf; a read that gives nothing before
// then means that the file is shorter than that.
read_result read_fully(read_at_fn read, std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n,
		       std::string &error)
{
	for (std::size_t done = 0, got = 0; done < n; done += got) {
		error = read(f, offset + done, buf + done, n - done, got);
		if (!error.empty())
			return read_result::failed;
		if (got == 0)
			return read_result::ended_early;
	}
	return read_result::done;
}

// Copies from copied up to to of from into out inside the kernel, as far as
// it goes.
std::string copy_by_kernel(std::FILE *out, std::FILE *from, std::uint64_t to, std::uint64_t &copied) noexcept
{
	try {
		for (std::uint64_t got = 0; copied < to; copied += got)
			if (std::string error = copy_range(out, from, copied, to - copied, got);
			    !error.empty() || got == 0)
				return error;
	} catch (const std::bad_alloc &) {
		return "out of memory"; // short enough to need no memory
	}
	return "";
}

// A thread that is joined however its scope is left.
struct joined_thread {
	std::thread t;
	joined_thread() = default;
	joined_thread(const joined_thread &) = delete;
	joined_thread &operator=(const joined_thread &) = delete;
	~joined_thread()
	{
		if (t.joinable())
			t.join();
	}
};

} // namespace

io_buffer make_io_buffer(std::size_t n)
{
	return io_buffer(static_cast<unsigned char *>(::operator new[](n, std::align_val_t{io_alignment})));
}

read_result read_range(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
		       const take_fn &take, std::string &error)
{
	error.clear();
	if (from >= to)
		return read_result::done;
	std::size_t most = to - from < read_window ? static_cast<std::size_t>(to - from) : read_window;
	io_buffer buf = make_io_buffer(most);
	for (std::uint64_t at = from; at < to;) {
		std::size_t n = read_piece(at, to);
		if (read_result r = read_fully(read, f, at, buf.get(), n, error); r != read_result::done)
			return r;
		if (!take(buf.get(), n))
			return read_result::stopped;
		at += n;
	}
	return read_result::done;
}

read_result read_exactly(read_at_fn read, std::FILE *f, std::uint64_t offset, unsigned char *buf,
			 std::size_t n, std::string &error)
{
	error.clear();
	return read_fully(read, f, offset, buf, n, error);
}

read_result copy_and_checksum(std::FILE *out, std::FILE *f, std::uint64_t from, std::uint64_t to,
			      std::uint16_t &crc, std::string &error, std::uint64_t &copied,
			      std::string &copy_error)
{
	copied = 0;
	error.clear();
	// The first window tells whether the kernel copies these files at all.
	copy_error = copy_range(out, f, 0, to < read_window ? to : read_window, copied);
	if (!copy_error.empty() || copied == 0)
		return read_result::done;
	read_result checked = read_result::done;
	bool beside = false;
	{
		joined_thread copier;
		if (checksum_threads(to - from, processor_count()) > 1) {
			try {
				copier.t =
					std::thread([&] { copy_error = copy_by_kernel(out, f, to, copied); });
				beside = true;
			} catch (const std::system_error &) {
				// No thread to be had: the copy follows the checksum.
			}
		}
		checked = checksum_range(f, from, to, crc, error);
	}
	if (!beside && checked == read_result::done)
		copy_error = copy_by_kernel(out, f, to, copied);
	return checked;
}

std::string wait_for_lock(lock_fn lock, std::FILE *f, bool exclusive, const std::function<void()> &waiting)
{
	bool busy = false;
	for (unsigned waited = 0; waited < lock_quiet_ms; waited += lock_poll_ms) {
		if (std::string error = lock(f, exclusive, false, busy); !error.empty() || !busy)
			return error;
		std::this_thread::sleep_for(std::chrono::milliseconds(lock_poll_ms));
	}
	waiting();
	return lock(f, exclusive, true, busy);
}
