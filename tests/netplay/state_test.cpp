// State transfers, probes and the message inboxes of a running session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/netplay/netplay_test.h"

namespace {

using namespace netplay_test;

// Runs two-seat sessions over a simulated link and checks state transfers, state probes and the
// one-shot message inboxes, through the public calls as well as the session's own fields. A test
// builds a Pair, which returns once both peers run, then starts a transfer or probe on one end and
// moves the link with step or run_until until the other end reports it. A finish call on each side
// closes the exchange and lets play go on. Link filters and hand-made datagrams stand in for loss,
// late copies and messages a proper peer would not send. The test blobs come from a seeded
// generator, so the same size and seed give the same bytes on each run.
std::vector<uint8_t> blob(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = uint8_t(seed >> 16);
    }
    return b;
}

// The host is added first and is sender 0 in filters and sent_of, the guest is sender 1. Both
// pointers refer to peers handed out by link.add, so they are good only as long as this Pair
// lives, and Pair never frees them.
struct Pair {
    Link link;
    Peer* host;
    Peer* guest;
    // EXPECT is used because gtest's ASSERT macros cannot return from a constructor. A failed
    // start is therefore recorded, but the test body still runs.
    explicit Pair(bool admit = true) {
        host = &link.add(config(2, 0, 3));
        guest = &link.add(config(2, 1, 3));
        EXPECT_TRUE(link.run_until([&] { return link.all_running(); }, 500, admit));
    }
    // Runs until the guest holds the whole blob; false when it never does.
    bool deliver(const std::vector<uint8_t>& want, uint8_t op = 2, int limit = 20000) {
        // With null outputs the call only asks whether a blob is ready. It does not use the blob
        // up, which is why the second call below can still fetch it.
        const bool done = link.run_until([&] { return rnet_session_state_take_ready(guest->s, nullptr, nullptr, nullptr, nullptr) == 1; },
                                         limit);
        if (!done) return false;
        // 0xFF is not an op any test sends, so an output left unwritten cannot pass for op 0.
        uint8_t got_op = 0xFF, value = 0;
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(rnet_session_state_take_ready(guest->s, &got_op, &value, &data, &size), 1);
        EXPECT_EQ(got_op, op);
        // The value is fixed here, so a test that uses deliver must pass 9 as the value to
        // rnet_session_state_begin.
        EXPECT_EQ(value, 9);
        // The sizes are compared first, so memcmp never reads past the shorter buffer.
        return size == want.size() && std::memcmp(data, want.data(), size) == 0;
    }
};

// Covers the whole cycle: play, transfer under loss, reset on both sides, play again. At 1120
// bytes a chunk, 300 KiB (307200 bytes) makes 274 full chunks and a last one of 320 bytes, enough
// for loss, copies and reordering to hit many of them.
TEST(RnetState, TransferOverALossyLinkThenInputsResume) {
    Pair p;
    // Play must be under way first, so that the return to tick 0 checked at the end is a real
    // change.
    ASSERT_TRUE(p.link.run_until([&] { return p.guest->ticks.size() >= 10; }, 500));
    p.link.loss_pct = 20;
    p.link.dup_pct = 10;
    p.link.reorder = true;
    p.link.jitter_ms = 4;
    const auto want = blob(300 * 1024, 1);
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 2, 9, want.data(), uint32_t(want.size())), 0);
    EXPECT_EQ(rnet_session_state_busy(p.host->s), 1);
    RNetSessionStats st;
    rnet_session_get_stats(p.host->s, &st);
    EXPECT_EQ(st.xfer_busy, 1u);
    EXPECT_EQ(st.xfer_sending, 1u);
    EXPECT_EQ(st.xfer_size, want.size());
    // An active transfer must refuse the tick. The statistics are fetched again afterwards because
    // st is a snapshot and the stall reason is looked at only after this attempt.
    EXPECT_EQ(rnet_session_try_admit(p.host->s, rnet_session_sim_tick(p.host->s)), 0);
    rnet_session_get_stats(p.host->s, &st);
    EXPECT_EQ(st.stall_reason, RNET_ADMIT_STATE_XFER);
    ASSERT_TRUE(p.deliver(want));
    ASSERT_TRUE(p.link.run_until([&] { return rnet_session_state_take_ready(p.host->s, nullptr, nullptr, nullptr, nullptr) == 1; },
                                 5000))
        << "the sender sees every byte acknowledged";
    EXPECT_EQ(rnet_session_state_busy(p.host->s), 0);
    // Both sides finish with a reset and play on from an agreed tick.
    rnet_session_state_finish(p.host->s, 1);
    rnet_session_state_finish(p.guest->s, 1);
    // Taken after the finish calls, so it is also the index of the first tick the guest records
    // after the reset. If the guest had recorded 60 ticks, ticks[60] must be 0.
    const size_t before = p.guest->ticks.size();
    const uint8_t pad[8] = {};
    // Both ends are primed with the same eight zero bytes before play resumes, so the primed
    // inputs cannot themselves differ between the two sides.
    rnet_session_prime_delay_inputs(p.host->s, pad, 8);
    rnet_session_prime_delay_inputs(p.guest->s, pad, 8);
    ASSERT_TRUE(p.link.run_until([&] { return p.guest->ticks.size() >= before + 50 && p.host->ticks.size() >= before + 50; },
                                 20000));
    EXPECT_EQ(p.guest->ticks[before], 0u);
    EXPECT_EQ(rnet_session_input_desync(p.guest->s, nullptr, nullptr, nullptr), 0);
}

