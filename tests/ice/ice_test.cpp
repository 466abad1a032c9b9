// The ICE layer: its text rules and fallback timing on an injected clock, and two real agents
// (the ICE library, its event-loop thread) that exchange signals in-process and find each other
// on 127.0.0.1, directly and, where Debian's coturn is installed, through a TURN relay.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "config/switches.h"
#include "netplay/ice/rnet_ice.h"
#include "tests/support/turn_server.h"
#include "netplay/ice/rnet_session_ice.h"
#include "netplay/ice/rnet_stun.h"
#include "netplay/rnet/rnet_proto.h"

namespace {

// The input mixes \r\n and \n endings and its last line has no ending. The result has \n
// throughout and gains a final newline. The host candidate goes, while the relay one stays with
// its two leading spaces and without an "a=" prefix, so the filter has to recognise both
// spellings. The blank line survives as well.
TEST(IceText, StrippingKeepsRelayCandidatesAndEveryOtherLine) {
    const char* sdp =
        "v=0\r\nm=application 0 ICE/SDP\r\na=ice-ufrag:abcd\r\n\r\n"
        "a=candidate:1 1 UDP 2013266431 192.168.1.5 40000 typ host\r\n"
        "  candidate:2 1 UDP 16777215 203.0.113.4 50000 typ relay raddr 0.0.0.0 rport 0\n"
        "a=ice-pwd:xyz";
    char out[4096];
    ASSERT_EQ(rnet_ice_sdp_strip_non_relay(sdp, out, sizeof out), 0);
    EXPECT_STREQ(out,
                 "v=0\nm=application 0 ICE/SDP\na=ice-ufrag:abcd\n\n"
                 "  candidate:2 1 UDP 16777215 203.0.113.4 50000 typ relay raddr 0.0.0.0 rport 0\na=ice-pwd:xyz\n");
    // A single line with no candidate in it, so nothing could be stripped to make it fit: the
    // refusal is about length alone.
    const std::string huge(5000, 'x');
    EXPECT_EQ(rnet_ice_sdp_strip_non_relay(huge.c_str(), out, sizeof out), -1) << "over 4,094 bytes";
}

TEST(IceText, CandidateClassesAndAddresses) {
    struct Case {
        const char* line;
        const char* cls;
        // 1 for a public IPv4 address, 0 for a private or link-local one, -1 when the line holds
        // no IPv4 literal to judge: a host name, an IPv6 address or a line cut short.
        int is_public;
    };
    const Case cases[] = {
        {"a=candidate:1 1 UDP 1 172.20.1.5 4000 typ host", "host", 0},
        {"a=candidate:1 1 UDP 1 172.32.0.1 4000 typ srflx raddr 10.0.0.1 rport 9", "srflx", 1},
        {"candidate:1 1 UDP 1 10.1.2.3 4000 typ prflx", "prflx", 0},
        {"1 1 UDP 1 203.0.113.9 4000 typ relay", "relay", 1},
        {"a=candidate:1 1 UDP 1 peer.example 4000 typ host", "host", -1},
        {"a=candidate:1 1 UDP 1 fe80::1 4000 typ host", "host", -1},
        {"a=candidate:1 1 UDP 1 169.254.0.9 4000", "unknown", 0},
        {"a=candidate:1", "unknown", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_STREQ(rnet_ice_candidate_class(c.line), c.cls);
        EXPECT_EQ(rnet_ice_candidate_is_public(c.line), c.is_public);
    }
    // The agents' states are plain numbers, and the helpers below depend on 3 and 4 as connected
    // and 5 as failed. A number past the named ones still yields a printable string.
    EXPECT_STREQ(rnet_ice_state_name(4), "completed");
    EXPECT_STREQ(rnet_ice_state_name(6), "unknown");
}

TEST(IceFallback, TimingOnTheSessionClock) {
    // In order: fallback enabled, the stall limit, the shorter limit for private-only remotes, and
    // the limit for a silent peer after completion, the last three in milliseconds.
    const RNetIceFallbackTimes defaults{true, 5000, 2500, 6000};
    struct Case {
        const char* label;
        // The rows fill this by position: agent state, TURN server present, already relaying,
        // fallback already used, private remotes only, now, when the peer was first heard (0 for
        // not yet), when the path completed, a datagram came, the selected path, and the peer has
        // finished gathering. A field added or moved in the struct shifts the meaning of the rows.
        RNetIceFallbackView view;
        // 0 leaves the agent as it is, 1 falls back for a stall, a failure or a silent peer, and 2
        // is the early call for private remotes.
        int decision;
    };
    // The limits are inclusive and count from the time the peer was heard: 5000 - 1 = 4,999 ms
    // gives 0, while 5001 - 1 = 5,000 ms gives 1. The last row has the peer heard at 200 with the
    // clock at 100. A plain unsigned subtraction would wrap there to a huge age and fall back at
    // once, so the age has to be held at 0.
    const Case cases[] = {
        {"no TURN server never falls back", {2, false, false, false, false, 100000, 1, 0, false, "unknown", false}, 0},
        {"stalled 4,999 ms", {2, true, false, false, false, 5000, 1, 0, false, "unknown", false}, 0},
        {"stalled 5,000 ms", {2, true, false, false, false, 5001, 1, 0, false, "unknown", false}, 1},
        {"private remotes only: 2,500 ms", {1, true, false, false, true, 2501, 1, 0, false, "unknown", true}, 2},
        {"private remotes only: 2,499 ms", {1, true, false, false, true, 2500, 1, 0, false, "unknown", true}, 0},
        // Its host candidates come before its server-reflexive ones: no early call while it gathers.
        {"private so far, peer still gathering", {2, true, false, false, true, 4000, 1, 0, false, "unknown", false}, 0},
        {"private so far, peer still gathering, stalled", {2, true, false, false, true, 5001, 1, 0, false, "unknown", false}, 1},
        // A peer that starts late (a loaded machine, a slow launch) gets the whole time from then.
        {"peer not heard yet", {2, true, false, false, false, 100000, 0, 0, false, "unknown", false}, 0},
        {"peer heard 4,999 ms ago", {2, true, false, false, false, 60000, 55001, 0, false, "unknown", false}, 0},
        {"failed", {5, true, false, false, false, 10, 1, 0, false, "unknown", false}, 1},
        {"already relaying", {5, true, true, false, false, 10, 1, 0, false, "unknown", false}, 0},
        {"already fallen back", {5, true, false, true, false, 10, 1, 0, false, "unknown", false}, 0},
        {"completed, silent peer, 6,000 ms on a host path", {4, true, false, false, false, 16000, 1, 10000, false, "host", false}, 1},
        {"completed, silent peer, 5,999 ms", {4, true, false, false, false, 15999, 1, 10000, false, "host", false}, 0},
        {"completed, silent peer, path unknown", {4, true, false, false, false, 16000, 1, 10000, false, "unknown", false}, 0},
        {"completed, a datagram came", {3, true, false, false, false, 16000, 1, 10000, true, "host", false}, 0},
        {"heard time in the future counts as 0", {2, true, false, false, false, 100, 200, 0, false, "unknown", false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(rnet_ice_fallback_decide(&c.view, &defaults), c.decision);
    }
    // The switches are set for the process and not for this test: a value left here, such as the
    // 3000 below, is what a later test reads unless it sets its own.
    kv::switch_set(kv::Switch::RnetIceRelayFallbackMs, "1500");
    kv::switch_set(kv::Switch::RnetIceRelayPrivateMs, "3000");
    RNetIceFallbackTimes t = rnet_ice_fallback_times();
    EXPECT_EQ(t.stall_ms, 5000u) << "1500 is out of range";
    EXPECT_EQ(t.private_ms, 3000u);
    EXPECT_TRUE(t.enabled);
    // The switch is a negative one, so "yes" turns the fallback off and "0" turns it on again. The
    // times are fetched anew after each change, because a struct fetched earlier keeps its old
    // values.
    kv::switch_set(kv::Switch::RnetIceNoRelayFallback, "yes");
    EXPECT_FALSE(rnet_ice_fallback_times().enabled);
    kv::switch_set(kv::Switch::RnetIceNoRelayFallback, "0");
    EXPECT_TRUE(rnet_ice_fallback_times().enabled);
}

// Two agents whose signals reach each other through in-process queues, as the lobby carries them.
struct Side {
    // Owned by the test, which destroys it by hand; Side has no destructor.
    RNetIceAgent* agent = nullptr;
    // Filled by on_signal and emptied by the pumping loops, first in, first out, so the peer sees
    // signals in the order they were emitted. It has no lock, so on_signal has to run on the
    // thread that empties it.
    std::deque<RNetSignal> outbox;
    // `user` has to be the Side itself, whose address is given when the agent is created. A Side
    // must therefore stay where it is and outlive its agent.
    static void on_signal(const RNetSignal* s, void* user) {
        auto* side = static_cast<Side*>(user);
        // The signal arrives const, so the kind is changed on a copy. Kinds other than the two
        // local ones, such as the end of gathering, pass through unchanged.
        RNetSignal copy = *s;
        // What the agent emits as local becomes remote on the other side.
        if (copy.kind == RNET_SIGNAL_LOCAL_DESCRIPTION) copy.kind = RNET_SIGNAL_REMOTE_DESCRIPTION;
        else if (copy.kind == RNET_SIGNAL_LOCAL_CANDIDATE) copy.kind = RNET_SIGNAL_REMOTE_CANDIDATE;
        side->outbox.push_back(copy);
    }
};

// Pumps both sides until both are connected or the time is up; true when connected.
bool connect(Side& a, Side& b, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        rnet_ice_agent_poll(a.agent);
        rnet_ice_agent_poll(b.agent);
        // The peer gets a pointer into the queue, so the element is popped after the push has
        // returned. Signals that a push makes the other side emit land in the other queue, and
        // whatever is still queued at the end of a round goes out in the next one.
        while (!a.outbox.empty()) {
            rnet_ice_agent_push_signal(b.agent, &a.outbox.front());
            a.outbox.pop_front();
        }
        while (!b.outbox.empty()) {
            rnet_ice_agent_push_signal(a.agent, &b.outbox.front());
            b.outbox.pop_front();
        }
        // Both agents have to be connected in the same round. Either 3 or 4 will do, since data
        // can already flow before the checks are complete.
        const int sa = rnet_ice_agent_state(a.agent), sb = rnet_ice_agent_state(b.agent);
        if ((sa == 3 || sa == 4) && (sb == 3 || sb == 4)) return true;
        // A failed agent ends the wait at once, so a broken setup does not use up the whole time
        // limit.
        if (sa == 5 || sb == 5) return false;
        // Gives the library's own thread time to work between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Sends one datagram each way and reads it on the other side.
void exchange(Side& a, Side& b) {
    const char ping[] = "ping", pong[] = "pong!";
    // The lengths leave out the terminating zero. A failed ASSERT in a helper returns from the
    // helper alone; the calling test runs on.
    ASSERT_EQ(rnet_ice_agent_send(a.agent, reinterpret_cast<const uint8_t*>(ping), 4), 4);
    ASSERT_EQ(rnet_ice_agent_send(b.agent, reinterpret_cast<const uint8_t*>(pong), 5), 5);
    uint8_t buf[16];
    size_t n = 0;
    bool got_a = false, got_b = false;
    // Up to 400 rounds of 5 ms, about two seconds. Receiving does not block here, so both sides
    // are polled in turn until each has its datagram.
    for (int i = 0; i < 400 && !(got_a && got_b); ++i) {
        if (!got_b && rnet_ice_agent_recv(b.agent, buf, sizeof buf, &n) == 0) {
            got_b = true;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ping");
        }
        // A capacity of 3 for a datagram of 5 bytes: n comes back as 3, the number of bytes
        // copied, and the call still succeeds.
        if (!got_a && rnet_ice_agent_recv(a.agent, buf, 3, &n) == 0) {
            got_a = true;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "pon") << "cut to the capacity";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(got_a && got_b);
}

TEST(IceAgents, TwoAgentsFindEachOtherOnLoopback) {
    RNetIceConfig host{};
    host.bind_address = "127.0.0.1";
    host.gather_immediately = 1;
    // The roles differ in this flag alone: the host gathers when told to, and the guest holds back
    // until the host's description reaches it through connect().
    RNetIceConfig guest = host;
    guest.gather_immediately = 0;  // waits for the remote description
    Side a, b;
    a.agent = rnet_ice_agent_create(&host, Side::on_signal, &a);
    b.agent = rnet_ice_agent_create(&guest, Side::on_signal, &b);
    ASSERT_TRUE(a.agent && b.agent);
    EXPECT_EQ(rnet_ice_agent_send(a.agent, reinterpret_cast<const uint8_t*>("x"), 1), -1) << "not connected yet";
    ASSERT_EQ(rnet_ice_agent_start_gathering(a.agent), 0);
    ASSERT_EQ(rnet_ice_agent_start_gathering(b.agent), 0);
    EXPECT_EQ(rnet_ice_agent_state(b.agent), 0) << "the guest gathers once the description came";
    ASSERT_TRUE(connect(a, b, 20)) << rnet_ice_state_name(rnet_ice_agent_state(a.agent)) << " "
                                   << rnet_ice_state_name(rnet_ice_agent_state(b.agent));
    exchange(a, b);
    char path[16], local[64], remote[64];
    rnet_ice_agent_selected_info(a.agent, path, sizeof path, local, sizeof local, remote, sizeof remote);
    EXPECT_STREQ(path, "host");
    // rfind with position 0 tests for a prefix. The port after the colon changes from run to run,
    // so it is left unchecked.
    EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
    EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;
    EXPECT_FALSE(rnet_ice_agent_has_turn(a.agent));
    EXPECT_EQ(rnet_ice_agent_restart_force_relay(a.agent), -1) << "no TURN server";
    EXPECT_EQ(rnet_ice_agent_remote_only_private(b.agent), 1) << "loopback candidates only";
    rnet_ice_agent_destroy(a.agent);
    rnet_ice_agent_destroy(b.agent);
}

TEST(IceAgents, TheLatencyProbeMeasuresARoundTrip) {
    RNetIceConfig config{};
    config.bind_address = "127.0.0.1";
    config.gather_immediately = 1;
    Side a, b;
    RNetIceRtt *pa = nullptr, *pb = nullptr;
    ASSERT_EQ(rnet_ice_rtt_open(&pa, &config, Side::on_signal, &a), 0);
    // The same config serves both probes. The flag changes between the two opens, which makes the
    // second one the waiting side.
    config.gather_immediately = 0;
    ASSERT_EQ(rnet_ice_rtt_open(&pb, &config, Side::on_signal, &b), 0);
    char path[16];
    rnet_ice_rtt_selected_path(pa, path, sizeof path);
    EXPECT_STREQ(path, "pending");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A negative value means no round trip has been measured yet. Both probes are pumped until
    // each has its own measurement, since one side finishing says nothing about the other.
    while (std::chrono::steady_clock::now() < until && (rnet_ice_rtt_ms(pa) < 0 || rnet_ice_rtt_ms(pb) < 0)) {
        rnet_ice_rtt_pump(pa);
        rnet_ice_rtt_pump(pb);
        while (!a.outbox.empty()) rnet_ice_rtt_push_signal(pb, &a.outbox.front()), a.outbox.pop_front();
        while (!b.outbox.empty()) rnet_ice_rtt_push_signal(pa, &b.outbox.front()), b.outbox.pop_front();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Zero is a valid result: a round trip on loopback can take less than a millisecond.
    EXPECT_GE(rnet_ice_rtt_ms(pa), 0);
    EXPECT_GE(rnet_ice_rtt_ms(pb), 0);
    rnet_ice_rtt_selected_path(pa, path, sizeof path);
    EXPECT_STREQ(path, "host");
    // Close takes the address of the handle and sets it to null. Asking a null handle for its path
    // then gives "none", which is distinct from the "pending" of an open probe without a path.
    rnet_ice_rtt_close(&pa);
    rnet_ice_rtt_close(&pb);
    EXPECT_EQ(pa, nullptr);
    rnet_ice_rtt_selected_path(pa, path, sizeof path);
    EXPECT_STREQ(path, "none");
}

TEST(IceAgents, ForcedRelayGoesThroughTheTurnServer) {
    Turn turn;
    if (turn.pid <= 0) GTEST_SKIP() << "coturn (/usr/bin/turnserver) is not installed";
    const std::string host_port = std::to_string(turn.port);
    RNetIceConfig config{};
    config.bind_address = "127.0.0.1";
    config.turn_host = "127.0.0.1";
    config.turn_port = uint16_t(turn.port);
    config.turn_user = "kv";
    config.turn_pass = "secret";
    config.force_relay = 1;
    config.gather_immediately = 1;
    Side a, b;
    a.agent = rnet_ice_agent_create(&config, Side::on_signal, &a);
    config.gather_immediately = 0;
    b.agent = rnet_ice_agent_create(&config, Side::on_signal, &b);
    ASSERT_TRUE(a.agent && b.agent);
    ASSERT_EQ(rnet_ice_agent_start_gathering(a.agent), 0);
    ASSERT_EQ(rnet_ice_agent_start_gathering(b.agent), 0);
    ASSERT_TRUE(connect(a, b, 30));
    exchange(a, b);
    char path[16];
    // A caller that wants just the path may pass null buffers of size 0 for the two addresses.
    rnet_ice_agent_selected_info(a.agent, path, sizeof path, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(path, "relay");
    EXPECT_TRUE(rnet_ice_agent_is_force_relay(a.agent));
    rnet_ice_agent_destroy(a.agent);
    rnet_ice_agent_destroy(b.agent);
}

TEST(IceAgents, APeerRestartAdoptsRelayMode) {
    RNetIceConfig config{};
    config.bind_address = "127.0.0.1";
    config.turn_host = "127.0.0.1";
    config.turn_port = 9;  // never answers: only the mode matters here
    config.turn_user = "kv";
    config.turn_pass = "secret";
    config.gather_immediately = 1;
    Side a, b;
    a.agent = rnet_ice_agent_create(&config, Side::on_signal, &a);
    config.gather_immediately = 0;
    b.agent = rnet_ice_agent_create(&config, Side::on_signal, &b);
    ASSERT_TRUE(a.agent && b.agent);
    ASSERT_EQ(rnet_ice_agent_start_gathering(a.agent), 0);
    rnet_ice_agent_poll(a.agent);
    ASSERT_FALSE(a.outbox.empty());
    // A copy, because the same description is pushed twice below. Side::on_signal has already
    // relabelled it as remote, which the next check confirms.
    const RNetSignal description = a.outbox.front();
    ASSERT_EQ(description.kind, uint32_t(RNET_SIGNAL_REMOTE_DESCRIPTION));
    // The first description is an ordinary start: b has a TURN server configured and still does
    // not go into relay mode.
    rnet_ice_agent_push_signal(b.agent, &description);
    EXPECT_FALSE(rnet_ice_agent_is_force_relay(b.agent));
    // A second description on an agent that already has one counts as a restart by the peer, and b
    // follows it into relay mode.
    rnet_ice_agent_push_signal(b.agent, &description);  // the peer restarted
    EXPECT_TRUE(rnet_ice_agent_is_force_relay(b.agent));
    EXPECT_TRUE(rnet_ice_agent_relay_fallback_done(b.agent));
    EXPECT_EQ(rnet_ice_agent_restart_force_relay(b.agent), -1) << "one fallback per agent";
    // b used up its one fallback by following the peer, while a has not restarted so far, so its
    // own request is still accepted.
    EXPECT_EQ(rnet_ice_agent_restart_force_relay(a.agent), 0);
    EXPECT_TRUE(rnet_ice_agent_is_force_relay(a.agent));
    rnet_ice_agent_destroy(a.agent);
    rnet_ice_agent_destroy(b.agent);
}

}  // namespace

namespace {

// Two sessions in one process whose transport is ICE on 127.0.0.1: the signals travel through
// in-process queues as the lobby would carry them; the handshake waits for the agents, then
// the two play in lockstep.
struct IcePeer {
    RNetSession* s = nullptr;
    // Doubles as the session's local slot and as part of each input byte, so the two peers' inputs
    // can be told apart.
    uint8_t seat;
    std::deque<RNetSignal> outbox;
    // One entry per publish call, holding the inputs of both seats. The test takes the index as
    // the tick.
    std::vector<std::vector<RNetInput>> published;
    // The session keeps `this` as its user pointer, so a peer must not be copied or moved. The
    // members, `side` among them, are built before this body runs and destroyed after the
    // destructor's body, so callbacks find them alive for as long as the session exists.
    explicit IcePeer(uint8_t seat_) : seat(seat_) {
        RNetSessionConfig cfg{};
        cfg.seats = 2;
        cfg.local_slot = seat;
        cfg.delay = 2;
        cfg.prediction = 0;
        // The session id and the magic are the same on both peers; the local slot is what differs.
        cfg.session_id = 0x1CE0BAC4u;
        cfg.magic = RNET_MAGIC;
        // The null stands where ClockedIce below passes its clock: this test runs in real time.
        const RNetSessionCallbacks cb{sample, publish, nullptr, on_signal, this};
        s = rnet_session_create(&cfg, &cb);
    }
    ~IcePeer() { rnet_session_destroy(s); }
    static void sample(uint32_t tick, RNetInput* out, void* user) {
        out->len = 8;
        // Depends on seat, tick and position alone and wraps at 256: seat 1 at tick 3 gives byte 2
        // the value 31 + 21 + 2 = 54. Seats 0 and 1 differ in each byte of a tick, so a swapped
        // seat shows up.
        for (int i = 0; i < 8; ++i) out->payload[i] = uint8_t(static_cast<IcePeer*>(user)->seat * 31 + tick * 7 + i);
    }
    static void publish(uint32_t, const RNetInput* e, int seats, void* user) {
        // Copies the entries, so the record does not depend on the session's array after the
        // callback.
        static_cast<IcePeer*>(user)->published.emplace_back(e, e + seats);
    }
    // The session's user pointer is the IcePeer, not its Side, so it is cast to that first.
    // Handing the wrong type on would compile all the same, because both are void*.
    static void on_signal(const RNetSignal* sig, void* user) { Side::on_signal(sig, &static_cast<IcePeer*>(user)->side); }
    Side side;
    // One round: pump, pass on what the pump emitted, then play at most one tick. A step empties
    // its own queue and not the other's, so both peers have to be stepped for signals to flow both
    // ways.
    void step(IcePeer& other) {
        rnet_session_pump(s);
        while (!side.outbox.empty()) {
            rnet_session_push_signal(other.s, &side.outbox.front());
            side.outbox.pop_front();
        }
        // The order matters: the session has to be running before a tick is tried, and the tick
        // has to be admitted before the session advances. If it is not admitted, the same tick is
        // tried again in the next step.
        if (rnet_session_is_running(s) && rnet_session_try_admit(s, rnet_session_sim_tick(s))) rnet_session_advance(s);
    }
};

TEST(IceSession, TwoSessionsPlayInLockstepOverIce) {
    IcePeer host(0), guest(1);
    ASSERT_TRUE(host.s && guest.s);
    RNetIceConfig config{};
    config.bind_address = "127.0.0.1";
    config.gather_immediately = 1;
    ASSERT_EQ(rnet_session_start_ice(host.s, &config), 0);
    config.gather_immediately = 0;
    ASSERT_EQ(rnet_session_start_ice(guest.s, &config), 0);
    RNetSessionStats stats;
    rnet_session_get_stats(guest.s, &stats);
    EXPECT_STREQ(stats.path, "pending");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops when the slower peer has 60 ticks. The faster one may have a few more, so the
    // comparison covers the first 60 of each.
    while (std::chrono::steady_clock::now() < until && (host.published.size() < 60 || guest.published.size() < 60)) {
        host.step(guest);
        guest.step(host);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(host.published.size(), 60u);
    ASSERT_GE(guest.published.size(), 60u);
    // Compares whole structs, so the bytes beyond the 8 that sample() fills have to agree on both
    // peers too.
    for (size_t t = 0; t < 60; ++t)
        for (int seat = 0; seat < 2; ++seat)
            ASSERT_EQ(0, std::memcmp(&host.published[t][seat], &guest.published[t][seat], sizeof(RNetInput))) << t;
    rnet_session_get_stats(host.s, &stats);
    EXPECT_EQ(stats.ice_state, 4u);
    EXPECT_EQ(rnet_session_ice_state(host.s), 4u);
    EXPECT_STREQ(stats.path, "host");
    EXPECT_EQ(std::string(stats.remote_addr).rfind("127.0.0.1:", 0), 0u) << stats.remote_addr;
}

}  // namespace

namespace {

// One ICE session with a TURN server and an injected clock, whose peer speaks only through
// pushed signals: the relay fallback shows as a second local description (the restarted agent
// gathers again).
struct ClockedIce {
    uint64_t now = 1000;
    // Counts local descriptions: the first comes from the normal start, a second one means the
    // agent has been restarted.
    int descriptions = 0;
    RNetSession* s = nullptr;
    ClockedIce() {
        RNetSessionConfig cfg{};
        cfg.seats = 2;
        cfg.delay = 2;
        cfg.session_id = 0x1CE0C10Cu;
        cfg.magic = RNET_MAGIC;
        // The inputs do not matter here, as no peer ever completes the handshake, so sample and
        // publish do nothing.
        const RNetSessionCallbacks cb{[](uint32_t, RNetInput*, void*) {}, [](uint32_t, const RNetInput*, int, void*) {},
                                      clock, on_signal, this};
        s = rnet_session_create(&cfg, &cb);
    }
    ~ClockedIce() { rnet_session_destroy(s); }
    static uint64_t clock(void* user) { return static_cast<ClockedIce*>(user)->now; }
    static void on_signal(const RNetSignal* sig, void* user) {
        if (sig->kind == RNET_SIGNAL_LOCAL_DESCRIPTION) ++static_cast<ClockedIce*>(user)->descriptions;
    }
    void push(uint32_t kind, const char* text) {
        RNetSignal sig{};
        sig.kind = kind;
        // Truncates to the signal's text field and always terminates it.
        std::snprintf(sig.text, sizeof sig.text, "%s", text);
        rnet_session_push_signal(s, &sig);
    }
    // The clock at which the fallback restarted the agent, pumping every 100 ms up to `until`;
    // 0 when it did not.
    uint64_t fallback_by(uint64_t until) {
        // `now` carries over between calls. On success it stays at the pump that saw the restart;
        // otherwise it ends one step past `until`: starting at 1000 with a limit of 61000, the
        // last pump is at 61000 and `now` is left at 61100.
        for (; now <= until; now += 100) {
            rnet_session_pump(s);
            if (descriptions > 1) return now;
        }
        return 0;
    }
};

TEST(IceSession, FallbackClockStartsWhenThePeerIsHeard) {
    struct Case {
        const char* label;
        bool gathering_done;  // the peer has said it has no more candidates
        uint64_t after;       // fallback this long after its first candidate
    } cases[] = {{"private host candidate, peer still gathering: the stall", false, 5000},
                 {"private host candidate only, peer done: the early call", true, 2500}};
    // The timings as shipped, whatever an earlier test set.
    kv::switch_set(kv::Switch::RnetIceRelayFallbackMs, "5000");
    kv::switch_set(kv::Switch::RnetIceRelayPrivateMs, "2500");
    kv::switch_set(kv::Switch::RnetIceNoRelayFallback, "0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new session for each case, so the clock starts at 1000 again and the count of
        // descriptions at 0.
        ClockedIce ice;
        ASSERT_TRUE(ice.s);
        RNetIceConfig config{};
        config.bind_address = "127.0.0.1";
        config.gather_immediately = 1;
        config.turn_host = "127.0.0.1";
        config.turn_port = 9;  // nothing answers: only the fallback decision is looked at
        config.turn_user = "kv";
        config.turn_pass = "secret";
        ASSERT_EQ(rnet_session_start_ice(ice.s, &config), 0);
        EXPECT_EQ(ice.fallback_by(61000), 0u) << "a peer not heard from in a minute is not a stalled path";
        // fallback_by() looks for more than one description, so it depends on the first having
        // been sent by now.
        ASSERT_EQ(ice.descriptions, 1);
        const uint64_t heard = ice.now;
        // The first sign of the peer, and a private address, so both cases have private remotes
        // only. What separates them is the end-of-gathering signal below.
        ice.push(RNET_SIGNAL_REMOTE_CANDIDATE, "a=candidate:1 1 UDP 2130706431 10.9.9.9 5000 typ host");
        if (c.gathering_done) ice.push(RNET_SIGNAL_GATHERING_DONE, "");
        const uint64_t at = ice.fallback_by(heard + 10000);
        ASSERT_NE(at, 0u);
        // Heard at 61100, the stall case is due at 66100 and the early one at 63600. The window of
        // 200 ms above that allows for two of the 100 ms pumps.
        EXPECT_GE(at, heard + c.after);
        EXPECT_LT(at, heard + c.after + 200);
    }
}

}  // namespace
