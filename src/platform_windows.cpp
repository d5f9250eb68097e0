// The calls of platform.h for Windows: the C runtime's streams over Win32
// handles, opened, renamed and removed through the wide calls, which alone
// take every name and paths past MAX_PATH (the programs' manifest asks for
// them). Names are UTF-8 in the programs, as the wide command line gives
// them (get_utf8_arguments), and every text they write to a pipe or a file
// is UTF-8 too, so that their lines hold the same bytes as on POSIX
// systems; to the console they write UTF-16, as it shows it. The DLLs that
// only some runs need are loaded when needed, so that both programs start
// on a system that lacks them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <restartmanager.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// UTF-16 text in UTF-8, as the programs take every name and write every
// line. An unpaired surrogate, which NTFS allows in a name, becomes the
// three bytes that UTF-8 would give it were it a character (as WTF-8 has
// it): bytes that no UTF-8 text holds, so that the file calls refuse the
// name (wide) instead of taking it for another file's, as a replacement
// character would.
std::string utf8(std::wstring_view text)
{
	std::string s;
	auto put = [&s](unsigned bits) {
		s += static_cast<char>(bits);
	};
	for (std::size_t i = 0; i < text.size(); i++) {
		char32_t c = text[i];
		if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
		    text[i + 1] <= 0xDFFF)
			c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
		if (c < 0x80) {
			put(c);
		} else if (c < 0x800) {
			put(0xC0 | c >> 6);
			put(0x80 | (c & 0x3F));
		} else if (c < 0x10000) {
			put(0xE0 | c >> 12);
			put(0x80 | (c >> 6 & 0x3F));
			put(0x80 | (c & 0x3F));
		} else {
			put(0xF0 | c >> 18);
			put(0x80 | (c >> 12 & 0x3F));
			put(0x80 | (c >> 6 & 0x3F));
			put(0x80 | (c & 0x3F));
		}
	}
	return s;
}

// Why a name is refused that is not valid UTF-16: one that held an unpaired
// surrogate on the command line (utf8).
constexpr char not_utf16[] = "not a valid name: it holds an unpaired UTF-16 surrogate";

// Whether the console is closing, or the user logging off or the system
// shutting down, while interruptions are held back: the run is then to stop
// at its next step and undo what it did (on_console_event). Its reads, and
// its waits for files that other programs hold, fail with stopped.
bool asked_to_stop();
constexpr char stopped[] = "stopped: the console is closing";

// A name as the programs have it, in UTF-8, for the wide calls; false for
// one that is not valid UTF-8, which would else be converted with
// replacement characters into another file's name.
bool wide(const char *name, std::wstring &w)
{
	const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
	w.assign(n > 1 ? static_cast<std::size_t>(n - 1) : 0, L'\0');
	return n > 0 &&
	       (n == 1 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, w.data(), n) == n);
}

