// The real program in a window on the X server: it shows the demo, takes a screenshot when
// asked, and a window close ends it with status 0 and its run report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/window/x11_util.h"

namespace fs = std::filesystem;

namespace {

using kv_window_test::Image;

constexpr const char* kTitle = "kv-program-window-test";

struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

pid_t start_program(const fs::path& cwd, const std::string& shot) {
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("KV_TEST_SCREENSHOT", ("30:" + shot).c_str(), 1);
        execl(exe.c_str(), exe.c_str(), "--window-title", kTitle, static_cast<char*>(nullptr));
        _exit(121);
    }
    return pid;
}

// Waits for a condition for up to `seconds`; the machine may be busy.
template <typename F>
bool wait_for(F f, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

TEST(ProgramWindow, ShowsTheFrameTakesAScreenshotAndClosesWithStatusZero) {
    TempDir dir;
    const std::string shot = (dir / "shot.png").string();
    Child child;
    child.pid = start_program(dir.path(), shot);
    ASSERT_GT(child.pid, 0);

    // The screenshot appears once the program has presented frame 30 in its window.
    Image png;
    ASSERT_TRUE(wait_for(
        [&] {
            int w = 0, h = 0, n = 0;
            uint8_t* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
            if (!px) return false;
            png = Image{w, h, std::vector<uint8_t>(px, px + size_t(w) * h * 3)};
            stbi_image_free(px);
            return true;
        },
        120))
        << TempDir::read(dir / "stderr.txt");
    // The window's size: the program maximises it on a 1280 x 1024 screen at 4:3.
    EXPECT_EQ(png.w % 4, 0);
    EXPECT_EQ(png.w * 3 / 4, png.h);

    // The X window shows the same picture (the demo's display stays as it was).
    Image cap;
    std::string why;
    ASSERT_TRUE(kv_window_test::capture_window(std::string("-name ") + kTitle, cap, &why)) << why;
    EXPECT_EQ(cap.w, png.w);
    EXPECT_EQ(cap.h, png.h);
    EXPECT_TRUE(cap.rgb == png.rgb) << "window capture and screenshot differ";

    // Close the window the way a window manager does.
    ASSERT_TRUE(kv_window_test::close_window_named(kTitle));
    int st = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(child.pid, &st, WNOHANG) == child.pid; }, 60)) << "still running";
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << TempDir::read(dir / "stderr.txt");
    const std::string report = TempDir::read(dir / "psx_last_run_report.json");
    EXPECT_NE(report.find("\"exit_origin\": \"sdl_window_close\""), std::string::npos) << report;
    const std::string out = TempDir::read(dir / "stdout.txt");
    EXPECT_NE(out.find("kelvaroth: present cadence: "), std::string::npos) << out;
    EXPECT_EQ(out.find("headless frontend enabled"), std::string::npos);
}

}  // namespace
