// The verifier as a function: the program's main calls it with the
// system's file calls and standard streams, tests with their own.
#ifndef VERIFY_DB_BIN_H
#define VERIFY_DB_BIN_H

#include <cstdio>

#include "file_ops.h"

// Runs verify_db_bin with the given arguments (argv[0] is the program) in
// the working directory; its lines go to out and err. Gives the exit status.
int verify_db_bin(int argc, char *argv[], const file_ops &ops, std::FILE *out, std::FILE *err);

#endif
