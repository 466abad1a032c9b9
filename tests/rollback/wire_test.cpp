// The pump's phase-wait rule and the wire reconciliation's verdict on one invented row: what is
// recorded only, what waits for a cooldown to end, what the video-media rules soften, and what
// rewinds; and how far a release is scrubbed ahead.
#include <gtest/gtest.h>

#include "netplay/rollback/rb_wire.h"

namespace {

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

TEST(RbWire, ReleaseOnlyLetsGoWithoutPressing) {
    // Active low: a 0 bit is a held button.
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFFFF), 1);  // let go of one
    EXPECT_EQ(rb_wire_release_only(0xFF3F, 0xFF7F), 1);  // let go of one of two
    EXPECT_EQ(rb_wire_release_only(0xFFFF, 0xFFBF), 0);  // a new press
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFF7F), 0);  // let go of one, pressed another
    EXPECT_EQ(rb_wire_release_only(0xFFBF, 0xFFBF), 0);  // no difference
}

RbWireView differ(bool completed) {
    RbWireView v{};
    v.buttons_differ = true;
    v.completed = completed;
    v.sticks_equal = true;
    v.hc_silent = true;
    return v;
}

TEST(RbWire, EachRowGetsItsVerdict) {
    struct Case {
        const char* what;
        RbWireView v;
        RbWireAction want;
        int mispredict;
    };
    auto with = [](RbWireView v, auto f) {
        f(v);
        return v;
    };
    const RbWireView done = differ(true), live = differ(false);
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

TEST(RbWire, ScrubEndsNineTicksAheadOrAtTheHeldRunway) {
    EXPECT_EQ(rb_wire_scrub_end(100, 0, 0, 0), 109u);
    EXPECT_EQ(rb_wire_scrub_end(0xFFFFFFFAu, 0, 0, 0), 0xFFFFFFFAu);  // no wrap near the limit
    EXPECT_EQ(rb_wire_scrub_end(100, 1, 120, 4), 124u);               // the held tip's runway
    EXPECT_EQ(rb_wire_scrub_end(130, 1, 120, 4), 130u);               // never short of now
    EXPECT_EQ(rb_wire_scrub_end(5, 1, 0xFFFFFFFEu, 4), 0xFFFFFFFFu);
}

}  // namespace