TEST(RnetState, ChunkCountsAndSizeLimits) {
    // These sizes sit on either side of the chunk limit: 1120 bytes fill one chunk exactly, 1121
    // need a second chunk that carries a single byte.
    for (uint32_t size : {1120u, 1121u}) {
        Pair p(false);
        const auto want = blob(size, size);
        // Start-up traffic is cleared so that only this transfer is counted. No step follows the
        // begin call, so the chunks found below were sent by begin itself.
        p.link.sent.clear();
        ASSERT_EQ(rnet_session_state_begin(p.host->s, 0, 9, want.data(), size), 0);
        const auto chunks = p.link.sent_of(0, RNET_MSG_STATE_CHUNK);
        ASSERT_EQ(chunks.size(), size == 1120 ? 1u : 2u);
        EXPECT_EQ(chunks.back().chunk_len, size == 1120 ? 1120 : 1);
        ASSERT_TRUE(p.deliver(want, 0));
    }
    Pair p(false);
    // One byte more than the limit, so the same buffer serves the first refused size and the
    // largest accepted one.
    std::vector<uint8_t> big(RNET_STATE_MAX + 1);
    EXPECT_EQ(rnet_session_state_begin(p.host->s, 0, 0, big.data(), RNET_STATE_MAX + 1), -1);
    EXPECT_EQ(rnet_session_state_begin(p.host->s, 0, 0, big.data(), 0), -1);
    EXPECT_EQ(rnet_session_state_begin(p.host->s, 5, 0, big.data(), 10), -1) << "op 5 is a guest's";
    EXPECT_EQ(rnet_session_state_begin(p.guest->s, 0, 0, big.data(), 10), -1) << "ops 0..4 are the host's";
    EXPECT_EQ(rnet_session_state_begin(p.guest->s, 6, 0, big.data(), 10), -1);
    // The refused calls above must have left the host idle, or this one would fail. It is left
    // running on purpose, to make the next begin a second transfer.
    EXPECT_EQ(rnet_session_state_begin(p.host->s, 0, 0, big.data(), RNET_STATE_MAX), 0);
    EXPECT_EQ(rnet_session_state_begin(p.host->s, 1, 0, big.data(), 10), -1) << "one at a time";
    // The receivers' refusals: a size of 0 or above 8 MiB, and a host never takes op 0..4.
    uint8_t b[64];
    Peer& guest = *p.guest;
    // The host's own transfer is still running, so the guest may rightly hold an id. The marker id
    // 99 tells whether the injected begin was taken.
    for (uint32_t size : {0u, RNET_STATE_MAX + 1}) {
        p.link.inject(guest, b, rnet_proto_encode_state_begin(b, sizeof b, RNET_MAGIC, kSid, 0, 0, 0, 99, size, 0));
        p.link.step(false);
        EXPECT_NE(guest.s->xfer_id, 99u);
    }
    // A fresh pair is needed because p already has a transfer under way, which would hide what
    // xfer_active is to show here.
    Pair q(false);
    // The encoder is an argument, so it has filled b before inject runs. This one claims op 0 from
    // slot 1; the next claims op 5 from slot 0. Each op comes from the side that may not send it.
    q.link.inject(*q.host, b, rnet_proto_encode_state_begin(b, sizeof b, RNET_MAGIC, kSid, 1, 0, 0, 5, 10, 0));
    q.link.inject(*q.guest, b, rnet_proto_encode_state_begin(b, sizeof b, RNET_MAGIC, kSid, 0, 5, 0, 6, 10, 0));
    q.link.step(false);
    EXPECT_EQ(q.host->s->xfer_active, 0);
    EXPECT_EQ(q.guest->s->xfer_active, 0);
}

