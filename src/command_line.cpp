// The command-line code of both programs.
#include "command_line.h"

#include "platform.h"

namespace {

// The line of a program that has waited a while for another's lock on a
// file, and goes on waiting; then who holds it, and how to stop.
constexpr char waiting_line[] = "waiting for another program's lock";
constexpr char how_to_stop[] = "Ctrl-C stops this run and leaves everything as it was";

// The length of the UTF-8 sequence that s starts with, a byte of 0x80 or
// more; 0 when it is none (a stray byte, an overlong or cut sequence, a
// surrogate, past U+10FFFF).
std::size_t utf8_length(std::string_view s)
{
	auto at = [&](std::size_t i) {
		return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
	};
	const unsigned c = at(0);
	const std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
			      : c >= 0xE0 && c <= 0xEF ? 3
			      : c >= 0xF0 && c <= 0xF4 ? 4
						       : 0;
	const unsigned low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
	const unsigned high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
	if (n == 0 || at(1) < low || at(1) > high)
		return 0;
	for (std::size_t i = 2; i < n; i++)
		if ((at(i) & 0xC0) != 0x80)
			return 0;
	return n;
}

} // namespace

std::string escaped(std::string_view s, bool in_json)
{
	std::string j;
	for (std::size_t i = 0; i < s.size();) {
		const auto c = static_cast<unsigned char>(s[i]);
		std::size_t n = c < 0x80 ? 1 : utf8_length(s.substr(i));
		if (in_json && (c == '"' || c == '\\')) {
			j += '\\';
			j += static_cast<char>(c);
		} else if (c < 0x20) {
			char e[8];
			std::snprintf(e, sizeof e, "\\u%04x", c);
			j += e;
		} else if (n > 0) {
			j.append(s.substr(i, n));
		} else {
			j += "\\ufffd";
			n = 1;
		}
		i += n;
	}
	return j;
}

std::string json_string(std::string_view s)
{
	return '"' + escaped(s, true) + '"';
}

void report(const program &p, const char *file, const std::string &reason)
{
	std::fflush(p.out);
	put_text((std::string(p.name) + ": " + escaped(file) + ": " + reason + "\n").c_str(), p.err);
}

bool stream_is_file(const program &p, const file_stat &file, const char *name, const char *outcome)
{
	file_stat id;
	const bool out = stream_file(p.out, id) && same_file(id, file);
	const bool err = stream_file(p.err, id) && same_file(id, file);
	if (out != err) {
		const std::string line = std::string(p.name) + ": standard " + (out ? "output" : "error") +
					 " is " + escaped(name) + ": " + outcome + "\n";
		put_text(line.c_str(), out ? p.err : p.out);
	}
	return out || err;
}

bool stream_is_named_file(const program &p, const char *name, const char *outcome)
{
	file_stat file;
	return stat_name(name, file).empty() && stream_is_file(p, file, name, outcome);
}

void report_waiting(const program &p, const char *file, std::FILE *f)
{
	if (!stream_is_terminal(p.err))
		return;
	const std::string holders = lock_holders(f, file);
	report(p, file, waiting_line + (holders.empty() ? "" : ", held by " + holders) + "; " + how_to_stop);
}

int show_help(const program &p)
{
	put_text((std::string(p.usage) + p.help).c_str(), p.out);
	return finish_output(p, 0);
}

int show_version(const program &p)
{
	put_text((std::string(p.name) + " " + PREP_VERSION + "\n").c_str(), p.out);
	return finish_output(p, 0);
}

int finish_output(const program &p, int status)
{
	// A C runtime may write a line at once whatever the buffering, and
	// then has nothing left to fail on here: the reason that such a write
	// left is the one to give.
	if (std::ferror(p.out) == 0)
		clear_error();
	if (std::fflush(p.out) == 0 && std::ferror(p.out) == 0)
		return status;
	// Trouble has had its one line already.
	if (status != exit_trouble) {
		const std::string why = last_error();
		put_text((std::string(p.name) + ": standard output: " + why + "\n").c_str(), p.err);
	}
	return exit_trouble;
}
