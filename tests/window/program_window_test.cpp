// The real program in a window on the X server: it shows the demo, takes a screenshot when
// asked and the X window shows that same frame; a window close or a stop signal ends it with
// status 0 and its run report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::wait_for;

constexpr const char* kTitle = "kv-program-window-test";
constexpr const char* kHolding = "kelvaroth: holding the screenshot frame";

TEST(ProgramWindow, ShowsTheFrameTakesAScreenshotAndClosesWithStatusZero) {
    // One run at a time: a capture reads what is on the screen, and windows would overlap.
    for (const char* renderer : {"opengl", "software"}) {
        SCOPED_TRACE(renderer);
        TempDir dir;
        const std::string shot = (dir / "shot.png").string();
        Child child;
        // Frame 90: the demo's scene is drawn by then. The program keeps that frame in its
        // window after the screenshot, so the capture below sees the same picture.
        child.pid = window_test::start_program(dir.path(), shot, kTitle, {"--renderer", renderer},
                                                  {{"KV_TEST_SCREENSHOT_HOLD_MS", "60000"}}, 90);
        ASSERT_GT(child.pid, 0);

        // The screenshot appears once the program has presented frame 90 in its window.
        Image png;
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(shot, png); }, 120))
            << TempDir::read(dir / "stderr.txt");
        ASSERT_TRUE(
            wait_for([&] { return TempDir::read(dir / "stdout.txt").find(kHolding) != std::string::npos; }, 60))
            << TempDir::read(dir / "stdout.txt");
        // The window's size: the program maximises it on a 1280 x 1024 screen at 4:3.
        EXPECT_EQ(png.w % 4, 0);
        EXPECT_EQ(png.w * 3 / 4, png.h);
        ASSERT_GT(window_test::lit_pixels(png), png.rgb.size() / 3 / 100) << "the screenshot is black";

        // The X window shows the frame the screenshot was read from.
        Image cap;
        std::string why;
        ASSERT_TRUE(window_test::capture_window(std::string("-name ") + kTitle, cap, &why)) << why;
        ASSERT_EQ(cap.w, png.w);
        ASSERT_EQ(cap.h, png.h);
        EXPECT_TRUE(cap.rgb == png.rgb) << "mean difference per channel "
                                        << window_test::mean_abs_diff(cap, png);

        // Close the window the way a window manager does; the hold ends with it.
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(child, kTitle, &st)) << "still running";
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << TempDir::read(dir / "stderr.txt");
        const std::string report = TempDir::read(dir / "psx_last_run_report.json");
        EXPECT_NE(report.find("\"exit_origin\": \"sdl_window_close\""), std::string::npos) << report;
        const std::string out = TempDir::read(dir / "stdout.txt");
        EXPECT_NE(out.find(std::string("kelvaroth: renderer backend requested: ") + renderer), std::string::npos) << out;
        EXPECT_NE(out.find("kelvaroth: present cadence: "), std::string::npos) << out;
        EXPECT_EQ(out.find("headless frontend enabled"), std::string::npos);
    }
}

// In a window the demo plays on past its own 60 frames (no restart, no black frame) until an
// explicit frame limit ends the run; the PAL disc is paced at the PAL frame period.
TEST(ProgramWindow, TheDemoPlaysOnUntilTheFrameLimit) {
    TempDir dir;
    const std::string shot = (dir / "shot.png").string();
    Child child;
    // The demo's frames end near frame 118; frame 140 is one it plays on.
    child.pid = window_test::start_program(
        dir.path(), shot, "kv-program-play-on-test",
        {"--renderer", "software", "--disc", std::string(KV_BINARY_DIR) + "/bin/demo/demo_pal.cue"},
        {{"PSX_FRAME_LIMIT", "150"}}, 140);
    ASSERT_GT(child.pid, 0);
    int st = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(child.pid, &st, WNOHANG) == child.pid; }, 120))
        << TempDir::read(dir / "stdout.txt");
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << TempDir::read(dir / "stderr.txt");
    const std::string out = TempDir::read(dir / "stdout.txt");
    EXPECT_NE(out.find("kelvaroth: frame limit 150 reached"), std::string::npos) << out;
    EXPECT_EQ(out.find("starting it again"), std::string::npos) << out;
    EXPECT_NE(out.find("wall-clock pacer (20.0000 ms/frame)"), std::string::npos) << out;
    const size_t done = out.find("kelvaroth demo: frames done 60/60");
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_EQ(out.find("kelvaroth demo: frames done", done + 1), std::string::npos) << out;
    Image png;
    ASSERT_TRUE(window_test::load_png(shot, png));
    EXPECT_GT(window_test::lit_pixels(png), png.rgb.size() / 3 / 100) << "the screenshot is black";
}

TEST(ProgramWindow, AStopSignalEndsTheWindowedRunWithItsReport) {
    struct Case {
        int sig;
        const char* title;
        const char* origin;
        TempDir dir;
        Child child;
    };
    Case cases[] = {{SIGINT, "kv-program-sigint-test", "signal_sigint", {}, {}},
                    {SIGTERM, "kv-program-sigterm-test", "signal_sigterm", {}, {}}};
    for (Case& c : cases) {
        c.child.pid = window_test::start_program(c.dir.path(), (c.dir / "shot.png").string(), c.title);
        ASSERT_GT(c.child.pid, 0);
    }
    for (Case& c : cases) {
        // Signalled once its window shows frames.
        Image png;
        ASSERT_TRUE(wait_for([&] { return window_test::load_png((c.dir / "shot.png").string(), png); }, 120))
            << c.title << "\n" << TempDir::read(c.dir / "stderr.txt");
        ASSERT_EQ(kill(c.child.pid, c.sig), 0);
    }
    for (Case& c : cases) {
        int st = 0;
        ASSERT_TRUE(wait_for([&] { return waitpid(c.child.pid, &st, WNOHANG) == c.child.pid; }, 30))
            << c.title << " still running";
        c.child.pid = -1;
        ASSERT_TRUE(WIFEXITED(st)) << c.title;
        EXPECT_EQ(WEXITSTATUS(st), 0) << c.title << "\n" << TempDir::read(c.dir / "stderr.txt");
        const std::string report = TempDir::read(c.dir / "psx_last_run_report.json");
        EXPECT_NE(report.find(std::string("\"exit_origin\": \"") + c.origin + "\""), std::string::npos)
            << c.title << "\n" << report;
    }
}

}  // namespace