TEST(RnetState, GuestSendsOpFiveToTheHost) {
    Pair p(false);
    const auto want = blob(5000, 7);
    ASSERT_EQ(rnet_session_state_begin(p.guest->s, 5, 1, want.data(), 5000), 0);
    // Ids of transfers begun by the guest carry bit 30.
    EXPECT_EQ(p.guest->s->xfer_id & 0x40000000u, 0x40000000u);
    ASSERT_TRUE(p.link.run_until([&] { return rnet_session_state_take_ready(p.host->s, nullptr, nullptr, nullptr, nullptr) == 1; },
                                 2000, false));
}

TEST(RnetState, DuplicateBeginIsAnsweredWithoutRestart) {
    Pair p(false);
    // Hold the acknowledgements back so that the receiver's progress shows.
    p.link.filter = [](int from, int, const RNetMessage& m) { return !(from == 1 && m.type == RNET_MSG_STATE_ACK); };
    // Four chunks, 4480 bytes, fit the first window of 16 chunks and 32768 bytes, so all of them
    // go out although nothing is acknowledged.
    const auto want = blob(4 * 1120, 3);
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, want.data(), uint32_t(want.size())), 0);
    p.link.step(false);
    p.link.step(false);
    ASSERT_EQ(p.guest->s->rx_contiguous, want.size());
    p.link.filter = nullptr;
    // Only acknowledgements sent from here on count as the answer to the repeated begin.
    p.link.sent.clear();
    uint8_t b[64];
    // Id, size and checksum match the running transfer, which is what makes this a repeat and not
    // a new transfer.
    p.link.inject(*p.guest, b,
                  rnet_proto_encode_state_begin(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 9, p.host->s->xfer_id,
                                                uint32_t(want.size()), rnet_checksum(want.data(), want.size())));
    p.link.step(false);
    EXPECT_EQ(p.guest->s->rx_contiguous, want.size()) << "not restarted";
    const auto acks = p.link.sent_of(1, RNET_MSG_STATE_ACK);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().acked, want.size());
}

TEST(RnetState, LostFinalAcknowledgementIsRepeatedAfterFinish) {
    Pair p(false);
    bool hold = true;
    const auto want = blob(3 * 1120, 5);
    p.link.filter = [&](int from, int, const RNetMessage& m) {
        // Acknowledgements of partial progress still pass; only those that confirm all 3360 bytes
        // are held back.
        return !(hold && from == 1 && m.type == RNET_MSG_STATE_ACK && m.acked == want.size());
    };
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, want.data(), uint32_t(want.size())), 0);
    ASSERT_TRUE(p.deliver(want, 1, 200));
    // The guest closes its side while the host is still waiting, so later chunks reach a receiver
    // with no open transfer.
    rnet_session_state_finish(p.guest->s, 0);
    hold = false;
    // The sender times out, sends its chunks again, and the finished receiver answers them.
    ASSERT_TRUE(p.link.run_until([&] { return rnet_session_state_take_ready(p.host->s, nullptr, nullptr, nullptr, nullptr) == 1; },
                                 500, false));
}

TEST(RnetState, WholeWindowLostBeforeAnyAcknowledgementIsSentAgain) {
    Pair p(false);
    int dropped = 0;
    p.link.filter = [&](int, int, const RNetMessage& m) {
        // The counter moves only for chunks, because && stops at other message types. The first
        // three chunks are the whole blob, so the begin arrives but no data does, and delivery
        // depends on the sender repeating chunks without any acknowledgement to guide it.
        return !(m.type == RNET_MSG_STATE_CHUNK && dropped++ < 3);
    };
    const auto want = blob(3 * 1120, 8);
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, want.data(), uint32_t(want.size())), 0);
    ASSERT_TRUE(p.deliver(want, 1, 500));
}

