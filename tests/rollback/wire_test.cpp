// The pump's phase-wait rule and the wire reconciliation's verdict on one invented row: what is
// recorded only, what waits for a cooldown to end, what the video-media rules soften, and what
// rewinds; and how far a release is scrubbed ahead.
#include <gtest/gtest.h>

#include "netplay/rollback/rb_wire.h"

namespace {

// A wait is over once now - stamp reaches the limit: 5999 - 1000 is 4999 and still waits, 6000 -
// 1000 is exactly 5000 and expires. A stamp of 0 means no wait is running. With now below the
// stamp, the unsigned difference would wrap to a huge value, so that case has to be caught apart.
TEST(RbWire, PhaseWaitsExpireAtTheirLimit) {
    struct Case {
        uint64_t stamp, now, limit;
        int expired;
    } cases[] = {
        {0, 999999, 5000, 0},  // never started
        {1000, 5999, 5000, 0}, {1000, 6000, 5000, 1}, {1000, 7000, 5000, 1},
        {7000, 6000, 5000, 0},  // a clock below its stamp never times out
        {1, 4001, 4000, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_wait_expired(c.stamp, c.now, c.limit), c.expired) << c.stamp << " " << c.now << " " << c.limit;
}

// The first word is the earlier one, the second the later. The answer is 1 when at least one bit
// rises and none falls; from 0xFFBF to 0xFF7F bit 6 rises but bit 7 falls, so it is 0.
TEST(RbWire, ReleaseOnlyLetsGoWithoutPressing) {
    // Active low: a 0 bit is a held button.
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFFFF), 1);  // let go of one
    EXPECT_EQ(rb_wire_release_only(0xFF3F, 0xFF7F), 1);  // let go of one of two
    EXPECT_EQ(rb_wire_release_only(0xFFFF, 0xFFBF), 0);  // a new press
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFF7F), 0);  // let go of one, pressed another
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFFBF), 0);  // no difference
}

// The base for the rows whose buttons differ. The sticks are equal and the silent rule is on, so a
// case needs to set only the flags it is about.
RbWireView differ(bool completed) {
    RbWireView v{};
    v.buttons_differ = true;
    v.completed = completed;
    v.sticks_equal = true;
    v.hc_silent = true;
    return v;
}

// The verdict and the mispredict flag are checked apart because they do not follow each other: a
// suppressed or softened row is promoted and still counts as a mispredict, while an equal row that
// the contract refuses rewinds and does not count.
TEST(RbWire, EachRowGetsItsVerdict) {
    struct Case {
        const char* what;
        RbWireView v;
        RbWireAction want;
        int mispredict;
    };
    // Takes the view by value, so a case changes its own copy and leaves done and live as they are
    // for the others.
    auto with = [](RbWireView v, auto f) {
        f(v);
        return v;
    };
    const RbWireView done = differ(true), live = differ(false);
    // Several cases set two flags to pin which rule wins: suppression comes before the contract,
    // and a release with a stick change misses the soft release but is still promoted because
    // nothing new was pressed. A new press defeats both the media rule and the unlock grace.
    const Case cases[] = {
        {"equal, contract replaces", with(RbWireView{}, [](RbWireView& v) { v.equal = v.sticks_equal = true; v.contract = 2; }),
         RB_WIRE_PROMOTE_EQUAL, 0},
        {"equal while suppressed", with(RbWireView{}, [](RbWireView& v) { v.equal = v.sticks_equal = v.suppressed = true; }),
         RB_WIRE_PROMOTE_EQUAL, 0},
        {"equal, contract refuses", with(RbWireView{}, [](RbWireView& v) { v.equal = v.sticks_equal = true; v.contract = 1; }),
         RB_WIRE_REWIND, 0},
        {"button at a digest-proven tick", with(done, [](RbWireView& v) { v.hc_confirmed = true; }),
         RB_WIRE_PROMOTE_HC_SILENT, 0},
        {"proven tick with the silent rule off", with(done, [](RbWireView& v) { v.hc_confirmed = true; v.hc_silent = false; }),
         RB_WIRE_REWIND, 1},
        {"proven rule needs a completed tick", with(live, [](RbWireView& v) { v.hc_confirmed = true; }), RB_WIRE_REWIND, 1},
        {"suppressed (cooldown)", with(done, [](RbWireView& v) { v.suppressed = true; }), RB_WIRE_PROMOTE_SUPPRESSED, 1},
        {"suppression beats the contract", with(live, [](RbWireView& v) { v.suppressed = true; v.contract = 5; }),
         RB_WIRE_PROMOTE_SUPPRESSED, 1},
        {"stick contract accepts", with(done, [](RbWireView& v) { v.contract = 3; }), RB_WIRE_PROMOTE_CONTRACT, 1},
        {"media defers a release", with(done, [](RbWireView& v) { v.fmv_defer = v.release_only = true; }),
         RB_WIRE_SOFT_RELEASE, 1},
        {"media release with a stick change",
         with(done, [](RbWireView& v) { v.fmv_defer = v.release_only = true; v.sticks_equal = false; }),
         RB_WIRE_PROMOTE_FMV_NOPRESS, 1},
        {"unlock grace softens a release", with(done, [](RbWireView& v) { v.unlock_grace = v.release_only = true; }),
         RB_WIRE_SOFT_UNLOCK, 1},
        {"unlock grace does not soften a press", with(done, [](RbWireView& v) { v.unlock_grace = v.new_press = true; }),
         RB_WIRE_REWIND, 1},
        {"media defers and nothing new pressed", with(done, [](RbWireView& v) { v.fmv_defer = true; }),
         RB_WIRE_PROMOTE_FMV_NOPRESS, 1},
        {"media defers but a press came", with(done, [](RbWireView& v) { v.fmv_defer = v.new_press = true; }),
         RB_WIRE_REWIND, 1},
        {"plain mispredict", done, RB_WIRE_REWIND, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rb_wire_decide(&c.v), c.want) << c.what;
        EXPECT_EQ(rb_wire_is_mispredict(&c.v), c.mispredict) << c.what;
    }
}

