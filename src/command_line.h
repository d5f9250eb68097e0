// What the two programs' command lines share: their help and version, the
// one shape of their error lines, the check that their output was
// written, the escape of the file names in their lines, and the guard
// that turns an exception into trouble.
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "platform.h"

inline constexpr int exit_trouble = 2;

struct program {
	const char *name, *usage, *help;
	std::FILE *out, *err;
};

// s, a file name, that may hold any byte, as it stands in every line of the
// programs: control bytes escaped as in JSON (a newline, \u000a, never
// splits a line) and a byte that is not part of UTF-8 as \ufffd. Quotes and
// backslashes stay as they are (a Windows path reads as typed), except in a
// JSON string, where they are escaped too.
std::string escaped(std::string_view s, bool in_json = false);
std::string json_string(std::string_view s);

// The one line of a failure: "program: file: reason", the file's name
// escaped. What was printed on out goes first, so that in a shared pipe the
// lines keep their order.
void report(const program &p, const char *file, const std::string &reason);

// Whether standard output or standard error writes to the file whose state
// is file, name (a run that wrote its lines there would change it): if so,
// says which on the other stream, "program: standard output is name:
// outcome", unless both are, and gives true.
bool stream_is_file(const program &p, const file_stat &file, const char *name, const char *outcome);

// The same for the file at name, if there is one.
bool stream_is_named_file(const program &p, const char *name, const char *outcome);

// The waiting line for file, open as f, only where stderr is a terminal
// that a person may watch: a build that waits and then completes writes
// nothing on stderr. It names the holders of the lock where the system
// tells.
void report_waiting(const program &p, const char *file, std::FILE *f);

// The usage and help, or the name and version, on out; the status.
int show_help(const program &p);
int show_version(const program &p);

// What has been printed must have reached out: else status 2, and the line
// that says so, unless status is 2 already (after trouble, whose one line
// has been said).
int finish_output(const program &p, int status);

// Runs step; an exception (a lack of memory, above all) gives why, with
// false, as a failure like any other.
template <typename step_fn> bool caught(step_fn step, std::string &why)
{
	try {
		return step();
	} catch (const std::bad_alloc &) {
		why = "out of memory";
	} catch (const std::exception &e) {
		why = e.what();
	}
	return false;
}

#endif
