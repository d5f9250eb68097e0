// The file access and process calls of file_io.h and process.h for
// Windows: the C runtime's streams over Win32 handles.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "file_io.h"
#include "process.h"

namespace {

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

// Hands the C runtime's descriptor fd over to a stream in f, or closes it.
std::string adopt(int fd, const char *mode, file_ptr &f)
{
	f.reset(_fdopen(fd, mode));
	if (f)
		return "";
	std::string why = std::strerror(errno);
	_close(fd);
	return why;
}

HANDLE handle_of(std::FILE *f)
{
	return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

// Locks are mandatory on Windows: the lock is taken on one byte far past
// the end of any image, which no read or write ever reaches.
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

} // namespace

void clear_error()
{
	errno = 0;
	_doserrno = 0;
}

std::string last_error()
{
	if (_doserrno != 0)
		return windows_error(_doserrno);
	return errno != 0 ? std::strerror(errno) : "input/output error";
}

std::string open_file(const char *name, open_mode how, file_ptr &f)
{
	// Windows has no FIFOs in its file system and no controlling terminal.
	clear_error();
	f.reset(std::fopen(name, how == open_mode::update ? "r+b" : "rb"));
	return f ? "" : last_error();
}

std::string create_file(const char *name, file_ptr &f)
{
	// Shared for deletion, so that an interruption can remove it while it
	// is open; the name itself is never followed if it is a link.
	HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
			       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return windows_error(GetLastError());
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
	if (fd == -1) {
		CloseHandle(h);
		return std::strerror(errno);
	}
	return adopt(fd, "wb", f);
}

std::string remove_file(const char *name)
{
	if (DeleteFileA(name) != 0)
		return "";
	DWORD code = GetLastError();
	return code == ERROR_FILE_NOT_FOUND ? "" : windows_error(code);
}

std::string duplicate_file(std::FILE *f, file_ptr &copy)
{
	int fd = _dup(_fileno(f));
	return fd == -1 ? std::strerror(errno) : adopt(fd, "r+b", copy);
}

std::string lock_file(std::FILE *f, bool exclusive)
{
	OVERLAPPED at{};
	at.OffsetHigh = lock_offset_high;
	if (LockFileEx(handle_of(f), exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at) != 0)
		return "";
	DWORD code = GetLastError();
	// File systems that refuse locks: the run goes on without one.
	if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER)
		return "";
	return windows_error(code);
}

std::string stat_file(std::FILE *f, file_stat &st)
{
	HANDLE h = handle_of(f);
	BY_HANDLE_FILE_INFORMATION info;
	if (GetFileType(h) != FILE_TYPE_DISK)
		return not_regular;
	if (GetFileInformationByHandle(h, &info) == 0)
		return windows_error(GetLastError());
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return not_regular;
	st.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
	st.mtime = static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
					     info.ftLastWriteTime.dwLowDateTime);
	return "";
}

std::string restore_file(std::FILE *f, const file_stat &st)
{
	if (errno_t e = _chsize_s(_fileno(f), static_cast<__int64>(st.size)); e != 0)
		return std::strerror(e);
	FILETIME t;
	t.dwLowDateTime = static_cast<DWORD>(st.mtime);
	t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(st.mtime) >> 32);
	return SetFileTime(handle_of(f), nullptr, nullptr, &t) != 0 ? "" : windows_error(GetLastError());
}

int seek_to(std::FILE *f, std::uint64_t offset)
{
	return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
}

std::string replace_file(const char *from, const char *to)
{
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
}

// With an offset in the OVERLAPPED, a synchronous handle reads from there,
// whatever the C runtime's own position and buffer. It leaves the handle's
// file pointer after what it read: the stream is sought before its next
// read, as every caller does. Reads on one handle take their turns; the
// threads' checksums of what they read do not.
std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	OVERLAPPED at{};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	const DWORD want = n < (DWORD{1} << 30) ? static_cast<DWORD>(n) : DWORD{1} << 30;
	DWORD read = 0;
	if (!ReadFile(handle_of(f), buf, want, &read, &at)) {
		DWORD code = GetLastError();
		return code == ERROR_HANDLE_EOF ? "" : windows_error(code);
	}
	got = read;
	return "";
}

