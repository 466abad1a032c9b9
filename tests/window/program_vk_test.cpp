// The program with the Vulkan renderer in a window (lavapipe, validation layer on through the
// loader's environment): it shows the demo through the Vulkan presentation without a
// validation message, and with no Vulkan driver it falls back to software with a message and
// still shows the frame.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::lit_pixels;
using window_test::wait_for;

struct ProgramRun {
    const char* title;
    std::vector<std::pair<std::string, std::string>> env;
    TempDir dir;
    Child child;
    std::string shot() const { return (dir / "shot.png").string(); }
    std::string out() const { return TempDir::read(dir / "stdout.txt"); }
    std::string err() const { return TempDir::read(dir / "stderr.txt"); }
};

TEST(ProgramVulkan, ShowsTheDemoAndFallsBackWithoutADriver) {
    ProgramRun runs[2] = {
        {"kv-vk-test-vulkan", {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}}, {}, {}},
        {"kv-vk-test-noicd",
         {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}, {"VK_DRIVER_FILES", "/nonexistent/icd.json"}},
         {},
         {}},
    };
    ProgramRun &vk = runs[0], &fb = runs[1];
    // One after the other: an obscured window would be captured with the other one's picture.
    auto start = [](ProgramRun& r) {
        r.child.pid = window_test::start_program(r.dir.path(), r.shot(), r.title, {"--renderer", "vulkan"}, r.env, 90);
        ASSERT_GT(r.child.pid, 0);
    };
    auto close = [](ProgramRun& r) {
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r.child, r.title, &st)) << r.title << " still running";
        ASSERT_TRUE(WIFEXITED(st)) << r.title;
        EXPECT_EQ(WEXITSTATUS(st), 0) << r.title << "\n" << r.err();
    };

    // Without a driver: the failure is named, software takes over and the frame is shown.
    start(fb);
    Image png;
    ASSERT_TRUE(wait_for([&] { return window_test::load_png(fb.shot(), png); }, 60)) << fb.err();
    EXPECT_NE(fb.err().find("kelvaroth: vulkan: "), std::string::npos) << fb.err();
    EXPECT_NE(fb.err().find("the vulkan context could not be made; using software"), std::string::npos) << fb.err();
    EXPECT_GT(lit_pixels(png), png.rgb.size() / 3 / 100) << "the fallback frame is black";
    close(fb);

    // With lavapipe: the Vulkan presentation fills the window with the demo's scene.
    start(vk);
    EXPECT_TRUE(wait_for([&] { return vk.out().find("pipelines ready") != std::string::npos; }, 60)) << vk.out();
    Image cap;
    std::string why;
    const bool shown = wait_for(
        [&] {
            return window_test::capture_window(std::string("-name ") + vk.title, cap, &why) &&
                   lit_pixels(cap) > cap.rgb.size() / 3 / 100;
        },
        90);
    EXPECT_TRUE(shown) << why << "\n" << vk.err();
    EXPECT_NE(vk.out().find("kelvaroth: renderer = vulkan"), std::string::npos) << vk.out();
    EXPECT_EQ(vk.err().find("using software"), std::string::npos) << vk.err();
    close(vk);

    // The validation layer writes what it finds on standard output.
    for (const char* bad : {"Validation Error", "VUID-", "Validation Warning"}) {
        EXPECT_EQ(vk.out().find(bad), std::string::npos) << vk.out().substr(0, 4000);
        EXPECT_EQ(vk.err().find(bad), std::string::npos) << vk.err().substr(0, 4000);
    }
}

}  // namespace

namespace {

// A device lost in the middle of the run: the program says so, releases the Vulkan back-end
// (the validation layer reports any object left) and goes on in software in the same window,
// which then takes the screenshot Vulkan would refuse.
TEST(ProgramVulkan, ALostDeviceGoesOnInSoftware) {
    ProgramRun r{"kv-vk-test-lost",
                 {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}, {"PSX_VK_LOSE_DEVICE", "10"}},
                 {},
                 {}};
    r.child.pid = window_test::start_program(r.dir.path(), r.shot(), r.title, {"--renderer", "vulkan"}, r.env, 90);
    ASSERT_GT(r.child.pid, 0);
    Image png;
    ASSERT_TRUE(wait_for([&] { return window_test::load_png(r.shot(), png); }, 120)) << r.err();
    EXPECT_NE(r.err().find("kelvaroth: vulkan: device lost ("), std::string::npos) << r.err();
    EXPECT_NE(r.err().find("kelvaroth: the vulkan device was lost; using software"), std::string::npos) << r.err();
    EXPECT_GT(lit_pixels(png), png.rgb.size() / 3 / 100) << "the software frame is black";
    int st = 0;
    ASSERT_TRUE(window_test::close_and_wait(r.child, r.title, &st)) << "still running";
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << r.err();
    for (const char* bad : {"Validation Error", "VUID-", "Validation Warning"}) {
        EXPECT_EQ(r.out().find(bad), std::string::npos) << r.out().substr(0, 4000);
        EXPECT_EQ(r.err().find(bad), std::string::npos) << r.err().substr(0, 4000);
    }
}

}  // namespace
