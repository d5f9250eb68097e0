// The device library's CRC and layout against the tool's: the same
// constants, the same prepared lengths, the same checksums in pieces of any
// size, and the model's check value.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crc16.h"
#include "image_layout.h"
#include "vordalune_image.h"

namespace {

static_assert(VORDALUNE_MAJOR_OFFSET == major_offset);
static_assert(VORDALUNE_MINOR_OFFSET == minor_offset);
static_assert(VORDALUNE_LENGTH_OFFSET == length_offset);
static_assert(VORDALUNE_HEADER_END == header_end);
static_assert(VORDALUNE_BLOCK_SIZE == block_size);
static_assert(VORDALUNE_TRAILER_SIZE == trailer_size);
static_assert(VORDALUNE_FILL_BYTE == fill_byte);
static_assert(VORDALUNE_MIN_PREPARED_LENGTH == min_prepared_length);
static_assert(VORDALUNE_CRC_POLY == crc16_poly);
// The header as firmware defines it lies exactly over the three fields.
static_assert(sizeof vordalune_header == header_end - major_offset);

TEST(DeviceLayout, HeaderBytesAreLittleEndian)
{
	const unsigned char header[] = VORDALUNE_HEADER_BYTES(0x1234, 0xABCD);
	const unsigned char expected[] = {0x34, 0x12, 0xCD, 0xAB, 0, 0, 0, 0};
	ASSERT_EQ(sizeof header, sizeof expected);
	EXPECT_EQ(std::memcmp(header, expected, sizeof header), 0);
}

TEST(DeviceLayout, PreparedLengthIsTheTools)
{
	for (std::uint32_t len : {0u, 1u, 15u, 16u, 17u, header_end, 398u, 399u, 400u, 4096u, 4110u, 4111u,
				  static_cast<std::uint32_t>(max_image_length)})
		EXPECT_EQ(vordalune_prepared_length(len), prepared_length(len)) << "len " << len;
}

TEST(DeviceCrc, CheckValue)
{
	EXPECT_EQ(vordalune_crc16(0, "123456789", 9), VORDALUNE_CRC_CHECK);
	EXPECT_EQ(vordalune_crc16(0x1234, "", 0), 0x1234);
}

TEST(DeviceCrc, AgreesWithTheToolInPiecesOfAnySize)
{
	std::mt19937 random(31);
	std::string data(70000, '\0');
	for (char &c : data)
		c = static_cast<char>(random());
	auto p = reinterpret_cast<const unsigned char *>(data.data());
	const std::uint16_t whole = crc16_update(0, p, data.size());
	EXPECT_EQ(vordalune_crc16(0, p, data.size()), whole);
	for (std::size_t piece : {1, 2, 7, 255, 256, 257, 4096}) {
		std::uint16_t crc = 0;
		for (std::size_t at = 0; at < data.size(); at += piece)
			crc = vordalune_crc16(crc, p + at, std::min(piece, data.size() - at));
		EXPECT_EQ(crc, whole) << "pieces of " << piece;
	}
	// Every first byte under every register's high byte: the table's every entry.
	for (unsigned b = 0; b < 256; b++) {
		const unsigned char two[2] = {static_cast<unsigned char>(b), static_cast<unsigned char>(~b)};
		EXPECT_EQ(vordalune_crc16(static_cast<std::uint16_t>(b * 0x0101), two, 2),
			  crc16_update(static_cast<std::uint16_t>(b * 0x0101), two, 2))
			<< "byte " << b;
	}
}

} // namespace