std::string sync_file(std::FILE *f)
{
	clear_error();
	if (std::fflush(f) != 0)
		return last_error();
	return FlushFileBuffers(handle_of(f)) != 0 ? "" : windows_error(GetLastError());
}

// Windows has no call that writes a folder's names to the disk for a
// program without administrator rights (FlushFileBuffers takes a file, or
// a whole volume with those rights). NTFS keeps a rename in its own log as
// one change, so that after a power cut the name holds the old file or the
// new one, whose bytes were flushed before the rename.
std::string sync_folder(const char *)
{
	return "";
}

// ReFS can share blocks, through a call that the tool does not make.
std::string clone_file(std::FILE *, std::FILE *)
{
	return "files cannot share blocks here";
}

// Windows start at multiples of read_window, which is a multiple of the
// 64 KiB mapping granularity.
map_outcome read_mapped(std::FILE *f, std::uint64_t from, std::uint64_t to,
			const std::function<bool(const unsigned char *, std::size_t)> &take,
			std::string &error)
{
	HANDLE map = CreateFileMappingW(handle_of(f), nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (map == nullptr)
		return map_outcome::unmappable;
	map_outcome result = map_outcome::done;
	for (std::uint64_t at = from - from % read_window; at < to; at += read_window) {
		std::size_t n = read_piece(at, to);
		void *m = MapViewOfFile(map, FILE_MAP_READ, static_cast<DWORD>(at >> 32),
					static_cast<DWORD>(at), n);
		if (m == nullptr) {
			error = windows_error(GetLastError());
			result = map_outcome::failed;
			break;
		}
		std::size_t skip = at < from ? static_cast<std::size_t>(from - at) : 0;
		bool go = take(static_cast<const unsigned char *>(m) + skip, n - skip);
		UnmapViewOfFile(m);
		if (!go) {
			result = map_outcome::stopped;
			break;
		}
	}
	CloseHandle(map);
	return result;
}

void open_standard_streams()
{
	const struct {
		std::FILE *stream;
		const char *mode;
	} standard[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
	for (const auto &s : standard) {
		int fd = _fileno(s.stream);
		// Should this fail there is nowhere to say so; the stream stays
		// as the program found it.
		if ((fd < 0 || _get_osfhandle(fd) < 0) && std::freopen("NUL", s.mode, s.stream) == nullptr)
			continue;
	}
}

namespace {

// The console's handler runs on a thread of its own: what it may do depends
// on where the run is, which the run tells it through this state. It and
// the name to remove are the one global state of the programs, as a handler
// has no other way to reach the run.
enum interrupt_state { running, holding, held_one, ending };
std::atomic<int> interrupt_at{running};
std::atomic<bool> interrupt_armed{false};
char interrupt_remove[256];

BOOL WINAPI on_console_event(DWORD event)
{
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
		return FALSE;
	int expected = running;
	if (interrupt_at.compare_exchange_strong(expected, ending)) {
		if (interrupt_armed)
			DeleteFileA(interrupt_remove);
		return FALSE; // the default handler ends the process
	}
	// Held back: release_interrupts ends the process once the run is done.
	expected = holding;
	interrupt_at.compare_exchange_strong(expected, held_one);
	for (;;)
		Sleep(INFINITE);
}

} // namespace

void catch_interrupts()
{
	SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_on_interrupt(const char *name)
{
	interrupt_armed = false;
	if (name != nullptr && std::strlen(name) < sizeof interrupt_remove) {
		std::strcpy(interrupt_remove, name);
		interrupt_armed = true;
	}
}

void hold_interrupts()
{
	int expected = running;
	// Unless an interruption is already ending the process.
	while (!interrupt_at.compare_exchange_strong(expected, holding))
		Sleep(INFINITE);
}

void release_interrupts()
{
	if (interrupt_at.exchange(running) == held_one)
		ExitProcess(STATUS_CONTROL_C_EXIT);
}

unsigned processor_count()
{
	DWORD_PTR process = 0, system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
		return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}
