// The checksum against its published check values and its bit-by-bit
// definition, and the stream form's contract.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc16.h"
#include "temp_file.h"

namespace {

// The definition, one bit at a time, with no table.
std::uint16_t crc16_bit_step(std::uint16_t crc, unsigned char c)
{
	unsigned r = crc ^ static_cast<unsigned>(c) << 8;
	for (int k = 0; k < 8; k++)
		r = (r & 0x8000) ? (r << 1 ^ crc16_poly) & 0xFFFF : (r << 1) & 0xFFFF;
	return static_cast<std::uint16_t>(r);
}

std::uint16_t crc16_bitwise(const std::string &s)
{
	std::uint16_t r = 0;
	for (unsigned char c : s)
		r = crc16_bit_step(r, c);
	return r;
}

using crc_path = std::uint16_t (*)(std::uint16_t, const unsigned char *, std::size_t);

const struct {
	const char *name;
	crc_path fn;
	crc16_way needs;
} paths[] = {
	{"bytewise", crc16_bytewise, crc16_way::slice16},
	{"slice16", crc16_slice16, crc16_way::slice16},
	{"clmul", crc16_clmul, crc16_way::clmul},
	{"vclmul", crc16_vclmul, crc16_way::vclmul},
	{"vclmul512", crc16_vclmul512, crc16_way::vclmul512},
	{"update", crc16_update, crc16_way::slice16},
};

bool runs_here(crc16_way way)
{
	return way <= crc16_cpu_way();
}

std::uint16_t crc16_of(const std::string &s)
{
	return crc16_update(0, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

const struct {
	const char *input;
	std::uint16_t crc;
} check_values[] = {
	{"", 0x0000},
	{"123456789", 0x31C3},
	{"abc", 0x9DD6},
};

TEST(Crc16, CheckValues)
{
	for (const auto &v : check_values) {
		EXPECT_EQ(crc16_of(v.input), v.crc) << '"' << v.input << '"';
		temp_file file(v.input);
		EXPECT_EQ(crc16_ccitt(file.f, static_cast<std::int32_t>(std::string(v.input).size())), v.crc);
	}
}

TEST(Crc16, TableIsTheDefinitionOfEachByte)
{
	EXPECT_EQ(crc16tab[0], 0x0000);
	EXPECT_EQ(crc16tab[1], 0x1021);
	EXPECT_EQ(crc16tab[2], 0x2042);
	EXPECT_EQ(crc16tab[3], 0x3063);
	EXPECT_EQ(crc16tab[255], 0x1EF0);
	for (int i = 0; i < 256; i++)
		EXPECT_EQ(crc16tab[i], crc16_bitwise(std::string(1, static_cast<char>(i)))) << i;
}

// Every path, every length up to well past each path's block sizes (16 bytes
// a step for slice-by-16; 64 and 128 bytes a step and thresholds of 128 and
// 256 for the multiplies), at every alignment, from a register carried in.
TEST(Crc16, EveryPathIsTheDefinition)
{
	std::mt19937 rng(12345);
	std::vector<unsigned char> buf(3000 + 16);
	for (auto &b : buf)
		b = static_cast<unsigned char>(rng());
	for (const auto &path : paths) {
		if (!runs_here(path.needs)) {
			std::printf("note: this CPU cannot run the %s path; not tested\n", path.name);
			continue;
		}
		for (std::size_t align = 0; align < 16; align++) {
			const std::uint16_t init = static_cast<std::uint16_t>(rng());
			std::uint16_t want = init;
			for (std::size_t len = 0; len + align + 16 <= buf.size(); len++) {
				ASSERT_EQ(path.fn(init, buf.data() + align, len), want)
					<< path.name << ", length " << len << ", alignment " << align;
				want = crc16_bit_step(want, buf[align + len]);
			}
		}
	}
}

TEST(Crc16, EveryPathOnALargeBuffer)
{
	std::mt19937 rng(7);
	std::vector<unsigned char> buf((1 << 20) + 13);
	for (auto &b : buf)
		b = static_cast<unsigned char>(rng());
	std::uint16_t want = crc16_bytewise(0, buf.data(), buf.size());
	for (const auto &path : paths) {
		if (runs_here(path.needs)) {
			EXPECT_EQ(path.fn(0, buf.data(), buf.size()), want) << path.name;
		}
	}
}

// The way that the CPU's answers allow, and that the variable forces: each
// way needs its own bits and every one of the ways before it, and the OS
// must save the registers it uses; a way forced is taken only where the CPU
// has it.
TEST(Crc16, ChoiceOfWay)
{
	static constexpr std::uint32_t leaf1 = cpuid1_pclmulqdq | cpuid1_ssse3 | cpuid1_osxsave | cpuid1_avx;
	static constexpr std::uint32_t leaf7 = cpuid7_avx2 | cpuid7_avx512f | cpuid7_avx512bw;
	static constexpr std::uint64_t saved = xcr0_avx | xcr0_avx512;
	// A CPU with every bit that the ways need, with some of them cleared.
	auto cpu = [](std::uint32_t no_leaf1, std::uint32_t no_leaf7, std::uint32_t no_vpclmulqdq,
		      std::uint64_t not_saved, std::uint32_t max_leaf = 7) {
		return x86_cpu_ids{max_leaf, leaf1 & ~no_leaf1, leaf7 & ~no_leaf7,
				   cpuid7_vpclmulqdq & ~no_vpclmulqdq, saved & ~not_saved};
	};
	using w = crc16_way;
	// clang-format off
	const struct {
		const char *what;
		x86_cpu_ids ids;
		const char *forced;
		crc16_way way;
	} cases[] = {
		{"every bit", cpu(0, 0, 0, 0), nullptr, w::vclmul512},
		{"none (another CPU)", {}, nullptr, w::slice16},
		{"no PCLMULQDQ", cpu(cpuid1_pclmulqdq, 0, 0, 0), nullptr, w::slice16},
		{"no SSSE3", cpu(cpuid1_ssse3, 0, 0, 0), nullptr, w::slice16},
		{"PCLMULQDQ and SSSE3 alone", {1, cpuid1_pclmulqdq | cpuid1_ssse3, 0, 0, 0}, nullptr, w::clmul},
		{"no leaf 7", cpu(0, 0, 0, 0, 6), nullptr, w::clmul},
		{"no OSXSAVE", cpu(cpuid1_osxsave, 0, 0, 0), nullptr, w::clmul},
		{"no AVX", cpu(cpuid1_avx, 0, 0, 0), nullptr, w::clmul},
		{"no AVX2", cpu(0, cpuid7_avx2, 0, 0), nullptr, w::clmul},
		{"no VPCLMULQDQ", cpu(0, 0, cpuid7_vpclmulqdq, 0), nullptr, w::clmul},
		{"AVX state not saved", cpu(0, 0, 0, 0x4), nullptr, w::clmul},
		{"SSE state not saved", cpu(0, 0, 0, 0x2), nullptr, w::clmul},
		{"no AVX-512F", cpu(0, cpuid7_avx512f, 0, 0), nullptr, w::vclmul},
		{"no AVX-512BW", cpu(0, cpuid7_avx512bw, 0, 0), nullptr, w::vclmul},
		{"AVX-512 state not saved", cpu(0, 0, 0, xcr0_avx512), nullptr, w::vclmul},
		{"AVX-512 mask registers not saved", cpu(0, 0, 0, 0x20), nullptr, w::vclmul},
		{"upper zmm16-31 not saved", cpu(0, 0, 0, 0x80), nullptr, w::vclmul},
		{"slice16 forced", cpu(0, 0, 0, 0), "slice16", w::slice16},
		{"clmul forced", cpu(0, 0, 0, 0), "clmul", w::clmul},
		{"vclmul forced", cpu(0, 0, 0, 0), "vclmul", w::vclmul},
		{"vclmul512 forced", cpu(0, 0, 0, 0), "vclmul512", w::vclmul512},
		{"an empty value", cpu(0, 0, 0, 0), "", w::vclmul512},
		{"no way's name", cpu(0, 0, 0, 0), "VCLMUL", w::vclmul512},
		{"vclmul512 forced, its state not saved", cpu(0, 0, 0, xcr0_avx512), "vclmul512", w::vclmul},
		{"vclmul forced, no AVX2", cpu(0, cpuid7_avx2, 0, 0), "vclmul", w::clmul},
		{"clmul forced, none", {}, "clmul", w::slice16},
	};
	// clang-format on
	for (const auto &c : cases)
		EXPECT_EQ(crc16_choose_way(c.ids, c.forced), c.way) << c.what;
}

// The way that crc16_update takes here is the one this CPU has, or the
// slower one that the variable names (ctest runs this again for each way).
TEST(Crc16, TakesTheWayForced)
{
	const struct {
		const char *name;
		crc16_way way;
	} ways[] = {{"slice16", crc16_way::slice16},
		    {"clmul", crc16_way::clmul},
		    {"vclmul", crc16_way::vclmul},
		    {"vclmul512", crc16_way::vclmul512}};
	const char *forced = std::getenv(crc16_way_variable);
	crc16_way want = crc16_cpu_way();
	for (const auto &w : ways)
		if (forced != nullptr && forced == std::string(w.name))
			want = std::min(want, w.way);
	EXPECT_EQ(crc16_way_here(), want) << (forced ? forced : "(not set)");
}

TEST(Crc16, PiecesGiveTheChecksumOfTheWhole)
{
	std::string s;
	for (int i = 0; i < 1000; i++)
		s += static_cast<char>(i * 7 + i / 13);
	auto p = reinterpret_cast<const unsigned char *>(s.data());
	for (std::size_t cut : {0u, 1u, 499u, 1000u}) {
		std::uint16_t crc = crc16_update(crc16_update(0, p, cut), p + cut, s.size() - cut);
		EXPECT_EQ(crc, crc16_bitwise(s)) << "cut at " << cut;
	}
}

// A message cut into slices of one size, each slice checksummed apart by the
// path from 0 and the results joined left to right, against the whole
// message on the one-thread path: slice sizes below, at and past each
// path's block and threshold, odd lengths, and a register carried in.
TEST(Crc16, JoinedSlicesGiveTheChecksumOfTheWhole)
{
	std::mt19937 rng(99);
	std::vector<unsigned char> buf(5000);
	for (auto &b : buf)
		b = static_cast<unsigned char>(rng());
	const std::size_t slice_sizes[] = {1,   2,   15,  16,  17,  63,   64,  127,
					   128, 129, 255, 256, 257, 1000, 4999};
	const std::size_t lengths[] = {0, 1, 17, 999, 4097, 5000};
	for (const auto &path : paths) {
		if (!runs_here(path.needs))
			continue;
		for (std::size_t slice : slice_sizes) {
			for (std::size_t len : lengths) {
				const auto init = static_cast<std::uint16_t>(len * 31 + slice);
				std::uint16_t joined = init;
				for (std::size_t at = 0; at < len; at += slice) {
					std::size_t n = std::min(slice, len - at);
					joined = crc16_combine(joined, path.fn(0, buf.data() + at, n), n);
				}
				ASSERT_EQ(joined, crc16_bytewise(init, buf.data(), len))
					<< path.name << ", slices of " << slice << ", length " << len;
			}
		}
	}
}

// Zero bytes carried at once are the bit-by-bit definition over them, from
// registers with every bit set, one bit set and none.
TEST(Crc16, ZerosAreTheDefinitionOverZeroBytes)
{
	for (std::uint16_t crc : {0x0000, 0x0001, 0x8000, 0x585B, 0xFFFF}) {
		std::uint16_t r = crc;
		for (std::uint64_t n = 0; n <= 5000; n++) {
			ASSERT_EQ(crc16_zeros(crc, n), r) << "register " << crc << ", " << n << " zero bytes";
			r = crc16_bit_step(r, 0);
		}
		// Past what can be counted out: lengths add.
		const std::uint64_t big = std::uint64_t{0xFFFFFFFF} - 4999;
		EXPECT_EQ(crc16_zeros(crc16_zeros(crc, big), 4999), crc16_zeros(crc, big + 4999));
	}
}

// Past 2^32 zero bytes, the lengths of the longest images joined and more,
// by another route than crc16_zeros's powers: carrying a register over
// zero bytes is linear, so that once every one-bit register comes back to
// itself after period zero bytes, by the bit-by-bit definition, every
// register does, and n zero bytes act as n mod period do, few enough to
// count out one by one.
TEST(Crc16, ZerosPast32BitsAreTheDefinitionByItsPeriod)
{
	constexpr std::uint64_t period = 32767; // the order of x modulo the polynomial's primitive factor
	for (int bit = 0; bit < 16; bit++) {
		const auto one = static_cast<std::uint16_t>(1u << bit);
		std::uint16_t r = one;
		for (std::uint64_t k = 0; k < period; k++)
			r = crc16_bit_step(r, 0);
		ASSERT_EQ(r, one) << "bit " << bit << " after " << period << " zero bytes";
	}
	auto by_definition = [](std::uint16_t crc, std::uint64_t n) {
		for (std::uint64_t k = 0; k < n % period; k++)
			crc = crc16_bit_step(crc, 0);
		return crc;
	};
	const std::uint64_t two_32 = std::uint64_t{1} << 32;
	for (std::uint64_t n :
	     {two_32, two_32 + 1, two_32 + 15, two_32 + period, 2 * two_32 - 1,
	      (std::uint64_t{1} << 40) + 12345, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
		for (std::uint16_t crc : {0x0001, 0x8000, 0x585B, 0xFFFF})
			EXPECT_EQ(crc16_zeros(crc, n), by_definition(crc, n))
				<< "register " << crc << ", " << n << " zero bytes";
		EXPECT_EQ(crc16_zeros(0, n), 0);
	}
}

TEST(Crc16, StreamReadsExactlyCountBytes)
{
	std::string s(20000, 'x');
	s[0] = 'a';
	temp_file file(s);
	std::FILE *f = file.f;
	for (std::int32_t count : {0, -1, INT32_MIN}) {
		EXPECT_EQ(crc16_ccitt(f, count), 0);
		EXPECT_EQ(std::ftell(f), 0) << "count " << count;
	}
	// Past the stream's own buffer and the routine's block size.
	EXPECT_EQ(crc16_ccitt(f, 12345), crc16_bitwise(s.substr(0, 12345)));
	EXPECT_EQ(std::ftell(f), 12345);
	EXPECT_EQ(crc16_ccitt(f, 3), crc16_bitwise("xxx"));
	EXPECT_EQ(std::ftell(f), 12348);
}

TEST(Crc16, StreamThatEndsEarlyCoversWhatItHolds)
{
	temp_file file("123456789");
	EXPECT_EQ(crc16_ccitt(file.f, 100), 0x31C3);
	EXPECT_TRUE(std::feof(file.f));
}

} // namespace
