// The session: creation rules, the handshake, lockstep admission over a clean and a lossy
// link, bundles, the input window, desync detection, hard resync, delay changes, liveness.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/netplay/netplay_test.h"

namespace {

using namespace netplay_test;

// Takes sessions through creation, handshake, play, faults and goodbye on the in-process Link. A
// test adds peers and then steps the link: each step moves the shared clock by one millisecond,
// pumps every peer and, unless admit is false, tries to admit each running peer's tick. Results
// are read from the ticks recorded in Peer, from the datagrams kept in Link::sent, and from the
// sessions' own fields. inject puts a hand-made datagram straight into one inbox, past the link's
// filter and losses.
void noop_sample(uint32_t, RNetInput*, void*) {}
void noop_publish(uint32_t, const RNetInput*, int, void*) {}

TEST(RnetSession, CreateRules) {
    const RNetSessionCallbacks cb{noop_sample, noop_publish, nullptr, nullptr, nullptr};
    struct Case {
        uint8_t seats, slot, relay;
        bool ok;
    };
    // Two to eight seats are accepted. A slot below seats is a player and a slot equal to seats is
    // an observer, so slot 3 of 2 is refused. An observer's relay slot must not be a player's
    // seat: with two seats, 1 is refused and 5 accepted, while 0 means that there is none.
    const Case cases[] = {{2, 0, 0, true},  {8, 7, 0, true},  {9, 0, 0, false}, {1, 0, 0, false},
                          {2, 3, 0, false}, {2, 2, 1, false}, {2, 2, 0, true},  {2, 2, 5, true}};
    for (const Case& c : cases) {
        RNetSessionConfig cfg = config(c.seats, c.slot, 2);
        cfg.relay_slot = c.relay;
        RNetSession* s = rnet_session_create(&cfg, &cb);
        EXPECT_EQ(s != nullptr, c.ok) << int(c.seats) << "/" << int(c.slot) << "/" << int(c.relay);
        if (s && c.slot == c.seats) {
            EXPECT_EQ(rnet_session_is_observer(s), 1);
            // The slot an observer puts in its datagrams is its relay slot, or its own slot
            // without one: 5 for 2/2/5 and 2 for 2/2/0.
            EXPECT_EQ(s->wire_slot, c.relay ? c.relay : c.slot);
        }
        // For the refused cases s is null, so destroy has to accept null.
        rnet_session_destroy(s);
    }
    RNetSessionCallbacks missing = cb;
    // publish is required, whereas cb leaves the clock and the fourth callback null and still
    // creates sessions.
    missing.publish = nullptr;
    RNetSessionConfig cfg = config(2, 0, 2);
    EXPECT_EQ(rnet_session_create(&cfg, &missing), nullptr);
    EXPECT_EQ(rnet_session_create(nullptr, &cb), nullptr);
    EXPECT_EQ(rnet_session_local_slot(nullptr), -1);
}

TEST(RnetSession, HandshakeAdoptsTheHostsDelay) {
    Link link;
    Peer& host = link.add(config(2, 0, 6));
    Peer& guest = link.add(config(2, 1, 3));
    // Without admission both peers stay at tick 0, so the inputs read below are exactly those the
    // start put in place.
    ASSERT_TRUE(link.run_until([&] { return link.all_running(); }, 500, false));
    EXPECT_EQ(link.sent_of(0, RNET_MSG_START).size(), 1u) << "START goes out once";
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 6);
    EXPECT_EQ(guest.s->cfg.delay, 6);
    // With a delay of 6, the first pressed input counts for tick 6. Ticks 0 to 5 have no input to
    // wait for and are filled with neutral entries of length 0.
    for (uint32_t t = 0; t < 6; ++t) {
        RNetInput e;
        ASSERT_EQ(rnet_session_peek_input(guest.s, 1, t, &e), 1) << t;
        EXPECT_EQ(e.len, 0);
    }
    EXPECT_EQ(rnet_session_sim_tick(host.s), 0u);
}

