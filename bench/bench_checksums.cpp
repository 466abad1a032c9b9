// Throughput of the shared checksums over a buffer the size of guest RAM.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "config/crc32.h"
#include "config/sha256.h"

namespace {

// Each benchmark builds its input once from a fixed seed, outside the timed loop, then hashes the
// whole buffer per iteration and reports bytes per second.
std::vector<uint8_t> make_input(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        // The product wraps modulo 2^32, which leaves the low bits with short periods, so the top
        // byte is taken.
        b = uint8_t(x >> 24);
    }
    return v;
}

constexpr size_t kSize = 2u << 20;

void BM_Crc32Compute(benchmark::State& state)
{
    const auto data = make_input(kSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_compute(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Crc32Compute);

void BM_Sha256Compute(benchmark::State& state)
{
    const auto data = make_input(kSize);
    uint8_t out[32];
    for (auto _ : state) {
        psx_sha256_compute(data.data(), data.size(), out);
        // Nothing else reads the digest; this keeps its computation from being discarded.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Sha256Compute);

} // namespace
