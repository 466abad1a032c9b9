// The program at a 16:9 display aspect, drawn natively wide: software, OpenGL and Vulkan show
// the same wide frame, and its side columns hold the demo's pillars that a 4:3 view leaves out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;

struct WideRun {
    const char* title;
    const char* renderer;
    TempDir dir;
    Child child;
    Image png;
    std::string shot() const { return (dir / "shot.png").string(); }
    std::string out() const { return TempDir::read(dir / "stdout.txt"); }
    std::string err() const { return TempDir::read(dir / "stderr.txt"); }
};

// Pixels brighter than the demo's dark clear colour in columns [x0, x1) of the picture.
size_t bright_in_columns(const Image& img, int x0, int x1) {
    size_t n = 0;
    for (int y = 0; y < img.h; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = &img.rgb[(size_t(y) * size_t(img.w) + size_t(x)) * 3];
            if (p[0] + p[1] + p[2] > 200) ++n;
        }
    return n;
}

TEST(ProgramWide, SixteenByNineDrawsTheSameWideFrameInSoftwareOpenGLAndVulkan) {
    WideRun runs[2] = {{"kv-wide-software", "software", {}, {}, {}}, {"kv-wide-opengl", "opengl", {}, {}, {}}};
    for (WideRun& r : runs) {
        // Frame 105: the demo decodes its movie around frame 60, and for 30 frames after the
        // last decode (to frame 91) the widescreen layer shows the picture at native 4:3, as it
        // does a game's movie; the scene is wide again from frame 92 until the demo ends at 118.
        r.child.pid = window_test::start_program(r.dir.path(), r.shot(), r.title, {"--renderer", r.renderer},
                                                    {{"KV_TEST_ASPECT", "16:9"}}, 105);
        ASSERT_GT(r.child.pid, 0);
    }
    for (WideRun& r : runs)
        ASSERT_TRUE(window_test::wait_for([&] { return window_test::load_png(r.shot(), r.png); }, 120))
            << r.title << "\n" << r.err();
    const WideRun &sw = runs[0], &gl = runs[1];
    for (const WideRun& r : runs)
        EXPECT_NE(r.out().find("kelvaroth: widescreen 16:9 (native-wide, present 1:1; engages at game entry)"),
                  std::string::npos)
            << r.out();
    ASSERT_EQ(gl.png.w, sw.png.w);
    ASSERT_EQ(gl.png.h, sw.png.h);
    // A little above the 4:3 comparison's bound: both pictures are scaled 3x to the window.
    EXPECT_LT(window_test::mean_abs_diff(gl.png, sw.png), 10.0) << "mean difference per channel";
    // The window is 16:9 and the picture fills it; the outer eighth on each side is the
    // native-wide margin, where only the pillars (and the widened backdrop) are drawn.
    const int w = sw.png.w, edge = w / 8;
    EXPECT_GT(bright_in_columns(sw.png, 0, edge), size_t(sw.png.h)) << "left pillar";
    EXPECT_GT(bright_in_columns(sw.png, w - edge, w), size_t(sw.png.h)) << "right pillar";
    EXPECT_GT(bright_in_columns(gl.png, 0, edge), size_t(gl.png.h)) << "left pillar";
    auto close = [](WideRun& r) {
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r.child, r.title, &st)) << r.title << " still running";
        ASSERT_TRUE(WIFEXITED(st)) << r.title;
        EXPECT_EQ(WEXITSTATUS(st), 0) << r.title << "\n" << r.err();
    };
    for (WideRun& r : runs) close(r);

    // Vulkan takes no screenshots: the program holds the same frame in its window, which is
    // captured once nothing else is on the screen. The validation layer watches the run.
    WideRun vk{"kv-wide-vulkan", "vulkan", {}, {}, {}};
    vk.child.pid = window_test::start_program(
        vk.dir.path(), vk.shot(), vk.title, {"--renderer", vk.renderer},
        {{"KV_TEST_ASPECT", "16:9"}, {"KV_TEST_SCREENSHOT_HOLD_MS", "60000"},
         {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}},
        105);
    ASSERT_GT(vk.child.pid, 0);
    ASSERT_TRUE(window_test::wait_for(
        [&] { return vk.out().find("kelvaroth: holding the screenshot frame") != std::string::npos; }, 120))
        << vk.out() << "\n" << vk.err();
    std::string why;
    ASSERT_TRUE(window_test::capture_window(std::string("-name ") + vk.title, vk.png, &why)) << why;
    close(vk);
    EXPECT_NE(vk.out().find("kelvaroth: renderer = vulkan"), std::string::npos) << vk.out();
    EXPECT_EQ(vk.err().find("using software"), std::string::npos) << vk.err();
    for (const char* bad : {"Validation Error", "VUID-", "Validation Warning"}) {
        EXPECT_EQ(vk.out().find(bad), std::string::npos) << vk.out().substr(0, 4000);
        EXPECT_EQ(vk.err().find(bad), std::string::npos) << vk.err().substr(0, 4000);
    }
    ASSERT_EQ(vk.png.w, sw.png.w);
    ASSERT_EQ(vk.png.h, sw.png.h);
    EXPECT_LT(window_test::mean_abs_diff(vk.png, sw.png), 10.0) << "Vulkan against software";
    EXPECT_LT(window_test::mean_abs_diff(vk.png, gl.png), 10.0) << "Vulkan against OpenGL";
    EXPECT_GT(bright_in_columns(vk.png, 0, edge), size_t(vk.png.h)) << "left pillar";
    EXPECT_GT(bright_in_columns(vk.png, w - edge, w), size_t(vk.png.h)) << "right pillar";
}

}  // namespace
