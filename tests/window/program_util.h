// The real program started in its own folder on the X server, for the program window tests.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/program_child.h"
#include "tests/window/x11_util.h"

namespace window_test {

// A started program, killed when the test ends early.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program in `cwd` (stdout.txt and stderr.txt there) with a window titled `title`,
// asking for a screenshot of frame `frame` at `shot`; `args` and `env` are added.
inline pid_t start_program(const std::filesystem::path& cwd, const std::string& shot, const std::string& title,
                           const std::vector<std::string>& args = {},
                           const std::vector<std::pair<std::string, std::string>>& env = {}, int frame = 30) {
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    // These tests look at the game's window: the launcher is skipped.
    std::vector<std::string> argv_s = {exe, "--no-launcher", "--window-title", title};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Cards (and save-state slots) of the run's own folder unless the test names others: the
    // program's folder is shared by every test running at once, and a card left there by
    // another run changes what the demo shows.
    if (std::find(args.begin(), args.end(), "--memcard-dir") == args.end())
        argv_s.insert(argv_s.end(), {"--memcard-dir", cwd.string()});
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::pair<std::string, std::string>> all = {
            {"KV_TEST_SCREENSHOT", std::to_string(frame) + ":" + shot}};
        all.insert(all.end(), env.begin(), env.end());
        exec_in_dir(cwd, argv, all);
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

// Loads a PNG as packed RGB; false while it is missing or incomplete.
inline bool load_png(const std::string& path, Image& out) {
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return false;
    out = Image{w, h, std::vector<uint8_t>(px, px + size_t(w) * h * 3)};
    stbi_image_free(px);
    return true;
}

// Pixels brighter than black: a frame that shows the demo's scene has many.
inline size_t lit_pixels(const Image& im) {
    size_t n = 0;
    for (size_t i = 0; i + 2 < im.rgb.size(); i += 3) n += (im.rgb[i] | im.rgb[i + 1] | im.rgb[i + 2]) > 16;
    return n;
}

// Mean absolute difference per channel of two images of the same size.
inline double mean_abs_diff(const Image& a, const Image& b) {
    uint64_t sum = 0;
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); ++i)
        sum += uint64_t(std::abs(int(a.rgb[i]) - int(b.rgb[i])));
    return a.rgb.empty() ? 0.0 : double(sum) / double(a.rgb.size());
}

// Closes the window the way a window manager does and waits for the program's status.
inline bool close_and_wait(Child& child, const std::string& title, int* status) {
    if (!close_window_named(title)) return false;
    if (!wait_for([&] { return waitpid(child.pid, status, WNOHANG) == child.pid; }, 60)) return false;
    child.pid = -1;
    return true;
}

}  // namespace window_test
