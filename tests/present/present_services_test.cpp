/*
 * Exercises the host's presentation services through one fixture: present records, screenshot
 * requests, 60 FPS smoothing, latency figures, stack samples and load transitions. Their state is
 * global, so SetUp resets it and installs a fake clock before each test, and TearDown puts the
 * clock and the smoothing switch back. The ring tests write more records than a ring holds and
 * then read by running index, where a getter returns 0 for a record that is overwritten or not
 * written yet.
 */
#include "host/present_services.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/startup_config.h"
#include "tests/present/fake_clock.h"

namespace {

class PresentServices : public ::testing::Test {
protected:
    void SetUp() override {
        present_services_reset_for_test();
        present_shot_set_refusal(0, 0);
        FakeClock::install();
    }
    void TearDown() override {
        host_clock_set(nullptr);
        g_smooth_60fps = false;
    }
};

TEST_F(PresentServices, RingKeepsTheLast4096Records) {
    // The width carries the loop index, so a record read back tells which commit it came from.
    for (int i = 0; i < 5000; ++i) present_ring_commit(PRESENT_CANONICAL, 320, 240, uint16_t(i));
    PresentRecord r{};
    EXPECT_EQ(present_ring_total(), 5000u);
    // Of 5000 commits the last 4096 remain, indices 904 to 4999; 903 is the newest one lost.
    EXPECT_EQ(present_ring_get(5000 - 4097, &r), 0) << "overwritten";
    ASSERT_EQ(present_ring_get(5000 - 4096, &r), 1);
    EXPECT_EQ(r.presented_w, 5000 - 4096);
    ASSERT_EQ(present_ring_get(4999, &r), 1);
    EXPECT_EQ(r.presented_w, 4999);
    EXPECT_EQ(r.kind, PRESENT_CANONICAL);
    EXPECT_EQ(present_ring_get(5000, &r), 0) << "not written yet";
    EXPECT_STREQ(present_kind_name(PRESENT_BLANK), "blank");
}

TEST_F(PresentServices, ScreenshotHandshake) {
    char path[512];
    EXPECT_EQ(present_shot_take(path, sizeof path), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    present_shot_set_refusal(1, 0);
    EXPECT_EQ(present_shot_request("/tmp/a.png"), 0) << "headless";
    present_shot_set_refusal(0, 1);
    EXPECT_EQ(present_shot_request("/tmp/a.png"), 0) << "Vulkan cannot read back";
    present_shot_set_refusal(0, 0);
    const uint32_t seq = present_shot_seq();
    // Requested from another thread, as the debug server does.
    std::thread t([] { EXPECT_EQ(present_shot_request("/tmp/b.png"), 1); });
    // Joined before the take, so the request is certain to be pending by then.
    t.join();
    ASSERT_EQ(present_shot_take(path, sizeof path), 1);
    EXPECT_STREQ(path, "/tmp/b.png");
    EXPECT_EQ(present_shot_take(path, sizeof path), 0) << "taken once";
    // A failed shot still advances the sequence number, so a waiter sees that it ended and then
    // asks present_shot_ok how.
    present_shot_done(0);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0);
    const std::string longp(600, 'x');
    ASSERT_EQ(present_shot_request(longp.c_str()), 1);
    char small[8];
    // The path is cut to the buffer: 7 characters and the terminator.
    ASSERT_EQ(present_shot_take(small, sizeof small), 1);
    EXPECT_STREQ(small, "xxxxxxx");
}

// 64 opaque pixels, the 8 x 8 frame the smoothing tests pass.
std::vector<uint32_t> frame(uint32_t c, size_t n = 64) { return std::vector<uint32_t>(n, 0xFF000000u | c); }

TEST_F(PresentServices, SmoothingBlendsTheFirstNewFrameAfterARepeat) {
    g_smooth_60fps = true;
    const uint32_t A = 0x204060, B = 0x2060A0, C = 0x40A0E0;
    // Each image comes twice, as a 30 FPS guest looks at 60 Hz.
    std::vector<uint32_t> seq[] = {frame(A), frame(A), frame(B), frame(B), frame(C), frame(C)};
    std::vector<uint32_t> shown;
    testing::internal::CaptureStdout();
    for (auto& f : seq) {
        smooth_60_present(f.data(), 8, 8, true);
        // Smoothing writes into the caller's buffer, so the pixel is read after the call.
        shown.push_back(f[0]);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Halves each channel before adding; the mask drops the bit that the shift moves in from the
    // channel above. For B and A: 0x103050 + 0x102030 = 0x205080.
    auto blend = [](uint32_t a, uint32_t b) { return 0xFF000000u | (((a >> 1) & 0x7f7f7f) + ((b >> 1) & 0x7f7f7f)); };
    const std::vector<uint32_t> expected = {0xFF000000u | A, 0xFF000000u | A, blend(B, A), 0xFF000000u | B,
                                            blend(C, B),     0xFF000000u | C};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(out, "kelvaroth: 60 FPS smoothing active (guest timing preserved)\n") << "announced once";
}

TEST_F(PresentServices, SmoothingLeavesSceneCutsAndDisabledFramesAlone) {
    g_smooth_60fps = true;
    auto a = frame(0x000000), a2 = frame(0x000000), b = frame(0xFFFFFF);
    smooth_60_present(a.data(), 8, 8, true);
    smooth_60_present(a2.data(), 8, 8, true);
    smooth_60_present(b.data(), 8, 8, true);
    EXPECT_EQ(b[0], 0xFFFFFFFFu) << "a cut to a completely different image is not blended";
    auto c = frame(0x102030);
    // Either switch is enough to leave no frame held: the argument here, the global below.
    smooth_60_present(c.data(), 8, 8, false);
    EXPECT_FALSE(smooth_60_holds_frame());
    g_smooth_60fps = false;
    smooth_60_present(c.data(), 8, 8, true);
    EXPECT_FALSE(smooth_60_holds_frame());
}

TEST_F(PresentServices, LatencySummaryWithoutSwapsReportsZeros) {
    for (int i = 0; i < 3; ++i) {
        latency_ring_frame_begin();
        FakeClock::now += 1000;
        latency_ring_mark(1);
        latency_ring_mark(7);  // ignored
        FakeClock::now += 15000;
    }
    latency_ring_set_backend("software");
    latency_ring_set_present_mode(0);
    char buf[2048];
    latency_ring_summary_json(buf, sizeof buf, 0);
    const std::string s = buf;
    EXPECT_NE(s.find("{\"backend\":\"software\",\"present_mode\":0,\"frames\":3,"), std::string::npos) << s;
    // Three frame starts make two periods, hence n 2. The two clock steps in the loop account for
    // 16,000 of each 16,002.
    EXPECT_NE(s.find("\"frame_period\":{\"mean_us\":16002.0,\"min_us\":16002.0,\"max_us\":16002.0,\"p50_us\":16002.0,"
                     "\"p95_us\":16002.0,\"n\":2}"),
              std::string::npos)
        << s;
    // With no samples the statistics are plain zeros, so the JSON keeps its shape.
    EXPECT_NE(s.find("\"swap_block\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,"
                     "\"n\":0}"),
              std::string::npos)
        << s;
    EXPECT_EQ(s.back(), '}');
}

TEST_F(PresentServices, LatencyDumpSeparatesRecordsWithCommas) {
    // More frames than the 4096 asked for below, so the dump starts in the middle of the run.
    for (int i = 0; i < 5000; ++i) {
        latency_ring_frame_begin();
        latency_ring_mark(2);
    }
    std::vector<char> buf(1 << 20);
    latency_ring_dump_json(buf.data(), buf.size(), 4096);
    const std::string s = buf.data();
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.substr(0, 6), "[{\"f\":") << "no comma before the first record";
    EXPECT_EQ(s.find(",,"), std::string::npos);
    EXPECT_EQ(s.back(), ']');
    // Small buffers stop early but still close the list.
    char small[300];
    latency_ring_dump_json(small, sizeof small, 10);
    EXPECT_EQ(std::string(small).back(), ']');
}

TEST_F(PresentServices, StackProfileSamplesEvery128thFrame) {
    int here = 0;
    // Frames 128, 256, 384 and 512 are sampled, which gives the count of 4 and the first sample's
    // number.
    for (uint32_t f = 1; f <= 512; ++f) stack_profile_sample(&here, f);
    EXPECT_GT(g_stack_used_now_kb, 0u);
    char buf[1024];
    stack_profile_json(buf, sizeof buf);
    const std::string s = buf;
    EXPECT_NE(s.find("\"stride\":128,\"count\":4,\"samples\":[{\"f\":128,"), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "]}");
}

TEST_F(PresentServices, LoadTransitionRing) {
    // The first argument reaches 599 * 200 = 119,800, beyond 0xFFFF, so the last record shows
    // whether load_run saturates or wraps.
    for (int i = 0; i < 600; ++i) load_transition_note(uint32_t(i) * 200, i & 1, 1, 0);
    LoadTransitionRecord r{};
    // Index 87 must be gone after 600 notes, as in a ring of 512 whose oldest record is 88.
    EXPECT_EQ(load_transition_get(600 - 513, &r), 0);
    ASSERT_EQ(load_transition_get(599, &r), 1);
    EXPECT_EQ(r.load_run, 0xFFFF) << "saturated";
    EXPECT_EQ(r.cd_read, 1);
}

}  // namespace