TEST(RnetSession, HelloWithAnotherSeatCountIsIgnored) {
    Link link;
    // The guest is alone on the link and the test plays the host by injecting its datagrams.
    Peer& guest = link.add(config(2, 1, 3));
    uint8_t b[64];
    link.inject(guest, b, rnet_proto_encode_hello(b, sizeof b, RNET_MAGIC, kSid, 0, 3, 8));
    link.step(false);
    // The HELLO announced 3 seats, so the handshake has not moved and its delay of 8 is not taken
    // over.
    EXPECT_EQ(guest.s->hs_state, 1);
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 3);
    // The same HELLO except for the seat count, so that alone decides between ignoring and
    // accepting it.
    link.inject(guest, b, rnet_proto_encode_hello(b, sizeof b, RNET_MAGIC, kSid, 0, 2, 8));
    link.step(false);
    EXPECT_EQ(guest.s->hs_state, 2);
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 8);
}

TEST(RnetSession, ForeignSessionIdIsNotCounted) {
    Link link;
    Peer& guest = link.add(config(2, 1, 3));
    uint8_t b[64];
    link.inject(guest, b, rnet_proto_encode_ready(b, sizeof b, RNET_MAGIC, kSid + 1, 0));
    link.step(false);
    RNetSessionStats st;
    rnet_session_get_stats(guest.s, &st);
    EXPECT_EQ(st.rx_datagrams, 0u);
    EXPECT_EQ(st.rx_foreign, 1u) << "dropped, but counted";
    // A datagram of another session must not count as a sign of life from the peer either.
    EXPECT_EQ(guest.s->last_arrival_ms, 0u);
    link.inject(guest, b, rnet_proto_encode_ready(b, sizeof b, RNET_MAGIC, kSid, 0));
    link.step(false);
    rnet_session_get_stats(guest.s, &st);
    EXPECT_EQ(st.rx_datagrams, 1u);
    // The clock stands still between the pump that received the datagram and this reading.
    EXPECT_EQ(st.since_peer_ms, 0u);
}

// A lost START is said again until the guest's input shows that it runs; a running guest
// ignores the repeats.
TEST(RnetSession, LostStartIsRepeatedUntilTheGuestRuns) {
    for (int lost : {1, 3}) {
        SCOPED_TRACE(lost);
        Link link;
        int dropped = 0;
        // The && makes the counter grow only for START datagrams. The first lost ones are dropped
        // and the later ones pass.
        link.filter = [&](int, int, const RNetMessage& m) { return !(m.type == RNET_MSG_START && dropped++ < lost); };
        Peer& host = link.add(config(2, 0, 2));
        Peer& guest = link.add(config(2, 1, 2));
        ASSERT_TRUE(link.run_until([&] { return guest.ticks.size() >= 10 && host.ticks.size() >= 10; }, 3000));
        const size_t starts = link.sent_of(0, RNET_MSG_START).size();
        // Link records a datagram before the filter sees it, so the dropped ones are counted here
        // too.
        EXPECT_GT(starts, size_t(lost));
        // The condition never holds, so this simply runs 500 more steps.
        link.run_until([] { return false; }, 500);
        EXPECT_EQ(link.sent_of(0, RNET_MSG_START).size(), starts) << "no START once the guest runs";
    }
}

