// The players' device kinds from the settings' text, and the PSX_DEV_INPUT switch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/sio/pad_input.h"
#include "tests/support/switch_env.h"

namespace {

TEST(PadInput, DeviceKinds) {
    struct Case {
        const char* text;
        int kind;
    };
    for (const Case& c : {Case{"", 0}, Case{"none", 0}, Case{"keyboard", 1}, Case{"auto", 2}, Case{"gamepad", 2},
                          Case{"controller", 2}, Case{"03000000de280000ff11000001000000", 2}})
        EXPECT_EQ(player_device_kind(c.text), c.kind) << c.text;
}

TEST(PadInput, DevInputSwitch) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : {Case{" On ", true}, Case{"1", true}, Case{"YES", true}, Case{"true", true},
                          Case{"0", false}, Case{"enabled", false}, Case{nullptr, false}}) {
        if (c.value) kv_test::set_switch("PSX_DEV_INPUT", c.value);
        else kv_test::set_switch("PSX_DEV_INPUT", nullptr);
        dev_any_input_forget();
        EXPECT_EQ(dev_any_input_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
    kv_test::set_switch("PSX_DEV_INPUT", "1");
    EXPECT_FALSE(dev_any_input_enabled()) << "read once";
    kv_test::set_switch("PSX_DEV_INPUT", nullptr);
    dev_any_input_forget();
}

}  // namespace
