// What the program in a window tells its user: a problem that ends the run is shown in a
// message box (dismissed here as a window manager's close button would), the frame-rate
// readout and the hint about a software GPU driver reach the screen, --dump-frame writes the
// frame an OpenGL window showed when its frame limit ended the run, and a save to a card the
// user made read-only is told on screen and fails the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/window/program_util.h"

namespace {

using window_test::Child;
using window_test::Image;
using window_test::lit_pixels;
using window_test::mean_abs_diff;
using window_test::wait_for;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProgramMessages, AProblemThatEndsTheRunIsShownInAMessageBox) {
    TempDir dir;
    const std::string missing = (dir / "nowhere/demo.cue").string();
    // The shipped game description, naming a disc that is not there.
    std::string game = read_text(std::string(KV_SOURCE_DIR) + "/assets/game.toml");
    const size_t at = game.find("disc = \"demo/demo.cue\"");
    ASSERT_NE(at, std::string::npos);
    game.replace(at, std::string("disc = \"demo/demo.cue\"").size(), "disc = \"" + missing + "\"");
    const std::string game_path = dir.write("game.toml", game).string();
    const std::string bad_disc = dir.write("bad.iso", std::string(4096, 'x')).string();

    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::vector<const char*> boxes;  // their captions, in order
        std::string err_part;            // the box's text names the file
        const char* last_line;
    };
    const char* const kNoDisc = "kelvaroth: no disc image selected; exiting.\n";
    const Case cases[] = {
        {"--disc naming a missing image", {"--disc", missing}, {"Disc Image Not Found"},
         "Selected path:\n" + missing, kNoDisc},
        // Warned first; the run goes on and cannot boot it.
        {"--disc naming a file that is no disc image", {"--disc", bad_disc}, {"Disc Image Warning", "Disc Cannot Boot"},
         "Disc:\n" + bad_disc, "kelvaroth: cannot boot the disc's program: "},
        {"game.toml naming a missing disc", {"--game", game_path}, {"Disc Image Not Found"},
         "The disc image that " + game_path + " names does not exist:\n" + missing, kNoDisc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir run;
        Child child;
        child.pid = window_test::start_program(run.path(), (run / "shot.png").string(), "kv-messages-test", c.args);
        ASSERT_GT(child.pid, 0);
        // The run waits for each box to be dismissed.
        for (const char* box : c.boxes)
            ASSERT_TRUE(wait_for([&] { return window_test::close_window_named(box); }, 60))
                << box << "\n" << TempDir::read(run / "stderr.txt");
        int st = 0;
        ASSERT_TRUE(wait_for([&] { return waitpid(child.pid, &st, WNOHANG) == child.pid; }, 30));
        child.pid = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
        const std::string err = TempDir::read(run / "stderr.txt");
        EXPECT_NE(err.find(c.err_part), std::string::npos) << err;
        EXPECT_EQ(err.find("cannot show the message box"), std::string::npos) << err;
        EXPECT_NE(err.find(c.last_line), std::string::npos) << err;
    }
}

// The on-screen text lies at the top left on its dark grey background (32, 32, 32), 8 output
// pixels in per 480 rows of the window.
bool osd_shown(const Image& im) {
    const int k = std::max(1, std::min(im.h / 480, 8));
    const int x = 8 * k + k, y = 8 * k + k;
    if (x >= im.w || y >= im.h) return false;
    const uint8_t* p = &im.rgb[(size_t(y) * size_t(im.w) + size_t(x)) * 3];
    return p[0] == 32 && p[1] == 32 && p[2] == 32;
}

struct ProgramRun {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int frame;
    TempDir dir;
    Child child;
    Image png;
    std::string shot() const { return (dir / "shot.png").string(); }
    std::string err() const { return TempDir::read(dir / "stderr.txt"); }
};

