// Throughput of each checksum path, from 64 bytes to 64 MiB; the cost of
// joining two checksums; the checksum of a file in the page cache on 1 to 8
// threads, from 1 to 256 MiB, which shows where threads start to pay; and
// reads of that file in read windows into a buffer at 0, 16 and 64 bytes
// past a page boundary, which shows what a read loses where its buffer is
// not aligned (16 is where malloc puts a large block).
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crc16.h"
#include "file_io.h"

namespace {

template <std::uint16_t (*fn)(std::uint16_t, const unsigned char *, std::size_t),
	  crc16_way needs = crc16_way::slice16>
void crc(benchmark::State &state)
{
	if (needs > crc16_cpu_way()) {
		state.SkipWithError("not supported by this CPU");
		return;
	}
	std::vector<unsigned char> buf(static_cast<std::size_t>(state.range(0)));
	std::mt19937 rng(1);
	for (auto &b : buf)
		b = static_cast<unsigned char>(rng());
	for (auto _ : state)
		benchmark::DoNotOptimize(fn(0, buf.data(), buf.size()));
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t smallest = 64, largest = std::int64_t{64} << 20;

BENCHMARK(crc<crc16_bytewise>)->Name("bytewise")->RangeMultiplier(16)->Range(smallest, largest);
BENCHMARK(crc<crc16_slice16>)->Name("slice16")->RangeMultiplier(16)->Range(smallest, largest);
BENCHMARK(crc<crc16_clmul, crc16_way::clmul>)->Name("clmul")->RangeMultiplier(16)->Range(smallest, largest);
BENCHMARK(crc<crc16_vclmul, crc16_way::vclmul>)
	->Name("vclmul")
	->RangeMultiplier(16)
	->Range(smallest, largest);
BENCHMARK(crc<crc16_vclmul512, crc16_way::vclmul512>)
	->Name("vclmul512")
	->RangeMultiplier(16)
	->Range(smallest, largest);

void combine(benchmark::State &state)
{
	std::uint16_t crc = 0x1234;
	auto length = static_cast<std::uint64_t>(state.range(0));
	for (auto _ : state) {
		crc = crc16_combine(crc, 0x5678, length);
		benchmark::DoNotOptimize(crc);
	}
}

BENCHMARK(combine)->Name("combine")->Arg(1 << 20)->Arg(std::int64_t{1} << 40);

// A file of the largest size, written once and read once so that it is in
// the page cache, removed at the end.
struct cached_file {
	std::filesystem::path path = std::filesystem::temp_directory_path() / "prep_db_bin_crc_bench.bin";
	std::FILE *f = nullptr;
	explicit cached_file(std::size_t size)
	{
		std::vector<unsigned char> block(std::size_t{1} << 20);
		std::mt19937 rng(1);
		for (auto &b : block)
			b = static_cast<unsigned char>(rng());
		f = std::fopen(path.string().c_str(), "w+b");
		for (std::size_t n = 0; f != nullptr && n < size; n += block.size())
			std::fwrite(block.data(), 1, block.size(), f);
		if (f != nullptr)
			std::fflush(f);
	}
	~cached_file()
	{
		if (f != nullptr)
			std::fclose(f);
		std::filesystem::remove(path);
	}
	cached_file(const cached_file &) = delete;
	cached_file &operator=(const cached_file &) = delete;
};

constexpr std::int64_t file_largest = std::int64_t{256} << 20;

void file_checksum(benchmark::State &state)
{
	static cached_file file(file_largest);
	auto length = static_cast<std::uint64_t>(state.range(0));
	auto threads = static_cast<unsigned>(state.range(1));
	for (auto _ : state) {
		std::uint16_t crc = 0;
		std::string error;
		if (checksum_slices(read_at, file.f, 0, length, threads, crc, error) != read_result::done) {
			state.SkipWithError("could not read the file");
			return;
		}
		benchmark::DoNotOptimize(crc);
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(file_checksum)
	->Name("file")
	->ArgNames({"bytes", "threads"})
	->ArgsProduct({benchmark::CreateRange(1 << 20, file_largest, 2), {1, 2, 4, 8}})
	->UseRealTime();

// One pass over the cached file in reads of read_window bytes, at the
// offset past a page boundary that the argument gives.
void aligned_read(benchmark::State &state)
{
	static cached_file file(file_largest);
	auto offset = static_cast<std::size_t>(state.range(0));
	io_buffer buf = make_io_buffer(read_window + io_alignment);
	for (auto _ : state) {
		for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(file_largest); at += read_window) {
			std::size_t got = 0;
			if (!read_at(file.f, at, buf.get() + offset, read_window, got).empty() || got == 0) {
				state.SkipWithError("could not read the file");
				return;
			}
		}
		benchmark::DoNotOptimize(buf.get());
	}
	state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_largest);
}

BENCHMARK(aligned_read)->Name("read_into")->ArgName("offset")->Arg(0)->Arg(16)->Arg(64)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