TEST(RnetSession, UnoccupiedSeatsAndObserversNeverBlockTheStart) {
    Link link;
    // The mask marks seats 0 and 2 as taken and leaves seat 1 empty.
    Peer& host = link.add(config(3, 0, 2, 0b101));
    Peer& seat2 = link.add(config(3, 2, 2, 0b101));
    RNetSessionConfig obs = config(3, 3, 2, 0b101);
    obs.relay_slot = 4;
    Peer& observer = link.add(obs);
    ASSERT_TRUE(link.run_until([&] { return rnet_session_is_running(host.s) && rnet_session_is_running(seat2.s); },
                               500));
    // Seat 1 plays neutral; both players publish the same inputs.
    ASSERT_TRUE(link.run_until([&] { return host.ticks.size() >= 20 && seat2.ticks.size() >= 20; }, 2000));
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(host.published[i][1].len, 0);
        for (int seat = 0; seat < 3; ++seat)
            EXPECT_EQ(0, std::memcmp(&host.published[i][seat].payload, &seat2.published[i][seat].payload, 32));
    }
    EXPECT_TRUE(rnet_session_is_running(observer.s));
    // sent_of takes the order in which peers were added, not the seat: 2 is the observer, while 1
    // is the player at seat 2.
    EXPECT_TRUE(link.sent_of(2, RNET_MSG_INPUT).empty()) << "an observer sends no input";
    EXPECT_EQ(link.sent_of(2, RNET_MSG_READY).at(0).slot, 4) << "an observer speaks with its relay slot";
    EXPECT_EQ(link.sent_of(1, RNET_MSG_INPUT).at(0).slot, 2);
}

// Both peers publish the same inputs tick after tick, each seat's the ones its player pressed.
void expect_lockstep(Link& link, size_t ticks) {
    ASSERT_GE(link.peers[0]->ticks.size(), ticks);
    ASSERT_GE(link.peers[1]->ticks.size(), ticks);
    for (size_t i = 0; i < ticks; ++i) {
        for (auto& p : link.peers) {
            ASSERT_EQ(p->ticks[i], i);
            for (uint8_t seat = 0; seat < 2; ++seat) {
                RNetInput want{};
                // The host's committed delay serves for both peers, since the guest adopts it in
                // the handshake.
                const uint32_t delay = link.peers[0]->s->committed_delay;
                // Tick i plays what was pressed delay ticks earlier: with a delay of 3, tick 10
                // holds the pattern of tick 7. Ticks 0 to 2 are expected to be neutral, so want
                // keeps length 0.
                if (i >= delay) pattern(seat, uint32_t(i - delay), &want);
                ASSERT_EQ(p->published[i][seat].len, want.len) << "tick " << i << " seat " << int(seat);
                ASSERT_EQ(0, std::memcmp(p->published[i][seat].payload, want.payload, want.len));
                // An entry is stamped with the tick it is played at, not the one it was sampled
                // at.
                EXPECT_EQ(p->published[i][seat].tick, i);
            }
        }
    }
}

TEST(RnetSession, LockstepOverACleanLink) {
    Link link;
    link.add(config(2, 0, 3));
    link.add(config(2, 1, 3));
    ASSERT_TRUE(link.run_until([&] { return link.peers[1]->ticks.size() >= 200 && link.peers[0]->ticks.size() >= 200; },
                               5000));
    expect_lockstep(link, 200);
    RNetSessionStats st;
    rnet_session_get_stats(link.peers[0]->s, &st);
    EXPECT_EQ(st.running, 1u);
    EXPECT_GE(st.admits, 200u);
    EXPECT_EQ(st.desync, 0u);
    EXPECT_STREQ(st.path, "lan");
}

TEST(RnetSession, LockstepOverALossyLink) {
    Link link;
    // The link draws its losses, copies and delays from a fixed seed, so each run meets the same
    // sequence as long as the sessions send the same datagrams.
    link.loss_pct = 25;
    link.dup_pct = 15;
    link.reorder = true;
    link.delay_ms = 3;
    link.jitter_ms = 6;
    link.add(config(2, 0, 4));
    link.add(config(2, 1, 4));
    ASSERT_TRUE(link.run_until([&] { return link.peers[1]->ticks.size() >= 300 && link.peers[0]->ticks.size() >= 300; },
                               30000));
    expect_lockstep(link, 300);
    RNetSessionStats st;
    rnet_session_get_stats(link.peers[1]->s, &st);
    EXPECT_EQ(st.desync, 0u);
    EXPECT_GT(st.stall_episodes, 0u) << "the lossy link made admission wait";
    EXPECT_GT(st.stall_max_ms, 0u);
}

