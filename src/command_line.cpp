// The command-line code of both programs.
#include "command_line.h"

#include "platform.h"

void report(const program &p, const char *file, const std::string &reason)
{
	std::fflush(p.out);
	std::fprintf(p.err, "%s: %s: %s\n", p.name, file, reason.c_str());
}

bool stream_is_file(const program &p, const file_stat &file, const char *name, const char *outcome)
{
	file_stat id;
	const bool out = stream_file(p.out, id) && same_file(id, file);
	const bool err = stream_file(p.err, id) && same_file(id, file);
	if (out != err)
		std::fprintf(out ? p.err : p.out, "%s: standard %s is %s: %s\n", p.name,
			     out ? "output" : "error", name, outcome);
	return out || err;
}

bool stream_is_named_file(const program &p, const char *name, const char *outcome)
{
	file_stat file;
	return stat_name(name, file).empty() && stream_is_file(p, file, name, outcome);
}

int show_help(const program &p)
{
	std::fputs(p.usage, p.out);
	std::fputs(p.help, p.out);
	return finish_output(p, 0);
}

int show_version(const program &p)
{
	std::fprintf(p.out, "%s %s\n", p.name, PREP_VERSION);
	return finish_output(p, 0);
}

int finish_output(const program &p, int status)
{
	clear_error();
	if (std::fflush(p.out) == 0 && std::ferror(p.out) == 0)
		return status;
	std::string why = last_error();
	std::fprintf(p.err, "%s: standard output: %s\n", p.name, why.c_str());
	return exit_trouble;
}