TEST(RnetState, AdaptiveWindowOnAnAttachedService) {
    Pair p(false);
    // 40 chunks are 44800 bytes, more than the first window allows at once: 16 chunks are 17920
    // bytes. The transfer must therefore go through several rounds of acknowledgements, in which
    // the window can grow.
    const auto small = blob(1120 * 40, 2);
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, small.data(), uint32_t(small.size())), 0);
    EXPECT_EQ(p.host->s->cwnd_bytes, 32768u) << "the first transfer starts small";
    EXPECT_EQ(p.host->s->cwnd_chunks, 16u);
    EXPECT_EQ(p.host->s->timeout_ms, 80u);
    ASSERT_TRUE(p.deliver(small, 1, 2000));
    // The guest may have the blob before the host has the last acknowledgement, so the learned
    // window is read only once the sender is complete.
    ASSERT_TRUE(p.link.run_until([&] { return p.host->s->xfer_complete == 1; }, 500, false));
    EXPECT_EQ(p.host->s->learned_bytes, 262144u);
    EXPECT_EQ(p.host->s->learned_chunks, 64u);
    rnet_session_state_finish(p.host->s, 0);
    rnet_session_state_finish(p.guest->s, 0);
    // The next transfer starts where the last one ended; a timeout halves the window.
    p.link.filter = [](int, int, const RNetMessage& m) { return m.type != RNET_MSG_STATE_CHUNK; };
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, small.data(), uint32_t(small.size())), 0);
    EXPECT_EQ(p.host->s->cwnd_bytes, 262144u);
    EXPECT_EQ(p.host->s->cwnd_chunks, 64u);
    // Known values are set by hand to make the halving exact: 16384 bytes become 8192 and 8 chunks
    // become 4. The timeout starts at 170 so that one step takes it to 180.
    p.host->s->cwnd_bytes = 16384;
    p.host->s->cwnd_chunks = 8;
    p.host->s->timeout_ms = 170;
    // The clock is moved just past the timeout and only the host is pumped, so exactly one timeout
    // is seen.
    p.link.now += 171;
    rnet_session_pump(p.host->s);
    EXPECT_EQ(p.host->s->cwnd_bytes, 8192u);
    EXPECT_EQ(p.host->s->cwnd_chunks, 4u);
    EXPECT_EQ(p.host->s->timeout_ms, 180u);
    // The learned window follows the cut, so a transfer after a bad one would start smaller too.
    EXPECT_EQ(p.host->s->learned_bytes, 8192u);
    p.link.now += 181;
    rnet_session_pump(p.host->s);
    EXPECT_EQ(p.host->s->timeout_ms, 180u) << "and stays there";
}

TEST(RnetState, AChunkAfterVerificationDoesNotChangeTheBlob) {
    Pair p(false);
    const auto want = blob(2000, 4);
    ASSERT_EQ(rnet_session_state_begin(p.host->s, 1, 9, want.data(), 2000), 0);
    ASSERT_TRUE(p.deliver(want, 1, 200));
    // Only the first byte is 0xEE, the rest are zero. The chunk carries the live transfer id and
    // aims at the start of the blob, so writing it would change bytes the guest has already
    // verified.
    const uint8_t junk[1120] = {0xEE};
    uint8_t b[RNET_MAX_DATAGRAM];
    p.link.inject(*p.guest, b,
                  rnet_proto_encode_state_chunk(b, sizeof b, RNET_MAGIC, kSid, 0, p.host->s->xfer_id, 0, junk, 1120));
    p.link.step(false);
    const uint8_t* data = nullptr;
    ASSERT_EQ(rnet_session_state_take_ready(p.guest->s, nullptr, nullptr, &data, nullptr), 1);
    EXPECT_EQ(0, std::memcmp(data, want.data(), want.size()));
}

