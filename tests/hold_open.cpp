// hold_open: does to a file what another Windows program may do while one
// of the tool's programs runs, for the tests of the Windows build.
//
//	hold_open share r|rw|rwd file	opens the file for reading, letting others
//					read, write or delete as the letters say
//	hold_open delete file		opens it with delete access, shared for
//					all, as a program that renames it does
//	hold_open lock file		takes the tool's own exclusive lock on it,
//					as another run does
//	hold_open rename from to	renames as the tool does; says why not
//	hold_open manifest program	prints the application manifest that
//					program carries
//	hold_open start program line	starts program with the rest of its
//					command line as line has it, as a
//					Windows program starts another, and
//					ends with its status
//	hold_open surrogate program name
//					starts program, as start does, with
//					"--" and name + U+DC80, a lone
//					surrogate, which NTFS allows in a name
//					(wine makes no such file)
//
// A hold says "held" on stdout once it holds, and holds until its standard
// input ends. Exit status 0, or 1 when the call failed (the reason on
// stdout), 2 for wrong arguments.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace {

int hold()
{
	std::puts("held");
	std::fflush(stdout);
	while (std::getchar() != EOF)
		;
	return 0;
}

int failed(const std::string &why)
{
	std::printf("%s\n", why.c_str());
	return 1;
}

int hold_shared(const char *letters, const char *name, DWORD access)
{
	DWORD share = 0;
	for (const char *c = letters; *c != '\0'; c++)
		share |= *c == 'r'   ? FILE_SHARE_READ
			 : *c == 'w' ? FILE_SHARE_WRITE
			 : *c == 'd' ? FILE_SHARE_DELETE
				     : 0;
	HANDLE h = CreateFileA(name, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return failed("cannot open " + std::string(name));
	int status = hold();
	CloseHandle(h);
	return status;
}

int hold_lock(const char *name)
{
	file_ptr f;
	bool busy = false;
	if (std::string why = open_file(name, open_mode::update, f); !why.empty())
		return failed(why);
	if (std::string why = lock_file(f.get(), true, true, busy); !why.empty())
		return failed(why);
	return hold();
}

int rename_as_the_tool(const char *from, const char *to)
{
	std::string why = replace_file(from, to, false);
	return why.empty() ? (std::puts("renamed"), 0) : failed(why);
}

int print_manifest(const char *program)
{
	HMODULE m =
		LoadLibraryExA(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
	HRSRC r = m ? FindResourceA(m, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)) : nullptr; // RT_MANIFEST
	HGLOBAL data = r ? LoadResource(m, r) : nullptr;
	if (data == nullptr)
		return failed("no manifest in " + std::string(program));
	std::fwrite(LockResource(data), 1, SizeofResource(m, r), stdout);
	return 0;
}

std::wstring wide(const char *s)
{
	std::vector<wchar_t> w(std::strlen(s) + 1);
	MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), static_cast<int>(w.size()));
	return w.data();
}

int start_wide(const char *program, const std::wstring &line)
{
	std::wstring command = L"\"" + wide(program) + L"\" " + line;
	STARTUPINFOW si{};
	si.cb = sizeof si;
	PROCESS_INFORMATION pi{};
	if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
		return failed("cannot start " + std::string(program));
	DWORD status = 1;
	WaitForSingleObject(pi.hProcess, INFINITE);
	GetExitCodeProcess(pi.hProcess, &status);
	return static_cast<int>(status);
}

int start_with_surrogate(const char *program, const char *name)
{
	return start_wide(program, L"-- " + wide(name) + L'\xDC80');
}

} // namespace

int main(int argc, char *argv[])
{
	utf8_arguments args;
	get_utf8_arguments(argc, argv, args);
	argc = args.argc;
	argv = args.argv;
	const std::string what = argc > 2 ? argv[1] : "";
	if (what == "share" && argc == 4)
		return hold_shared(argv[2], argv[3], GENERIC_READ);
	if (what == "delete" && argc == 3)
		return hold_shared("rwd", argv[2], DELETE);
	if (what == "lock" && argc == 3)
		return hold_lock(argv[2]);
	if (what == "rename" && argc == 4)
		return rename_as_the_tool(argv[2], argv[3]);
	if (what == "manifest" && argc == 3)
		return print_manifest(argv[2]);
	if (what == "start" && argc == 4)
		return start_wide(argv[2], wide(argv[3]));
	if (what == "surrogate" && argc == 4)
		return start_with_surrogate(argv[2], argv[3]);
	std::fputs("usage: hold_open share r|rw|rwd file | delete file | lock file | rename from to | "
		   "manifest program | start program line | surrogate program name\n",
		   stderr);
	return 2;
}
