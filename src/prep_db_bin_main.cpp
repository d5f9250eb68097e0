// prep_db_bin's entry point; the tool itself is in prep_db_bin.cpp.
#include <csignal>
#include <cstdio>

#include "prep_db_bin.h"

int main(int argc, char *argv[])
{
#ifdef SIGXFSZ
	// Past a file-size limit, a write should fail and the run be undone,
	// not the process be killed with its temporary copy left behind.
	std::signal(SIGXFSZ, SIG_IGN);
#endif
	return prep_db_bin(argc, argv, system_file_ops, stdout, stderr);
}
