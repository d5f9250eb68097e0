// The preparer as a function: the program's main calls it with the system's
// file calls and standard streams, tests and the fuzzer with their own.
#ifndef PREP_DB_BIN_H
#define PREP_DB_BIN_H

#include <cstdio>

#include "file_ops.h"

// Runs prep_db_bin with the given arguments (argv[0] is the program) in the
// working directory; its lines go to out and err. Gives the exit status.
int prep_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err);

#endif
