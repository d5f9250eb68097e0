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
// apart for tests and benchmarks. crc16_clmul, crc16_vclmul and
// crc16_vclmul512 (carry-less multiply, 128, 256 and 512 bits wide, on
// x86-64) need a CPU that has their way (crc16_cpu_way()).
std::uint16_t crc16_bytewise(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_slice16(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_clmul(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_vclmul(std::uint16_t crc, const unsigned char *p, std::size_t n);
std::uint16_t crc16_vclmul512(std::uint16_t crc, const unsigned char *p, std::size_t n);

// The ways crc16_update can take, slowest first: a CPU that has one has
// those before it too.
enum class crc16_way { slice16, clmul, vclmul, vclmul512 };

// What an x86-64 CPU says of itself (CPUID) and what its OS saves of its
// registers on a switch of task (XCR0): the highest leaf (leaf 0's EAX),
// leaf 1's ECX, leaf 7's EBX and ECX, and XCR0. Zero where there is none:
// leaf 7 on a CPU whose highest leaf is below it, XCR0 where leaf 1 says
// that the OS does not enable XGETBV (OSXSAVE), every value off x86-64.
struct x86_cpu_ids {
	std::uint32_t max_leaf = 0, leaf1_ecx = 0, leaf7_ebx = 0, leaf7_ecx = 0;
	std::uint64_t xcr0 = 0;
};

// The bits of those that the ways need: of leaf 1's ECX, of leaf 7's EBX
// and ECX, and of XCR0 the SSE and AVX states and the three of AVX-512 (the
// mask registers and the upper halves of zmm0-15 and zmm16-31).
inline constexpr std::uint32_t cpuid1_pclmulqdq = 1u << 1, cpuid1_ssse3 = 1u << 9, cpuid1_osxsave = 1u << 27,
			       cpuid1_avx = 1u << 28;
inline constexpr std::uint32_t cpuid7_avx2 = 1u << 5, cpuid7_avx512f = 1u << 16, cpuid7_avx512bw = 1u << 30;
inline constexpr std::uint32_t cpuid7_vpclmulqdq = 1u << 10; // in ECX, the others in EBX
inline constexpr std::uint64_t xcr0_avx = 0x6, xcr0_avx512 = 0xE0;

// The environment variable that holds the checksum to a slower way, for
// tests and measurements: slice16, clmul, vclmul or vclmul512.
inline constexpr char crc16_way_variable[] = "PREP_DB_BIN_CRC16";

// The way that crc16_update takes on a CPU with these ids, where the
// variable holds forced (nullptr where it is not set): the fastest way the
// CPU has, or the way forced where that is slower. A way forced that the
// CPU lacks is never taken: the fastest it has below it is. A value that
// names no way forces none.
crc16_way crc16_choose_way(const x86_cpu_ids &ids, const char *forced);

// crc16_choose_way for this CPU, with no way forced and with the variable
// as it is set. Each is decided once, at its first call.
crc16_way crc16_cpu_way();
crc16_way crc16_way_here();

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
