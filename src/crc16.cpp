// CRC-16 over memory and over the next bytes of a file stream.
//
// Two ways to the same register here, both derived from crc16tab, and the
// carry-less multiplies of crc16_clmul.cpp where the CPU has them:
//
// - one byte at a time through crc16tab, the definition's own form;
// - slice-by-16: slice[k][b] is the register after byte b and then k zero
//   bytes. The CRC is linear, so 16 bytes at a time are 16 independent look-ups
//   whose results are XORed (the register's two bytes XORed into the first two).
#include "crc16.h"

namespace {

// 32-bit entries, though only 16 bits are used: 16-bit arithmetic on them
// is slower on common CPUs.
using slice_tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr slice_tables make_slice_tables()
{
	slice_tables t{};
	for (std::size_t i = 0; i < 256; i++)
		t[0][i] = crc16tab[i];
	for (std::size_t k = 1; k < t.size(); k++)
		for (std::size_t i = 0; i < 256; i++) {
			unsigned r = t[k - 1][i];
			t[k][i] = (r << 8 & 0xFFFF) ^ crc16tab[r >> 8];
		}
	return t;
}

constexpr slice_tables slice = make_slice_tables();

} // namespace

std::uint16_t crc16_bytewise(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		crc = static_cast<std::uint16_t>(crc << 8 ^ crc16tab[(crc >> 8 ^ p[i]) & 0xFF]);
	return crc;
}

std::uint16_t crc16_slice16(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	for (; n >= 16; p += 16, n -= 16) {
		// Only the first two look-ups wait for the register.
		unsigned rest = slice[13][p[2]] ^ slice[12][p[3]] ^ slice[11][p[4]] ^ slice[10][p[5]] ^
				slice[9][p[6]] ^ slice[8][p[7]] ^ slice[7][p[8]] ^ slice[6][p[9]] ^
				slice[5][p[10]] ^ slice[4][p[11]] ^ slice[3][p[12]] ^ slice[2][p[13]] ^
				slice[1][p[14]] ^ slice[0][p[15]];
		crc = static_cast<std::uint16_t>(rest ^ slice[15][p[0] ^ crc >> 8] ^
						 slice[14][p[1] ^ (crc & 0xFF)]);
	}
	return crc16_bytewise(crc, p, n);
}

std::uint16_t crc16_update(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	using path = std::uint16_t (*)(std::uint16_t, const unsigned char *, std::size_t);
	// In the order of crc16_way.
	constexpr path paths[] = {crc16_slice16, crc16_clmul, crc16_vclmul, crc16_vclmul512};
	static const path chosen = paths[static_cast<int>(crc16_way_here())];
	return chosen(crc, p, n);
}

namespace {

// a(x)·b(x) mod P(x), both of degree below 16.
std::uint16_t mul_mod(std::uint16_t a, std::uint16_t b)
{
	std::uint32_t r = 0;
	for (int bit = 15; bit >= 0; bit--) {
		r <<= 1;
		if (r & 0x10000)
			r ^= 0x10000 | crc16_poly;
		if (b >> bit & 1)
			r ^= a;
	}
	return static_cast<std::uint16_t>(r);
}

} // namespace

// A zero byte takes the register R to R(x)·x^8 mod P(x), so n of them to
// R(x)·x^(8n) mod P(x); x^(8n) is found by repeated squaring of x^8.
std::uint16_t crc16_zeros(std::uint16_t crc, std::uint64_t n)
{
	for (std::uint16_t power = 0x100; n > 0; n >>= 1, power = mul_mod(power, power))
		if (n & 1)
			crc = mul_mod(crc, power);
	return crc;
}

std::uint16_t crc16_combine(std::uint16_t crc_a, std::uint16_t crc_b, std::uint64_t b_len)
{
	return static_cast<std::uint16_t>(crc16_zeros(crc_a, b_len) ^ crc_b);
}

std::uint16_t crc16_ccitt(std::FILE *stream, std::int32_t count)
{
	unsigned char buf[8192];
	std::uint16_t crc = 0;
	while (count > 0) {
		std::size_t want = count < static_cast<std::int32_t>(sizeof buf)
					   ? static_cast<std::size_t>(count)
					   : sizeof buf;
		std::size_t got = std::fread(buf, 1, want, stream);
		crc = crc16_update(crc, buf, got);
		if (got < want)
			break;
		count -= static_cast<std::int32_t>(got);
	}
	return crc;
}
