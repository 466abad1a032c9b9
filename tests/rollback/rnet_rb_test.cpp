// The rollback episode controller: configuration rules, sealing and extending the table,
// merging a peer's rows, the watermark and the event queue.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "netplay/rollback/rnet_rb.h"

namespace {

// Inputs the host holds: every seat has a row for every tick; the ticks in `predicted` of a
// seat are predictions, the ticks in `missing` have none.
struct Inputs {
    std::set<std::pair<uint32_t, uint32_t>> predicted, missing;
    uint32_t calls = 0;
};

bool get_row(void* user, uint32_t seat, uint32_t tick, RbeInputFrame* out) {
    auto* in = static_cast<Inputs*>(user);
    ++in->calls;
    if (in->missing.count({seat, tick})) return false;
    out->tick = tick;
    out->buttons = uint16_t(0x1000 * seat + (tick & 0xFFF));
    out->present = 1;
    out->predicted = in->predicted.count({seat, tick}) ? 1 : 0;
    return true;
}
int load(void*, uint32_t) { return 1; }
int advance(void*) { return 1; }

RNetRbConfig config(uint32_t slot = 0, uint32_t seats = 2, uint32_t depth = 0) {
    return RNetRbConfig{slot, 2, depth, seats, 24, 0, 24};
}

struct Controller {
    Inputs in;
    RNetRbHost host{};
    RNetRb* rb = nullptr;
    explicit Controller(const RNetRbConfig& c) {
        host.user = &in;
        host.load_state = load;
        host.advance_sim = advance;
        host.get_input_row = get_row;
        rb = rnet_rb_create(&c, &host);
    }
    ~Controller() { rnet_rb_destroy(rb); }
    void begin(uint32_t epoch, uint32_t load_tick, uint32_t target, uint8_t notify = 0) {
        RNetRbEpisodeParams p{epoch, load_tick + 1, load_tick, target, 1, 1, notify, 0, 0};
        rnet_rb_begin_episode(rb, &p);
    }
};

TEST(RnetRb, ConfigurationIsNormalised) {
    struct Case {
        RNetRbConfig in;
        bool created;
        uint32_t runway, slack, light;
    } cases[] = {
        {{0, 0, 0, 0, 40, 0, 0}, true, 32, 2, 16},
        {{0, 0, 0, 0, 0, 0, 0}, true, 0, 0, 16},
        {{0, 0, 0, 2, 24, 0xFFFFFFFFu, 40}, true, 24, 0, 32},
        {{0, 0, 0, 2, 24, 12, 5}, true, 24, 8, 5},
        {{2, 0, 0, 2, 24, 0, 24}, true, 24, 2, 24},   // an observer
        {{3, 0, 0, 2, 24, 0, 24}, false, 0, 0, 0},    // past the observer seat
        {{8, 0, 0, 9, 24, 0, 24}, true, 24, 2, 24},   // seats cut to 8
    };
    for (const Case& c : cases) {
        Controller k(c.in);
        ASSERT_EQ(k.rb != nullptr, c.created) << c.in.local_slot << "/" << c.in.seats;
        if (!k.rb) continue;
        EXPECT_EQ(rnet_rb_get_tip_runway(k.rb), c.runway);
        EXPECT_EQ(rnet_rb_get_tip_seal_slack(k.rb), c.slack);
        EXPECT_EQ(rnet_rb_get_light_tip_max_depth(k.rb), c.light);
        EXPECT_EQ(rnet_rb_get_phase(k.rb), 0u);
        EXPECT_EQ(rnet_rb_get_corrected_slot(k.rb), -1);
    }
    RNetRbConfig obs = config(2, 2);
    EXPECT_TRUE(rnet_rb_is_observer(&obs));
    RNetRbHost none{};
    RNetRbConfig c = config();
    EXPECT_EQ(rnet_rb_create(&c, &none), nullptr);
    EXPECT_EQ(rnet_rb_get_corrected_slot(nullptr), -1);
    EXPECT_EQ(rnet_rb_get_light_tip_max_depth(nullptr), 16u);
}

TEST(RnetRb, SealingCutsToTheDepthAndKeepsOnlyRealRemoteRows) {
    Controller k(config(0, 2, 0));
    k.in.predicted = {{1, 105}, {0, 106}};
    k.begin(9, 100, 300);
    EXPECT_EQ(rnet_rb_get_phase(k.rb), 1u);
    rnet_rb_seal_inputs(k.rb, 100, 300);
    EXPECT_TRUE(rnet_rb_inputs_sealed(k.rb));
    EXPECT_EQ(rnet_rb_get_seal_span(k.rb), 128u);
    EXPECT_EQ(rnet_rb_get_target_tick(k.rb), 227u);
    EXPECT_EQ(k.in.calls, 128u * 8u);  // all eight seats, whatever the seat count
    RbeInputFrame f{};
    // The remote seat's prediction stays out; the local one stays in.
    EXPECT_EQ(rnet_rb_get_sealed_frame(k.rb, 1, 105, &f), 0);
    EXPECT_FALSE(rnet_rb_seat_row_authoritative(k.rb, 1, 105));
    EXPECT_EQ(rnet_rb_get_sealed_frame(k.rb, 0, 106, &f), 1);
    EXPECT_EQ(f.predicted, 1);
    EXPECT_TRUE(rnet_rb_seat_row_authoritative(k.rb, 0, 106));
    EXPECT_EQ(rnet_rb_get_sealed_frame(k.rb, 1, 104, &f), 1);
    EXPECT_EQ(f.buttons, 0x1000 + 104);
    EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(k.rb, 1));
    EXPECT_FALSE(rnet_rb_tick_in_sealed_span(k.rb, 228));
    // Re-reading the seat once the real input came fills the hole.
    k.in.predicted.clear();
    EXPECT_TRUE(rnet_rb_resign_slot_range(k.rb, 1, 105, 105));
    EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(k.rb, 1));
    EXPECT_TRUE(rnet_rb_all_peer_seal_rows_complete(k.rb));
    EXPECT_FALSE(rnet_rb_resign_slot_range(k.rb, 1, 6, 5));
    // A range wider than the span reads the sealed ticks only, once each.
    const uint32_t calls = k.in.calls;
    EXPECT_TRUE(rnet_rb_resign_slot_range(k.rb, 1, 0, 0xFFFFFFFFu));
    EXPECT_EQ(k.in.calls - calls, 128u);
    EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(k.rb, 1));
    // Sealing nothing (target below first) changes nothing.
    rnet_rb_seal_inputs(k.rb, 50, 40);
    EXPECT_EQ(rnet_rb_get_seal_base_tick(k.rb), 100u);
}