TEST(RnetState, Probes) {
    Pair p(false);
    EXPECT_EQ(rnet_session_state_probe(p.guest->s, 1, 0, 0, 0), -1) << "only the host probes";
    EXPECT_EQ(rnet_session_state_probe(p.host->s, 5, 0, 0, 0), -1);
    ASSERT_EQ(rnet_session_state_probe(p.host->s, 2, 1, 4096, 0xABCD), 0);
    EXPECT_EQ(rnet_session_state_probe(p.host->s, 2, 1, 4096, 0xABCD), -1) << "the first still awaits its reply";
    // A probe without its reply holds back ticks with the same stall reason as a transfer.
    EXPECT_EQ(rnet_session_try_admit(p.host->s, rnet_session_sim_tick(p.host->s)), 0);
    EXPECT_EQ(p.host->s->stall_reason, RNET_ADMIT_STATE_XFER);
    p.link.step(false);
    p.link.step(false);
    uint8_t mode = 0, slot = 0;
    uint32_t size = 0, value = 0;
    ASSERT_EQ(rnet_session_state_probe_pending(p.guest->s, &mode, &slot, &size, &value), 1);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(value, 0xABCDu);
    EXPECT_EQ(rnet_session_state_busy(p.guest->s), 1);
    // The probe carries a size, so the guest's inputs stay frozen until it answers.
    EXPECT_EQ(p.guest->s->inputs_frozen, 1);
    // Any value but zero counts as a match: 7 is sent here and the host reads 1 below.
    ASSERT_EQ(rnet_session_state_probe_reply(p.guest->s, 7), 0);
    EXPECT_EQ(p.guest->s->inputs_frozen, 0) << "a match ends the freeze";
    EXPECT_EQ(rnet_session_state_probe_reply(p.guest->s, 1), -1) << "answered already";
    int match = 0;
    ASSERT_TRUE(p.link.run_until([&] { return rnet_session_state_probe_take_reply(p.host->s, &match) == 1; }, 100, false));
    EXPECT_EQ(match, 1);
    rnet_session_state_probe_finish(p.host->s);
    EXPECT_EQ(p.host->s->inputs_frozen, 0);
    // Seat 0 ignores a probe it receives.
    uint8_t b[64];
    p.link.inject(*p.host, b, rnet_proto_encode_state_probe(b, sizeof b, RNET_MAGIC, kSid, 1, 2, 1, 10, 1));
    p.link.step(false);
    EXPECT_EQ(rnet_session_state_probe_pending(p.host->s, nullptr, nullptr, nullptr, nullptr), 0);
}

// A late copy of a probe with a size, overtaken by a probe without one (the load barrier's hash
// probe, then its ready probe): the freeze goes with the probe it belonged to, so the guest's
// inputs flow again once the ready probe is answered.
TEST(RnetState, AProbeWithoutASizeLiftsTheFreezeOfTheOneItReplaces) {
    Pair p(false);
    uint8_t b[64];
    // The size is not zero, so this probe freezes the guest's inputs.
    p.link.inject(*p.guest, b, rnet_proto_encode_state_probe(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 0, 34507, 0x1234));
    p.link.step(false);
    EXPECT_EQ(p.guest->s->inputs_frozen, 1);
    p.link.inject(*p.guest, b, rnet_proto_encode_state_probe(b, sizeof b, RNET_MAGIC, kSid, 0, 1, 0, 0, 0x4C4F4144));
    p.link.step(false);
    // Starts at 1 so that the 0 read back shows the call wrote it.
    uint32_t size = 1;
    ASSERT_EQ(rnet_session_state_probe_pending(p.guest->s, nullptr, nullptr, &size, nullptr), 1);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(p.guest->s->inputs_frozen, 0);
    ASSERT_EQ(rnet_session_state_probe_reply(p.guest->s, 1), 0);
    EXPECT_EQ(p.guest->s->inputs_frozen, 0);
    // The result is not checked, since the tick may wait for other reasons. Only a stall blamed on
    // the state exchange would be wrong.
    rnet_session_try_admit(p.guest->s, rnet_session_sim_tick(p.guest->s));
    EXPECT_NE(p.guest->s->stall_reason, RNET_ADMIT_STATE_XFER);
}

