// Two sessions in one process over loopback UDP, with the real clock: the handshake, lockstep
// admission and a state transfer, plainly and through the link simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "netplay/rnet/rnet_session.h"
#include "netplay/rnet/rnet_session_internal.h"
#include "tests/netplay/netplay_test.h"
#include "tests/support/switch_env.h"

namespace {

using netplay_test::pattern;

// Runs a host at seat 0 and a guest at seat 1 as full sessions over UDP sockets on 127.0.0.1. Each
// peer passes itself as the callbacks' user pointer, so sampling fills in its own seat's pattern
// and publishing appends to its own list. drive steps both peers in turn until a condition holds,
// and play_and_transfer builds each phase on it: play, a state transfer, more play and a goodbye.
struct UdpPeer {
    RNetSession* s = nullptr;
    uint8_t seat;
    std::vector<std::vector<RNetInput>> published;
    explicit UdpPeer(uint8_t seat_) : seat(seat_) {
        RNetSessionConfig cfg = netplay_test::config(2, seat, 3);
        cfg.magic = RNET_MAGIC;
        cfg.session_id = 0x10C0BAC4;
        // The third callback is the clock, which the in-process Link replaces with its fake one;
        // null leaves the session on real time.
        const RNetSessionCallbacks cb{sample, publish, nullptr, nullptr, this};
        s = rnet_session_create(&cfg, &cb);
    }
    ~UdpPeer() { rnet_session_destroy(s); }
    static void sample(uint32_t tick, RNetInput* out, void* user) {
        pattern(static_cast<UdpPeer*>(user)->seat, tick, out);
    }
    static void publish(uint32_t, const RNetInput* e, int seats, void* user) {
        static_cast<UdpPeer*>(user)->published.emplace_back(e, e + seats);
    }
    // Useful only once the session has started, since the socket is bound to port 0 and the system
    // picks the real port then. sin_port is in network byte order, hence ntohs.
    std::string addr() const {
        sockaddr_in a{};
        if (!platform_socket_local_addr(s->transport.sock, &a)) return "";
        return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    // Admission is tried only at the session's current tick, and the tick moves on only after it
    // was admitted, so one call plays at most one tick.
    void step() {
        rnet_session_pump(s);
        if (rnet_session_is_running(s) && rnet_session_try_admit(s, rnet_session_sim_tick(s))) rnet_session_advance(s);
    }
};

// Drives both peers until the condition holds or about five seconds passed.
template <class Done>
bool drive(UdpPeer& a, UdpPeer& b, Done done) {
    const uint64_t until = rnet_os_monotonic_ms() + 5000;
    while (!done()) {
        if (rnet_os_monotonic_ms() > until) return false;
        a.step();
        b.step();
        rnet_session_wait_recv(a.s, 1);
    }
    return true;
}

void play_and_transfer() {
    UdpPeer host(0), guest(1);
    // The host must start first, because the guest is given the port that the host's socket
    // received.
    ASSERT_EQ(rnet_session_start_lan(host.s, "127.0.0.1:0", ""), 0);
    ASSERT_EQ(rnet_session_start_lan(guest.s, "127.0.0.1:0", host.addr().c_str()), 0);
    ASSERT_TRUE(drive(host, guest, [&] { return host.published.size() >= 60 && guest.published.size() >= 60; }));
    for (size_t t = 0; t < 60; ++t)
        for (int seat = 0; seat < 2; ++seat)
            ASSERT_EQ(0, std::memcmp(&host.published[t][seat], &guest.published[t][seat], sizeof(RNetInput)));
    std::vector<uint8_t> blob(400 * 1024);
    // i * 131 alone repeats every 256 bytes; the i >> 9 term adds one more every 512 bytes, so
    // byte 512 is 1 where byte 0 is 0, and a block put at the wrong offset shows up.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i * 131 + (i >> 9));
    ASSERT_EQ(rnet_session_state_begin(host.s, 0, 3, blob.data(), uint32_t(blob.size())), 0);
    ASSERT_TRUE(drive(host, guest, [&] {
        return rnet_session_state_take_ready(guest.s, nullptr, nullptr, nullptr, nullptr) == 1 &&
               rnet_session_state_take_ready(host.s, nullptr, nullptr, nullptr, nullptr) == 1;
    }));
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // The polling above already got 1 from this call, so a ready state has to stay available until
    // finish. The bytes belong to the session, so they are compared before finish is called.
    ASSERT_EQ(rnet_session_state_take_ready(guest.s, nullptr, nullptr, &data, &size), 1);
    ASSERT_EQ(size, blob.size());
    EXPECT_EQ(0, std::memcmp(data, blob.data(), size));
    rnet_session_state_finish(host.s, 0);
    rnet_session_state_finish(guest.s, 0);
    const size_t before = guest.published.size();
    ASSERT_TRUE(drive(host, guest, [&] { return guest.published.size() >= before + 30; })) << "play goes on";
    EXPECT_EQ(rnet_session_send_bye(guest.s), 0);
    ASSERT_TRUE(drive(host, guest, [&] { return rnet_session_peer_disconnected(host.s, 1000) == 1; }));
}

TEST(RnetLoopback, PlayAndTransfer) { play_and_transfer(); }

TEST(RnetLoopback, PlayAndTransferThroughTheLinkSimulator) {
    // These objects outlive both peers, which are created and destroyed inside play_and_transfer.
    kv_test::ScopedSwitch latency("RNET_SIM_LATENCY_MS", "4");
    kv_test::ScopedSwitch jitter("RNET_SIM_JITTER_MS", "3");
    kv_test::ScopedSwitch loss("RNET_SIM_LOSS_PCT", "10");
    play_and_transfer();
}

}  // namespace
