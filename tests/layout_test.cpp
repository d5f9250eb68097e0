// The prepared length, for every length modulo 16 and at the limits of the
// 32-bit length field.
#include <gtest/gtest.h>

#include "image_layout.h"

namespace {

// Bytes added by a run, by the image's length modulo 16: 14 fill bytes and
// the trailer for a whole number of blocks, none for 14, 15 for 15.
constexpr std::uint32_t added[block_size] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 17};

TEST(Layout, PreparedLengthForEveryRemainder)
{
	for (std::uint32_t base : {header_end - header_end % block_size, 4096u, 0xFFFFFF00u}) {
		for (std::uint32_t r = 0; r < block_size; r++) {
			std::uint32_t len = base + r;
			std::uint32_t nlen = prepared_length(len);
			EXPECT_EQ(nlen - len, added[r]) << "len " << len;
			EXPECT_EQ(nlen % block_size, 0u) << "len " << len;
		}
	}
}

TEST(Layout, WorkedLengths)
{
	EXPECT_EQ(prepared_length(0x1000), 0x1010u);
	EXPECT_EQ(prepared_length(header_end), 0x190u);
	EXPECT_EQ(prepared_length(0x1010), 0x1020u); // a second run adds one block
}

TEST(Layout, LongestImageStillFitsTheLengthField)
{
	EXPECT_EQ(prepared_length(static_cast<std::uint32_t>(max_image_length)), 0xFFFFFFF0u);
	// One byte more and the length would wrap past 32 bits.
	EXPECT_LT(prepared_length(static_cast<std::uint32_t>(max_image_length + 1)), max_image_length);
}

TEST(Layout, HeaderFieldsAreLittleEndian)
{
	unsigned char b[4] = {};
	put_le32(b, 0x1010);
	EXPECT_EQ(b[0], 0x10);
	EXPECT_EQ(b[1], 0x10);
	EXPECT_EQ(b[2], 0x00);
	EXPECT_EQ(b[3], 0x00);
	EXPECT_EQ(get_le32(b), 0x1010u);
	put_le16(b, 0x0102);
	EXPECT_EQ(b[0], 0x02);
	EXPECT_EQ(get_le16(b), 0x0102);
}

} // namespace
