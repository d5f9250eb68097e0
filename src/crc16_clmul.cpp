// The checksum by carry-less multiplication on x86-64, and the choice of
// the way that crc16_update takes.
//
// With init 0 and no final XOR, the CRC of a message M is M(x)·x^16 mod
// P(x). Any polynomial A with A ≡ M (mod P) has the same CRC, so the
// message is folded into 128-bit accumulators: a 128-bit value H·x^64 + L
// moved D bits further on is congruent to H·(x^(D+64) mod P) + L·(x^D mod P),
// two 64x16-bit carry-less products (PCLMULQDQ) that fit in 128 bits again.
// Four accumulators fold 64 bytes a step; at the end they are folded into
// one, and the CRC of its 16 bytes, in message order, is the CRC of what it
// stands for. Where the CPU has the 256-bit form (VPCLMULQDQ), each
// accumulator holds two blocks and a step takes 128 bytes; where it has the
// 512-bit form (AVX-512), two accumulators of four blocks each take the same
// 128 bytes in half the instructions. Other CPUs take slice-by-16.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crc16.h"

#if defined(__x86_64__) || defined(_M_X64)
#define CRC16_CLMUL 1
#include <immintrin.h>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define CRC16_TARGET
#define CRC16_TARGET_WIDE
#define CRC16_TARGET_512
#define CRC16_TARGET_XSAVE
#else
#include <cpuid.h>
#define CRC16_TARGET       __attribute__((target("pclmul,ssse3")))
#define CRC16_TARGET_WIDE  __attribute__((target("vpclmulqdq,pclmul,avx2")))
#define CRC16_TARGET_512   __attribute__((target("vpclmulqdq,pclmul,avx2,avx512f,avx512bw")))
#define CRC16_TARGET_XSAVE __attribute__((target("xsave")))
#endif
#endif

namespace {

constexpr bool all(std::uint64_t value, std::uint64_t bits)
{
	return (value & bits) == bits;
}

// The wider ways run the 128-bit instructions too, for their last blocks,
// and an instruction on registers whose state the OS does not save faults
// however the CPU answers.
crc16_way fastest_way(const x86_cpu_ids &ids)
{
	if (!all(ids.leaf1_ecx, cpuid1_pclmulqdq | cpuid1_ssse3))
		return crc16_way::slice16;
	if (ids.max_leaf < 7 || !all(ids.leaf1_ecx, cpuid1_osxsave | cpuid1_avx) ||
	    !all(ids.xcr0, xcr0_avx) || !all(ids.leaf7_ebx, cpuid7_avx2) ||
	    !all(ids.leaf7_ecx, cpuid7_vpclmulqdq))
		return crc16_way::clmul;
	if (!all(ids.leaf7_ebx, cpuid7_avx512f | cpuid7_avx512bw) || !all(ids.xcr0, xcr0_avx512))
		return crc16_way::vclmul;
	return crc16_way::vclmul512;
}

// The way that a value of the variable forces; the fastest for one that
// names none.
crc16_way forced_way(const char *name)
{
	constexpr struct {
		const char *name;
		crc16_way way;
	} ways[] = {
		{"slice16", crc16_way::slice16},
		{"clmul", crc16_way::clmul},
		{"vclmul", crc16_way::vclmul},
		{"vclmul512", crc16_way::vclmul512},
	};
	for (const auto &w : ways)
		if (name != nullptr && std::strcmp(name, w.name) == 0)
			return w.way;
	return crc16_way::vclmul512;
}

} // namespace

#ifdef CRC16_CLMUL

