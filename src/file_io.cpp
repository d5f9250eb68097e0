// Error texts, 64-bit seeks, renames, windowed reading and clones, for
// POSIX, Windows and plain C.
#include "file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define FILE_IO_POSIX 1
#endif
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

using take_fn = std::function<bool(const unsigned char *, std::size_t)>;

enum class outcome { done, stopped, failed, unmappable };

std::size_t piece(std::uint64_t at, std::uint64_t to)
{
	return to - at < read_window ? static_cast<std::size_t>(to - at) : read_window;
}

#if defined(_WIN32)
std::string windows_error(DWORD code)
{
	char text[512];
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
				 text, sizeof text, nullptr);
	while (n > 0 &&
	       (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
		n--;
	return n > 0 ? std::string(text, n) : "system error " + std::to_string(code);
}
#endif

outcome read_plain(std::FILE *f, std::uint64_t from, std::uint64_t to, const take_fn &take,
		   std::string &error)
{
	clear_error();
	if (seek_to(f, from) != 0) {
		error = last_error();
		return outcome::failed;
	}
	auto buf = std::make_unique_for_overwrite<unsigned char[]>(piece(from, to));
	for (std::uint64_t at = from; at < to;) {
		std::size_t n = piece(at, to);
		clear_error();
		if (std::fread(buf.get(), 1, n, f) != n) {
			error = std::ferror(f) ? last_error() : ended_early;
			return outcome::failed;
		}
		if (!take(buf.get(), n))
			return outcome::stopped;
		at += n;
	}
	return outcome::done;
}

// Windows start at multiples of read_window, which is a multiple of every
// page size and of Windows' 64 KiB mapping granularity.
#if defined(FILE_IO_POSIX)

outcome read_mapped(std::FILE *f, std::uint64_t from, std::uint64_t to, const take_fn &take,
		    std::string &error)
{
	int fd = fileno(f);
	const std::uint64_t first = from - from % read_window;
	for (std::uint64_t at = first; at < to; at += read_window) {
		std::size_t n = piece(at, to);
		void *m = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
		if (m == MAP_FAILED) {
			if (at == first)
				return outcome::unmappable;
			error = last_error();
			return outcome::failed;
		}
		std::size_t skip = at < from ? static_cast<std::size_t>(from - at) : 0;
		bool go = take(static_cast<const unsigned char *>(m) + skip, n - skip);
		munmap(m, n);
		if (!go)
			return outcome::stopped;
	}
	return outcome::done;
}

#elif defined(_WIN32)

outcome read_mapped(std::FILE *f, std::uint64_t from, std::uint64_t to, const take_fn &take,
		    std::string &error)
{
	auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
	HANDLE map = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (map == nullptr)
		return outcome::unmappable;
	outcome result = outcome::done;
	for (std::uint64_t at = from - from % read_window; at < to; at += read_window) {
		std::size_t n = piece(at, to);
		void *m = MapViewOfFile(map, FILE_MAP_READ, static_cast<DWORD>(at >> 32),
					static_cast<DWORD>(at), n);
		if (m == nullptr) {
			error = windows_error(GetLastError());
			result = outcome::failed;
			break;
		}
		std::size_t skip = at < from ? static_cast<std::size_t>(from - at) : 0;
		bool go = take(static_cast<const unsigned char *>(m) + skip, n - skip);
		UnmapViewOfFile(m);
		if (!go) {
			result = outcome::stopped;
			break;
		}
	}
	CloseHandle(map);
	return result;
}

#else

outcome read_mapped(std::FILE *, std::uint64_t, std::uint64_t, const take_fn &, std::string &)
{
	return outcome::unmappable;
}

#endif

} // namespace

void clear_error()
{
	errno = 0;
#if defined(_WIN32)
	_doserrno = 0;
#endif
}

std::string last_error()
{
#if defined(_WIN32)
	if (_doserrno != 0)
		return windows_error(_doserrno);
#endif
	return errno != 0 ? std::strerror(errno) : "input/output error";
}

std::string replace_file(const char *from, const char *to)
{
#if defined(_WIN32)
	// As rename(2) does; std::rename cannot replace a file on Windows.
	if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0)
		return "";
	DWORD code = GetLastError();
	std::string why = windows_error(code);
	DWORD attributes = GetFileAttributesA(to);
	bool file = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
	if (file && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION))
		why += (attributes & FILE_ATTRIBUTE_READONLY) ? " (the file is read-only)"
							      : " (is the file open in another program?)";
	return why;
#else
	std::error_code ec;
	std::filesystem::rename(from, to, ec);
	return ec ? ec.message() : "";
#endif
}

int seek_to(std::FILE *f, std::uint64_t offset)
{
#if defined(_WIN32)
	return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#elif defined(FILE_IO_POSIX)
	return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#else
	return offset <= LONG_MAX ? std::fseek(f, static_cast<long>(offset), SEEK_SET) : -1;
#endif
}

bool read_range(std::FILE *f, std::uint64_t from, std::uint64_t to, read_method how, const take_fn &take,
		std::string &error)
{
	error.clear();
	outcome r = how == read_method::mapped ? read_mapped(f, from, to, take, error) : outcome::unmappable;
	if (r == outcome::unmappable)
		r = read_plain(f, from, to, take, error);
	return r == outcome::done;
}

namespace {

std::FILE *open_file(const char *name, const char *mode)
{
	return std::fopen(name, mode);
}

std::size_t read_file(void *buf, std::size_t n, std::FILE *f)
{
	return std::fread(buf, 1, n, f);
}

std::size_t write_file(const void *buf, std::size_t n, std::FILE *f)
{
	return std::fwrite(buf, 1, n, f);
}

std::string file_size(const char *name, std::uint64_t &size)
{
	std::error_code ec;
	size = std::filesystem::file_size(name, ec);
	return ec ? ec.message() : "";
}

int flush_file(std::FILE *f)
{
	return std::fflush(f);
}

int close_file(std::FILE *f)
{
	return std::fclose(f);
}

int remove_file(const char *name)
{
	return std::remove(name);
}

std::string resize_file(const char *name, std::uint64_t size)
{
	std::error_code ec;
	std::filesystem::resize_file(name, size, ec);
	return ec ? ec.message() : "";
}

// XFS, btrfs and, where the server can, overlayfs, NFS 4.2 and CIFS share
// blocks through one ioctl; the others refuse it, each with its own errno.
#if defined(__linux__) && defined(FICLONE)

std::string clone_file(std::FILE *to, std::FILE *from)
{
	clear_error();
	return ioctl(fileno(to), FICLONE, fileno(from)) == 0 ? "" : last_error();
}

#else

std::string clone_file(std::FILE *, std::FILE *)
{
	return "files cannot share blocks here";
}

#endif

} // namespace

const file_ops system_file_ops = {
	open_file, read_file,  write_file,   seek_to,     flush_file,  close_file,
	file_size, read_range, replace_file, resize_file, remove_file, clone_file,
};
