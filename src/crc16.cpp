// CRC-16 over memory and over the next bytes of a file stream.
#include "crc16.h"

std::uint16_t crc16_update(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		crc = static_cast<std::uint16_t>(crc << 8 ^ crc16tab[(crc >> 8 ^ p[i]) & 0xFF]);
	return crc;
}

std::uint16_t crc16_ccitt(std::FILE *stream, std::int32_t count)
{
	unsigned char buf[8192];
	std::uint16_t crc = 0;
	while (count > 0) {
		std::size_t want = count < static_cast<std::int32_t>(sizeof buf) ? static_cast<std::size_t>(count) : sizeof buf;
		std::size_t got = std::fread(buf, 1, want, stream);
		crc = crc16_update(crc, buf, got);
		if (got < want)
			break;
		count -= static_cast<std::int32_t>(got);
	}
	return crc;
}
