// prep_db_bin's entry point; the tool itself is in prep_db_bin.cpp.
#include <cstdio>

#include "prep_db_bin.h"
#include "platform.h"

int main(int argc, char *argv[])
{
	open_standard_streams();
	catch_interrupts();
	return prep_db_bin(argc, argv, system_file_ops, stdout, stderr);
}
