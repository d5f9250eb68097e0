// CRC-16 over memory and over the next bytes of a file stream.
//
// Three ways to the same register, all derived from crc16tab:
//
// - one byte at a time through crc16tab, the definition's own form;
// - slice-by-16: slice[k][b] is the register after byte b and then k zero
//   bytes. The CRC is linear, so 16 bytes at a time are 16 independent look-ups
//   whose results are XORed (the register's two bytes XORed into the first two);
// - carry-less multiplication (PCLMULQDQ), chosen at run time on x86-64 CPUs
//   that have it. With init 0 and no final XOR, the CRC of a message M is
//   M(x)·x^16 mod P(x). Any polynomial A with A ≡ M (mod P) has the same CRC,
//   so the message is folded into 128-bit accumulators: a 128-bit value H·x^64
//   + L moved D bits further on is congruent to H·(x^(D+64) mod P) + L·(x^D mod
//   P), two 64x16-bit carry-less products that fit in 128 bits again. Four
//   accumulators fold 64 bytes a step; at the end they are folded into one, and
//   the CRC of its 16 bytes, in message order, is the CRC of what it stands for.
//   Where the CPU has the 256-bit form (VPCLMULQDQ), each accumulator holds
//   two blocks and a step takes 128 bytes; where it has the 512-bit form
//   (AVX-512), two accumulators of four blocks each take the same 128 bytes
//   in half the instructions.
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

#ifdef CRC16_CLMUL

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

// What the CPU and its OS let the multiplies use. Asked of the CPU itself,
// in three CPUID leaves, once, at the first checksum: the compiler's own
// check (__builtin_cpu_supports) reads a dozen at every start, and on a
// virtual machine each traps to the host: about 6 us each, and 70 us of a
// small image's 1.6 ms run, on the machine of docs/performance.md.
struct cpu_support {
	bool clmul = false, vclmul = false, vclmul512 = false;
};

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

// The register states that the OS saves (XCR0).
CRC16_TARGET_XSAVE unsigned long long os_saved_state()
{
	return _xgetbv(0);
}

cpu_support ask_cpu()
{
	cpu_support has;
	unsigned r[4];
	cpuid(0, r);
	const unsigned last_leaf = r[0];
	cpuid(1, r);
	const unsigned features = r[2];
	has.clmul = (features & 1u << 1) != 0 && (features & 1u << 9) != 0; // PCLMULQDQ, SSSE3
	// The wider paths run the 128-bit instructions too, for their last
	// blocks; they need XGETBV to ask the OS, and AVX.
	constexpr unsigned osxsave_avx = 1u << 27 | 1u << 28;
	if (!has.clmul || last_leaf < 7 || (features & osxsave_avx) != osxsave_avx)
		return has;
	const unsigned long long saved = os_saved_state();
	cpuid(7, r);
	// AVX2 and VPCLMULQDQ, with the SSE and AVX states saved; then AVX-512F
	// and BW, with the three AVX-512 states saved too.
	has.vclmul = (r[1] & 1u << 5) != 0 && (r[2] & 1u << 10) != 0 && (saved & 0x6) == 0x6;
	has.vclmul512 =
		has.vclmul && (r[1] & 1u << 16) != 0 && (r[1] & 1u << 30) != 0 && (saved & 0xE6) == 0xE6;
	return has;
}

const cpu_support &cpu_here()
{
	static const cpu_support has = ask_cpu();
	return has;
}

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

#endif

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

#ifdef CRC16_CLMUL

bool crc16_clmul_supported()
{
	return cpu_here().clmul;
}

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

bool crc16_vclmul_supported()
{
	return cpu_here().vclmul;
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

bool crc16_vclmul512_supported()
{
	return cpu_here().vclmul512;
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

bool crc16_clmul_supported()
{
	return false;
}

bool crc16_vclmul_supported()
{
	return false;
}

bool crc16_vclmul512_supported()
{
	return false;
}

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

std::uint16_t crc16_update(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	using path = std::uint16_t (*)(std::uint16_t, const unsigned char *, std::size_t);
	static const path fastest = crc16_vclmul512_supported() ? crc16_vclmul512
				    : crc16_vclmul_supported()  ? crc16_vclmul
				    : crc16_clmul_supported()   ? crc16_clmul
								: crc16_slice16;
	return fastest(crc, p, n);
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