TEST(RnetRb, ExtendingTheTarget) {
    struct Case {
        uint32_t phase, to;
        bool ok;
        uint32_t target, span, phase_after;
    } cases[] = {
        {3, 1000 + 64, false, 1009, 10, 3},  // span 65
        {3, 1000 + 63, true, 1063, 64, 3},
        {4, 1005, true, 1009, 10, 3},        // at or below: nothing but the phase
        {4, 1020, true, 1020, 21, 3},
        {6, 1010, false, 1009, 10, 6},
        {0, 1005, false, 1009, 10, 0},
        {3, 999, true, 1009, 10, 3},         // below the base but not above the target
    };
    for (const Case& c : cases) {
        Controller k(config());
        k.begin(17, 1000, 1009);
        rnet_rb_seal_inputs(k.rb, 1000, 1009);
        rnet_rb_set_phase(k.rb, c.phase);
        EXPECT_EQ(rnet_rb_extend_target(k.rb, c.to) != 0, c.ok) << c.to;
        EXPECT_EQ(rnet_rb_get_target_tick(k.rb), c.target) << c.to;
        EXPECT_EQ(rnet_rb_get_seal_span(k.rb), c.span) << c.to;
        EXPECT_EQ(rnet_rb_get_phase(k.rb), c.phase_after) << c.to;
    }
    Controller small(config(0, 2, 16));
    small.begin(1, 10, 12);
    rnet_rb_seal_inputs(small.rb, 10, 12);
    EXPECT_FALSE(rnet_rb_extend_target(small.rb, 26));  // beyond the depth
    EXPECT_TRUE(rnet_rb_extend_target(small.rb, 25));
}

TEST(RnetRb, PeerRowsMergeWithoutLettingPredictionsWin) {
    Controller k(config());
    k.in.predicted = {{1, 202}};
    k.in.missing = {{1, 203}, {1, 204}};
    k.begin(33, 200, 205);
    rnet_rb_seal_inputs(k.rb, 200, 205);
    RbeInputFrame rows[6]{};
    for (uint32_t i = 0; i < 6; ++i) {
        rows[i].tick = 200 + i;
        rows[i].buttons = uint16_t(0xA000 + i);
        rows[i].present = 1;
    }
    rows[1].predicted = 1;  // over a real local row: ignored, but the row counts as supplied
    rows[4].present = 0;    // skipped: not supplied
    // The wrong epoch or base is refused, as is a peer target behind ours.
    EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(k.rb, 34, 200, 205, 1, 0, rows, 6));
    EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(k.rb, 33, 199, 205, 1, 0, rows, 6));
    EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(k.rb, 33, 200, 204, 1, 0, rows, 6));
    EXPECT_FALSE(rnet_rb_apply_peer_seal_rows(k.rb, 33, 200, 205, 8, 0, rows, 6));
    ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(k.rb, 33, 200, 205, 1, 0, rows, 6));
    RbeInputFrame f{};
    ASSERT_TRUE(rnet_rb_get_sealed_frame(k.rb, 1, 201, &f));
    EXPECT_EQ(f.buttons, 0x1000 + 201);  // the local real row stayed
    ASSERT_TRUE(rnet_rb_get_sealed_frame(k.rb, 1, 202, &f));
    EXPECT_EQ(f.buttons, 0xA002);
    ASSERT_TRUE(rnet_rb_get_sealed_frame(k.rb, 1, 203, &f));
    EXPECT_EQ(f.buttons, 0xA003);
    EXPECT_EQ(f.tick, 203u);
    EXPECT_FALSE(rnet_rb_peer_seal_rows_complete(k.rb, 1));  // row 4 never came
    rows[0].buttons = 0xB004;
    rows[0].tick = 204;
    // A later peer target extends our table first (the new rows are real here).
    ASSERT_TRUE(rnet_rb_apply_peer_seal_rows(k.rb, 33, 200, 207, 1, 4, rows, 1));
    EXPECT_EQ(rnet_rb_get_target_tick(k.rb), 207u);
    EXPECT_EQ(rnet_rb_get_seal_span(k.rb), 8u);
    EXPECT_TRUE(rnet_rb_peer_seal_rows_complete(k.rb, 1));
    RbeInputFrame out[8];
    uint32_t n = 99;
    ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(k.rb, 1, 3, 3, out, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[1].buttons, 0xB004);
    ASSERT_TRUE(rnet_rb_export_seal_rows_chunk(k.rb, 1, 8, 3, out, &n));
    EXPECT_EQ(n, 0u);
}