// The system's message for code, in English where the system has it, as
// the messages of the POSIX build and of the C runtime are, and scripts
// match them; else in the system's own language.
std::string windows_error(DWORD code)
{
	wchar_t text[512];
	DWORD n = 0;
	for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}})
		if ((n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
					code, language, text, static_cast<DWORD>(std::size(text)), nullptr)) >
		    0)
			break;
	while (n > 0 &&
	       (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ' || text[n - 1] == L'.'))
		n--;
	// The code stays the last error for whoever reads it next.
	SetLastError(code);
	return n > 0 ? utf8({text, n}) : "system error " + std::to_string(code);
}

// A call of a DLL loaded with LoadLibrary, as its declaration types it.
template <typename fn> fn call_in(HMODULE dll, const char *name)
{
	return dll == nullptr ? nullptr
			      : reinterpret_cast<fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// A DLL of the system's own, from its own folder only.
HMODULE system_dll(const wchar_t *name)
{
	return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Every file that the programs read or update is shared as a POSIX file is:
// others may read and write it (the lock is what keeps runs apart), and
// rename another file over its name, or remove it, while a run has it open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD attributes_of(const std::wstring &name)
{
	return GetFileAttributesW(name.c_str());
}

bool is_folder(DWORD attributes)
{
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

// The same for the handle h, which a descriptor with flags takes over.
std::string adopt_handle(HANDLE h, int flags, const char *mode, file_ptr &f)
{
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
	if (fd != -1)
		return adopt(fd, mode, f);
	std::string why = std::strerror(errno);
	CloseHandle(h);
	return why;
}

HANDLE handle_of(std::FILE *f)
{
	return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

// Which file h is open on: the volume's serial number and the file's
// 128-bit number there (ReFS's 64-bit index need not be unique), by the one
// call that answers for any handle with any access, also one opened with
// FILE_APPEND_DATA alone, or one that wine made of a POSIX parent's
// descriptor, for which GetFileInformationByHandle fails. Where the system
// or the file system lacks it (before Windows 8), by the 64-bit index of
// GetFileInformationByHandle. The system's error code, 0 on success.
DWORD identify(HANDLE h, file_stat &st)
{
	FILE_ID_INFO id;
	if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) != 0) {
		st.device = id.VolumeSerialNumber;
		std::memcpy(&st.inode, id.FileId.Identifier, sizeof st.inode);
		std::memcpy(&st.inode_high, id.FileId.Identifier + sizeof st.inode, sizeof st.inode_high);
		return 0;
	}
	BY_HANDLE_FILE_INFORMATION info;
	if (GetFileInformationByHandle(h, &info) == 0)
		return GetLastError();
	st.device = info.dwVolumeSerialNumber;
	st.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
	st.inode_high = 0;
	return 0;
}

// The state of the disk file h: which it is, its size, its modification
// time and change time; folder says whether it is a folder. The system's error code, 0 on
// success.
DWORD fill_stat(HANDLE h, file_stat &st, bool &folder)
{
	FILE_STANDARD_INFO standard;
	FILE_BASIC_INFO basic;
	if (DWORD code = identify(h, st); code != 0)
		return code;
	if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) == 0 ||
	    GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) == 0)
		return GetLastError();
	folder = standard.Directory != 0;
	st.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
	st.mtime = basic.LastWriteTime.QuadPart;
	st.ctime = basic.ChangeTime.QuadPart;
	return 0;
}

// The full name of the file that h is open on, which a handle with any
// access tells. The system's error code, 0 on success.
DWORD final_name(HANDLE h, std::wstring &name)
{
	name.assign(MAX_PATH, L'\0');
	DWORD n = 0;
	while ((n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0)) >=
	       name.size())
		name.resize(n);
	name.resize(n);
	return n > 0 ? 0 : GetLastError();
}

// Which file h is open on, should h itself not tell: by the file at its
// name.
DWORD identify_by_name(HANDLE h, file_stat &st)
{
	std::wstring name;
	if (DWORD code = final_name(h, name); code != 0)
		return code;
	const HANDLE at_name = CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
					   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (at_name == INVALID_HANDLE_VALUE)
		return GetLastError();
	const DWORD code = identify(at_name, st);
	CloseHandle(at_name);
	return code;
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
	// A pipe that nobody reads, in the words of the POSIX build.
	if (_doserrno == ERROR_BROKEN_PIPE || _doserrno == ERROR_NO_DATA ||
	    _doserrno == ERROR_PIPE_NOT_CONNECTED)
		return std::strerror(EPIPE);
	if (_doserrno != 0)
		return windows_error(_doserrno);
	return errno != 0 ? std::strerror(errno) : "input/output error";
}

// Windows has no FIFOs in its file system and no controlling terminal. A
// folder cannot be opened as a file: Windows says that access is denied.
std::string open_file(const char *name, open_mode how, file_ptr &f)
{
	const bool update = how == open_mode::update;
	std::wstring w;
	if (!wide(name, w))
		return not_utf16;
	HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | (update ? GENERIC_WRITE : 0), share_all, nullptr,
			       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h != INVALID_HANDLE_VALUE)
		return adopt_handle(h, update ? _O_RDWR : _O_RDONLY, update ? "r+b" : "rb", f);
	DWORD code = GetLastError();
	return code == ERROR_ACCESS_DENIED && is_folder(attributes_of(w)) ? not_regular : windows_error(code);
}

