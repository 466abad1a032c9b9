// Digest confirmation (the watermark of ticks proven equal on both peers) and the input
// history (real and invented frames by seat and tick).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netplay/rollback/rbe_history.h"

namespace {

struct Note {
    char side;  // 'l' local, 'p' peer
    uint32_t tick, digest;
};

TEST(HashConfirm, WatermarkMovesOnlyOverMatchingContiguousTicks) {
    struct Case {
        std::string name;
        bool prime;
        uint32_t prime_at;
        std::vector<Note> notes;
        uint32_t resolved;
        bool mismatch;
        uint32_t mismatch_tick;
    };
    std::vector<Note> ten;
    for (uint32_t t = 0; t < 10; ++t) {
        ten.push_back({'l', t, 100 + t});
        ten.push_back({'p', t, 100 + t});
    }
    std::vector<Note> fork = ten;
    fork[11].digest = 999;  // the peer's digest of tick 5
    std::vector<Note> primed;
    for (uint32_t t = 0; t <= 101; ++t) {
        primed.push_back({'l', t, t});
        primed.push_back({'p', t, t});
    }
    const Case cases[] = {
        {"all match", false, 0, ten, 9, false, 0},
        {"tick 5 differs", false, 0, fork, 4, true, 5},
        {"out of order", false, 0, {{'l', 0, 1}, {'p', 0, 1}, {'p', 2, 3}, {'p', 3, 4}, {'l', 2, 3}, {'l', 3, 4},
                                    {'p', 1, 2}, {'l', 1, 2}}, 3, false, 0},
        {"primed after 100", true, 100, primed, 101, false, 0},
    };
    for (const Case& c : cases) {
        RbeHashConfirm hc;
        rbe_hc_reset(&hc);
        if (c.prime) rbe_hc_prime_after(&hc, c.prime_at);
        for (const Note& n : c.notes) (n.side == 'l' ? rbe_hc_note_local : rbe_hc_note_peer)(&hc, n.tick, n.digest);
        EXPECT_EQ(rbe_hc_resolved_through(&hc), c.resolved) << c.name;
        uint32_t m = 0, l = 0, p = 0;
        EXPECT_EQ(rbe_hc_peek_mismatch(&hc, &m, &l, &p) != 0, c.mismatch) << c.name;
        if (c.mismatch) {
            EXPECT_EQ(m, c.mismatch_tick) << c.name;
            EXPECT_EQ(l, 105u) << c.name;
            EXPECT_EQ(p, 999u) << c.name;
        }
    }
}

TEST(HashConfirm, NothingConfirmedBeforeTheFirstAdvance) {
    RbeHashConfirm hc;
    rbe_hc_reset(&hc);
    EXPECT_FALSE(rbe_hc_confirm_through(&hc, 0));
    rbe_hc_note_local(&hc, 0, 5);
    EXPECT_FALSE(rbe_hc_confirm_through(&hc, 0));
    rbe_hc_note_peer(&hc, 0, 5);
    EXPECT_TRUE(rbe_hc_confirm_through(&hc, 0));
    EXPECT_FALSE(rbe_hc_confirm_through(&hc, 1));
    // Matching digests of ticks at or before a primed watermark change nothing.
    rbe_hc_prime_after(&hc, 100);
    rbe_hc_note_local(&hc, 50, 1);
    rbe_hc_note_peer(&hc, 50, 1);
    EXPECT_EQ(rbe_hc_resolved_through(&hc), 100u);
}

TEST(HashConfirm, HealsOverAGapThatWillNeverArrive) {
    struct Case {
        const char* name;
        uint32_t bad_tick;  // 0: all match
        int healed;
        uint32_t resolved;
    } cases[] = {{"all match", 0, 1, 160}, {"155 differs", 155, 0, 10}};
    for (const Case& c : cases) {
        RbeHashConfirm hc;
        rbe_hc_prime_after(&hc, 10);
        for (uint32_t t = 150; t <= 160; ++t) {
            rbe_hc_note_local(&hc, t, t);
            rbe_hc_note_peer(&hc, t, t == c.bad_tick ? 1 : t);
        }
        EXPECT_EQ(rbe_hc_heal_stale_gap(&hc), c.healed) << c.name;
        EXPECT_EQ(rbe_hc_resolved_through(&hc), c.resolved) << c.name;
    }
    // Never past the last tick.
    RbeHashConfirm top;
    rbe_hc_prime_after(&top, 0xFFFFFFFEu);
    rbe_hc_note_local(&top, 0xFFFFFFFFu, 1);
    rbe_hc_note_peer(&top, 0xFFFFFFFFu, 1);
    EXPECT_EQ(rbe_hc_resolved_through(&top), 0xFFFFFFFFu);
    rbe_hc_note_local(&top, 0, 1);
    rbe_hc_note_peer(&top, 0, 1);
    EXPECT_EQ(rbe_hc_resolved_through(&top), 0xFFFFFFFFu);
    EXPECT_EQ(rbe_hc_peek_mismatch(&top, nullptr, nullptr, nullptr), 0);
}

// After a load at tick 20 both sides replay 21..25: digests of the timeline before the load
// (a guessed tick's own, the peer's from before its load) must neither report a fork nor confirm.
TEST(HashConfirm, DigestsAboveAnEpisodeLoadAreForgotten) {
    struct Case {
        const char* name;
        int peer;                 // the peer's digests are forgotten too (a shared replay)
        bool replay_peer;         // the peer's replayed digests arrive after the load
        bool mismatch;            // a fork is reported once our replay noted 21..25
        uint32_t resolved;
    } cases[] = {
        {"shared, peer replayed", 1, true, false, 25},
        {"shared, peer not yet replayed", 1, false, false, 20},
        {"alone, peer kept", 0, false, true, 20},
    };
    for (const Case& c : cases) {
        RbeHashConfirm hc;
        rbe_hc_reset(&hc);
        for (uint32_t t = 0; t <= 20; ++t) {
            rbe_hc_note_local(&hc, t, t);
            rbe_hc_note_peer(&hc, t, t);
        }
        // Before the load: ticks 21..25 played apart (each side's guess).
        for (uint32_t t = 21; t <= 25; ++t) {
            rbe_hc_note_local(&hc, t, 1000 + t);
            rbe_hc_note_peer(&hc, t, 2000 + t);
        }
        ASSERT_EQ(rbe_hc_peek_mismatch(&hc, nullptr, nullptr, nullptr), 1) << c.name;
        rbe_hc_forget_above(&hc, 20, c.peer);
        EXPECT_EQ(rbe_hc_peek_mismatch(&hc, nullptr, nullptr, nullptr), 0) << c.name;
        EXPECT_EQ(rbe_hc_local_digest(&hc, 21, nullptr), 0) << c.name;
        EXPECT_EQ(rbe_hc_peer_digest(&hc, 21, nullptr), c.peer ? 0 : 1) << c.name;
        for (uint32_t t = 21; t <= 25; ++t) {
            rbe_hc_note_local(&hc, t, t);
            if (c.replay_peer) rbe_hc_note_peer(&hc, t, t);
        }
        EXPECT_EQ(rbe_hc_peek_mismatch(&hc, nullptr, nullptr, nullptr) != 0, c.mismatch) << c.name;
        EXPECT_EQ(rbe_hc_resolved_through(&hc), c.resolved) << c.name;
    }
}

// A re-replay from tick 20: what was confirmed above it is replayed and proven again; below it
// nothing is taken as proven that the peer's digests have not matched (a fork there still shows).
TEST(HashConfirm, ARewindKeepsWhatStandsBelowItsTick) {
    struct Case {
        const char* name;
        bool primed;              // confirmation has started (tick 0 matched)
        uint32_t local_through;   // our digests 0..this before the rewind
        uint32_t peer_through;    // the peer's 0..this before the rewind
        uint32_t peer_fork;       // the peer's digest of this tick differs (0: none)
        uint32_t resolved_after;  // the watermark right after the rewind
        bool fork_after;          // a fork is reported right after the rewind
        uint32_t resolved_replayed;  // once both sides noted 0..25 again from the replayed timeline
    } cases[] = {
        {"confirmed past the tick comes down", true, 25, 25, 0, 20, false, 25},
        {"confirmed below the tick stays there", true, 20, 10, 0, 10, false, 25},
        {"a fork below the tick still shows", true, 20, 20, 15, 14, true, 14},
        {"nothing confirmed yet", false, 20, 0, 0, 0, false, 25},
    };
    for (const Case& c : cases) {
        RbeHashConfirm hc;
        rbe_hc_reset(&hc);
        for (uint32_t t = c.primed ? 0 : 1; t <= c.local_through; ++t) rbe_hc_note_local(&hc, t, t);
        for (uint32_t t = c.primed ? 0 : 1; t <= c.peer_through && c.peer_through; ++t)
            rbe_hc_note_peer(&hc, t, c.peer_fork && t == c.peer_fork ? 999 : t);
        rbe_hc_rewind_to(&hc, 20);
        EXPECT_EQ(rbe_hc_resolved_through(&hc), c.resolved_after) << c.name;
        EXPECT_EQ(rbe_hc_peek_mismatch(&hc, nullptr, nullptr, nullptr) != 0, c.fork_after) << c.name;
        EXPECT_EQ(rbe_hc_local_digest(&hc, 21, nullptr), 0) << c.name;
        EXPECT_EQ(rbe_hc_peer_digest(&hc, 21, nullptr), 0) << c.name;
        EXPECT_EQ(rbe_hc_local_digest(&hc, 20, nullptr), 1) << c.name;
        // The peer's digests come again (its resend from our watermark), ours from the replay.
        for (uint32_t t = 0; t <= 25; ++t) {
            rbe_hc_note_local(&hc, t, t);
            if (!c.peer_fork || t != c.peer_fork) rbe_hc_note_peer(&hc, t, t);
        }
        EXPECT_EQ(rbe_hc_resolved_through(&hc), c.resolved_replayed) << c.name;
    }
}

RbeInputFrame real(uint32_t tick, uint16_t buttons) {
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = buttons;
    f.stick_x = 10;
    f.analog = 1;
    f.present = 1;
    return f;
}

TEST(InputHistory, SeatsSlotsAndInvention) {
    struct SeatCase {
        int asked, seats;
    } seat_cases[] = {{0, 1}, {1, 1}, {2, 2}, {8, 8}, {12, 8}};
    RbeInputHistory ih;
    for (const SeatCase& c : seat_cases) {
        rbe_ih_reset(&ih, c.asked);
        EXPECT_EQ(ih.seats, c.seats) << c.asked;
    }
    rbe_ih_reset(&ih, 2);
    RbeInputFrame f{};
    ASSERT_EQ(rbe_ih_put(&ih, 1, &(f = real(2, 0xFFEF))), 1);
    EXPECT_EQ(rbe_ih_get(&ih, 1, 130, &f), 0) << "tick 130 shares tick 2's slot";
    EXPECT_EQ(rbe_ih_put(&ih, 2, &f), 0) << "seat outside the history";

    struct InventCase {
        const char* name;
        uint32_t newest_real;
        uint32_t tick;
        uint16_t want;
    } invent_cases[] = {
        {"holds tick 20", 20, 50, 0xFFEF},
        {"older than 127 ticks: idle", 10, 200, 0xFFFF},
        {"tick 0: idle", 0, 0, 0xFFFF},
    };
    for (const InventCase& c : invent_cases) {
        rbe_ih_reset(&ih, 2);
        if (c.tick) rbe_ih_put(&ih, 1, &(f = real(c.newest_real, 0xFFEF)));
        RbeInputFrame out{};
        ASSERT_EQ(rbe_ih_invent_hold_last(&ih, 1, c.tick, &out), 1) << c.name;
        EXPECT_EQ(out.buttons, c.want) << c.name;
        EXPECT_EQ(out.predicted, 1) << c.name;
        EXPECT_EQ(ih.invented, 1u) << c.name;
    }
    // A run of inventions keeps holding; a promotion makes the frame real and is counted.
    rbe_ih_reset(&ih, 2);
    rbe_ih_put(&ih, 0, &(f = real(5, 0xFFBF)));
    rbe_ih_invent_hold_last(&ih, 0, 6, nullptr);
    RbeInputFrame seven{};
    rbe_ih_invent_hold_last(&ih, 0, 7, &seven);
    EXPECT_EQ(seven.buttons, 0xFFBF);
    EXPECT_EQ(seven.stick_x, 10);
    rbe_ih_promote(&ih, 0, &seven);
    ASSERT_EQ(rbe_ih_get(&ih, 0, 7, &f), 1);
    EXPECT_EQ(f.predicted, 0);
    EXPECT_EQ(ih.promoted, 1u);
    RNetContractFrame cf{};
    rbe_ih_frame_to_contract(nullptr, &cf);
    EXPECT_EQ(cf.buttons, 0);
    f.predicted = 3;
    rbe_ih_frame_to_contract(&f, &cf);
    EXPECT_EQ(cf.predicted, 1);
}

}  // namespace
