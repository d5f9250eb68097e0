// The device library's verdicts, over memory at any alignment and fed in
// pieces, on images that the real prep_db_bin prepared once or more, then
// corrupted, cut, padded and given lying length fields; and, where the
// buffer is exactly a file, the same answer as verify_db_bin's, whose
// --strict refuses what looks prepared twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image_layout.h"
#include "vordalune_image.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::string;

// The header that raw_image writes and the arguments that prepared passes both come from these
// two. If they differed, prep_db_bin would report a mismatch and leave the image unprepared.
constexpr std::uint16_t major = 3, minor = 7;

bytes read_all(const fs::path &p)
{
	// A file that cannot be opened reads as empty, so a lost image shows up later as a wrong
	// verdict and not as an error here.
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path &p, const bytes &b)
{
	// The temporary stream closes at the end of this statement, so the bytes are in the file
	// before a program is started on it.
	std::ofstream(p, std::ios::binary) << b;
}

// A folder of the test's own, removed after it.
struct folder {
	fs::path path = fs::temp_directory_path() / ("device_test." + std::to_string(std::random_device{}()));
	folder() { fs::create_directories(path); }
	~folder() { fs::remove_all(path); }
};

std::string quoted(const fs::path &p)
{
	std::string q = p.string();
	q.insert(q.begin(), '"');
	return q += '"';
}

// An image of len bytes, content from a fixed sequence, with the version.
bytes raw_image(std::size_t len)
{
	// len must reach header_end, since the fields below are written through a bare pointer. The
	// generator is seeded with len, so equal lengths give equal images.
	bytes b(len, '\0');
	std::mt19937 random(static_cast<unsigned>(len));
	for (char &c : b)
		c = static_cast<char>(random());
	auto p = reinterpret_cast<unsigned char *>(b.data());
	put_le16(p + major_offset, major);
	put_le16(p + minor_offset, minor);
	put_le32(p + length_offset, 0);
	return b;
}

// b as the real tool prepares it.
bytes prepared(const bytes &b)
{
	// The tool works on image_name in its current folder, hence the cd. The folder goes only after
	// the result has been read back.
	folder f;
	write_all(f.path / image_name, b);
	const std::string command = "cd " + quoted(f.path) + " && " + quoted(PREP_DB_BIN) + " " +
				    std::to_string(major) + " " + std::to_string(minor) + " >" +
				    quoted(f.path / "out");
	EXPECT_EQ(std::system(command.c_str()), 0) << command;
	return read_all(f.path / image_name);
}

bytes flipped(bytes b, std::size_t at)
{
	// The lowest bit alone changes, in a copy, so one prepared image serves many cases; at()
	// throws if the offset lies outside it.
	b.at(at) = static_cast<char>(b.at(at) ^ 0x01);
	return b;
}

bytes with_length(bytes b, std::uint32_t length)
{
	// The checksum is not redone, so a length that passes the length checks still ends as a bad
	// checksum.
	put_le32(reinterpret_cast<unsigned char *>(b.data()) + length_offset, length);
	return b;
}

struct check_case {
	std::string name;
	bytes buffer;
	vordalune_verdict verdict;
	bool is_file = true; // false: a flash slot, the image and more
};

