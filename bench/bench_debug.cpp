// The debug server's costs: a poll that finds nothing posted (what every safe point pays while
// the server listens), reading a request line, and a large memory read built as a reply.
#include <benchmark/benchmark.h>

#include <string>

#include "debug/server/debug_server.h"
#include "debug/server/request.h"

namespace {

void BM_IdlePoll(benchmark::State& state) {
    static bool started = kv::debug::server_start(0) == 0;
    if (!started) {
        state.SkipWithError("the server could not listen");
        return;
    }
    for (auto _ : state) kv::debug::server_poll();
}
BENCHMARK(BM_IdlePoll);

void BM_RequestHead(benchmark::State& state) {
    const std::string line =
        R"({"cmd":"dma_cdrom_history","id":12,"count":"0x10","frame_lo":100,"frame_hi":200,"newest":1})";
    for (auto _ : state) benchmark::DoNotOptimize(kv::debug::request_head(line.c_str()));
}
BENCHMARK(BM_RequestHead);

void BM_ArgumentOfALongLine(benchmark::State& state) {
    // The last key of a full-length line: every argument reader walks the whole object.
    std::string line = R"({"cmd":"x","pad":")" + std::string(kDebugRequestMax - 40, 'a') + R"(","addr":"80010000"})";
    for (auto _ : state) {
        uint32_t addr = 0;
        benchmark::DoNotOptimize(kv::debug::request_addr(line.c_str(), "addr", &addr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(BM_ArgumentOfALongLine);

}  // namespace
