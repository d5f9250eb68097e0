// hold_open: opens a file the way ordinary Windows programs do, which keeps
// others from replacing it, says "open" on stdout, and holds the file until
// its standard input ends.
//
//	hold_open file
#include <windows.h>

#include <cstdio>

int main(int argc, char *argv[])
{
	if (argc != 2)
		return 2;
	HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return 1;
	std::puts("open");
	std::fflush(stdout);
	while (std::getchar() != EOF)
		;
	CloseHandle(h);
	return 0;
}