std::vector<check_case> cases()
{
	std::vector<check_case> t;
	for (std::size_t r = 0; r < block_size; r++)
		t.push_back({"tail " + std::to_string(r), prepared(raw_image(512 + r)), VORDALUNE_PREPARED});
	const bytes p = prepared(raw_image(1000)); // 1024 bytes: 22 fill bytes and the trailer
	const std::size_t n = p.size();
	t.push_back({"the 396-byte minimum", prepared(raw_image(header_end)), VORDALUNE_PREPARED});
	t.push_back({"prepared twice", prepared(p), VORDALUNE_PREPARED_TWICE});
	t.push_back({"prepared three times", prepared(prepared(p)), VORDALUNE_PREPARED_TWICE});
	t.push_back({"the 396-byte minimum prepared twice", prepared(prepared(raw_image(header_end))),
		     VORDALUNE_PREPARED_TWICE});
	t.push_back({"prepared twice, content flipped", flipped(prepared(p), 700), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"prepared twice, first trailer flipped", flipped(prepared(p), n - 1),
		     VORDALUNE_BAD_CHECKSUM});
	t.push_back({"prepared twice, in an erased flash slot", prepared(p) + bytes(4096, '\xFF'),
		     VORDALUNE_PREPARED_TWICE, false});
	t.push_back({"large", prepared(raw_image((1 << 20) + 5)), VORDALUNE_PREPARED});
	t.push_back({"major flipped", flipped(p, major_offset), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"minor flipped", flipped(p, minor_offset + 1), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"length field flipped", flipped(p, length_offset), VORDALUNE_BAD_LENGTH});
	t.push_back({"first byte flipped", flipped(p, 0), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"content flipped", flipped(p, 700), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"fill flipped", flipped(p, n - 3), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"trailer high byte flipped", flipped(p, n - 2), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"trailer low byte flipped", flipped(p, n - 1), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"cut by a byte", p.substr(0, n - 1), VORDALUNE_BAD_LENGTH});
	t.push_back({"cut to the header", p.substr(0, header_end), VORDALUNE_BAD_LENGTH});
	t.push_back({"cut inside the header", p.substr(0, header_end - 1), VORDALUNE_TOO_SHORT});
	t.push_back({"empty", "", VORDALUNE_TOO_SHORT});
	t.push_back({"never prepared", raw_image(1024), VORDALUNE_BAD_LENGTH});
	t.push_back({"length 0", with_length(p, 0), VORDALUNE_BAD_LENGTH});
	t.push_back({"length 399", with_length(p, 399), VORDALUNE_BAD_LENGTH});
	t.push_back({"length 384", with_length(p, 384), VORDALUNE_BAD_LENGTH});
	t.push_back({"length not a multiple of 16", with_length(p, 1000), VORDALUNE_BAD_LENGTH});
	t.push_back({"length past the bytes", with_length(p, 1040), VORDALUNE_BAD_LENGTH});
	t.push_back({"length 0xFFFFFFF0", with_length(p, 0xFFFFFFF0), VORDALUNE_BAD_LENGTH});
	t.push_back({"length short of the image", with_length(p, 512), VORDALUNE_BAD_CHECKSUM});
	t.push_back({"in an erased flash slot", p + bytes(4096, '\xFF'), VORDALUNE_PREPARED, false});
	t.push_back({"with a byte more", p + bytes(1, 'x'), VORDALUNE_PREPARED, false});
	t.push_back({"with a second image after it", p + p, VORDALUNE_PREPARED, false});
	t.push_back(
		{"lying past its slot", with_length(p + bytes(16, '\0'), 1056), VORDALUNE_BAD_LENGTH, false});
	return t;
}

const std::vector<check_case> &table()
{
	// Built once, at first use, as each prepared image costs a run of the real tool; the tests
	// share it and must not change it.
	static const std::vector<check_case> t = cases();
	return t;
}

// What the check gives on b, in memory of exactly its size.
struct result {
	vordalune_verdict verdict;
	vordalune_info info;
};

// What the check gives on b, in memory of exactly its size, offset bytes
// past an address aligned for any type; or told that available bytes may
// be read, as many as there are or more than the length field can say.
result whole(const bytes &b, std::size_t offset = 0, std::size_t available = 0)
{
	std::vector<unsigned char> exact(offset + b.size());
	std::copy(b.begin(), b.end(), exact.begin() + static_cast<std::ptrdiff_t>(offset));
	result r{};
	r.verdict = vordalune_check(exact.data() + offset, available ? available : b.size(), &r.info);
	return r;
}

// The same, fed in pieces whose sizes next_piece gives, each in memory of
// exactly its size.
template <typename next> result streamed(const bytes &b, next next_piece)
{
	vordalune_stream s;
	vordalune_stream_init(&s);
	for (std::size_t at = 0; at < b.size();) {
		// next_piece must not give 0, or the loop would never advance. An empty buffer is never
		// fed at all, so finish follows init directly.
		const std::size_t k = std::min(next_piece(), b.size() - at);
		// Each piece is freed before the next is fed, so a stream that kept a pointer to it would
		// be caught.
		const std::vector<unsigned char> piece(b.begin() + at, b.begin() + at + k);
		vordalune_stream_feed(&s, piece.data(), piece.size());
		at += k;
	}
	result r{};
	r.verdict = vordalune_stream_finish(&s, &r.info);
	return r;
}