TEST(RnetSession, BundlesCarryNeutralTicksAndReachBack64) {
    Link link;
    Peer& host = link.add(config(2, 0, 4, 0b01));  // alone: seat 1 plays neutral
    // No other seat is occupied, so there is nobody to wait for and a single step starts the
    // session.
    link.step();
    ASSERT_TRUE(rnet_session_is_running(host.s));
    auto inputs = link.sent_of(0, RNET_MSG_INPUT);
    ASSERT_FALSE(inputs.empty());
    // The bundle sent at START carries the neutral ticks 0..3.
    ASSERT_GE(inputs[0].entry_count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(inputs[0].entries[i].tick, uint32_t(i));
        EXPECT_EQ(inputs[0].entries[i].len, 0);
    }
    ASSERT_TRUE(link.run_until([&] { return rnet_session_sim_tick(host.s) == 96; }, 2000));
    // Nothing was acknowledged: the bundle of tip 100 reaches back to tick 37.
    link.sent.clear();
    // Moving the clock by hand pumps nobody, so the bundles counted below all come from
    // prepare_local_tip.
    link.now += 20;
    ASSERT_EQ(rnet_session_prepare_local_tip(host.s, 96), 1);
    inputs = link.sent_of(0, RNET_MSG_INPUT);
    // The 64 ticks from 37 to 100 are split at 21 entries a datagram: three full ones make 63 and
    // the fourth carries the last tick.
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0].entry_count, 21);
    EXPECT_EQ(inputs[1].entry_count, 21);
    EXPECT_EQ(inputs[2].entry_count, 21);
    EXPECT_EQ(inputs[3].entry_count, 1);
    EXPECT_EQ(inputs[0].entries[0].tick, 37u);
    EXPECT_EQ(inputs[3].entries[0].tick, 100u);
    // Unchanged tip within 8 ms: nothing more.
    link.now += 2;
    rnet_session_pump(host.s);
    EXPECT_EQ(link.sent_of(0, RNET_MSG_INPUT).size(), 4u);
    EXPECT_EQ(rnet_session_prepare_local_tip(host.s, 95), 0) << "only at the session's tick";
}

TEST(RnetSession, InputWindowAndFirstCopyWins) {
    Link link;
    Peer& host = link.add(config(2, 0, 4));
    Peer& guest = link.add(config(2, 1, 4));
    // Drops all real input, so that the entries injected below are the only ones to arrive. inject
    // does not pass through the filter.
    link.filter = [](int, int, const RNetMessage& m) { return m.type != RNET_MSG_INPUT; };
    ASSERT_TRUE(link.run_until([&] { return link.all_running(); }, 500));
    // Adds the prediction of 3, the delay of 4 and 9 more to the host's tick; from tick 0 that
    // would be 16.
    const uint32_t far = rnet_session_sim_tick(host.s) + 3 + 4 + 9;
    RNetInput es[2]{};
    es[0].tick = far;
    es[0].len = 1;
    es[1].tick = 10;
    es[1].len = 1;
    es[1].payload[0] = 0xAA;
    uint8_t b[RNET_MAX_DATAGRAM];
    // Both entries travel in one datagram: the one too far ahead is skipped and the other is still
    // taken, so the window applies to each entry by itself.
    link.inject(host, b, rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 1, 0, 0, es, 2));
    link.step(false);
    EXPECT_EQ(rnet_session_peek_input(host.s, 1, far, nullptr), 0) << "beyond the window";
    RNetInput e;
    ASSERT_EQ(rnet_session_peek_input(host.s, 1, 10, &e), 1);
    // The same tick again with another payload; the copy stored first must stay.
    es[1].payload[0] = 0xBB;
    link.inject(host, b, rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 1, 0, 0, &es[1], 1));
    link.step(false);
    ASSERT_EQ(rnet_session_peek_input(host.s, 1, 10, &e), 1);
    EXPECT_EQ(e.payload[0], 0xAA);
    // 0xFFFFFFFF is the answer when there is no arrival to measure from, so any smaller value is a
    // real age.
    EXPECT_LT(rnet_session_remote_arrival_age_ms(host.s, 1, 10), 0xFFFFFFFFu);
    EXPECT_EQ(rnet_session_remote_arrival_age_ms(host.s, 0, 10), 0xFFFFFFFFu) << "the local seat";
    EXPECT_EQ(rnet_session_remote_arrival_age_ms(host.s, 2, 10), 0xFFFFFFFFu) << "beyond the seats";
    EXPECT_EQ(rnet_session_remote_arrival_age_ms(host.s, 1, 11), 0xFFFFFFFFu) << "nothing arrived";
    // An INPUT claiming the receiver's own seat is not taken.
    link.inject(guest, b, rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 1, 0, 0, &es[1], 1));
    link.step(false);
    EXPECT_EQ(rnet_session_peek_input(guest.s, 1, 10, &e), 0);
}

