// The OS layer's address parsing, the input ring, UDP transports over loopback and the link
// simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "netplay/rnet/rnet_transport.h"
#include "tests/support/switch_env.h"

namespace {

// Checks the layers under a session from the bottom up: the input ring, address parsing, UDP
// transports on loopback and the link simulator. Socket tests bind to port 0 and read back the
// port the system chose, so they need no fixed port. They send an 18-byte READY whose byte 10 is
// the sender's slot, and that byte tells a test whose datagram arrived. The tests take the
// session's part themselves, accepting a learned peer by hand. The simulator takes its settings
// from switches, which must be set before it is created.
constexpr uint32_t kSid = 77;

// The payload holds the low byte of the tick, so a test can tell which entry it got back.
RNetInput input(uint32_t tick) {
    RNetInput e{};
    e.tick = tick;
    e.len = 1;
    e.payload[0] = uint8_t(tick);
    e.valid = 1;
    return e;
}

TEST(RnetRing, IndexByTickModulo128) {
    RNetInputRing r;
    rnet_ring_clear(&r);
    EXPECT_EQ(rnet_ring_highest_valid(&r), 0u);
    RNetInput e = input(0);
    rnet_ring_store(&r, &e);
    EXPECT_EQ(rnet_ring_highest_valid(&r), 0u) << "the same answer as an empty ring";
    e = input(5);
    rnet_ring_store(&r, &e);
    RNetInput out{};
    EXPECT_EQ(rnet_ring_get(&r, 133, &out), 0) << "same index, other tick";
    EXPECT_EQ(rnet_ring_get(&r, 5, &out), 1);
    // 133 modulo 128 is 5, so this entry overwrites tick 5. A lookup compares the stored tick as
    // well as the index, which is why tick 5 is reported missing and not answered with the input
    // of tick 133.
    e = input(133);
    rnet_ring_store(&r, &e);
    EXPECT_EQ(rnet_ring_get(&r, 5, &out), 0);
    EXPECT_EQ(rnet_ring_get(&r, 133, &out), 1);
    EXPECT_EQ(out.payload[0], 133 & 0xFF);
    EXPECT_EQ(rnet_ring_highest_valid(&r), 133u);
    e = input(7);
    e.valid = 0;
    rnet_ring_store(&r, &e);
    EXPECT_EQ(rnet_ring_get(&r, 7, &out), 0) << "an invalid entry is not stored";
}

TEST(RnetOs, ParseHostPort) {
    // The host and port fields are compared only where rc is 0.
    struct Case {
        const char* text;
        int rc;
        const char* host;
        uint16_t port;
    };
    // The last colon divides host from port, so "a:b:12" gives host "a:b". Port 0 is valid text
    // here; refusing it for a peer is left to the transport's start.
    const Case cases[] = {
        {":7000", 0, "0.0.0.0", 7000},     {"127.0.0.1:65535", 0, "127.0.0.1", 65535},
        {"a:b:12", 0, "a:b", 12},          {"127.0.0.1:", -1, "", 0},
        {"127.0.0.1:12x", -1, "", 0},      {"127.0.0.1:65536", -1, "", 0},
        {"no-colon", -1, "", 0},           {"", -1, "", 0},
        {"host:0", 0, "host", 0},
    };
    for (const Case& c : cases) {
        char host[64] = "";
        // No case expects port 1, so a port left unwritten shows up, even in the case that expects
        // 0.
        uint16_t port = 1;
        EXPECT_EQ(rnet_os_parse_hostport(c.text, host, sizeof host, &port), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    // Four bytes hold three letters and the terminator: "abc" fits, "abcd" does not.
    char small[4];
    EXPECT_EQ(rnet_os_parse_hostport("abcd:1", small, sizeof small, nullptr), -1) << "host must fit";
    EXPECT_EQ(rnet_os_parse_hostport("abc:1", small, sizeof small, nullptr), 0);
    EXPECT_EQ(rnet_os_parse_hostport("abcdef:1", nullptr, 0, nullptr), 0) << "only checked";
}

TEST(RnetOs, ResolveAndRandom) {
    sockaddr_in a{};
    ASSERT_EQ(rnet_os_resolve_sockaddr("", 9, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(a.sin_port), 9);
    ASSERT_EQ(rnet_os_resolve_sockaddr("127.0.0.1", 10, &a), 0);
    // The address field is in network byte order, so the constant is converted before the
    // comparison.
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(rnet_os_resolve_sockaddr("localhost", 10, &a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // A null buffer is accepted when no bytes are asked for, and refused otherwise.
    EXPECT_EQ(rnet_os_random_bytes(nullptr, 0), 0);
    EXPECT_EQ(rnet_os_random_bytes(nullptr, 4), -1);
    uint8_t r[32] = {};
    EXPECT_EQ(rnet_os_random_bytes(r, sizeof r), 0);
    // 32 random bytes are all zero with a chance of 1 in 2^256, so a zero buffer means that
    // nothing was written.
    EXPECT_NE(std::string(32, '\0'), std::string(reinterpret_cast<char*>(r), 32));
    // The bound tells milliseconds since the epoch from seconds, which would be a thousand times
    // smaller.
    EXPECT_GT(rnet_os_wall_ms(), 1600000000000ull);
    EXPECT_EQ(rnet_os_poll_recv(RNET_INVALID_SOCKET, 0), -1);
}

// A transport bound to an ephemeral loopback port; its "host:port" text.
struct Bound {
    RNetTransport t;
    std::string addr;
    Bound() { rnet_transport_init(&t); }
    // Runs for a failed or missing start as well, so a test may leave early through an ASSERT.
    ~Bound() { rnet_transport_shutdown(&t); }
    // A null peer starts the transport in learn mode, where it has no one to send to until a
    // source is accepted.
    bool start(const char* peer) {
        t.magic = RNET_MAGIC;
        t.session_id = kSid;
        if (rnet_transport_start_lan(&t, "127.0.0.1:0", peer) != 0) return false;
        return note_addr();
    }
    bool start_hub() {
        t.magic = RNET_MAGIC;
        t.session_id = kSid;
        return rnet_transport_start_lan_hub(&t, "127.0.0.1:0") == 0 && note_addr();
    }
    bool note_addr() {
        sockaddr_in a{};
        if (!platform_socket_local_addr(t.sock, &a)) return false;
        // The port comes back in network byte order. Other transports use this text as their peer
        // address, so it is ready only after a successful start.
        addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        return true;
    }
    // Waits (bounded) for one datagram.
    int recv(uint8_t* buf, size_t cap) {
        // At most 200 waits of 5 ms, about a second in all. Errors return at once like data, and 0
        // means that nothing came.
        for (int i = 0; i < 200; ++i) {
            const int n = rnet_transport_recv(&t, buf, cap);
            if (n != 0) return n;
            rnet_os_poll_recv(t.sock, 5);
        }
        return 0;
    }
};

// Returns what the transport's send returns: 18 for a sent READY, -1 without a peer, and 0 for a
// hub that knows no seat. Another magic makes a datagram that a session would refuse.
int send_ready(RNetTransport* t, uint8_t slot, uint32_t magic = RNET_MAGIC) {
    uint8_t b[64];
    const int n = rnet_proto_encode_ready(b, sizeof b, magic, kSid, slot);
    return rnet_transport_send(t, b, size_t(n));
}

TEST(RnetTransport, StartRefusesBadTexts) {
    RNetTransport t;
    rnet_transport_init(&t);
    EXPECT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:", ""), -1);
    EXPECT_EQ(rnet_transport_start_lan(&t, "127.0.0.1:0", "127.0.0.1:0"), -1) << "a peer with port 0";
    // A refused start leaves the transport unstarted, so the same object can be started again
    // below.
    EXPECT_EQ(t.kind, 0);
    EXPECT_EQ(rnet_transport_start_lan(&t, ":0", "127.0.0.1:9"), 0) << "no host binds the any-address";
    EXPECT_EQ(t.kind, 1);
    EXPECT_EQ(t.has_peer, 1);
    rnet_transport_shutdown(&t);
    EXPECT_EQ(t.kind, 0);
    EXPECT_EQ(t.sock, RNET_INVALID_SOCKET);
    uint8_t b[4] = {1};
    // After shutdown, sending is an error, while receiving just reports that there is nothing.
    EXPECT_EQ(rnet_transport_send(&t, b, 1), -1);
    EXPECT_EQ(rnet_transport_recv(&t, b, sizeof b), 0);
}

TEST(RnetTransport, FixedPeerIgnoresOtherSources) {
    Bound a, b, stranger;
    // Each side needs the other's port, so b first starts without a peer to get one. It is
    // restarted on that same address once a's port is known.
    ASSERT_TRUE(b.start(nullptr));
    ASSERT_TRUE(stranger.start(b.addr.c_str()));
    ASSERT_TRUE(a.start(b.addr.c_str()));
    // b learns a fixed peer by start: restart b with a as its peer.
    ASSERT_EQ(rnet_transport_start_lan(&b.t, b.addr.c_str(), a.addr.c_str()), 0);
    // The stranger sends first, so without the source check its slot 5 would be read before a's
    // slot 1.
    ASSERT_EQ(send_ready(&stranger.t, 5), 18);
    ASSERT_EQ(send_ready(&a.t, 1), 18);
    uint8_t buf[RNET_MAX_DATAGRAM];
    ASSERT_EQ(b.recv(buf, sizeof buf), 18);
    EXPECT_EQ(buf[10], 1) << "only the peer's datagram arrives";
    EXPECT_EQ(rnet_transport_recv(&b.t, buf, sizeof buf), 0);
    EXPECT_EQ(b.t.foreign_dropped, 1u) << "the stranger's datagram is counted";
}

TEST(RnetTransport, LearnModeAdoptsOnlyAcceptedSources) {
    Bound host, guest, stranger;
    ASSERT_TRUE(host.start(nullptr));
    ASSERT_TRUE(guest.start(host.addr.c_str()));
    ASSERT_TRUE(stranger.start(host.addr.c_str()));
    uint8_t buf[RNET_MAX_DATAGRAM];
    // A datagram with the wrong magic: the session refuses it, so the peer stays unknown.
    ASSERT_EQ(send_ready(&stranger.t, 3, 0x11111111), 18);
    // The transport hands over the datagram whatever its magic, and only notes the source as
    // pending. Judging it is the caller's part.
    ASSERT_EQ(host.recv(buf, sizeof buf), 18);
    EXPECT_EQ(host.t.pending_valid, 1);
    EXPECT_EQ(host.t.has_peer, 0);
    EXPECT_EQ(send_ready(&host.t, 0), -1) << "nobody to send to yet";
    // The guest's datagram is accepted by the session, which adopts its source.
    ASSERT_EQ(send_ready(&guest.t, 1), 18);
    ASSERT_EQ(host.recv(buf, sizeof buf), 18);
    // Does what a session does after accepting a datagram: the pending source, by now the guest's,
    // becomes the peer.
    rnet_transport_accept_pending_peer(&host.t);
    EXPECT_EQ(host.t.has_peer, 1);
    ASSERT_EQ(send_ready(&stranger.t, 3), 18);
    ASSERT_EQ(send_ready(&guest.t, 1), 18);
    ASSERT_EQ(host.recv(buf, sizeof buf), 18);
    EXPECT_EQ(buf[10], 1) << "the stranger is ignored from then on";
    ASSERT_EQ(send_ready(&host.t, 0), 18);
    ASSERT_EQ(guest.recv(buf, sizeof buf), 18);
}

TEST(RnetTransport, HubLearnsSeatsAndRelays) {
    Bound hub, one, two;
    ASSERT_TRUE(hub.start_hub());
    ASSERT_TRUE(one.start(hub.addr.c_str()));
    ASSERT_TRUE(two.start(hub.addr.c_str()));
    uint8_t buf[RNET_MAX_DATAGRAM];
    // A hub with no seats reports 0 bytes, unlike a learning transport without a peer, which
    // reports -1.
    EXPECT_EQ(send_ready(&hub.t, 0), 0) << "no seat known yet";
    // Seat 1 must be known before seat 2 sends, or the relay would have nowhere to go.
    ASSERT_EQ(send_ready(&one.t, 1), 18);
    ASSERT_EQ(hub.recv(buf, sizeof buf), 18);
    ASSERT_EQ(send_ready(&two.t, 2), 18);
    ASSERT_EQ(hub.recv(buf, sizeof buf), 18);
    EXPECT_EQ(hub.t.seat_known[1] + hub.t.seat_known[2], 2);
    ASSERT_EQ(one.recv(buf, sizeof buf), 18) << "seat 2's READY was relayed to seat 1";
    EXPECT_EQ(buf[10], 2);
    // A datagram of another session is neither learned from nor relayed.
    uint8_t foreign[64];
    const int n = rnet_proto_encode_ready(foreign, sizeof foreign, RNET_MAGIC, kSid + 1, 3);
    ASSERT_EQ(rnet_transport_send(&two.t, foreign, size_t(n)), 18);
    // The caller still receives the foreign datagram; it only has no effect on the seat table.
    ASSERT_EQ(hub.recv(buf, sizeof buf), 18);
    EXPECT_EQ(hub.t.seat_known[3], 0);
    // The hub's own send goes to both known seats, yet the result is the size of one datagram, 18,
    // and not a sum.
    EXPECT_EQ(rnet_transport_send(&hub.t, foreign, size_t(n)), 18);
    ASSERT_EQ(one.recv(buf, sizeof buf), 18);
    ASSERT_EQ(two.recv(buf, sizeof buf), 18);
}

// ---- link simulator

struct SimSwitches {
    kv_test::ScopedSwitch latency, loss, jitter, seed;
    SimSwitches(const char* l, const char* p, const char* j, const char* s = nullptr)
        : latency("RNET_SIM_LATENCY_MS", l), loss("RNET_SIM_LOSS_PCT", p), jitter("RNET_SIM_JITTER_MS", j),
          seed("RNET_SIM_SEED", s) {}
};

TEST(RnetNetsim, SwitchesDecideWhetherAndHow) {
    {
        SimSwitches sw(nullptr, nullptr, "50");
        EXPECT_EQ(rnet_netsim_create(), nullptr) << "jitter alone engages nothing";
    }
    {
        // A latency above the limit is not cut down but leaves the simulator off, unlike the loss
        // below.
        SimSwitches sw("2001", nullptr, nullptr);
        EXPECT_EQ(rnet_netsim_create(), nullptr);
    }
    {
        SimSwitches sw("abc", "-4", nullptr);
        EXPECT_EQ(rnet_netsim_create(), nullptr) << "text that is not a number counts as 0";
    }
    // Each value is adjusted: a loss of 100 becomes 90, a jitter of 50 is cut to the latency of
    // 20, and a seed of 0 gives way to the default. With jitter never above latency, no datagram
    // is due before it was held.
    SimSwitches sw("20", "100", "50", "0");
    RNetNetsim* sim = rnet_netsim_create();
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->loss_pct, 90u);
    EXPECT_EQ(sim->jitter_ms, 20u);
    EXPECT_EQ(sim->rng, RNET_NETSIM_DEFAULT_SEED);
    rnet_netsim_destroy(sim);
}

TEST(RnetNetsim, LossDelayAndSpread) {
    SimSwitches sw("20", "30", "50");
    RNetNetsim* sim = rnet_netsim_create();
    ASSERT_NE(sim, nullptr);
    const uint8_t d[8] = {1, 2, 3};
    int taken = 0;
    // The result is 1 for a dropped datagram too: it means that the simulator has dealt with it
    // and the caller must not deliver it. 200 datagrams fit in the 256 slots, so none is turned
    // away.
    for (int i = 0; i < 200; ++i) taken += rnet_netsim_hold_at(sim, d, sizeof d, nullptr, 1000);
    EXPECT_EQ(taken, 200);
    EXPECT_EQ(sim->held + sim->dropped, 200u);
    // 30 percent of 200 is 60; the wide bounds allow for the spread of the generator.
    EXPECT_GT(sim->dropped, 30u);
    EXPECT_LT(sim->dropped, 90u);
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const RNetNetsimSlot& s : sim->slots)
        if (s.in_use) {
            lo = std::min(lo, s.due_ms);
            hi = std::max(hi, s.due_ms);
        }
    EXPECT_GE(lo, 1000u);
    // Latency 20 plus or minus jitter 20 puts the due times between 1000 and 1040.
    EXPECT_LE(hi, 1040u);
    EXPECT_GT(hi - lo, 20u) << "the delays spread";
    // Nothing is due before its time; then the earliest comes first.
    uint8_t out[RNET_MAX_DATAGRAM];
    EXPECT_EQ(rnet_netsim_due_at(sim, out, sizeof out, nullptr, lo - 1), 0);
    ASSERT_EQ(rnet_netsim_due_at(sim, out, sizeof out, nullptr, 2000), 8);
    EXPECT_EQ(out[2], 3);
    // A caller buffer too small loses the datagram with a message.
    EXPECT_EQ(rnet_netsim_due_at(sim, out, 4, nullptr, 2000), 0);
    EXPECT_EQ(rnet_netsim_hold_at(sim, d, 0, nullptr, 1000), 0);
    // The claimed size is one more than out holds, so it must be refused before any byte is read.
    EXPECT_EQ(rnet_netsim_hold_at(sim, out, RNET_MAX_DATAGRAM + 1, nullptr, 1000), 0);
    rnet_netsim_destroy(sim);
}

TEST(RnetNetsim, FullQueueDeliversAtOnce) {
    SimSwitches sw("100", nullptr, nullptr);
    RNetNetsim* sim = rnet_netsim_create();
    ASSERT_NE(sim, nullptr);
    const uint8_t d[4] = {};
    for (int i = 0; i < RNET_NETSIM_SLOTS; ++i) ASSERT_EQ(rnet_netsim_hold_at(sim, d, 4, nullptr, 0), 1);
    // 0 tells the caller that the datagram was not taken and has to be delivered directly, so a
    // full queue loses the delay but not the data.
    EXPECT_EQ(rnet_netsim_hold_at(sim, d, 4, nullptr, 0), 0);
    EXPECT_EQ(sim->overflow, 1u);
    EXPECT_EQ(sim->held_peak, 256u);
    rnet_netsim_destroy(sim);
}

TEST(RnetNetsim, TransportDelaysReceivedDatagrams) {
    // Set before the transports start, because the simulator is created during the start.
    SimSwitches sw("3", nullptr, nullptr);
    Bound a, b;
    ASSERT_TRUE(b.start(nullptr));
    ASSERT_TRUE(a.start(b.addr.c_str()));
    // The slot serves as a sequence number from 0 to 4, to check the order on arrival.
    for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(send_ready(&a.t, i), 18);
    uint8_t buf[RNET_MAX_DATAGRAM];
    int got = 0;
    for (int i = 0; i < 400 && got < 5; ++i) {
        const int n = rnet_transport_recv(&b.t, buf, sizeof buf);
        if (n == 18) {
            EXPECT_EQ(buf[10], got) << "equal delays keep the order";
            ++got;
        } else {
            // The datagram may already be off the socket and held by the simulator, so the loop
            // waits on time and not on the socket. 400 rounds of 1 ms are ample for a delay of 3
            // ms.
            rnet_os_sleep_micros(1000);
        }
    }
    EXPECT_EQ(got, 5);
    ASSERT_NE(b.t.sim, nullptr);
    EXPECT_EQ(b.t.sim->held, 5u);
    EXPECT_EQ(b.t.pending_valid, 1) << "the delayed datagram's source is still learned";
}

}  // namespace
