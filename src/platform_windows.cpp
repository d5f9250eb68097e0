// The calls of platform.h for Windows: the C runtime's streams over Win32
// handles, opened, renamed and removed through the wide calls, which alone
// take every name and paths past MAX_PATH (the programs' manifest asks for
// them). Names are UTF-8 in the programs, as the wide command line gives
// them (get_utf8_arguments), and every text they write is UTF-8 too, so
// that their lines hold the same bytes as on POSIX systems. The DLLs that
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
#include <thread>
#include <vector>

#include "platform.h"

namespace {

std::string utf8(const wchar_t *text, int n)
{
	int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
	std::string s(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
	if (size > 0)
		WideCharToMultiByte(CP_UTF8, 0, text, n, s.data(), size, nullptr, nullptr);
	return s;
}

std::string utf8(const wchar_t *text)
{
	return utf8(text, static_cast<int>(std::wcslen(text)));
}

// A name as the programs have it, in UTF-8.
std::wstring wide(const char *name)
{
	int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
	std::wstring w(n > 1 ? static_cast<std::size_t>(n - 1) : 0, L'\0');
	if (n > 1)
		MultiByteToWideChar(CP_UTF8, 0, name, -1, w.data(), n);
	return w;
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
	return n > 0 ? utf8(text, static_cast<int>(n)) : "system error " + std::to_string(code);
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

// Which file h is open on: by its 128-bit number where the file system
// gives one (ReFS, whose 64-bit index need not be unique), else by the
// 64-bit index of info, h's file.
void fill_stat(HANDLE h, const BY_HANDLE_FILE_INFORMATION &info, file_stat &st)
{
	FILE_ID_INFO id;
	if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id) != 0) {
		st.device = id.VolumeSerialNumber;
		std::memcpy(&st.inode, id.FileId.Identifier, sizeof st.inode);
		std::memcpy(&st.inode_high, id.FileId.Identifier + sizeof st.inode, sizeof st.inode_high);
	} else {
		st.device = info.dwVolumeSerialNumber;
		st.inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
	}
	st.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
	st.mtime = static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
					     info.ftLastWriteTime.dwLowDateTime);
	FILE_BASIC_INFO basic;
	if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0)
		st.ctime = basic.ChangeTime.QuadPart;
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
	const std::wstring w = wide(name);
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
	HANDLE h =
		CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
			    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	made = h != INVALID_HANDLE_VALUE;
	if (!made)
		return windows_error(GetLastError());
	return adopt_handle(h, _O_WRONLY, "wb", f);
}

bool creation_refused_by_folder(const char *name)
{
	const DWORD code = GetLastError();
	return (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT) &&
	       attributes_of(wide(name)) == INVALID_FILE_ATTRIBUTES;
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
// a wait on POSIX systems does.
std::string lock_closed(std::FILE *f, bool exclusive)
{
	const HANDLE h = handle_of(f);
	std::wstring name(MAX_PATH, L'\0');
	DWORD n = 0;
	while ((n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0)) >=
	       name.size())
		name.resize(n);
	if (n == 0)
		return windows_error(GetLastError());
	name.resize(n);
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
	BY_HANDLE_FILE_INFORMATION info;
	if (GetFileType(h) != FILE_TYPE_DISK)
		return not_regular;
	if (GetFileInformationByHandle(h, &info) == 0)
		return windows_error(GetLastError());
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return not_regular;
	fill_stat(h, info, st);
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
	HANDLE h = CreateFileW(wide(name).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
			       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return windows_error(GetLastError());
	BY_HANDLE_FILE_INFORMATION info;
	BOOL ok = GetFileInformationByHandle(h, &info);
	DWORD code = GetLastError();
	if (ok != 0)
		fill_stat(h, info, st);
	CloseHandle(h);
	return ok != 0 ? "" : windows_error(code);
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
// file full open, asked again with room for as many as it says there are.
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

} // namespace

// A virus scanner or an indexer may hold a file that was just closed for a
// moment: a rename refused as shared or denied is tried again for about a
// second before it fails.
constexpr int replace_tries = 20;
constexpr DWORD replace_pause_ms = 50;

namespace {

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
	const std::wstring w = wide(name);
	bool removed = false, held = false;
	for (int i = 0; i < replace_tries; i++) {
		if (i > 0)
			Sleep(replace_pause_ms);
		if (!removed) {
			if (std::string why = remove_once(w, held); !why.empty() && !held)
				return why;
			removed = !held;
		}
		if (removed && !is_present(w))
			return "";
	}
	return in_use(w);
}

// As rename(2) does where Windows can (std::rename cannot replace a file);
// else by MoveFileEx.
std::string replace_file(const char *from, const char *to, bool sync)
{
	const std::wstring wide_from = wide(from), wide_to = wide(to);
	if (std::string why = refused_target(wide_to); !why.empty())
		return why;
	// With POSIX semantics only a plain name, in from's folder, as the
	// programs rename (rename_posix).
	bool posix = std::wcspbrk(wide_to.c_str(), L"\\/:") == nullptr;
	DWORD code = 0;
	for (int i = 0; i < replace_tries; i++) {
		if (posix)
			posix = !no_posix_rename(code = rename_posix(wide_from, wide_to, sync));
		if (!posix)
			code = rename_classic(wide_from, wide_to, sync);
		if (code == 0)
			return "";
		if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED)
			break;
		Sleep(replace_pause_ms);
	}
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

// The C runtime's argv is exact for a command line in ASCII, which every
// code page holds as it is, and for any under the UTF-8 code page; else the
// wide command line is split as the C runtime splits it, by shell32's
// CommandLineToArgvW, loaded only then.
void get_utf8_arguments(int argc, char *argv[], utf8_arguments &args)
{
	args.argc = argc;
	args.argv = argv;
	const wchar_t *line = GetCommandLineW();
	if (GetACP() == CP_UTF8 ||
	    std::all_of(line, line + std::wcslen(line), [](wchar_t c) { return c < 0x80; }))
		return;
	using split_fn = LPWSTR *(WINAPI *)(LPCWSTR, int *);
	const HMODULE shell = system_dll(L"shell32.dll");
	const auto split = call_in<split_fn>(shell, "CommandLineToArgvW");
	int n = 0;
	LPWSTR *wide_argv = split != nullptr ? split(line, &n) : nullptr;
	if (wide_argv == nullptr)
		return;
	for (int i = 0; i < n; i++)
		args.text.push_back(utf8(wide_argv[i]));
	LocalFree(wide_argv);
	for (std::string &a : args.text)
		args.pointers.push_back(a.data());
	args.pointers.push_back(nullptr);
	args.argc = n;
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
	if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)))) != FILE_TYPE_CHAR)
		std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

namespace {

// The console's handler runs on a thread of its own: what it may do depends
// on where the run is, which the run tells it through this state. It and
// the name to remove are the one global state of the programs, as a handler
// has no other way to reach the run.
enum interrupt_state { running, holding, held_one, ending };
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
// armed file and ends the process; holding, it
// marks the interruption for release_interrupts and waits for the end. The
// state is read again after a lost exchange, so that an interruption that
// meets a hold being released is never lost.
BOOL WINAPI on_console_event(DWORD)
{
	for (int state = interrupt_at.load();;) {
		if (state == running && interrupt_at.compare_exchange_strong(state, ending))
			end_interrupted();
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
	if (held_before == 0 && interrupt_at.exchange(running) == held_one)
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
