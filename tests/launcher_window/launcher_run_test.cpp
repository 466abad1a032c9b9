// The real program's launcher on the X server: scripted runs visit every view and take
// screenshots (read back and probed at a few pixels), PLAY starts the game with the settings
// chosen in the window (log, frame size, settings.toml), closing ends with status 0, and a GL
// context that cannot be made lets the game start without the launcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/launcher_window/program_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace launcher_runs;

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the program to its end (at most `seconds`; killed after that).
ProgramRun run_program(const ProgramDir& p, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env, int seconds = 120) {
    std::vector<std::string> argv_s = {(p.dir / "kelvaroth").string(), "--memcard-dir", p.dir.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(p.dir.c_str()) != 0) _exit(120);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execv(argv_s[0].c_str(), argv.data());
        _exit(121);
    }
    ProgramRun r;
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(p.dir / "stdout.txt");
    r.err = slurp(p.dir / "stderr.txt");
    return r;
}

// The launcher window is 1100 x 880 on a 1280 x 1024 screen; PLAY sits in the bottom-right
// corner, the Settings view's Renderer and Window size buttons in the left column.
constexpr const char* kPlay = "click:970,818";
constexpr const char* kRendererButton = "click:234,232";
constexpr const char* kWindowSizeButton = "click:224,190";

TEST(LauncherWindow, ScriptVisitsEveryViewAndShootsEach) {
    ProgramDir p("views");
    const char* views[] = {"dashboard", "settings", "controller", "assist_tools", "credits", "netplay", "lobby"};
    std::string script;
    for (const char* v : views) script += std::string("view:") + v + ";wait:2;shot:" + (p.dir / v).string() + ".png;";
    script += "shot:" + (p.dir / "nowhere" / "x.png").string() + ";bogus;key:nosuchkey;quit";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"LNG_BOOT_TIMING", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvaroth: launcher closed; exiting."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[dbg] script: 25 commands"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[dbg] shot FAILED -> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[dbg] unknown command: bogus"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[dbg] unknown key: nosuchkey"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[rui] color emoji backend: none; flags: provider"), std::string::npos) << r.err;
    // The marks of one run, in order, from the host's first to its own around the window.
    size_t at = 0;
    for (const char* mark : {"host:main_enter", "host:before_sdl_init", "rui:run_window:enter",
                             "rui:platform_open:window+gl_ready", "rui:model+binds_ready", "rui:imgui_gl_ready",
                             "rui:textures_loaded", "rui:fonts_built", "rui:first_swap", "host:after_run_window"}) {
        const size_t next = r.err.find(std::string("  ") + mark, at);
        ASSERT_NE(next, std::string::npos) << mark << "\n" << r.err;
        at = next;
    }
    for (const char* v : views) {
        const Png img = load(p.dir / (std::string(v) + ".png"));
        ASSERT_EQ(img.w, 1100) << v;
        ASSERT_EQ(img.h, 880) << v;
        const std::string view = v;
        if (view == "netplay" || view == "lobby") {
            // No lobby to sit in: the Netplay view, which first asks for a player name (a modal
            // dialog dims the window behind it).
            const uint8_t* title = img.at(450, 378);
            EXPECT_TRUE(title[2] > 100 && title[2] > title[0] + 40) << v;
            EXPECT_FALSE(dark(img.at(4, 500))) << v;
        } else {
            EXPECT_TRUE(dark(img.at(4, 500))) << v;  // the background at the left edge
        }
    }
    // PLAY (enabled: the demo disc verifies) on every view that has it.
    for (const char* v : {"dashboard", "settings", "controller", "assist_tools", "credits"})
        EXPECT_TRUE(bluish(load(p.dir / (std::string(v) + ".png")).at(900, 830))) << v;
    // The dashboard's box-art placeholder and the settings page's display panel differ there.
    const Png dash = load(p.dir / "dashboard.png"), settings = load(p.dir / "settings.png");
    EXPECT_TRUE(bluish(dash.at(224, 270)));
    EXPECT_FALSE(bluish(settings.at(224, 270)));
}

TEST(LauncherWindow, PlayStartsTheGameWithTheChosenSettings) {
    ProgramDir p("play");
    // Settings: Renderer OpenGL -> Vulkan -> Software, Window size 960 -> 1280; then PLAY.
    const std::string script = std::string("view:settings;wait:2;") + kRendererButton + ";wait:1;" + kRendererButton +
                               ";wait:1;" + kWindowSizeButton + ";wait:1;shot:" + (p.dir / "chosen.png").string() +
                               ";" + kPlay + ";wait:30";
    const ProgramRun r = run_program(p, {}, {{"LNG_SCRIPT", script}, {"PSX_FRAME_LIMIT", "40"},
                              {"KV_TEST_SCREENSHOT", "30:" + (p.dir / "game.png").string()}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvaroth: launcher settings saved to"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kelvaroth: renderer backend requested: software"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kelvaroth: frame limit 40 reached"), std::string::npos) << r.out;
    const Png game = load(p.dir / "game.png");
    EXPECT_EQ(game.w, 1280) << r.out << r.err;
    EXPECT_EQ(game.h, 960);
    const std::string settings = slurp(p.dir / "settings.toml");
    EXPECT_NE(settings.find("renderer          = \"software\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("window_width      = 1280"), std::string::npos) << settings;
    // The choices are remembered: the BIOS cache names the open BIOS (empty), the disc its cue.
    EXPECT_NE(slurp(p.dir / "disc.cfg").find("demo.cue"), std::string::npos);
    EXPECT_TRUE(fs::exists(p.dir / "keybinds.ini"));
}

TEST(LauncherWindow, SmokeFramesCloseTheWindowWithStatusZero) {
    ProgramDir p("smoke");
    const ProgramRun r = run_program(p, {}, {{"LNG_SMOKE_FRAMES", "5"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("kelvaroth: launcher closed; exiting."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(p.dir / "settings.toml"));  // closing applies nothing
}

TEST(LauncherWindow, NoGlContextStartsTheGameWithoutTheLauncher) {
    ProgramDir p("nogl");
    const ProgramRun r = run_program(p, {"--renderer", "software"}, {{"MESA_GL_VERSION_OVERRIDE", "3.0"}, {"PSX_FRAME_LIMIT", "10"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("[launcher] SDL_GL_CreateContext failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("kelvaroth: the launcher window could not be opened; starting the game without it"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kelvaroth: frame limit 10 reached"), std::string::npos) << r.out;
}

TEST(LauncherWindow, SkipRulesOfTheCommandLineAndEnvironment) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        bool launcher;
    } cases[] = {
        {{"--no-launcher"}, {}, false},
        {{}, {{"PSX_NO_LAUNCHER", "0"}}, false},
        {{"--headless", "--launcher"}, {{"LNG_SMOKE_FRAMES", "2"}}, true},
    };
    ProgramDir p("skip");
    for (const Case& c : cases) {
        auto env = c.env;
        env.emplace_back("PSX_FRAME_LIMIT", "5");
        env.emplace_back("LNG_BOOT_TIMING", "1");
        const ProgramRun r = run_program(p, c.args, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("rui:first_swap") != std::string::npos, c.launcher) << r.err;
    }
}

}  // namespace
