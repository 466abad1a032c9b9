// A netplay match with one peer in a window and the other headless: whatever the window's
// renderer, the machine draws with the software rasteriser (OpenGL shows an upscaled picture of
// the same commands, Vulkan goes over to the software window), so both peers end in the same
// state, and the window shows the demo's scene.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/netplay_match.h"
#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using namespace netplay_match;

const std::string kDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo.cue";

struct Windowed {
    std::vector<std::string> args;
    const char* mode_line;  // what the window's peer says of its netplay GPU mode
};

void play_windowed(const char* title, const Windowed& w, int port) {
    TempDir dir;
    dir.write("p1.txt", "10 ffef\n40 ffff\n50 ff7f\n90 ffff\n100 ffdf\n");
    dir.write("p2.txt", "5 ffbf\n30 ffff\n70 ffef\n100 fff7\n110 ffff\n");
    std::vector<std::string> args = {"--disc",     kDisc, "--netplay", "--net-slot", "0", "--net-bind",
                                     "127.0.0.1:" + std::to_string(port), "--net-peer",
                                     "127.0.0.1:" + std::to_string(port + 1)};
    args.insert(args.end(), w.args.begin(), w.args.end());
    const auto t0 = std::chrono::steady_clock::now();
    Proc a;
    a.dir = dir / "a";
    std::filesystem::create_directories(a.dir);
    window_test::Child guard;
    a.pid = guard.pid = window_test::start_program(
        a.dir, (a.dir / "shot.png").string(), title, args,
        {{"KV_TEST_PAD_SCRIPT_1", (dir / "p1.txt").string()}, {"PSX_NETPLAY_TIMING", "1"}, {"PSX_FPS_TELEMETRY", "1"}},
        90);
    ASSERT_GT(a.pid, 0);
    Proc b = spawn(dir / "b",
                   {"--disc", kDisc, "--netplay", "--net-slot", "1", "--net-bind", "127.0.0.1:" + std::to_string(port + 1),
                    "--net-peer", "127.0.0.1:" + std::to_string(port)},
                   {{"KV_TEST_PAD_SCRIPT_1", (dir / "p2.txt").string()}});
    wait(a, t0, 120);
    guard.pid = -1;
    wait(b, t0, 120);
    EXPECT_EQ(a.status, 0) << tail(a.err);
    EXPECT_EQ(b.status, 0) << tail(b.err);
    EXPECT_NE(a.err.find(w.mode_line), std::string::npos) << tail(a.err, 4000);
    const std::string want = state_line(b.out);
    ASSERT_FALSE(want.empty()) << tail(b.out);
    EXPECT_NE(want, "kelvaroth demo: frames done 60/60 state 32035382") << "the scripts changed the state";
    EXPECT_EQ(state_line(a.out), want) << "the window's peer drew the same machine";
    window_test::Image png;
    ASSERT_TRUE(window_test::load_png((a.dir / "shot.png").string(), png)) << tail(a.err);
    EXPECT_GT(window_test::lit_pixels(png), png.rgb.size() / 3 / 100) << "the window's frame is black";
    // The frame-rate line carries the match's timing: guest time, barrier wait, present gaps.
    EXPECT_NE(a.err.find("admit="), std::string::npos) << tail(a.err, 4000);
    EXPECT_NE(a.err.find("present_gap_p95="), std::string::npos) << tail(a.err, 4000);
}

TEST(ProgramNetplay, OpenGlWindowDrawsDualRaster) {
    play_windowed("kv-np-test-opengl",
                  {{"--renderer", "opengl"}, "kelvaroth: netplay dual-raster (SW@1x CPU-auth + OpenGL@"},
                  base_port() + 10);
}

TEST(ProgramNetplay, SoftwareWindowKeepsTheSoftwareGpu) {
    play_windowed("kv-np-test-software",
                  {{"--renderer", "software"}, "kelvaroth: netplay software GPU (CPU-authoritative VRAM; sim scale 1)"},
                  base_port() + 12);
}

// In the Vulkan server's group (lavapipe).
TEST(ProgramVulkan, NetplayGoesOverToTheSoftwareWindow) {
    play_windowed("kv-np-test-vulkan",
                  {{"--renderer", "vulkan"}, "kelvaroth: netplay software GPU (CPU-authoritative VRAM; sim scale 1)"},
                  base_port() + 14);
}

}  // namespace
