// The decision a realignment takes when its fork comes back: the first request realigns
// plainly, a repeat at the same tick caps the next load below the last realign tick, the
// fourth in a row is a storm (no reload, long cooldown), and agreement past the fork clears it.
#include <gtest/gtest.h>

#include "netplay/rollback/rb_fork.h"

namespace {

TEST(RbFork, RepeatsCapThenStormAndAgreementClears) {
    struct Step {
        uint32_t fork, last_realign;
        int storm, cap_lowered;
        uint32_t cls, cooldown, cap, ceiling;
    } steps[] = {
        {24, 0, 0, 0, 0, 0, 0, 23},     // first: plain realignment below the fork
        {24, 16, 0, 1, 2, 48, 16, 15},  // back again: load below 16 from now on
        {24, 8, 0, 1, 2, 48, 8, 7},     // and again after a load at 8: the cap only goes down
        {24, 8, 1, 0, 2, 600, 8, 7},    // fourth in a row: storm
        {40, 8, 0, 0, 0, 0, 8, 7},      // another fork starts a new streak; the cap stays
        {40, 30, 0, 0, 2, 48, 8, 7},    // a higher last realign never raises the cap
    };
    RbForkState st{};
    int i = 0;
    for (const Step& s : steps) {
        const RbForkDecision d = rb_fork_decide(&st, s.fork, s.last_realign);
        EXPECT_EQ(d.storm, s.storm) << "step " << i;
        EXPECT_EQ(d.cap_lowered, s.cap_lowered) << "step " << i;
        EXPECT_EQ(d.cls, s.cls) << "step " << i;
        EXPECT_EQ(d.cooldown, s.cooldown) << "step " << i;
        EXPECT_EQ(st.cap, s.cap) << "step " << i;
        EXPECT_EQ(rb_fork_load_ceiling(&st, s.fork), s.ceiling) << "step " << i;
        ++i;
    }
    // Agreement below the fork mends nothing; at or past it, cap and streak go.
    EXPECT_EQ(rb_fork_agreed(&st, 39), 0);
    EXPECT_EQ(st.cap, 8u);
    EXPECT_EQ(rb_fork_agreed(&st, 40), 1);
    EXPECT_EQ(st.cap, 0u);
    EXPECT_EQ(rb_fork_load_ceiling(&st, 40), 39u);
    const RbForkDecision again = rb_fork_decide(&st, 40, 30);
    EXPECT_EQ(again.cls, 0u) << "a fresh streak after agreement";
    // Edges: no state, a fork at 0.
    EXPECT_EQ(rb_fork_decide(nullptr, 5, 1).cls, 0u);
    EXPECT_EQ(rb_fork_load_ceiling(nullptr, 0), 0u);
}

}  // namespace