TEST(RnetSession, DesyncIsDetectedOnBothSidesAndClearedByHardResync) {
    Link link;
    Peer& host = link.add(config(2, 0, 3));
    Peer& guest = link.add(config(2, 1, 3));
    ASSERT_TRUE(link.run_until([&] { return host.ticks.size() >= 10; }, 2000));
    // The guest receives a forged input for the host's seat before the real one.
    // Beyond what the host has sampled yet, within the guest's window.
    const uint32_t t = std::max(rnet_session_sim_tick(guest.s), rnet_session_sim_tick(host.s)) + 6;
    RNetInput forged{};
    forged.tick = t;
    forged.len = 8;
    forged.payload[0] = 0xFF;
    uint8_t b[RNET_MAX_DATAGRAM];
    // Datagrams in flight to the guest are thrown away, so the forged entry is the next thing it
    // reads. The first copy of a tick wins, so the host's real input for t then comes too late.
    guest.inbox.clear();
    link.inject(guest, b, rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, &forged, 1));
    ASSERT_TRUE(link.run_until([&] { return rnet_session_input_desync(host.s, nullptr, nullptr, nullptr) &&
                                            rnet_session_input_desync(guest.s, nullptr, nullptr, nullptr); },
                               500));
    uint32_t ht = 0, hl = 0, ho = 0, gt = 0, gl = 0, go = 0;
    rnet_session_input_desync(host.s, &ht, &hl, &ho);
    rnet_session_input_desync(guest.s, &gt, &gl, &go);
    EXPECT_EQ(ht, t);
    EXPECT_EQ(gt, t);
    // The two reports mirror each other: what one side gives as its own value is the other side's
    // remote one.
    EXPECT_EQ(hl, go);
    EXPECT_EQ(ho, gl);
    EXPECT_NE(hl, ho);
    const size_t published = host.ticks.size();
    // In normal play 50 steps could admit up to 50 ticks, so the small allowance below clearly
    // tells a stop from play.
    for (int i = 0; i < 50; ++i) link.step();
    EXPECT_LE(host.ticks.size(), published + 5) << "admission stops at the desynced tick";
    RNetSessionStats st;
    rnet_session_get_stats(host.s, &st);
    EXPECT_EQ(st.stall_reason, RNET_ADMIT_DESYNC);
    EXPECT_STREQ(rnet_admit_stall_name(st.stall_reason), "desync");

    // Hard resync: a new generation; an INPUT of the old one is ignored even with new ticks.
    rnet_session_hard_resync(host.s);
    EXPECT_EQ(rnet_session_input_desync(host.s, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(rnet_session_sim_tick(host.s), 0u);
    RNetInput old{};
    old.tick = 2;
    old.len = 1;
    // This carries generation 0 while the host is now at 1. Tick 2 lies close to the host's new
    // tick 0, so the generation is what keeps it out.
    link.inject(host, b, rnet_proto_encode_input(b, sizeof b, RNET_MAGIC, kSid, 1, 0, 0, &old, 1));
    link.step(false);
    EXPECT_EQ(rnet_session_peek_input(host.s, 1, 2, nullptr), 0);
    // Suppressed until released.
    link.sent.clear();
    // Only the host is pumped after this jump, which is long enough for its keep-alive to fall
    // due.
    link.now += 300;
    rnet_session_pump(host.s);
    EXPECT_TRUE(link.sent_of(0, RNET_MSG_INPUT).empty());
    EXPECT_FALSE(link.sent_of(0, RNET_MSG_HELLO).empty()) << "a keep-alive HELLO instead";
    const uint8_t pad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Fills the delay ticks with pad and lets input flow again, so the first entry sent carries
    // the pad's last byte, 8, at index 7.
    rnet_session_prime_delay_inputs(host.s, pad, sizeof pad);
    auto sent = link.sent_of(0, RNET_MSG_INPUT);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].generation, 1);
    EXPECT_EQ(sent[0].entries[0].payload[7], 8);
}

