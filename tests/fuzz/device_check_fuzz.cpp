// Fuzzes the device library's check: the input's first byte says how the
// rest becomes the buffer (made prepared by the tool's rules and then
// perhaps changed at one byte, given a length field of the input's, padded
// as a flash slot), and the size of the pieces it is fed in. The whole check
// never reads outside the buffer (the address sanitizer watches a copy of
// exactly its size); it says prepared only where verify_db_bin says the
// first length bytes are a prepared image; fed in pieces it agrees.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crc16.h"
#include "fuzz_folder.h"
#include "file_ops.h"
#include "image_layout.h"
#include "verify_db_bin.h"
#include "vordalune_image.h"

namespace fs = std::filesystem;

namespace {

fs::path file;
std::FILE *devnull;

void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "device_check_fuzz: broken: %s\n", what);
		std::abort();
	}
}

// b made prepared: cut or filled to a prepared length, stamped, and its trailer.
void prepare(std::vector<unsigned char> &b)
{
	if (b.size() < header_end)
		b.resize(header_end);
	const std::uint32_t n = prepared_length(static_cast<std::uint32_t>(b.size() - max_tail));
	b.resize(n < min_prepared_length ? min_prepared_length : n, fill_byte);
	put_le32(b.data() + length_offset, static_cast<std::uint32_t>(b.size()));
	const std::uint16_t crc = crc16_update(0, b.data(), b.size() - trailer_size);
	b[b.size() - 2] = static_cast<unsigned char>(crc >> 8);
	b[b.size() - 1] = static_cast<unsigned char>(crc);
}

bool verifier_says_prepared(const unsigned char *p, std::size_t n)
{
	std::ofstream(file, std::ios::binary)
		.write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
	std::string name = file.string();
	char arg0[] = "verify_db_bin";
	char *argv[] = {arg0, name.data(), nullptr};
	return verify_db_bin(2, argv, system_file_ops, devnull, devnull) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	file = make_fuzz_folder("device_check_fuzz.") / "image.bin";
	devnull = std::fopen("/dev/null", "w");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
	if (size < 4)
		return 0;
	const unsigned mode = data[0], piece = data[1] % 64 + 1, at = data[2] | data[3] << 8;
	std::vector<unsigned char> b(data + 4, data + size);
	if (mode & 1)
		prepare(b);
	if (mode & 2 && !b.empty())
		b[at % b.size()] ^= static_cast<unsigned char>(1 + (mode >> 4));
	if (mode & 4 && b.size() >= header_end)
		std::memcpy(b.data() + length_offset, data + 1, 4 > size - 1 ? size - 1 : 4);
	if (mode & 8)
		b.resize(b.size() + at % 1000, 0xFF);

	const std::vector<unsigned char> exact(b);
	vordalune_info info{}, fed{};
	const vordalune_verdict v = vordalune_check(exact.data(), exact.size(), &info);
	const bool prepared = v == VORDALUNE_PREPARED || v == VORDALUNE_PREPARED_TWICE;
	if (prepared)
		check(verifier_says_prepared(exact.data(), info.length),
		      "prepared where verify_db_bin says not");
	if (v != VORDALUNE_TOO_SHORT && exact.size() >= header_end && info.length == exact.size())
		check(prepared == verifier_says_prepared(exact.data(), exact.size()),
		      "not prepared where verify_db_bin says so");

	vordalune_stream s;
	vordalune_stream_init(&s);
	for (std::size_t i = 0; i < b.size(); i += piece) {
		const std::vector<unsigned char> p(b.begin() + static_cast<long>(i),
						   b.begin() +
							   static_cast<long>(std::min(b.size(), i + piece)));
		vordalune_stream_feed(&s, p.data(), p.size());
	}
	check(vordalune_stream_finish(&s, &fed) == v, "fed in pieces, another verdict");
	check(v == VORDALUNE_TOO_SHORT ||
		      (fed.major == info.major && fed.minor == info.minor && fed.length == info.length),
	      "fed in pieces, another header");
	check(!prepared || fed.checksum == info.checksum, "fed in pieces, another trailer");
	return 0;
}
