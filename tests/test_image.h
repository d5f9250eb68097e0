// The images that the tests start from, and what a run must make of them:
// built from the layout's named constants, the one maker of every test's
// image.
#ifndef TEST_IMAGE_H
#define TEST_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "crc16.h"
#include "image_layout.h"

using bytes = std::string;

// An image of len zero bytes but for its version fields.
inline bytes image(std::size_t len, std::uint16_t major, std::uint16_t minor)
{
	bytes b(len, '\0');
	auto p = reinterpret_cast<unsigned char *>(b.data());
	put_le16(p + major_offset, major);
	put_le16(p + minor_offset, minor);
	return b;
}

// An image of len bytes at version 1.2 with some content of its own.
inline bytes image_with_content(std::size_t len)
{
	bytes b = image(len, 1, 2);
	for (std::size_t i = header_end; i < len; i += 997)
		b[i] = static_cast<char>(i);
	return b;
}

// An image of len bytes at version 1.2 whose every content byte tells where
// it lies, so that a copy with a byte missing, doubled or shifted anywhere
// differs from it.
inline bytes image_numbered(std::size_t len)
{
	bytes b = image(len, 1, 2);
	for (std::size_t i = header_end; i < len; i++)
		b[i] = static_cast<char>(i ^ i >> 8 ^ i >> 16);
	return b;
}

// The prepared form of an image, straight from the layout's definition:
// the length stamped, fill bytes, and a trailer that makes the checksum of
// the whole zero. The one reference for what a run must leave.
inline bytes prepared(bytes b)
{
	auto len = static_cast<std::uint32_t>(b.size());
	std::uint32_t nlen = prepared_length(len);
	put_le32(reinterpret_cast<unsigned char *>(b.data()) + length_offset, nlen);
	b.append(nlen - len - trailer_size, static_cast<char>(fill_byte));
	std::uint16_t crc = crc16_update(0, reinterpret_cast<const unsigned char *>(b.data()), b.size());
	b += static_cast<char>(crc >> 8);
	b += static_cast<char>(crc);
	return b;
}

#endif