TEST(ProgramMessages, ReadoutHintAndDumpedFrameReachTheUser) {
    ProgramRun runs[3] = {
        // Under Xvfb the OpenGL driver is Mesa's software rasteriser: with the renderer left to
        // the defaults the hint shows on screen for 8 s, on the first frames shown.
        {"kv-messages-default", {}, {}, 1, {}, {}, {}},
        // A renderer chosen on the command line: the hint only goes to the log. The frame the
        // window showed last is written when the frame limit ends the run.
        {"kv-messages-opengl", {"--renderer", "opengl", "--dump-frame", "frame.png"}, {{"PSX_FRAME_LIMIT", "90"}}, 60,
         {}, {}, {}},
        // The frame-rate readout, on from the start, shows its status line once a second has
        // passed.
        {"kv-messages-fps", {"--renderer", "software"}, {{"PSX_FPS_TELEMETRY", "1"}}, 150, {}, {}, {}},
    };
    for (ProgramRun& r : runs) {
        r.child.pid = window_test::start_program(r.dir.path(), r.shot(), r.title, r.args, r.env, r.frame);
        ASSERT_GT(r.child.pid, 0);
    }
    for (ProgramRun& r : runs)
        ASSERT_TRUE(wait_for([&] { return window_test::load_png(r.shot(), r.png); }, 120)) << r.title << "\n"
                                                                                         << r.err();
    ProgramRun &dflt = runs[0], &gl = runs[1], &fps = runs[2];
    const std::string hint = "is a software rasteriser that draws on the CPU; --renderer software is faster here\n";
    for (ProgramRun* r : {&dflt, &gl}) {
        const std::string err = r->err();
        const size_t first = err.find(hint);
        EXPECT_NE(first, std::string::npos) << r->title << "\n" << err;
        EXPECT_EQ(err.find(hint, first + 1), std::string::npos) << "said once";
    }
    EXPECT_TRUE(osd_shown(dflt.png)) << "no hint on the default renderer's screen";
    EXPECT_FALSE(osd_shown(gl.png)) << "the hint covers a renderer the user chose";
    EXPECT_EQ(fps.err().find(hint), std::string::npos);
    EXPECT_NE(fps.err().find("[FPS] game: "), std::string::npos) << fps.err();
    EXPECT_TRUE(osd_shown(fps.png)) << "no frame-rate readout on screen";

    // The dumped frame is the demo's scene as software draws it at the same frame, not a black
    // picture.
    int gl_status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(gl.child.pid, &gl_status, WNOHANG) == gl.child.pid; }, 120)) << gl.err();
    gl.child.pid = -1;
    EXPECT_TRUE(WIFEXITED(gl_status) && WEXITSTATUS(gl_status) == 0) << gl.err();
    Image dumped;
    ASSERT_TRUE(window_test::load_png((gl.dir / "frame.png").string(), dumped)) << gl.err();
    EXPECT_GT(lit_pixels(dumped), dumped.rgb.size() / 3 / 10) << "the dumped OpenGL frame is dark";
    TempDir sw;
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    const std::string cmd = "cd '" + sw.path().string() + "' && PSX_HEADLESS=1 PSX_FRAME_LIMIT=90 '" + exe +
                            "' --dump-frame frame.png --memcard-dir '" + sw.path().string() + "' >out.txt 2>err.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << TempDir::read(sw / "err.txt");
    Image reference;
    ASSERT_TRUE(window_test::load_png((sw / "frame.png").string(), reference));
    ASSERT_EQ(dumped.w, reference.w);
    ASSERT_EQ(dumped.h, reference.h);
    // Within the OpenGL back-end's shading and texel differences from software (the render
    // agreement tests count them); a blank or stale frame is far further off.
    EXPECT_LT(mean_abs_diff(dumped, reference), 8.0) << "mean difference per channel";

    for (ProgramRun* r : {&dflt, &fps}) {
        int st = 0;
        ASSERT_TRUE(window_test::close_and_wait(r->child, r->title, &st)) << r->title << " still running";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r->title << "\n" << r->err();
    }
}

// The demo saves to card 1 when its frames end; the card file is read-only for the user who
// runs the program (an ordinary user: permissions do not stop the superuser).
TEST(ProgramMessages, AReadOnlyCardIsToldOnScreenAndFailsTheRun) {
    TempDir dir;
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    const std::string made = "cd '" + dir.path().string() + "' && PSX_HEADLESS=1 '" + exe + "' --memcard-dir '" +
                             dir.path().string() + "' >made.txt 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << TempDir::read(dir / "made.txt");
    const std::string card = (dir / "card1.mcd").string(), before = TempDir::read(dir / "card1.mcd");
    ASSERT_FALSE(before.empty());
    for (const char* f : {"card1.mcd", "card2.mcd"}) ASSERT_EQ(chmod((dir / f).c_str(), 0444), 0);
    // What the first run left that the ordinary user could not replace.
    for (const char* f : {"card1.mcd.lock", "card2.mcd.lock", "psx_cps_exit_trace.json", "psx_last_run_report.json"})
        std::remove((dir / f).c_str());
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // The X server's cookie, readable by the ordinary user.
    const char* auth = std::getenv("XAUTHORITY");
    if (auth && *auth) {
        std::ofstream(dir / "xauth", std::ios::binary) << TempDir::read(auth);
        ASSERT_EQ(chmod((dir / "xauth").c_str(), 0644), 0);
    }
    const std::string shot = (dir / "shot.png").string();
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(120);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
        // A build inside a folder only root may enter (mktemp -d makes one) is out of reach.
        if (access(exe.c_str(), X_OK) != 0) _exit(78);
        if (auth && *auth) setenv("XAUTHORITY", (dir / "xauth").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("KV_TEST_SCREENSHOT", ("200:" + shot).c_str(), 1);
        setenv("PSX_FRAME_LIMIT", "260", 1);
        execl(exe.c_str(), exe.c_str(), "--no-launcher", "--renderer", "software", "--window-title", "kv-messages-card", "--memcard-dir",
              dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    int st = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 120));
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no ordinary user to run as";
    if (WEXITSTATUS(st) == 78) GTEST_SKIP() << "the ordinary user cannot reach " << exe;
    const std::string err = TempDir::read(dir / "stderr.txt");
    EXPECT_EQ(WEXITSTATUS(st), 1) << err;
    EXPECT_NE(err.find("memory card 1 could not be saved (refusing to replace write-protected " + card), std::string::npos)
        << err;
    EXPECT_NE(err.find("could not be saved before exit; this run's saves to it are lost"), std::string::npos) << err;
    Image png;
    ASSERT_TRUE(window_test::load_png(shot, png)) << err;
    EXPECT_TRUE(osd_shown(png)) << "the failed save is not on screen";
    EXPECT_EQ(TempDir::read(dir / "card1.mcd"), before);
}

}  // namespace
