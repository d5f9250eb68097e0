// Throughput of each checksum path, from 64 bytes to 64 MiB.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "crc16.h"

namespace {

template <std::uint16_t (*fn)(std::uint16_t, const unsigned char *, std::size_t)>
void crc(benchmark::State &state)
{
	if ((fn == crc16_clmul && !crc16_clmul_supported()) ||
	    (fn == crc16_vclmul && !crc16_vclmul_supported())) {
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
BENCHMARK(crc<crc16_clmul>)->Name("clmul")->RangeMultiplier(16)->Range(smallest, largest);
BENCHMARK(crc<crc16_vclmul>)->Name("vclmul")->RangeMultiplier(16)->Range(smallest, largest);

} // namespace

BENCHMARK_MAIN();
