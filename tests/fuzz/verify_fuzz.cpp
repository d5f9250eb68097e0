// Fuzzes verify_db_bin on one file: the input's first byte picks the
// options (1: --json, 2: --expect 1.2, 4: --strict), the rest is the file.
// The verdict must be what the layout says, computed here the plain way
// (the whole checksum, and for --strict the first image rebuilt), in one
// line on stdout, and nothing on stderr.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crc16.h"
#include "fuzz_folder.h"
#include "image_layout.h"
#include "verify_db_bin.h"

namespace fs = std::filesystem;

namespace {

fs::path work, home;

void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "verify_fuzz: broken: %s\n", what);
		std::abort();
	}
}

std::string contents(std::FILE *f)
{
	std::rewind(f);
	std::string s;
	for (int c; (c = std::fgetc(f)) != EOF;)
		s += static_cast<char>(c);
	return s;
}

const unsigned char *bytes_of(const std::string &s)
{
	return reinterpret_cast<const unsigned char *>(s.data());
}

bool prepared(const std::string &b)
{
	return b.size() >= min_prepared_length && b.size() % block_size == 0 &&
	       get_le32(bytes_of(b) + length_offset) == b.size() &&
	       crc16_update(0, bytes_of(b), b.size()) == 0;
}

// The image that a first run left, if this one was prepared twice.
bool prepared_twice(const std::string &b)
{
	if (b.size() < min_prepared_length + block_size)
		return false;
	std::string first = b.substr(0, b.size() - block_size);
	put_le32(reinterpret_cast<unsigned char *>(first.data()) + length_offset,
		 static_cast<std::uint32_t>(first.size()));
	return prepared(first);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	home = fs::current_path();
	work = make_fuzz_folder("verify_fuzz.");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const unsigned flags = data[0];
	const std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
	fs::current_path(work);
	std::ofstream("x.bin", std::ios::binary) << file;

	std::vector<std::string> args = {"verify_db_bin"};
	if (flags & 1)
		args.emplace_back("--json");
	if (flags & 2)
		args.insert(args.end(), {"--expect", "1.2"});
	if (flags & 4)
		args.emplace_back("--strict");
	args.emplace_back("x.bin");
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::FILE *out = std::tmpfile(), *err = std::tmpfile();
	int status = verify_db_bin(static_cast<int>(args.size()), argv.data(), system_file_ops, out, err);

	const unsigned char *p = bytes_of(file);
	bool ok = prepared(file) && !((flags & 4) && prepared_twice(file)) &&
		  !((flags & 2) && (get_le16(p + major_offset) != 1 || get_le16(p + minor_offset) != 2));
	check(status == (ok ? 0 : 1), "exit status");
	const std::string line = contents(out);
	check(contents(err).empty(), "a line on stderr");
	check(!line.empty() && line.find('\n') == line.size() - 1, "one line on stdout");
	const std::string verdict = flags & 1 ? (ok ? "{\"file\":\"x.bin\",\"verdict\":\"prepared\","
						    : "{\"file\":\"x.bin\",\"verdict\":\"not prepared\",")
					      : (ok ? "x.bin: prepared, " : "x.bin: not prepared");
	check(line.compare(0, verdict.size(), verdict) == 0, "verdict");
	std::fclose(out);
	std::fclose(err);
	fs::current_path(home);
	return 0;
}
