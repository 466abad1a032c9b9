// Which ticks keep a rollback snapshot: the interval, the dense window and what it may not drop.
#include <gtest/gtest.h>

#include <set>

#include "netplay/rollback/rb_snap.h"

namespace {

TEST(RbSnapCadence, DecisionTable) {
    struct Case {
        uint32_t tick, interval, dense;
        int replaying, hold, want;
    } cases[] = {
        {32, 16, 8, 0, 0, RB_SNAP_TAKE},  {33, 16, 8, 0, 0, RB_SNAP_TAKE_DENSE}, {33, 16, 0, 0, 0, RB_SNAP_SKIP},
        {33, 16, 0, 1, 0, RB_SNAP_TAKE},  {33, 16, 8, 1, 0, RB_SNAP_TAKE_DENSE}, {33, 1, 0, 0, 0, RB_SNAP_TAKE},
        {0, 16, 0, 0, 0, RB_SNAP_TAKE},   {32, 16, 8, 0, 1, RB_SNAP_TAKE_DENSE}, {33, 16, 0, 0, 1, RB_SNAP_SKIP},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_snap_cadence(c.tick, c.interval, c.dense, c.replaying, c.hold), c.want)
            << "tick " << c.tick << " iv " << c.interval << " dense " << c.dense << " replay " << c.replaying
            << " hold " << c.hold;
}

// A small ring: the ticks that hold a snapshot.
struct Ring {
    std::set<uint32_t> held, kept;  // kept: ticks the engine still needs
    static int keep(void* u, uint32_t t) { return static_cast<Ring*>(u)->kept.count(t) ? 1 : 0; }
    static void drop(void* u, uint32_t t) { static_cast<Ring*>(u)->held.erase(t); }
    void play(RbDenseFifo* f, uint32_t from, uint32_t to, uint32_t iv, uint32_t dense, uint32_t protect = 0) {
        RbDenseEnv env{this, keep, drop, protect};
        for (uint32_t t = from; t <= to; ++t) {
            const int c = rb_snap_cadence(t, iv, dense, 0, 0);
            if (c == RB_SNAP_TAKE_DENSE) rb_dense_push(f, t, dense, &env);
            if (c != RB_SNAP_SKIP) held.insert(t);
        }
    }
};

TEST(RbSnapCadence, IntervalTicksStayAndOnlyTheNewestDenseTicksKeepTheirs) {
    struct Case {
        uint32_t iv, dense;
        std::set<uint32_t> want;
    } cases[] = {
        {16, 8, {0, 16, 32, 42, 43, 44, 45, 46, 47, 48, 49, 50}},
        {16, 0, {0, 16, 32, 48}},
        {4, 2, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 49, 50}},
    };
    for (const Case& c : cases) {
        Ring r;
        RbDenseFifo f{};
        r.play(&f, 0, 50, c.iv, c.dense);
        EXPECT_EQ(r.held, c.want) << "interval " << c.iv << " dense " << c.dense;
    }
}

TEST(RbSnapCadence, NeededTicksAndAProtectedSpanSurviveTheFifo) {
    // The episode's load (36) and the agreed span (40..41) keep their snapshots after leaving
    // the FIFO.
    Ring r;
    r.kept = {36, 40, 41};
    RbDenseFifo f{};
    r.play(&f, 33, 60, 16, 4);
    EXPECT_EQ(r.held, (std::set<uint32_t>{36, 40, 41, 48, 57, 58, 59, 60}));

    // Above a protected tick nothing leaves; the window widens to the whole FIFO.
    Ring p;
    RbDenseFifo g{};
    p.play(&g, 1, 10, 16, 4);
    EXPECT_EQ(p.held, (std::set<uint32_t>{7, 8, 9, 10}));
    p.play(&g, 11, 40, 16, 4, 9);
    EXPECT_EQ(g.n, uint32_t(RB_DENSE_CAP));
    for (uint32_t t = 10; t <= 33; ++t) EXPECT_TRUE(p.held.count(t)) << t;
    EXPECT_FALSE(p.held.count(7));
    EXPECT_FALSE(p.held.count(9));

    // A re-replay from 56 forgets the entries above it; they no longer count against the window.
    RbDenseFifo h{};
    Ring q;
    q.play(&h, 49, 60, 16, 8);
    rb_dense_forget_after(&h, 56);
    EXPECT_EQ(h.n, 4u);
    q.play(&h, 57, 60, 16, 8);
    EXPECT_EQ(q.held, (std::set<uint32_t>{53, 54, 55, 56, 57, 58, 59, 60}));
}

TEST(RbSnapCadence, SettingsOutsideTheirRangeKeepTheDefault) {
    struct Case {
        const char* text;
        uint32_t lo, hi, want;
    } cases[] = {
        {nullptr, 1, 32, 16}, {"", 1, 32, 16}, {"0", 1, 32, 16},  {"33", 1, 32, 16}, {"x", 1, 32, 16},
        {"8x", 1, 32, 16},    {"-4", 1, 32, 16}, {"1", 1, 32, 1}, {"32", 1, 32, 32}, {"25", 0, 24, 16},
        {"0", 0, 24, 0},      {"24", 0, 24, 24},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rb_snap_setting(c.text, 16, c.lo, c.hi), c.want) << (c.text ? c.text : "unset");
}

}  // namespace