TEST(RnetSession, DelayChangeAgreedAtATick) {
    Link link;
    Peer& host = link.add(config(2, 0, 4));
    Peer& guest = link.add(config(2, 1, 4));
    ASSERT_TRUE(link.run_until([&] { return link.all_running(); }, 500, false));
    EXPECT_EQ(rnet_session_request_delay_change(host.s, 4), 0) << "nothing to change";
    EXPECT_TRUE(link.sent_of(0, RNET_MSG_DELAY_SYNC).empty());
    // A delay is held between 2 and 20: asking for 1 gives 2 and asking for 40 gives 20. The
    // request still counts as made and returns 1.
    EXPECT_EQ(rnet_session_request_delay_change(host.s, 1), 1);
    EXPECT_EQ(host.s->pending_delay, 2);
    EXPECT_EQ(rnet_session_request_delay_change(host.s, 40), 1);
    EXPECT_EQ(host.s->pending_delay, 20);
    // Removes the pending change by hand, so that the next request is checked without it.
    host.s->delay_pending = 0;
    rnet_session_set_sim_tick(host.s, 100);
    rnet_session_set_sim_tick(guest.s, 100);
    ASSERT_EQ(rnet_session_request_delay_change(host.s, 6), 1);
    // A change takes effect 16 ticks after the host's current tick: 100 + 16 = 116.
    EXPECT_EQ(host.s->pending_tick, 116u);
    link.step(false);
    link.step(false);
    EXPECT_EQ(guest.s->delay_pending, 1);
    EXPECT_EQ(guest.s->pending_tick, 116u);
    // t is the tick that the advance in this round leads to. The old delay is checked before each
    // move, the last time at tick 115, and the advance to 116 brings in the new one.
    for (uint32_t t = 101; t <= 116; ++t) {
        EXPECT_EQ(rnet_session_committed_delay(host.s), 4) << t;
        rnet_session_advance(host.s);
        rnet_session_advance(guest.s);
    }
    EXPECT_EQ(rnet_session_committed_delay(host.s), 6);
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 6);
    // A peer's delay beyond the handshake's range is clamped.
    uint8_t b[64];
    // Tick 0 has long passed for the guest, so the change applies at once, with 200 cut to 20.
    link.inject(guest, b, rnet_proto_encode_delay_sync(b, sizeof b, RNET_MAGIC, kSid, 200, 0));
    link.step(false);
    EXPECT_EQ(rnet_session_committed_delay(guest.s), 20);
}