// The fields of info that the verdict defines.
void expect_info(const check_case &c, const result &r)
{
	if (r.verdict == VORDALUNE_TOO_SHORT)
		return;
	auto p = reinterpret_cast<const unsigned char *>(c.buffer.data());
	EXPECT_EQ(r.info.major, get_le16(p + major_offset));
	EXPECT_EQ(r.info.minor, get_le16(p + minor_offset));
	EXPECT_EQ(r.info.length, get_le32(p + length_offset));
	if (r.verdict == VORDALUNE_PREPARED || r.verdict == VORDALUNE_PREPARED_TWICE) {
		EXPECT_EQ(r.info.checksum, p[r.info.length - 2] << 8 | p[r.info.length - 1]);
	}
}

TEST(DeviceCheck, VerdictsOverMemoryAtAnyAlignment)
{
	for (const auto &c : table()) {
		for (std::size_t offset = 0; offset < 4; offset++) {
			SCOPED_TRACE(c.name + ", at an offset of " + std::to_string(offset));
			const result r = whole(c.buffer, offset);
			EXPECT_EQ(r.verdict, c.verdict);
			expect_info(c, r);
		}
	}
}

// Where size_t is wider than the length field, a slot of more bytes than the
// field can say is as good as the largest: the count is never cut to its
// low 32 bits. Nothing past the length field's value is read, so a small
// buffer stands for the slot.
TEST(DeviceCheck, SlotsPast4GiB)
{
	if (sizeof(std::size_t) <= 4)
		GTEST_SKIP() << "size_t has 32 bits here";
	const std::uint64_t four_gib = std::uint64_t{1} << 32;
	for (const auto &c : table()) {
		auto p = reinterpret_cast<const unsigned char *>(c.buffer.data());
		if (c.verdict == VORDALUNE_TOO_SHORT || get_le32(p + length_offset) > c.buffer.size())
			continue;
		for (std::uint64_t available :
		     {four_gib, four_gib + 16, four_gib + c.buffer.size(), ~std::uint64_t{0}}) {
			SCOPED_TRACE(c.name + ", " + std::to_string(available) + " bytes available");
			const result r = whole(c.buffer, 0, static_cast<std::size_t>(available));
			EXPECT_EQ(r.verdict, c.verdict);
			expect_info(c, r);
		}
	}
}

TEST(DeviceCheck, VerdictsFedInPieces)
{
	std::mt19937 random(31);
	for (const auto &c : table()) {
		// 0 stands for random sizes from 1 to 600. Pieces of 1 split every field, and pieces of 7
		// drift across the 16-byte blocks.
		for (std::size_t piece : {1, 7, 4096, 0}) {
			SCOPED_TRACE(c.name + ", pieces of " +
				     (piece ? std::to_string(piece) : "random size"));
			const result r = streamed(c.buffer, [&] {
				return piece ? piece
					     : std::uniform_int_distribution<std::size_t>(1, 600)(random);
			});
			EXPECT_EQ(r.verdict, c.verdict);
			expect_info(c, r);
		}
	}
}

// verify_db_bin says prepared where the library says PREPARED or
// PREPARED_TWICE, and with --strict only where it says PREPARED.
TEST(DeviceCheck, PreparedExactlyWhenTheVerifierSaysSo)
{
	folder f;
	for (const auto &c : table()) {
		if (!c.is_file)
			continue;
		for (const std::string option : {"", "--strict "}) {
			SCOPED_TRACE(c.name + ", verify_db_bin " + option);
			write_all(f.path / image_name, c.buffer);
			const std::string command = quoted(VERIFY_DB_BIN) + " " + option +
						    quoted(f.path / image_name) + " >" +
						    quoted(f.path / "out");
			EXPECT_EQ(std::system(command.c_str()) == 0,
				  c.verdict == VORDALUNE_PREPARED ||
					  (option.empty() && c.verdict == VORDALUNE_PREPARED_TWICE));
		}
	}
}

} // namespace