TEST(RnetRb, WatermarkTargetsAndLightTips) {
    Controller k(config());
    EXPECT_EQ(rnet_rb_suggest_target(k.rb, 0xFFFFFFFEu, 5), 0xFFFFFFFEu);
    EXPECT_EQ(rnet_rb_suggest_target(k.rb, 10, 40), 42u);
    EXPECT_EQ(rnet_rb_suggest_target(nullptr, 10, 40), 40u);
    struct Light {
        uint32_t load, target, resolved;
        bool want;
    } lights[] = {{10, 12, 0, true}, {10, 13, 0, false}, {10, 26, 5, true}, {10, 27, 5, false}, {4, 8, 5, false},
                  {10, 9, 0, false}};
    for (const Light& l : lights)
        EXPECT_EQ(rnet_rb_is_light_tip_candidate(l.load, l.target, l.resolved) != 0, l.want) << l.load << ".." << l.target;
    k.begin(1, 10, 12);
    EXPECT_TRUE(rnet_rb_recommend_light_tip(k.rb));
    k.begin(2, 10, 12, 1);  // a follower takes the flag from the notice
    EXPECT_FALSE(rnet_rb_recommend_light_tip(k.rb));
    rnet_rb_seal_inputs(k.rb, 10, 20);
    EXPECT_FALSE(rnet_rb_enter_tip_hold(k.rb));  // not verifying yet
    rnet_rb_on_post_diverge(k.rb);
    EXPECT_TRUE(rnet_rb_is_resimulating(k.rb));
    EXPECT_TRUE(rnet_rb_enter_tip_hold(k.rb));
    EXPECT_TRUE(rnet_rb_is_tip_holding(k.rb));
    EXPECT_EQ(rnet_rb_resolved_through(k.rb), 20u);
    rnet_rb_set_peer_convergence(k.rb, 15);
    EXPECT_EQ(rnet_rb_resolved_through(k.rb), 20u);
    rnet_rb_session_reset(k.rb);
    EXPECT_EQ(rnet_rb_get_phase(k.rb), 0u);
    EXPECT_FALSE(rnet_rb_inputs_sealed(k.rb));
    EXPECT_EQ(rnet_rb_resolved_through(k.rb), 20u);  // survives the reset
    rnet_rb_demote_resolved_through(k.rb, 25);
    EXPECT_EQ(rnet_rb_resolved_through(k.rb), 20u);
    rnet_rb_demote_resolved_through(k.rb, 12);
    EXPECT_EQ(rnet_rb_resolved_through(k.rb), 12u);
    char buf[24];
    EXPECT_STREQ(rnet_rb_phase_label(5, buf, sizeof buf), "rb_commit");
    EXPECT_STREQ(rnet_rb_phase_label(9, buf, sizeof buf), "rb_phase_9");
}

TEST(RnetRb, EventQueueHoldsSeven) {
    Controller k(config());
    for (uint8_t i = 0; i < 8; ++i) {
        RNetRbEvent e{};
        e.bytes[0] = i;
        e.bytes[27] = uint8_t(100 + i);
        rnet_rb_enqueue_event(k.rb, &e);
    }
    RNetRbEvent out{};
    for (uint8_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(rnet_rb_drain_next_event(k.rb, &out));
        EXPECT_EQ(out.bytes[0], i);
        EXPECT_EQ(out.bytes[27], 100 + i);
    }
    EXPECT_FALSE(rnet_rb_has_pending_events(k.rb));
    EXPECT_FALSE(rnet_rb_drain_next_event(k.rb, &out));
}

}  // namespace
