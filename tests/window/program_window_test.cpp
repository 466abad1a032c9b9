// The real program in a window on the X server: it shows the demo, takes a screenshot when
// asked, and a window close ends it with status 0 and its run report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using kv_window_test::Child;
using kv_window_test::Image;
using kv_window_test::wait_for;

constexpr const char* kTitle = "kv-program-window-test";

TEST(ProgramWindow, ShowsTheFrameTakesAScreenshotAndClosesWithStatusZero) {
    TempDir dir;
    const std::string shot = (dir / "shot.png").string();
    Child child;
    child.pid = kv_window_test::start_program(dir.path(), shot, kTitle);
    ASSERT_GT(child.pid, 0);

    // The screenshot appears once the program has presented frame 30 in its window.
    Image png;
    ASSERT_TRUE(wait_for([&] { return kv_window_test::load_png(shot, png); }, 120))
        << TempDir::read(dir / "stderr.txt");
    // The window's size: the program maximises it on a 1280 x 1024 screen at 4:3.
    EXPECT_EQ(png.w % 4, 0);
    EXPECT_EQ(png.w * 3 / 4, png.h);

    // The X window is the one the screenshot was read from. Its picture is not compared: the
    // demo's scene turns and the demo starts again, so by now it shows another frame.
    Image cap;
    std::string why;
    ASSERT_TRUE(kv_window_test::capture_window(std::string("-name ") + kTitle, cap, &why)) << why;
    EXPECT_EQ(cap.w, png.w);
    EXPECT_EQ(cap.h, png.h);

    // Close the window the way a window manager does.
    int st = 0;
    ASSERT_TRUE(kv_window_test::close_and_wait(child, kTitle, &st)) << "still running";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << TempDir::read(dir / "stderr.txt");
    const std::string report = TempDir::read(dir / "psx_last_run_report.json");
    EXPECT_NE(report.find("\"exit_origin\": \"sdl_window_close\""), std::string::npos) << report;
    const std::string out = TempDir::read(dir / "stdout.txt");
    EXPECT_NE(out.find("kelvaroth: present cadence: "), std::string::npos) << out;
    EXPECT_EQ(out.find("headless frontend enabled"), std::string::npos);
}

}  // namespace