// The ticks a delay increase opens are each asked for as the admission that stores them under
// the new delay would ask: a source that knows its ticks (a script) keeps each on its own input.
TEST(RnetSession, DelayIncreaseAsksForEachOpenedTick) {
    Link link;
    Peer& host = link.add(config(2, 0, 4, 0b01));
    std::vector<uint32_t> asked;
    host.sample = [&](uint32_t tick, RNetInput* out) {
        asked.push_back(tick);
        pattern(0, tick, out);
    };
    ASSERT_TRUE(link.run_until([&] { return rnet_session_sim_tick(host.s) == 20; }, 500));
    host.s->committed_delay = host.s->cfg.delay = 6;  // as a change due at tick 20 leaves it
    // Forgets the questions asked on the way to tick 20, so that only those of the next call are
    // compared.
    asked.clear();
    ASSERT_EQ(rnet_session_prepare_local_tip(host.s, 20), 1);
    // Under the old delay the last stored tick was 19 + 4 = 23, and the new tip is 20 + 6 = 26,
    // which leaves 24 to 26 open. Each is asked for as itself minus 6, so ticks 18 and 19 are
    // asked for a second time.
    EXPECT_EQ(asked, (std::vector<uint32_t>{18, 19, 20}));  // for ticks 24, 25 and 26
    for (uint32_t t = 24; t <= 26; ++t) {
        RNetInput in{}, want{};
        ASSERT_TRUE(rnet_session_peek_input(host.s, 0, t, &in));
        pattern(0, t - 6, &want);
        EXPECT_EQ(std::memcmp(in.payload, want.payload, 8), 0) << t;
    }
}

TEST(RnetSession, LivenessAndGoodbye) {
    Link link;
    Peer& host = link.add(config(2, 0, 3));
    // A timeout of 0 never reports a peer as gone here, even though none has been heard.
    EXPECT_EQ(rnet_session_peer_disconnected(host.s, 0), 0);
    // Before any datagram arrives the limit is 60 times the timeout. For 5 s that is 300 s, so 299
    // s is still within it and 301 s is not.
    link.now += 299000;
    EXPECT_EQ(rnet_session_peer_disconnected(host.s, 5000), 0);
    link.now += 2000;
    EXPECT_EQ(rnet_session_peer_disconnected(host.s, 5000), 1) << "60 x 5 s without any datagram";
    Link fresh;
    Peer& lone = fresh.add(config(2, 0, 3));
    // 60 times 1 s would be only 60 s, so the floor of 90 s applies, and this is one millisecond
    // past it.
    fresh.now += 90001;
    EXPECT_EQ(rnet_session_peer_disconnected(lone.s, 1000), 1) << "at least 90 s";
    rnet_session_touch_peer_liveness(lone.s);
    EXPECT_EQ(rnet_session_peer_disconnected(lone.s, 1000), 0);
    // Once the peer counts as heard from, the plain timeout of 1000 ms applies instead of the long
    // wait for a first datagram.
    fresh.now += 1000;
    EXPECT_EQ(rnet_session_peer_disconnected(lone.s, 1000), 1);

    Link l2;
    Peer& a = l2.add(config(2, 0, 3));
    Peer& b = l2.add(config(2, 1, 3));
    ASSERT_TRUE(l2.run_until([&] { return l2.all_running(); }, 500));
    EXPECT_EQ(rnet_session_peer_disconnected(b.s, 1000), 0);
    ASSERT_EQ(rnet_session_send_bye(a.s), 0);
    // BYE goes out three times, so one copy can still arrive when the others are lost.
    EXPECT_EQ(l2.sent_of(0, RNET_MSG_BYE).size(), 3u);
    l2.step();
    // Only a step has passed since the peers were in touch, so this comes from the BYE and not
    // from the timeout.
    EXPECT_EQ(rnet_session_peer_disconnected(b.s, 1000), 1);
    RNetSessionStats st;
    rnet_session_get_stats(b.s, &st);
    EXPECT_EQ(st.peer_bye, 1u);
}

}  // namespace
