// The stick-correction contract: when a corrected remote stick must replace the prediction
// (a rollback) and when it is noise that may stand.
#include <gtest/gtest.h>

#include "netplay/rollback/rnet_input_contract.h"

namespace {

// Builds one side of a comparison. Stick values pass through int8_t, so x and y must stay within
// -128..127. The tick is the same in every frame, so a pair can differ only in stick, buttons and
// the predicted flag.
RNetContractFrame fr(int x, int y, int predicted = 0, uint16_t buttons = 0xFFFF) {
    RNetContractFrame f{};
    f.tick = 10;
    f.buttons = buttons;
    f.stick_x = int8_t(x);
    f.stick_y = int8_t(y);
    f.predicted = uint8_t(predicted);
    return f;
}

// Both stubs ignore their user pointer, so the hook sets that use them can leave `user` null.
int yes(void*, const RNetContractFrame*) { return 1; }
int yes_replay(void*, const RNetContractFrame*, int, const RNetInputContractParams*) { return 1; }

// Each row weighs a held frame P against its correction R. Releases, reversals, dash-gate
// crossings and button changes expect 0, while corrections that may stand expect a code naming the
// rule that kept them, such as 5 for jitter and 6 for drift.
TEST(InputContract, DecisionTable) {
    RNetInputContractParams p;
    rnet_input_contract_params_init_defaults(&p);
    RNetInputContractHooks gate{};
    gate.promote_gate = yes;
    RNetInputContractHooks replay{};
    replay.exact_replay = yes_replay;
    struct Case {
        const char* name;
        RNetContractFrame P, R;
        // The same change is judged differently on live and completed ticks: 70,10 to 68,9 gives 5
        // when completed, and 9 when live in the hook table below.
        int completed;
        // The pair 60,10 to 58,8 runs twice to show what the gate hook adds: 7 with it, 0 without
        // hooks.
        const RNetInputContractHooks* hooks;
        int want;
    } cases[] = {
        {"identical", fr(5, 5), fr(5, 5), 0, nullptr, 2},
        {"identical, replay asked", fr(5, 5, 1), fr(5, 5), 0, &replay, 1},
        {"live release", fr(40, 0), fr(5, 3), 0, nullptr, 0},
        {"live small change", fr(40, 0), fr(30, 2), 0, nullptr, 9},
        {"live press from rest", fr(10, 0), fr(13, 0), 0, nullptr, 0},
        {"live opposite X", fr(20, 0), fr(-20, 0), 0, nullptr, 0},
        {"completed, predicted, gate", fr(60, 10, 1), fr(58, 8), 1, &gate, 7},
        {"completed, predicted, no hooks", fr(60, 10, 1), fr(58, 8), 1, nullptr, 0},
        {"completed jitter", fr(70, 10), fr(68, 9), 1, nullptr, 5},
        {"completed drift", fr(70, 10), fr(62, 9), 1, nullptr, 6},
        {"dash gate: P above, R below", fr(60, 10), fr(50, 8), 1, nullptr, 0},
        {"dash gate: P below, R above", fr(50, 0), fr(60, 0), 1, nullptr, 0},
        {"digital mark", fr(85, 10), fr(84, 10), 1, nullptr, 0},
        {"completed, buttons differ", fr(70, 10, 0, 0xFFEF), fr(70, 10), 1, nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rnet_input_contract_stick_replace_decide(&c.P, &c.R, c.completed, &p, c.hooks), c.want) << c.name;
}

// The class codes are a separate numbering from the decision codes: jitter is 3 here but 5 as a
// decision, and 5 here means opposite directions.
TEST(InputContract, ClassesAndGates) {
    RNetInputContractParams p;
    rnet_input_contract_params_init_defaults(&p);
    struct Case {
        const char* name;
        RNetContractFrame P, R;
        int want;
    } cases[] = {
        {"buttons", fr(0, 0, 0, 0xFFEF), fr(0, 0), 0}, {"release", fr(40, 0), fr(3, 0), 1},
        {"press from rest", fr(8, 0), fr(20, 0), 2},   {"jitter", fr(40, 20), fr(42, 21), 3},
        {"drift", fr(40, 20), fr(48, 25), 4},          {"opposite Y", fr(40, 20), fr(40, -20), 5},
    };
    for (const Case& c : cases) EXPECT_EQ(rnet_input_contract_classify_correction(&c.P, &c.R, &p), c.want) << c.name;
    EXPECT_TRUE(rnet_input_contract_stick_dash_gate_disagree_x(50, 60, &p));
    // The side counts as well as the size: 60 and -60 are equally far out, yet they disagree.
    EXPECT_TRUE(rnet_input_contract_stick_dash_gate_disagree_x(60, -60, &p));
    EXPECT_FALSE(rnet_input_contract_stick_dash_gate_disagree_x(60, 70, &p));
    // With the gate at 0, the 50/60 pair that disagreed above no longer does.
    p.dash_gate = 0;
    EXPECT_FALSE(rnet_input_contract_stick_dash_gate_disagree_x(50, 60, &p));
    // Restores the defaults, because the zeroed gate would otherwise carry over into the checks
    // below.
    rnet_input_contract_params_init_defaults(&p);
    EXPECT_FALSE(rnet_input_contract_stick_looks_analog(85, 40, &p));
    // -128 is the int8_t minimum and its magnitude, 128, does not fit in that type, so this covers
    // the edge of the stick range.
    EXPECT_TRUE(rnet_input_contract_stick_looks_analog(-128, 0, &p));
    // Absent frames count as a significant change.
    EXPECT_TRUE(rnet_input_contract_correction_is_significant(nullptr, nullptr, 0, &p));
}

// The caller's hooks are asked at their own points only: a hook that answered yes elsewhere
// would keep a correction that must roll back, or roll back noise.
struct Asked {
    // One counter per hook, so a test can tell a hook that was never asked from one that declined.
    int exact = 0, equal = 0, delta = 0, veto = 0, live = 0;
    // The -1 start values match none of the expected arguments, so a hook that was not called
    // cannot pass for one that was.
    int dx = -1, dy = -1, jitter = -1, predicted = -1;
    int rest = -1;
    bool answer = true;
};
// Every recording hook casts the user pointer without a check, so `h.user` must point to a live
// Asked whenever one is installed.
int h_exact(void* u, const RNetContractFrame*, int, const RNetInputContractParams*) {
    auto* a = static_cast<Asked*>(u);
    ++a->exact;
    return a->answer;
}
int h_equal(void* u, const RNetContractFrame*, int, const RNetInputContractParams*) {
    auto* a = static_cast<Asked*>(u);
    ++a->equal;
    return a->answer;
}
// This hook receives plain differences instead of a frame, so they are stored for the test to
// inspect.
int h_delta(void* u, int dx, int dy, int jitter, int predicted) {
    auto* a = static_cast<Asked*>(u);
    ++a->delta;
    a->dx = dx;
    a->dy = dy;
    a->jitter = jitter;
    a->predicted = predicted;
    return a->answer;
}
int h_veto(void* u, const RNetContractFrame*) {
    auto* a = static_cast<Asked*>(u);
    ++a->veto;
    return a->answer;
}
int h_live(void* u, const RNetContractFrame*, int rest, const RNetInputContractParams*) {
    auto* a = static_cast<Asked*>(u);
    ++a->live;
    a->rest = rest;
    return a->answer;
}

// The result alone cannot prove that a hook was skipped, since another rule may give the same
// code. Each row therefore checks both the decision and the number of calls.
TEST(InputContract, HooksAreAskedAtTheirOwnStep) {
    RNetInputContractParams p;
    rnet_input_contract_params_init_defaults(&p);
    enum Hook { kEqual, kDelta, kVeto, kLive };
    struct Case {
        const char* name;
        Hook only;  // the one hook installed
        RNetContractFrame P, R;
        int completed;
        bool answer;
        int want, asked;
    } cases[] = {
        {"equal buttons accepted", kEqual, fr(70, 10), fr(20, 0), 1, true, 3, 1},
        {"equal buttons declined: release", kEqual, fr(70, 10), fr(2, 0), 1, false, 0, 1},
        {"buttons differ: not asked", kEqual, fr(70, 10, 0, 0xFFEF), fr(70, 12), 1, true, 0, 0},
        {"delta accepted", kDelta, fr(70, 10, 1), fr(60, 4), 1, true, 4, 1},
        {"delta not asked on a live tick", kDelta, fr(70, 10), fr(68, 9), 0, true, 9, 0},
        {"veto over jitter", kVeto, fr(70, 10), fr(68, 9), 1, true, 0, 1},
        {"no veto: jitter", kVeto, fr(70, 10), fr(68, 9), 1, false, 5, 1},
        {"live accepted", kLive, fr(40, 0), fr(-30, 0), 0, true, 8, 1},
        {"live release: not asked", kLive, fr(40, 0), fr(2, 0), 0, true, 0, 0},
        {"live not asked on a completed tick", kLive, fr(70, 10), fr(68, 9), 1, true, 5, 0},
    };
    for (const Case& c : cases) {
        // A fresh record for each row keeps earlier calls out of the count.
        Asked a;
        a.answer = c.answer;
        RNetInputContractHooks h{};
        h.user = &a;
        if (c.only == kEqual) h.equal_buttons_accept = h_equal;
        if (c.only == kDelta) h.delta_accept = h_delta;
        if (c.only == kVeto) h.veto = h_veto;
        if (c.only == kLive) h.live_accept = h_live;
        EXPECT_EQ(rnet_input_contract_stick_replace_decide(&c.P, &c.R, c.completed, &p, &h), c.want) << c.name;
        // Only one of these hooks is installed per row, so the sum is that hook's own count.
        EXPECT_EQ(a.equal + a.delta + a.veto + a.live, c.asked) << c.name;
    }
    // What the delta and live hooks are told.
    Asked a;
    RNetInputContractHooks h{};
    h.user = &a;
    h.delta_accept = h_delta;
    h.live_accept = h_live;
    const RNetContractFrame P = fr(70, 10, 1), R = fr(60, 4), L = fr(40, 0), M = fr(-30, 0);
    // The low byte is 1, so this is a completed tick and the delta hook is asked: 70 - 60 = 10 and
    // 10 - 4 = 6. Both hooks are installed, so the tick kind decides which one records.
    rnet_input_contract_stick_replace_decide(&P, &R, 0x100 | 1, &p, &h);
    EXPECT_EQ(a.dx, 10);
    EXPECT_EQ(a.dy, 6);
    EXPECT_EQ(a.jitter, 3);
    EXPECT_EQ(a.predicted, 1);
    rnet_input_contract_stick_replace_decide(&L, &M, 0x100, &p, &h);  // only the low byte counts
    EXPECT_EQ(a.rest, 12 + 30);
    // An identical frame asks for a replay only when it was predicted.
    h = RNetInputContractHooks{};
    // The reset above also cleared the user pointer, and h_exact would write through null without
    // this line.
    h.user = &a;
    h.exact_replay = h_exact;
    // The predicted flag is 0 here, so the result is 2 and the replay hook stays unasked; the
    // predicted twin in the decision table gives 1.
    const RNetContractFrame real_same = fr(5, 5);
    EXPECT_EQ(rnet_input_contract_stick_replace_decide(&real_same, &real_same, 1, &p, &h), 2);
    EXPECT_EQ(a.exact, 0);
}

// The digital flag is an argument and not part of the frame, so the same pair can run with and
// without it: 5,85 to 3,20 is insignificant with the flag and significant without.
TEST(InputContract, DigitalNearAxisCorrectionIsNotSignificant) {
    RNetInputContractParams p;
    rnet_input_contract_params_init_defaults(&p);
    struct Case {
        const char* name;
        // The rows bracket the limits: an off-axis value of 14 still passes with the digital flag
        // and 15 does not, while a move from rest to 14,14 is significant under the ordinary limit
        // of 12.
        RNetContractFrame P, R;
        int digital, want;
    } cases[] = {
        {"Y mark let go near the axis", fr(5, 85), fr(3, 20), 1, 0},
        {"the same without the digital flag", fr(5, 85), fr(3, 20), 0, 1},
        {"X mark let go near the axis", fr(-85, 14), fr(25, 14), 1, 0},
        {"R.x too far off the axis", fr(5, 85), fr(15, 20), 1, 1},
        {"both marked", fr(5, 85), fr(5, -85), 1, 1},
        {"digital rest limit 14", fr(0, 0), fr(14, 14), 1, 0},
        {"rest limit 12", fr(0, 0), fr(14, 14), 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rnet_input_contract_correction_is_significant(&c.P, &c.R, c.digital, &p), c.want) << c.name;
}

}  // namespace