namespace {

// EAX, EBX, ECX and EDX of a CPUID leaf (its subleaf 0).
void cpuid(unsigned leaf, unsigned (&r)[4])
{
#if defined(_MSC_VER) && !defined(__clang__)
	int regs[4];
	__cpuidex(regs, static_cast<int>(leaf), 0);
	for (int i = 0; i < 4; i++)
		r[i] = static_cast<unsigned>(regs[i]);
#else
	__cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
#endif
}

CRC16_TARGET_XSAVE std::uint64_t xcr0()
{
	return _xgetbv(0);
}

// Three CPUID leaves, and XCR0 where XGETBV may be used: all that the
// choice needs, and no more (on a virtual machine each traps to the host;
// docs/performance.md).
x86_cpu_ids ids_here()
{
	x86_cpu_ids ids;
	unsigned r[4];
	cpuid(0, r);
	ids.max_leaf = r[0];
	cpuid(1, r);
	ids.leaf1_ecx = r[2];
	if (ids.max_leaf >= 7) {
		cpuid(7, r);
		ids.leaf7_ebx = r[1];
		ids.leaf7_ecx = r[2];
	}
	if (all(ids.leaf1_ecx, cpuid1_osxsave))
		ids.xcr0 = xcr0();
	return ids;
}

// x^n mod P(x).
constexpr long long xpow_mod(unsigned n)
{
	std::uint32_t r = 1;
	while (n-- > 0) {
		r <<= 1;
		if (r & 0x10000)
			r ^= 0x10000 | crc16_poly;
	}
	return r;
}

// Moving H·x^64 + L on by 128, 64 or 16 bytes.
constexpr long long by128_hi = xpow_mod(1024 + 64), by128_lo = xpow_mod(1024);
constexpr long long by64_hi = xpow_mod(512 + 64), by64_lo = xpow_mod(512);
constexpr long long by16_hi = xpow_mod(128 + 64), by16_lo = xpow_mod(128);

// Below these the set-up of the accumulators costs more than it saves.
constexpr std::size_t clmul_min = 128;
constexpr std::size_t vclmul_min = 256;
constexpr std::size_t vclmul512_min = 256;

// 16 bytes as a polynomial: the first byte holds the highest terms.
CRC16_TARGET inline __m128i load_block(const unsigned char *p)
{
	const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
}

// a moved on by the distance whose constants k holds, plus the block b.
CRC16_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i b)
{
	return _mm_xor_si128(
		_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), b);
}

// The same for two blocks side by side.
CRC16_TARGET_WIDE inline __m256i load_blocks(const unsigned char *p)
{
	const __m256i reverse = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2,
						3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), reverse);
}

CRC16_TARGET_WIDE inline __m256i fold(__m256i a, __m256i k, __m256i b)
{
	return _mm256_xor_si256(
		_mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11), _mm256_clmulepi64_epi128(a, k, 0x00)),
		b);
}

// The same for four blocks side by side; the fold's two XORs are one
// three-way XOR (0x96 is the truth table of a ^ b ^ c).
CRC16_TARGET_512 inline __m512i load_4_blocks(const unsigned char *p)
{
	// The bytes of each block reversed, as _mm_set_epi8(0, 1, ..., 15).
	const __m512i reverse = _mm512_set4_epi64(0x0001020304050607, 0x08090a0b0c0d0e0f, 0x0001020304050607,
						  0x08090a0b0c0d0e0f);
	return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

CRC16_TARGET_512 inline __m512i fold(__m512i a, __m512i k, __m512i b)
{
	return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x11),
					 _mm512_clmulepi64_epi128(a, k, 0x00), b, 0x96);
}

// Folds in the 16-byte blocks from p, then gives the CRC of what a stands
// for carried over the last n % 16 bytes.
CRC16_TARGET std::uint16_t finish(__m128i a, const unsigned char *p, std::size_t n)
{
	const __m128i by16 = _mm_set_epi64x(by16_hi, by16_lo);
	for (; n >= 16; p += 16, n -= 16)
		a = fold(a, by16, load_block(p));
	alignas(16) unsigned char rest[16];
	_mm_store_si128(
		reinterpret_cast<__m128i *>(rest),
		_mm_shuffle_epi8(a, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
	return crc16_slice16(crc16_slice16(0, rest, sizeof rest), p, n);
}

} // namespace

CRC16_TARGET std::uint16_t crc16_clmul(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	if (n < clmul_min)
		return crc16_slice16(crc, p, n);
	const __m128i by64 = _mm_set_epi64x(by64_hi, by64_lo);
	const __m128i by16 = _mm_set_epi64x(by16_hi, by16_lo);

	// A register carried in is the same as XORing it into the first two bytes.
	__m128i a0 = _mm_xor_si128(load_block(p), _mm_set_epi64x(static_cast<long long>(crc) << 48, 0));
	__m128i a1 = load_block(p + 16), a2 = load_block(p + 32), a3 = load_block(p + 48);
	for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
		a0 = fold(a0, by64, load_block(p));
		a1 = fold(a1, by64, load_block(p + 16));
		a2 = fold(a2, by64, load_block(p + 32));
		a3 = fold(a3, by64, load_block(p + 48));
	}
	return finish(fold(fold(fold(a0, by16, a1), by16, a2), by16, a3), p, n);
}