// Windows has no permission bits to hand on, and a read-only attribute
// would keep the next run from replacing the copy, and an interruption
// from removing it: the copy is made writable, whatever mode says.
std::string create_file(const char *name, unsigned, file_ptr &f, bool &made)
{
	// Shared for deletion, so that an interruption can remove it while it
	// is open; the name itself is never followed if it is a link.
	std::wstring w;
	made = false;
	if (!wide(name, w))
		return not_utf16;
	HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
			       CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	made = h != INVALID_HANDLE_VALUE;
	if (!made)
		return windows_error(GetLastError());
	return adopt_handle(h, _O_WRONLY, "wb", f);
}

bool creation_refused_by_folder(const char *name)
{
	const DWORD code = GetLastError();
	std::wstring w;
	return (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) && wide(name, w) &&
	       attributes_of(w) == INVALID_FILE_ATTRIBUTES;
}

std::string duplicate_file(std::FILE *f, file_ptr &copy)
{
	int fd = _dup(_fileno(f));
	return fd == -1 ? std::strerror(errno) : adopt(fd, "r+b", copy);
}

namespace {

// The lock on h, without waiting: 0, or why not (ERROR_LOCK_VIOLATION:
// another program holds it).
DWORD lock_now(HANDLE h, bool exclusive)
{
	OVERLAPPED at{};
	at.OffsetHigh = lock_offset_high;
	const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
	if (LockFileEx(h, flags, 0, 1, 0, &at) != 0)
		return 0;
	const DWORD code = GetLastError();
	return code == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : code;
}

// File systems that refuse locks: the run goes on without one.
bool no_locks(DWORD code)
{
	return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
	       code == ERROR_INVALID_PARAMETER;
}

// The pauses between tries at a lock, growing as git's lockfile lets them.
constexpr DWORD lock_first_pause_ms = 10, lock_longest_pause_ms = 1000;

// Puts the handle h in the place of the descriptor fd's, closing fd's own.
bool take_place(int fd, HANDLE h)
{
	const int other = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
	if (other == -1) {
		CloseHandle(h);
		return false;
	}
	const bool ok = _dup2(other, fd) == 0;
	_close(other);
	return ok;
}

// Waits for the lock on the file that f has open with f's handle closed:
// on Windows a handle open on a file keeps other programs from renaming a
// file over its name, and a build must be able to put a new image there
// while a run waits. f's descriptor holds the null device meanwhile, and
// then a handle, with f's access, on the file at the name that f's file had
// when the wait began, locked: the caller sees whether that is another
// file. It tries again and again, as git's lockfile does, without end, as
// a wait on POSIX systems does; also while nothing stands at the name, as
// when a build replaces the image in two steps, moving the old one away
// and then putting the new one there: a wait on POSIX systems holds the old
// file until its lock is released, by when the new one is there.
std::string lock_closed(std::FILE *f, bool exclusive)
{
	const HANDLE h = handle_of(f);
	std::wstring name;
	if (DWORD code = final_name(h, name); code != 0)
		return windows_error(code);
	PUBLIC_OBJECT_BASIC_INFORMATION info{};
	const auto query = call_in<decltype(&NtQueryObject)>(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
	if (query == nullptr || query(h, ObjectBasicInformation, &info, sizeof info, nullptr) != 0)
		return windows_error(ERROR_INVALID_FUNCTION);
	const HANDLE nul =
		CreateFileW(L"NUL", info.GrantedAccess, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
	if (nul == INVALID_HANDLE_VALUE || !take_place(_fileno(f), nul))
		return windows_error(GetLastError());
	for (DWORD pause = lock_first_pause_ms;; pause = std::min(2 * pause, lock_longest_pause_ms)) {
		Sleep(pause);
		const HANDLE again = CreateFileW(name.c_str(), info.GrantedAccess, share_all, nullptr,
						 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (again == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
			continue;
		if (again == INVALID_HANDLE_VALUE)
			return windows_error(GetLastError());
		const DWORD code = lock_now(again, exclusive);
		if (code == 0 || no_locks(code))
			return take_place(_fileno(f), again) ? "" : std::strerror(errno);
		CloseHandle(again);
		if (code != ERROR_LOCK_VIOLATION)
			return windows_error(code);
	}
}

} // namespace

std::string lock_file(std::FILE *f, bool exclusive, bool wait, bool &busy)
{
	busy = false;
	const DWORD code = lock_now(handle_of(f), exclusive);
	if (code == ERROR_LOCK_VIOLATION && wait)
		return lock_closed(f, exclusive);
	busy = code == ERROR_LOCK_VIOLATION;
	return code == 0 || busy || no_locks(code) ? "" : windows_error(code);
}

std::string stat_file(std::FILE *f, file_stat &st)
{
	HANDLE h = handle_of(f);
	bool folder = false;
	if (GetFileType(h) != FILE_TYPE_DISK)
		return not_regular;
	if (DWORD code = fill_stat(h, st, folder); code != 0)
		return windows_error(code);
	return folder ? not_regular : "";
}

// A standard stream of a program without a console has no descriptor, and
// one whose handle was closed no handle. Of a disk file, the system may
// not tell the volume (wine, of a POSIX parent's descriptor, gives a serial
// number of 0 and no name), or even the file: what it does not tell is
// unknown_id, which matches any, so that no program writes its lines into
// the file that it works on.
bool stream_file(std::FILE *f, file_stat &id)
{
	if (f == nullptr || _fileno(f) < 0)
		return false;
	const HANDLE h = handle_of(f);
	if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK)
		return false;
	if (identify(h, id) != 0 && identify_by_name(h, id) != 0)
		id.inode = id.inode_high = id.device = unknown_id;
	else if (id.device == 0)
		id.device = unknown_id;
	return true;
}

std::string stat_name(const char *name, file_stat &st)
{
	std::wstring w;
	if (!wide(name, w))
		return not_utf16;
	HANDLE h = CreateFileW(w.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
			       nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return windows_error(GetLastError());
	bool folder = false;
	const DWORD code = fill_stat(h, st, folder);
	CloseHandle(h);
	return code == 0 ? "" : windows_error(code);
}

// Reads on one handle take their turns, even from several threads; the
// threads' checksums of what they read do not.
std::string read_at(std::FILE *f, std::uint64_t offset, unsigned char *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	if (asked_to_stop())
		return stopped;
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

// The length is set only when it differs: on a full disk wine fails even a
// truncation to the file's own length, which Windows never does.
std::string restore_file(std::FILE *f, const file_stat &st)
{
	HANDLE h = handle_of(f);
	LARGE_INTEGER size;
	if (GetFileSizeEx(h, &size) == 0)
		return windows_error(GetLastError());
	FILE_END_OF_FILE_INFO end{};
	end.EndOfFile.QuadPart = static_cast<LONGLONG>(st.size);
	if (static_cast<std::uint64_t>(size.QuadPart) != st.size &&
	    SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) == 0)
		return windows_error(GetLastError());
	FILETIME t;
	t.dwLowDateTime = static_cast<DWORD>(st.mtime);
	t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(st.mtime) >> 32);
	return SetFileTime(h, nullptr, nullptr, &t) != 0 ? "" : windows_error(GetLastError());
}

int seek_to(std::FILE *f, std::uint64_t offset)
{
	return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
}

namespace {

// A rename that no retry can help: a folder at to, or a read-only file,
// which Windows' own copy and move keep as the user's wish (wine would
// replace it; Windows refuses).
std::string refused_target(const std::wstring &to)
{
	const DWORD attributes = attributes_of(to);
	if (is_folder(attributes))
		return std::strerror(EISDIR);
	if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
		return windows_error(ERROR_ACCESS_DENIED) + " (the file is read-only)";
	return "";
}

// FileRenameInfoEx, of Windows 10 1607, which MinGW's headers leave out.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames from to to as rename(2) does: to is replaced even while other
// programs have it open, as long as they share it for deletion (both
// programs do), and they go on with the file they opened. The name must be
// one in from's folder, as the kernel takes other names only in a form of
// its own. With sync the rename is written through, as MOVEFILE_WRITE_THROUGH
// has it. Gives the system's error code, 0 on success.
DWORD rename_posix(const std::wstring &from, const std::wstring &to, bool sync)
{
	HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
			       FILE_FLAG_OPEN_REPARSE_POINT | (sync ? FILE_FLAG_WRITE_THROUGH : 0), nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return GetLastError();
	const std::size_t name_bytes = to.size() * sizeof(wchar_t);
	std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
	auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
	info->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | FILE_RENAME_FLAG_REPLACE_IF_EXISTS;
	info->RootDirectory = nullptr;
	info->FileNameLength = static_cast<DWORD>(name_bytes);
	std::memcpy(info->FileName, to.c_str(), name_bytes + sizeof(wchar_t));
	BOOL ok = SetFileInformationByHandle(h, file_rename_info_ex, info, static_cast<DWORD>(buf.size()));
	DWORD code = ok != 0 ? 0 : GetLastError();
	CloseHandle(h);
	return code;
}

// The same by MoveFileEx, which cannot replace a file that another program
// has open, however it shares it.
DWORD rename_classic(const std::wstring &from, const std::wstring &to, bool sync)
{
	const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0);
	return MoveFileExW(from.c_str(), to.c_str(), flags) != 0 ? 0 : GetLastError();
}

// Windows before 10 1607, file systems other than NTFS, and wine refuse the
// rename with POSIX semantics as one of these.
bool no_posix_rename(DWORD code)
{
	return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
	       code == ERROR_INVALID_FUNCTION || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// The Restart Manager's calls, from its DLL, loaded only when a file is in
// use by another program: both programs run without it (a trimmed system).
struct restart_manager {
	HMODULE dll = system_dll(L"rstrtmgr.dll");
	decltype(&RmStartSession) start = call_in<decltype(&RmStartSession)>(dll, "RmStartSession");
	decltype(&RmRegisterResources) add =
		call_in<decltype(&RmRegisterResources)>(dll, "RmRegisterResources");
	decltype(&RmGetList) list = call_in<decltype(&RmGetList)>(dll, "RmGetList");
	decltype(&RmEndSession) end = call_in<decltype(&RmEndSession)>(dll, "RmEndSession");
	~restart_manager()
	{
		if (dll != nullptr)
			FreeLibrary(dll);
	}
};

// The programs that the Restart Manager of the session knows to have the
// file full open, asked again with room for as many as it says there are;
// not this one, which may have it open too.
std::string holders_listed(const restart_manager &rm, DWORD session, const wchar_t *full)
{
	LPCWSTR files[] = {full};
	if (rm.add(session, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
		return "";
	std::vector<RM_PROCESS_INFO> info(4);
	UINT needed = 0, count = 0;
	DWORD reasons = 0, status = ERROR_MORE_DATA;
	for (int tries = 0; status == ERROR_MORE_DATA && tries < 3; tries++) {
		info.resize(std::max<std::size_t>(info.size(), needed));
		count = static_cast<UINT>(info.size());
		status = rm.list(session, &needed, &count, info.data(), &reasons);
	}
	std::string names;
	for (UINT i = 0; status == ERROR_SUCCESS && i < count; i++)
		if (info[i].Process.dwProcessId != GetCurrentProcessId())
			names += (names.empty() ? "" : ", ") + utf8(info[i].strAppName);
	return names;
}

// Which programs have the file open, as Windows' Restart Manager (Explorer's
// source for the same question) knows them; "" if it names none.
std::string holders_of(const std::wstring &name)
{
	const restart_manager rm;
	std::wstring full(GetFullPathNameW(name.c_str(), 0, nullptr, nullptr), L'\0');
	DWORD session = 0;
	WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
	if (!rm.start || !rm.add || !rm.list || !rm.end || full.empty() ||
	    GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr) >=
		    full.size() ||
	    rm.start(&session, 0, key) != ERROR_SUCCESS)
		return "";
	std::string names = holders_listed(rm, session, full.c_str());
	rm.end(session);
	return names;
}

// A virus scanner, an indexer or a sync client (OneDrive) may hold a file
// that was just closed, or just made, for a while: a call refused because
// another program has the file open is tried again, with pauses growing
// from held_first_pause_ms to held_longest_pause_ms, for held_file_wait_ms
// in all (docs/windows.md says why that long), unless the console is
// closing (asked_to_stop).
constexpr ULONGLONG held_file_wait_ms = 5000;
constexpr DWORD held_first_pause_ms = 10, held_longest_pause_ms = 250;

struct held_file_retry {
	ULONGLONG start = GetTickCount64();
	DWORD pause = held_first_pause_ms;

	// Pauses before the next try; false, at once, once the time is up.
	bool pause_again()
	{
		if (asked_to_stop() || GetTickCount64() - start >= held_file_wait_ms)
			return false;
		Sleep(pause);
		pause = std::min(2 * pause, held_longest_pause_ms);
		return true;
	}
};

// Whether the programs' own readers hold the file at name, a verify_db_bin
// or a run with the programs' lock on it: if so, waits for as long as they
// read, and says so. Where Windows renames with POSIX semantics they never
// keep a rename from replacing the file; elsewhere they would.
bool waited_for_readers(const std::wstring &name)
{
	const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
				     FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool waited = false;
	for (DWORD pause = held_first_pause_ms; lock_now(h, true) == ERROR_LOCK_VIOLATION && !asked_to_stop();
	     pause = std::min(2 * pause, held_longest_pause_ms)) {
		waited = true;
		Sleep(pause);
	}
	CloseHandle(h); // and with it the lock, should it have been taken
	return waited;
}

// A file that another program has open, as the line says it.
std::string in_use(const std::wstring &name)
{
	const std::string holders = holders_of(name);
	return "in use by another program" + (holders.empty() ? "" : " (" + holders + ")");
}

bool is_present(const std::wstring &name)
{
	if (attributes_of(name) != INVALID_FILE_ATTRIBUTES)
		return true;
	const DWORD code = GetLastError();
	return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

// Removes the file once; "" also when there was none. held says that
// another program has it open without sharing it for deletion. A read-only
// file is removed as del /F removes it: its attribute cleared first, and
// put back should the removal still fail.
std::string remove_once(const std::wstring &w, bool &held)
{
	held = false;
	if (DeleteFileW(w.c_str()) != 0)
		return "";
	DWORD code = GetLastError();
	if (code == ERROR_FILE_NOT_FOUND)
		return "";
	held = code == ERROR_SHARING_VIOLATION;
	const DWORD attributes = attributes_of(w);
	if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES)
		return windows_error(code);
	if (is_folder(attributes))
		return std::strerror(EISDIR);
	const DWORD writable = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
	if (writable != attributes &&
	    SetFileAttributesW(w.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
		if (DeleteFileW(w.c_str()) != 0)
			return "";
		code = GetLastError();
		SetFileAttributesW(w.c_str(), attributes);
	}
	return windows_error(code);
}

} // namespace

// A file that another program has open is removed only once it is closed:
// refused while that program does not share it for deletion, and else at
// its close, its name staying until then (where Windows removes a file
// with POSIX semantics, as Windows 10 does on NTFS, the name goes at once). Both
// are waited for, as a refused rename is.
std::string remove_file(const char *name)
{
	std::wstring w;
	if (!wide(name, w))
		return not_utf16;
	bool removed = false, held = false;
	held_file_retry retry;
	do {
		if (!removed) {
			if (std::string why = remove_once(w, held); !why.empty() && !held)
				return why;
			removed = !held;
		}
		if (removed && !is_present(w))
			return "";
	} while (retry.pause_again());
	return in_use(w);
}

// As rename(2) does where Windows can (std::rename cannot replace a file);
// else by MoveFileEx, which waits for the programs' own readers of to.
std::string replace_file(const char *from, const char *to, bool sync)
{
	std::wstring wide_from, wide_to;
	if (!wide(from, wide_from) || !wide(to, wide_to))
		return not_utf16;
	if (std::string why = refused_target(wide_to); !why.empty())
		return why;
	// With POSIX semantics only a plain name, in from's folder, as the
	// programs rename (rename_posix).
	bool posix = std::wcspbrk(wide_to.c_str(), L"\\/:") == nullptr;
	DWORD code = 0;
	held_file_retry retry;
	do {
		if (posix)
			posix = !no_posix_rename(code = rename_posix(wide_from, wide_to, sync));
		if (!posix)
			code = rename_classic(wide_from, wide_to, sync);
		if (code == 0)
			return "";
		if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED)
			break;
		// The readers' time is no other program's hold.
		if (waited_for_readers(wide_to))
			retry = {};
	} while (retry.pause_again());
	std::string why = windows_error(code);
	const DWORD attributes = attributes_of(wide_to);
	if (attributes == INVALID_FILE_ATTRIBUTES || is_folder(attributes) ||
	    (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION))
		return why;
	const std::string holders = holders_of(wide_to);
	return why +
	       (holders.empty() ? " (is the file open in another program?)" : " (open in " + holders + ")");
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
// a whole volume with those rights). The rename itself is written through
// instead (replace_file with sync); NTFS keeps it in its own log as one
// change, so that after a power cut the name holds the old file or the
// new one, whose bytes were flushed before the rename.
std::string sync_folder(const char *)
{
	return "";
}

// Windows has no call that swaps two files in one step.
std::string exchange_files(const char *, const char *, bool &exchanged)
{
	exchanged = false;
	return "";
}

// ReFS can share blocks, through a call that the tool does not make.
std::string clone_file(std::FILE *, std::FILE *)
{
	return "files cannot share blocks here";
}

namespace {

bool is_blank(wchar_t c)
{
	return c == L' ' || c == L'\t';
}

// One argument of the command line from p on, up to the first space or tab
// outside quotes, by the C runtime's rules: quotes group and are dropped,
// and "" within quotes is a quote; 2n backslashes before a quote are n
// backslashes, and the quote groups; 2n + 1 are n backslashes and the quote
// itself; other backslashes are themselves. p is left past it.
std::wstring next_argument(const wchar_t *&p)
{
	std::wstring a;
	for (bool quoted = false; *p != L'\0' && (quoted || !is_blank(*p));) {
		const wchar_t *slashes = p;
		while (*p == L'\\')
			p++;
		const auto n = static_cast<std::size_t>(p - slashes);
		if (*p != L'"') {
			a.append(n, L'\\');
			if (n == 0)
				a += *p++;
			continue;
		}
		a.append(n / 2, L'\\');
		if (n % 2 == 1)
			a += L'"';
		else if (quoted && p[1] == L'"')
			a += *++p;
		else
			quoted = !quoted;
		p++;
	}
	return a;
}

// The command line split as the C runtime splits it.
std::vector<std::wstring> split_command_line(const wchar_t *line)
{
	// The program's name: up to the first space or tab outside quotes,
	// the quotes dropped, backslashes as they are.
	std::vector<std::wstring> args(1);
	const wchar_t *p = line;
	for (bool quoted = false; *p != L'\0' && (quoted || !is_blank(*p)); p++)
		if (*p == L'"')
			quoted = !quoted;
		else
			args[0] += *p;
	for (;;) {
		while (is_blank(*p))
			p++;
		if (*p == L'\0')
			return args;
		args.push_back(next_argument(p));
	}
}

} // namespace

// The wide command line split once, the same way whatever it holds (the C
// runtime's argv holds names in the ANSI code page, best-fitted to other
// names or as question marks where it lacks them; shell32's
// CommandLineToArgvW splits otherwise, and loading it pulls in user32,
// after which logoff and shutdown no longer reach a console handler).
void get_utf8_arguments(int, char *[], utf8_arguments &args)
{
	for (const std::wstring &a : split_command_line(GetCommandLineW()))
		args.text.push_back(utf8(a));
	for (std::string &a : args.text)
		args.pointers.push_back(a.data());
	args.pointers.push_back(nullptr);
	args.argc = static_cast<int>(args.text.size());
	args.argv = args.pointers.data();
}

namespace {

// Whether the descriptor fd has a handle that works: a program started
// without a stream has none, or a null one. Wine gives a POSIX descriptor
// that was closed a handle on a file of its own that takes no writes: a
// write of nothing, which changes no file, tells (never tried on a pipe,
// whose reader would take it for the end).
bool stream_is_open(int fd, bool output)
{
	if (fd < 0)
		return false;
	const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
	if (h == INVALID_HANDLE_VALUE || h == nullptr || h == reinterpret_cast<HANDLE>(-2))
		return false;
	SetLastError(NO_ERROR);
	const DWORD type = GetFileType(h);
	if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
		return false;
	DWORD written = 0;
	return !output || type != FILE_TYPE_DISK || WriteFile(h, "", 0, &written, nullptr) != 0 ||
	       GetLastError() != ERROR_INVALID_HANDLE;
}

// The console that f writes to, or nullptr where it writes to something
// else: a file, a pipe, also the null device or a printer, which _isatty
// takes for terminals.
HANDLE console_of(std::FILE *f)
{
	const int fd = _fileno(f);
	const auto h = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
	DWORD mode = 0;
	return GetConsoleMode(h, &mode) != 0 ? h : nullptr;
}

} // namespace

void open_standard_streams()
{
	const struct {
		std::FILE *stream;
		const char *mode;
	} standard[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
	for (const auto &s : standard) {
		// Should this fail there is nowhere to say so; the stream stays
		// as the program found it.
		if (!stream_is_open(_fileno(s.stream), s.stream != stdin) &&
		    std::freopen("NUL", s.mode, s.stream) == nullptr)
			continue;
	}
	// Standard output buffered, as on POSIX systems, where it is not the
	// console: its line is written when the program flushes it at the end,
	// and a failure is then reported with the system's reason.
	if (console_of(stdout) == nullptr)
		std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

namespace {

// The console's handler runs on a thread of its own: what it may do depends
// on where the run is, which the run tells it through this state. It and
// the name to remove are the one global state of the programs, as a handler
// has no other way to reach the run.
enum interrupt_state { running, holding, held_one, stop_asked, ending };
std::atomic<int> interrupt_at{running};
std::atomic<const char *> interrupt_remove{nullptr};

// Removes the armed file and ends the process with the status that Windows
// gives a program stopped by Ctrl-C, as its default handler would (wine's
// exits 0), at once: the run's own threads are stopped where they are, as
// a signal stops them elsewhere.
[[noreturn]] void end_interrupted()
{
	if (const char *name = interrupt_remove.load()) {
		wchar_t w[MAX_PATH];
		if (MultiByteToWideChar(CP_UTF8, 0, name, -1, w, MAX_PATH) > 0)
			DeleteFileW(w);
	}
	TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
	std::abort(); // unreached: the process ends with the call above
}

// Every console event ends the process. Running, the handler removes the
// armed file and ends the process; holding, it marks the interruption for
// release_interrupts and waits for the end. Ctrl-C and Ctrl-Break let the
// hold finish, as a signal held back does elsewhere; closing the console,
// logging off and shutting down give the process about 5 s, and Windows
// ends it once its handler returns, so that these ask the run to stop at
// its next step (asked_to_stop), which fails, the run undoes what it did
// and the release ends the process, well inside that time, however long
// the rest of the hold would take. The state is read again after a lost
// exchange, so that an interruption that meets a hold being released is
// never lost.
BOOL WINAPI on_console_event(DWORD event)
{
	const bool closing = event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT;
	for (int state = interrupt_at.load();;) {
		if (state == running && interrupt_at.compare_exchange_strong(state, ending))
			end_interrupted();
		if ((state == holding || (state == held_one && closing)) &&
		    interrupt_at.compare_exchange_strong(state, closing ? stop_asked : held_one))
			break;
		if ((state == held_one && !closing) || state == stop_asked || state == ending)
			break;
	}
	for (;;)
		Sleep(INFINITE);
}

bool asked_to_stop()
{
	return interrupt_at.load() == stop_asked;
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
		if (state == holding || state == held_one || state == stop_asked)
			return 1;
		Sleep(INFINITE); // an interruption is ending the process
	}
	return 0;
}

void release_interrupts(unsigned held_before)
{
	if (held_before == 0 && interrupt_at.exchange(running) != holding)
		end_interrupted();
}

unsigned processor_count()
{
	DWORD_PTR process = 0, system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
		return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}

bool stream_is_terminal(std::FILE *f)
{
	return console_of(f) != nullptr;
}

// The console shows UTF-16 as it is, whatever its code page. Where it
// refuses the text before showing any of it (its window closed), the C
// runtime's own write is made, which then fails as fputs fails: the
// stream's error set, with the system's reason. (Text that is not UTF-8,
// which no line of the programs is, goes as its bytes.)
int put_text(const char *text, std::FILE *f)
{
	const HANDLE console = console_of(f);
	std::wstring w;
	if (console == nullptr || !wide(text, w))
		return std::fputs(text, f);
	if (std::fflush(f) != 0)
		return EOF;
	DWORD written = 0;
	for (std::size_t at = 0; at < w.size(); at += written)
		if (WriteConsoleW(console, w.data() + at, static_cast<DWORD>(w.size() - at), &written,
				  nullptr) == 0 ||
		    written == 0)
			return at == 0 ? std::fputs(text, f) : EOF;
	return 0;
}

std::string lock_holders(std::FILE *, const char *name)
{
	std::wstring w;
	return wide(name, w) ? holders_of(w) : "";
}
