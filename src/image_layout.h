// Layout of a prepared image: where the header fields lie, how the image is
// extended past its content, and the names of the files a run reads and writes.
//
//   0                 388    390    392          396                len      nlen-2  nlen
//   +-----------------+------+------+------------+------------------+--------+-------+
//   |     content     |major |minor |   length   |     content      |  fill  |  CRC  |
//   |                 | LE16 | LE16 |    LE32    |                  |  0x55  | BE16  |
//   +-----------------+------+------+------------+------------------+--------+-------+
//
// nlen is the smallest multiple of 16 that leaves two bytes for the checksum,
// so a run adds 2 to 17 bytes: 0 to 15 fill bytes, then the trailer. The
// checksum covers every byte before it, the stamped length and the fill
// included, which makes the checksum of the whole prepared image zero.
#ifndef IMAGE_LAYOUT_H
#define IMAGE_LAYOUT_H

#include <cstdint>

inline constexpr char image_name[] = "Vordalune.bin";
// Filled with the major and minor version, in decimal, neither padded nor cut.
inline constexpr char copy_name_format[] = "Vordalune.0801.0004.%1d.%1d.bin";
// The copy is written under its name with this suffix, and renamed when complete.
inline constexpr char temp_suffix[] = ".tmp";

inline constexpr std::uint32_t major_offset = 388;  // little-endian, 16 bits
inline constexpr std::uint32_t minor_offset = 390;  // little-endian, 16 bits
inline constexpr std::uint32_t length_offset = 392; // little-endian, 32 bits
inline constexpr std::uint32_t header_end = 396;    // the smallest image

inline constexpr std::uint32_t block_size = 16; // a prepared length is a multiple of it
inline constexpr std::uint32_t trailer_size = 2;
inline constexpr unsigned char fill_byte = 0x55;
inline constexpr std::uint32_t max_tail = block_size + 1; // 15 fill bytes and the trailer

// The longest image whose prepared length still fits the 32-bit length field.
inline constexpr std::uint64_t max_image_length = 0xFFFFFFFFu - max_tail;

// The length after preparation: len + 17 with the low four bits cleared, that
// is the smallest multiple of 16 that is at least len + 2.
constexpr std::uint32_t prepared_length(std::uint32_t len)
{
	return (len + max_tail) & ~(block_size - 1);
}

// The shortest prepared image: a bare header, two fill bytes and the trailer.
inline constexpr std::uint32_t min_prepared_length = prepared_length(header_end);

constexpr std::uint16_t get_le16(const unsigned char *p)
{
	return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

constexpr void put_le16(unsigned char *p, std::uint16_t v)
{
	p[0] = static_cast<unsigned char>(v);
	p[1] = static_cast<unsigned char>(v >> 8);
}

constexpr std::uint32_t get_le32(const unsigned char *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr void put_le32(unsigned char *p, std::uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<unsigned char>(v >> 8 * i);
}

#endif
