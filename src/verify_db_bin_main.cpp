// verify_db_bin's entry point; the tool itself is in verify_db_bin.cpp.
#include <cstdio>

#include "platform.h"
#include "verify_db_bin.h"

int main(int argc, char *argv[])
{
	open_standard_streams();
	return verify_db_bin(argc, argv, system_file_ops, stdout, stderr);
}
