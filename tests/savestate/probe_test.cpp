// The post-load probe: armed by a load only when switched on, one line per frame while the
// guest draws nothing, the end of a stall with its addresses, and its end after 300 frames.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/memory.h"
#include "savestate/load_hooks.h"
#include "savestate/savestate_services.h"
#include "tests/savestate/state_fixture.h"
#include "tests/support/switch_env.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PostLoadProbe : public ::testing::Test {
protected:
    void SetUp() override {
        savestate_test::bring_up();
        cpu = g_psx_cpu;
        post_load_probe_reset_for_tests();
    }
    void TearDown() override {
        kv_test::set_switch("PSX_POST_LOAD_PROBE", nullptr);
        post_load_probe_reset_for_tests();
    }
    std::string load_and_step(int frames, int draw_from = 1000) {
        testing::internal::CaptureStderr();
        psx_frontend_on_savestate_loaded();
        for (int i = 0; i < frames; ++i) {
            if (i >= draw_from) psx_write_word(0x1F801810, 0xE1000000u);  // one GP0 word
            post_load_probe_step(&cpu, 0, 1);
        }
        return testing::internal::GetCapturedStderr();
    }
    CPUState cpu{};
};

TEST_F(PostLoadProbe, OnlyAValueBeginningWithOneSwitchesItOn) {
    kv_test::set_switch("PSX_POST_LOAD_PROBE", "yes");
    const std::string out = load_and_step(3);
    EXPECT_EQ(out.find("post_load_probe"), std::string::npos) << out;
    EXPECT_EQ(post_load_probe_active(), 0);
}

TEST_F(PostLoadProbe, StalledFramesPrintEveryFrameAndTheRunEndsAfter300) {
    kv_test::set_switch("PSX_POST_LOAD_PROBE", "1");
    const std::string out = load_and_step(301);
    EXPECT_NE(out.find("savestate: post_load_probe armed (300 vblanks;"), std::string::npos) << out;
    // Nothing drawn at all: every frame is a stall and prints, and the run ends still stalled.
    EXPECT_EQ(count_of(out, "post_load_probe #"), 300u);
    EXPECT_NE(out.find("post_load_probe #300: "), std::string::npos);
    EXPECT_NE(out.find("post_load_probe stall_pcs (done-still-stalled):"), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("post_load_probe DONE: n=300"), std::string::npos);
    EXPECT_EQ(post_load_probe_active(), 0);
}

TEST_F(PostLoadProbe, DrawingAgainEndsTheStallAndThinsTheLines) {
    kv_test::set_switch("PSX_POST_LOAD_PROBE", "1");
    const std::string out = load_and_step(60, 2);
    EXPECT_NE(out.find("post_load_probe STALL_END at #3 after 2 vblanks"), std::string::npos) << out.substr(0, 3000);
    EXPECT_NE(out.find("post_load_probe stall_pcs (end):"), std::string::npos);
    // Up to the 32nd frame every one prints; after it, drawing frames only every 15th.
    EXPECT_NE(out.find("post_load_probe #32: "), std::string::npos);
    EXPECT_EQ(out.find("post_load_probe #33: "), std::string::npos);
    EXPECT_NE(out.find("post_load_probe #45: "), std::string::npos);
    EXPECT_EQ(post_load_probe_active(), 1);
}

}  // namespace
