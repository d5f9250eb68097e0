// verify_db_bin's entry point; the tool itself is in verify_db_bin.cpp.
#include <cstdio>

#include "platform.h"
#include "verify_db_bin.h"

int main(int argc, char *argv[])
{
	utf8_arguments args;
	get_utf8_arguments(argc, argv, args);
	open_standard_streams();
	return verify_db_bin(args.argc, args.argv, system_file_ops, stdout, stderr);
}