// Without a held tip the end is now + 9. From 0xFFFFFFFA that sum would wrap to 3, so the end
// stays at now. With a tip held at 120 and a runway of 4 the end is 124, or now if that is later;
// 0xFFFFFFFE + 4 stops at the largest tick.
TEST(RbWire, ScrubEndsNineTicksAheadOrAtTheHeldRunway) {
    EXPECT_EQ(rb_wire_scrub_end(100, 0, 0, 0), 109u);
    EXPECT_EQ(rb_wire_scrub_end(0xFFFFFFFAu, 0, 0, 0), 0xFFFFFFFAu);  // no wrap near the limit
    EXPECT_EQ(rb_wire_scrub_end(100, 1, 120, 4), 124u);               // the held tip's runway
    EXPECT_EQ(rb_wire_scrub_end(130, 1, 120, 4), 130u);               // never short of now
    EXPECT_EQ(rb_wire_scrub_end(5, 1, 0xFFFFFFFEu, 4), 0xFFFFFFFFu);
}

// Live admission past a held tip at 100 (slack 2).
TEST(RbWire, HeldTipAdmitsOnlyWhatNoCorrectionCanReach) {
    const struct {
        const char* name;
        RbHoldAdmitView v;
        // The reason the tick is held back, or null when it is admitted.
        const char* why;
    } cases[] = {
        {"within the slack, guesses allowed", {false, 0, 102, 100, 2, true, true}, nullptr},
        {"past the slack with every input in and nothing pressed", {false, 0, 103, 100, 2, false, false}, nullptr},
        {"past the slack, a remote input missing", {false, 0, 103, 100, 2, true, false}, "tip_hold_remote"},
        {"past the slack, a button down", {false, 0, 103, 100, 2, false, true}, "tip_hold_buttons"},
        {"a re-replay owed from the tip", {true, 100, 101, 100, 0, false, false}, "tip_hold_deferred"},
        {"a re-replay owed from this very tick", {true, 101, 101, 100, 0, false, false}, nullptr},
        {"slack 0 while a re-replay is owed: the tick after the tip checks its inputs", {true, 101, 101, 100, 0, true, false},
         "tip_hold_remote"},
        {"no wrap at the top", {false, 0, 0xFFFFFFFFu, 0xFFFFFFFEu, 8, true, true}, nullptr},
    };
    // Slack 2 past a tip at 100 lets ticks up to 102 in unchecked; 103 needs every remote input in
    // and no button down. In the last case 0xFFFFFFFE + 8 would wrap to 6 and make the tick look
    // past the slack, and its two flags would then hold it.
    for (const auto& c : cases) {
        const char* why = rb_wire_tip_hold_admit(&c.v);
        if (c.why) EXPECT_STREQ(why, c.why) << c.name;
        else EXPECT_EQ(why, nullptr) << c.name;
    }
}

// A remote seat's wire rows past a held tip at 100 (its row there: button 0xffef, sticks 0).
TEST(RbWire, CoalesceFindsTheFirstChangePastTheHeldTip) {
    // The scripted seat has rows up to have_through. From the tick in change on, its button is let
    // go and its stick takes the given value.
    struct Wire {
        uint32_t have_through, change;
        int8_t stick;
    };
    // Returns 0 and leaves out alone past have_through, which is how a row that has not arrived
    // looks to the search.
    const auto wire = [](const void* u, uint32_t tick, RbWirePad* out) -> int {
        const Wire* w = static_cast<const Wire*>(u);
        if (tick > w->have_through) return 0;
        *out = {uint16_t(tick >= w->change ? 0xffff : 0xffef), int8_t(tick >= w->change ? w->stick : 0), 0};
        return 1;
    };
    // An edge of 0 means no change was found. The runway counts from the tip and includes its last
    // tick: 100 + 24 is 124, so a change at 124 is found and one at 125 is not. A gap ends the
    // search: with rows only up to 104, tick 105 is missing and the change at 106 is not reported.
    const struct {
        const char* name;
        Wire w;
        uint32_t runway, edge;
    } cases[] = {
        {"the release", {130, 106, 0}, 24, 106},
        {"the first tick past the tip", {130, 101, 0}, 24, 101},
        {"a row missing before the change", {104, 106, 0}, 24, 0},
        {"no change within the runway", {130, 125, 0}, 24, 0},
        {"the change at the runway's last tick", {130, 124, 0}, 24, 124},
        {"no runway", {130, 101, 0}, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rb_wire_coalesce_edge(100, c.runway, {0xffef, 0, 0}, wire, &c.w), c.edge) << c.name;
    // A stick that moves counts as much as a button.
    const auto stick_only = [](const void*, uint32_t tick, RbWirePad* out) -> int {
        *out = {0xffef, int8_t(tick >= 103 ? 40 : 0), 0};
        return 1;
    };
    // The buttons stay at 0xffef throughout, so only the stick's step from 0 to 40 can give 103.
    // The reader ignores its user pointer, so null will do.
    EXPECT_EQ(rb_wire_coalesce_edge(100, 24, {0xffef, 0, 0}, stick_only, nullptr), 103u);
}

}  // namespace
