// The netplay library: its content hash, the datagram decoder on a full input bundle, and a
// whole-state transfer between two sessions over loopback UDP.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdint>
#include <string>
#include <vector>

#include "netplay/rnet/rnet_session.h"
#include "netplay/rnet/rnet_session_internal.h"

namespace {

std::vector<uint8_t> make_input(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

void BM_RnetChecksum(benchmark::State& state) {
    const auto data = make_input(2u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(rnet_checksum(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RnetChecksum);

void BM_RnetDecodeInputBundle(benchmark::State& state) {
    RNetInput es[RNET_MAX_INPUT_ENTRIES] = {};
    for (int i = 0; i < RNET_MAX_INPUT_ENTRIES; ++i) {
        es[i].tick = uint32_t(100 + i);
        es[i].len = 8;
    }
    uint8_t b[RNET_MAX_DATAGRAM];
    const int len = rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, 1, 1, 0, 99, es, RNET_MAX_INPUT_ENTRIES);
    static RNetMessage m;
    for (auto _ : state) benchmark::DoNotOptimize(rnet_proto_decode(b, size_t(len), RNET_MAGIC, &m));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RnetDecodeInputBundle);

void sample(uint32_t, RNetInput* e, void*) { e->len = 8; }
void publish(uint32_t, const RNetInput*, int, void*) {}

RNetSession* make(uint8_t slot) {
    RNetSessionConfig cfg{};
    cfg.seats = 2;
    cfg.local_slot = slot;
    cfg.delay = 3;
    cfg.prediction = 3;
    cfg.session_id = 0xBE4C4;
    cfg.magic = RNET_MAGIC;
    const RNetSessionCallbacks cb{sample, publish, nullptr, nullptr, nullptr};
    return rnet_session_create(&cfg, &cb);
}

// Whole 1 MiB states from host to guest over loopback UDP, each verified and finished.
void BM_RnetStateTransferLoopback(benchmark::State& state) {
    RNetSession* host = make(0);
    RNetSession* guest = make(1);
    rnet_session_start_lan(host, "127.0.0.1:0", "");
    sockaddr_in a{};
    platform_socket_local_addr(host->transport.sock, &a);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    rnet_session_start_lan(guest, "127.0.0.1:0", peer.c_str());
    for (int i = 0; i < 10000 && !(rnet_session_is_running(host) && rnet_session_is_running(guest)); ++i) {
        rnet_session_pump(host);
        rnet_session_pump(guest);
    }
    const auto blob = make_input(1u << 20);
    for (auto _ : state) {
        if (rnet_session_state_begin(host, 0, 0, blob.data(), uint32_t(blob.size())) != 0) {
            state.SkipWithError("transfer refused");
            break;
        }
        for (int i = 0; i < 1000000; ++i) {
            rnet_session_pump(guest);
            rnet_session_pump(host);
            if (rnet_session_state_take_ready(host, nullptr, nullptr, nullptr, nullptr)) break;
        }
        rnet_session_state_finish(host, 0);
        rnet_session_state_finish(guest, 0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
    rnet_session_destroy(guest);
    rnet_session_destroy(host);
}
BENCHMARK(BM_RnetStateTransferLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