TEST(RnetState, Inboxes) {
    Pair p(false);
    Peer& h = *p.host;
    Peer& g = *p.guest;
    // Inboxes overflow in different ways. The sync inbox keeps the first 8 of 9 and loses the
    // newest; the commit inbox below keeps 64 of 65 and loses the oldest.
    for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(rnet_session_send_rb_sync(h.s, i, 1, 2, 3, 0, RB_SYNC_BEGIN, 1), 0);
    for (uint32_t i = 0; i < 65; ++i) ASSERT_EQ(rnet_session_send_rb_frame_commit(h.s, i, i * 3), 0);
    const std::string text(20, 't');
    ASSERT_EQ(rnet_session_send_modset(h.s, text.c_str()), 0);
    ASSERT_EQ(rnet_session_send_modset_ack(h.s, 4, "accepted"), 0);
    // Both rows have tick 0. The receiver numbers them from the first tick passed to the send
    // call, here 40, so they arrive as 40 and 41.
    RbeInputFrame rows[2] = {{0, 0xFFF0, -5, 7, 1, 1, 0, 0}, {0, 0x1234, 0, 0, 0, 1, 1, 0}};
    ASSERT_EQ(rnet_session_send_rb_seal_rows(h.s, 17, 100, 130, 0, 40, rows, 2), 0);
    ASSERT_EQ(rnet_session_send_rb_seal_rows(h.s, 17, 100, 130, 0, 40, nullptr, 0), -1);
    ASSERT_EQ(rnet_session_send_rb_baseline(h.s, 17, 100, 1, 2, 3, 4), 0);
    ASSERT_EQ(rnet_session_send_rb_post(h.s, 17, 130, 5, 6, 1), 0);
    ASSERT_EQ(rnet_session_send_rb_resolved(h.s, 125), 0);
    ASSERT_EQ(rnet_session_send_sio_multi_xfer(h.s, 1, 2, 3, 4), 0);
    EXPECT_EQ(p.link.sent_of(0, RNET_MSG_SIO_MULTI_XFER).size(), 2u) << "sent twice";
    p.link.step(false);
    p.link.step(false);

    uint32_t epoch = 0, tick = 0, digest = 0;
    int n = 0;
    while (rnet_session_take_rb_sync(g.s, &epoch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) ++n;
    EXPECT_EQ(n, 8) << "the ninth is lost";
    EXPECT_EQ(epoch, 7u);
    ASSERT_EQ(rnet_session_take_rb_frame_commit(g.s, &tick, &digest), 1);
    EXPECT_EQ(tick, 1u) << "the first of 65 is lost";
    EXPECT_EQ(digest, 3u);
    char small[10];
    // The 20 letters need 21 bytes with the terminator. A buffer that is too small yields 0 and
    // still uses the message up.
    EXPECT_EQ(rnet_session_take_modset(g.s, small, sizeof small), 0);
    char big[64];
    EXPECT_EQ(rnet_session_take_modset(g.s, big, sizeof big), 0) << "the text is gone";
    uint8_t code = 0;
    // Unlike the modset text, this one is cut to fit: four letters and the terminator.
    char ack[5];
    ASSERT_EQ(rnet_session_take_modset_ack(g.s, &code, ack, sizeof ack), 1);
    EXPECT_EQ(code, 4);
    EXPECT_STREQ(ack, "acce");
    // The call is not told the length of this array, so the caller must provide room enough for
    // the rows of a message.
    RbeInputFrame got[24] = {};
    uint32_t first = 0;
    uint8_t seat = 9;
    ASSERT_EQ(rnet_session_take_rb_seal_rows(g.s, &epoch, nullptr, nullptr, &seat, &first, got, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(seat, 0);
    EXPECT_EQ(got[0].tick, 40u);
    EXPECT_EQ(got[1].tick, 41u);
    EXPECT_EQ(got[0].buttons, 0xFFF0);
    EXPECT_EQ(got[0].stick_x, -5);
    EXPECT_EQ(got[0].stick_y, 7);
    EXPECT_EQ(got[1].analog, 1);
    EXPECT_EQ(got[1].present, 1);
    uint32_t load = 0, ext = 0, tip = 0;
    ASSERT_EQ(rnet_session_take_rb_baseline(g.s, nullptr, &load, nullptr, nullptr, nullptr, &ext), 1);
    EXPECT_EQ(load, 100u);
    EXPECT_EQ(ext, 4u);
    uint8_t flag = 0;
    ASSERT_EQ(rnet_session_take_rb_post(g.s, nullptr, &tip, nullptr, nullptr, &flag), 1);
    EXPECT_EQ(tip, 130u);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(rnet_session_take_rb_resolved(g.s, &tick), 1);
    EXPECT_EQ(tick, 125u);
    uint8_t f1 = 0;
    uint32_t f2 = 0;
    uint16_t f3 = 0, f4 = 0;
    ASSERT_EQ(rnet_session_poll_sio_multi_xfer(g.s, &f1, &f2, &f3, &f4), 1);
    EXPECT_EQ(f1 + f2 + f3 + f4, 10u);
    // The one resolved message was taken above; an inbox hands out each message once.
    EXPECT_EQ(rnet_session_take_rb_resolved(g.s, &tick), 0);

    // With a rollback peer slot set, rollback control from another slot is dropped.
    rnet_session_set_rb_peer_slot(g.s, 3);
    ASSERT_EQ(rnet_session_send_rb_post(h.s, 1, 1, 1, 1, 0), 0);
    p.link.step(false);
    EXPECT_EQ(rnet_session_take_rb_post(g.s, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
