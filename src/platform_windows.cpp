// The calls of platform.h for Windows: the C runtime's streams over Win32
// handles.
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

#include "platform.h"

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

void fill_stat(const BY_HANDLE_FILE_INFORMATION &info, file_stat &st)
{
	st.device = info.dwVolumeSerialNumber;
	st.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
	st.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
	st.mtime = static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
					     info.ftLastWriteTime.dwLowDateTime);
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

// Windows has no permission bits to hand on, and a read-only attribute
// would keep the next run from replacing the copy, and an interruption
// from removing it: the copy is made writable, whatever mode says.
std::string create_file(const char *name, unsigned, file_ptr &f, bool &made)
{
	// Shared for deletion, so that an interruption can remove it while it
	// is open; the name itself is never followed if it is a link.
	HANDLE h = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
			       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	made = h != INVALID_HANDLE_VALUE;
	if (!made)
		return windows_error(GetLastError());
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
	if (fd != -1)
		return adopt(fd, "wb", f);
	std::string why = std::strerror(errno);
	CloseHandle(h);
	return why;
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

std::string lock_file(std::FILE *f, bool exclusive, bool wait, bool &busy)
{
	OVERLAPPED at{};
	at.OffsetHigh = lock_offset_high;
	DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
	busy = false;
	if (LockFileEx(handle_of(f), flags, 0, 1, 0, &at) != 0)
		return "";
	DWORD code = GetLastError();
	if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
		busy = true;
		return "";
	}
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
	fill_stat(info, st);
	return "";
}

// A standard stream of a program without a console has no descriptor, and
// one whose handle was closed no handle.
bool stream_file(std::FILE *f, file_stat &id)
{
	return f != nullptr && _fileno(f) >= 0 && handle_of(f) != INVALID_HANDLE_VALUE &&
	       stat_file(f, id).empty();
}

std::string stat_name(const char *name, file_stat &st)
{
	HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
			       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return windows_error(GetLastError());
	BY_HANDLE_FILE_INFORMATION info;
	BOOL ok = GetFileInformationByHandle(h, &info);
	DWORD code = GetLastError();
	CloseHandle(h);
	if (ok == 0)
		return windows_error(code);
	fill_stat(info, st);
	return "";
}

// Reads on one handle take their turns, even from several threads; the
// threads' checksums of what they read do not.
std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got)
{
	OVERLAPPED at{};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	DWORD read = 0;
	DWORD want = n < MAXDWORD ? static_cast<DWORD>(n) : MAXDWORD;
	BOOL ok = ReadFile(handle_of(f), buf, want, &read, &at);
	got = read;
	if (ok != 0)
		return "";
	DWORD code = GetLastError();
	got = 0;
	return code == ERROR_HANDLE_EOF ? "" : windows_error(code);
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

// A virus scanner or an indexer may hold a file that was just closed for a
// moment: a rename refused as shared or denied is tried again for about a
// second before it fails.
constexpr int replace_tries = 20;
constexpr DWORD replace_pause_ms = 50;

std::string replace_file(const char *from, const char *to)
{
	// As rename(2) does; std::rename cannot replace a file on Windows.
	DWORD code = 0;
	for (int i = 0; i < replace_tries; i++) {
		if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0)
			return "";
		code = GetLastError();
		if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED)
			break;
		Sleep(replace_pause_ms);
	}
	std::string why = windows_error(code);
	DWORD attributes = GetFileAttributesA(to);
	bool file = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
	if (file && (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION))
		why += (attributes & FILE_ATTRIBUTE_READONLY) ? " (the file is read-only)"
							      : " (is the file open in another program?)";
	return why;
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
std::atomic<const char *> interrupt_remove{nullptr};

void remove_armed()
{
	if (const char *name = interrupt_remove.load())
		DeleteFileA(name);
}

// Every console event ends the process. Running, the handler removes the
// armed file and lets the default handler end the process; holding, it
// marks the interruption for release_interrupts and waits for the end. The
// state is read again after a lost exchange, so that an interruption that
// meets a hold being released is never lost.
BOOL WINAPI on_console_event(DWORD)
{
	for (int state = interrupt_at.load();;) {
		if (state == running && interrupt_at.compare_exchange_strong(state, ending)) {
			remove_armed();
			return FALSE;
		}
		if (state == holding && interrupt_at.compare_exchange_strong(state, held_one))
			break;
		if (state == held_one || state == ending)
			break;
	}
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
	interrupt_remove = name;
}

// A hold within a hold leaves the interruptions to the outer one.
unsigned hold_interrupts()
{
	for (int state = running; !interrupt_at.compare_exchange_strong(state, holding); state = running) {
		if (state == holding || state == held_one)
			return 1;
		Sleep(INFINITE); // an interruption is ending the process
	}
	return 0;
}

void release_interrupts(unsigned held_before)
{
	if (held_before == 0 && interrupt_at.exchange(running) == held_one) {
		remove_armed();
		ExitProcess(STATUS_CONTROL_C_EXIT);
	}
}

unsigned processor_count()
{
	DWORD_PTR process = 0, system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
		return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}
