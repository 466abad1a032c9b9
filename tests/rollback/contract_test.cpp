// The stick-correction contract: when a corrected remote stick must replace the prediction
// (a rollback) and when it is noise that may stand.
#include <gtest/gtest.h>

#include "netplay/rollback/rnet_input_contract.h"

namespace {

RNetContractFrame fr(int x, int y, int predicted = 0, uint16_t buttons = 0xFFFF) {
    RNetContractFrame f{};
    f.tick = 10;
    f.buttons = buttons;
    f.stick_x = int8_t(x);
    f.stick_y = int8_t(y);
    f.predicted = uint8_t(predicted);
    return f;
}

int yes(void*, const RNetContractFrame*) { return 1; }
int yes_replay(void*, const RNetContractFrame*, int, const RNetInputContractParams*) { return 1; }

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
        int completed;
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
    EXPECT_TRUE(rnet_input_contract_stick_dash_gate_disagree_x(60, -60, &p));
    EXPECT_FALSE(rnet_input_contract_stick_dash_gate_disagree_x(60, 70, &p));
    p.dash_gate = 0;
    EXPECT_FALSE(rnet_input_contract_stick_dash_gate_disagree_x(50, 60, &p));
    rnet_input_contract_params_init_defaults(&p);
    EXPECT_FALSE(rnet_input_contract_stick_looks_analog(85, 40, &p));
    EXPECT_TRUE(rnet_input_contract_stick_looks_analog(-128, 0, &p));
    EXPECT_TRUE(rnet_input_contract_correction_is_significant(nullptr, nullptr, 0, &p));
}

}  // namespace