CRC16_TARGET_WIDE std::uint16_t crc16_vclmul(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	if (n < vclmul_min)
		return crc16_clmul(crc, p, n);
	const __m256i by128 = _mm256_set_epi64x(by128_hi, by128_lo, by128_hi, by128_lo);
	const __m128i by16 = _mm_set_epi64x(by16_hi, by16_lo);

	// The first block is the low half of a0.
	__m256i a0 = _mm256_xor_si256(load_blocks(p),
				      _mm256_set_epi64x(0, 0, static_cast<long long>(crc) << 48, 0));
	__m256i a1 = load_blocks(p + 32), a2 = load_blocks(p + 64), a3 = load_blocks(p + 96);
	for (p += 128, n -= 128; n >= 128; p += 128, n -= 128) {
		a0 = fold(a0, by128, load_blocks(p));
		a1 = fold(a1, by128, load_blocks(p + 32));
		a2 = fold(a2, by128, load_blocks(p + 64));
		a3 = fold(a3, by128, load_blocks(p + 96));
	}
	__m128i a = _mm256_castsi256_si128(a0);
	a = fold(a, by16, _mm256_extracti128_si256(a0, 1));
	for (__m256i b : {a1, a2, a3}) {
		a = fold(a, by16, _mm256_castsi256_si128(b));
		a = fold(a, by16, _mm256_extracti128_si256(b, 1));
	}
	return finish(a, p, n);
}

CRC16_TARGET_512 std::uint16_t crc16_vclmul512(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	if (n < vclmul512_min)
		return crc16_vclmul(crc, p, n);
	const __m512i by128 = _mm512_set4_epi64(by128_hi, by128_lo, by128_hi, by128_lo);
	const __m128i by16 = _mm_set_epi64x(by16_hi, by16_lo);

	// The first block is the lowest of a0.
	__m512i a0 = _mm512_xor_si512(
		load_4_blocks(p), _mm512_set_epi64(0, 0, 0, 0, 0, 0, static_cast<long long>(crc) << 48, 0));
	__m512i a1 = load_4_blocks(p + 64);
	for (p += 128, n -= 128; n >= 128; p += 128, n -= 128) {
		a0 = fold(a0, by128, load_4_blocks(p));
		a1 = fold(a1, by128, load_4_blocks(p + 64));
	}
	// The eight blocks, in message order, folded into one.
	alignas(64) __m128i blocks[8];
	_mm512_store_si512(blocks, a0);
	_mm512_store_si512(blocks + 4, a1);
	__m128i a = blocks[0];
	for (int i = 1; i < 8; i++)
		a = fold(a, by16, blocks[i]);
	return finish(a, p, n);
}

#else

namespace {

x86_cpu_ids ids_here()
{
	return {};
}

} // namespace

std::uint16_t crc16_clmul(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	return crc16_slice16(crc, p, n);
}

std::uint16_t crc16_vclmul(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	return crc16_slice16(crc, p, n);
}

std::uint16_t crc16_vclmul512(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	return crc16_slice16(crc, p, n);
}

#endif

crc16_way crc16_choose_way(const x86_cpu_ids &ids, const char *forced)
{
	return std::min(fastest_way(ids), forced_way(forced));
}

crc16_way crc16_cpu_way()
{
	static const crc16_way way = crc16_choose_way(ids_here(), nullptr);
	return way;
}

crc16_way crc16_way_here()
{
	static const crc16_way way = crc16_choose_way(ids_here(), std::getenv(crc16_way_variable));
	return way;
}
