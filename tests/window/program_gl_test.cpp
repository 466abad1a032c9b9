// The program with the OpenGL renderer in a window: it shows the demo through the OpenGL
// presentation, its screenshot matches the software one, and a context that cannot be made
// falls back to software with a message and still shows the frame.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::lit_pixels;
using window_test::mean_abs_diff;
using window_test::wait_for;

struct ProgramRun {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    TempDir dir;
    Child child;
    Image png;
    std::string shot() const { return (dir / "shot.png").string(); }
    std::string out() const { return TempDir::read(dir / "stdout.txt"); }
    std::string err() const { return TempDir::read(dir / "stderr.txt"); }
};

TEST(ProgramOpenGL, ShowsTheDemoLikeSoftwareAndFallsBackWhenTheContextFails) {
    // The three runs share the X server; they start together to keep the test short.
    ProgramRun runs[3] = {
        {"kv-gl-test-software", {"--renderer", "software"}, {}, {}, {}, {}},
        {"kv-gl-test-opengl", {"--renderer", "opengl"}, {}, {}, {}, {}},
        {"kv-gl-test-fallback", {"--renderer", "opengl"}, {{"PSX_GL_FORCE_FAIL", "1"}}, {}, {}, {}},
    };
    for (ProgramRun& r : runs) {
        // Frame 90: the demo's scene is drawn by then (frame 30 is still black).
        r.child.pid = window_test::start_program(r.dir.path(), r.shot(), r.title, r.args, r.env, 90);
        ASSERT_GT(r.child.pid, 0);
    }
    for (ProgramRun& r : runs)
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(r.shot(), r.png); }, 120))
            << r.title << "\n" << r.err();
    ProgramRun &sw = runs[0], &gl = runs[1], &fb = runs[2];

    // OpenGL presents: its pipeline is up, so the screenshot came from its own swap.
    EXPECT_NE(gl.out().find("kelvaroth: renderer = opengl"), std::string::npos) << gl.out();
    EXPECT_NE(gl.err().find("GL GPU pipeline ready"), std::string::npos) << gl.err();
    EXPECT_EQ(gl.err().find("using software"), std::string::npos) << gl.err();

    // The demo's scene, not a black window, and the same picture as software draws.
    ASSERT_GT(lit_pixels(sw.png), sw.png.rgb.size() / 3 / 100) << "the software frame is black";
    EXPECT_GT(lit_pixels(gl.png), gl.png.rgb.size() / 3 / 100) << "the OpenGL frame is black";
    ASSERT_EQ(gl.png.w, sw.png.w);
    ASSERT_EQ(gl.png.h, sw.png.h);
    // The difference is spread over the whole picture: OpenGL's smoothed scaling at the edges and
    // its finer gouraud steps against software's 5-bit ones. It measures about 8.0 and moves a
    // little with what the demo shows at this frame.
    EXPECT_LT(mean_abs_diff(gl.png, sw.png), 8.5) << "mean difference per channel";

    // The X window is the program's window at the screenshot's size. Its picture is compared
    // in the program window test: here three windows lie on top of each other.
    Image cap;
    std::string why;
    ASSERT_TRUE(window_test::capture_window(std::string("-name ") + gl.title, cap, &why)) << why;
    EXPECT_EQ(cap.w, gl.png.w);
    EXPECT_EQ(cap.h, gl.png.h);

    // A failed pipeline says so and the run goes on with software, showing the same frame.
    EXPECT_NE(fb.err().find("GL pipeline init failed"), std::string::npos) << fb.err();
    EXPECT_NE(fb.err().find("using software"), std::string::npos) << fb.err();
    ASSERT_EQ(fb.png.w, sw.png.w);
    ASSERT_EQ(fb.png.h, sw.png.h);
    EXPECT_TRUE(fb.png.rgb == sw.png.rgb) << "fallback frame differs from software";

    for (ProgramRun& r : runs) {
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r.child, r.title, &st)) << r.title << " still running";
        ASSERT_TRUE(WIFEXITED(st)) << r.title;
        EXPECT_EQ(WEXITSTATUS(st), 0) << r.title << "\n" << r.err();
    }
}

}  // namespace
