// CRC-16 of the prepared image's trailer.
//
// The model: width 16, polynomial 0x1021, initial value 0x0000, no reflection
// of input or output, no final XOR (the parameters known as CRC-16/XMODEM).
// Its check value, the CRC of the nine ASCII digits "123456789", is 0x31C3.
#ifndef CRC16_H
#define CRC16_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr std::uint16_t crc16_poly = 0x1021;

// Entry i is the register i << 8 stepped eight times, most significant bit
// first: the effect of one byte on a register whose low byte is zero.
constexpr std::array<std::uint16_t, 256> make_crc16tab()
{
	std::array<std::uint16_t, 256> t{};
	for (unsigned i = 0; i < 256; i++) {
		unsigned r = i << 8;
		for (int k = 0; k < 8; k++)
			r = (r & 0x8000) ? (r << 1) ^ crc16_poly : r << 1;
		t[i] = static_cast<std::uint16_t>(r);
	}
	return t;
}

inline constexpr std::array<std::uint16_t, 256> crc16tab = make_crc16tab();

// Carries the register crc over n more bytes; crc16_update(0, p, n) is the
// checksum of those bytes, and a message may be fed in pieces of any size.
std::uint16_t crc16_update(std::uint16_t crc, const unsigned char *p, std::size_t n);

// Carries the register crc over n zero bytes, in a few dozen steps whatever
// n is: what crc16_update would give over n zero bytes.
std::uint16_t crc16_zeros(std::uint16_t crc, std::uint64_t n);

// The ways behind crc16_update, each the same function of its arguments;
// apart for tests and benchmarks. crc16_update takes the fastest that the
// CPU supports. crc16_clmul, crc16_vclmul and crc16_vclmul512 (carry-less
// multiply, 128, 256 and 512 bits wide) need a CPU for which
// crc16_clmul_supported(), crc16_vclmul_supported() and
// crc16_vclmul512_supported() are true.
std::uint16_t crc16_bytewise(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_slice16(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_clmul(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_vclmul(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_vclmul512(std::uint16_t crc, const unsigned char *p, std::size_t n);
bool crc16_clmul_supported();
bool crc16_vclmul_supported();
bool crc16_vclmul512_supported();

// The checksum of A followed by B, from crc_a and crc_b, the checksums of A
// and of B, and b_len, the length of B: crc_a carried over b_len zero bytes
// (crc16_zeros), XORed with crc_b (docs/format.md derives it). So
// crc16_update(c, B) is crc16_combine(c, crc16_update(0, B), |B|).
std::uint16_t crc16_combine(std::uint16_t crc_a, std::uint16_t crc_b, std::uint64_t b_len);

// The checksum of the next count bytes of stream, which is left after them.
// A count of 0 or less reads nothing and gives 0. Should the stream end or
// fail early, the checksum covers the bytes that could be read.
std::uint16_t crc16_ccitt(std::FILE *stream, std::int32_t count);

#endif
