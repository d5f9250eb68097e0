// The part of the file access that is the same on every platform: windowed
// reading into aligned buffers, and the wait for a lock.
#include "file_io.h"

#include <chrono>
#include <new>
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

} // namespace

io_buffer make_io_buffer(std::size_t n)
{
	return io_buffer(static_cast<unsigned char *>(::operator new[](n, std::align_val_t{io_alignment})));
}

read_result read_windows(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
			 unsigned char *buf, std::size_t window, const take_fn &take, std::string &error)
{
	error.clear();
	for (std::uint64_t at = from; at < to;) {
		std::size_t n = read_piece(at, to, window);
		if (read_result r = read_fully(read, f, at, buf, n, error); r != read_result::done)
			return r;
		if (!take(buf, n))
			return read_result::stopped;
		at += n;
	}
	return read_result::done;
}

read_result read_range(read_at_fn read, std::FILE *f, std::uint64_t from, std::uint64_t to,
		       const take_fn &take, std::string &error)
{
	error.clear();
	if (from >= to)
		return read_result::done;
	std::size_t most = to - from < read_window ? static_cast<std::size_t>(to - from) : read_window;
	io_buffer buf = make_io_buffer(most);
	return read_windows(read, f, from, to, buf.get(), most, take, error);
}

read_result read_exactly(read_at_fn read, std::FILE *f, std::uint64_t offset, unsigned char *buf,
			 std::size_t n, std::string &error)
{
	error.clear();
	return read_fully(read, f, offset, buf, n, error);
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
