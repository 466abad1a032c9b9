// A program folder of the launcher's real runs (the program writes its settings and binding
// files beside itself), the runs themselves (bounded, output captured), and the screenshots
// those runs take, read back for pixel probes.
#pragma once

#include <fcntl.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/program_child.h"

namespace launcher_runs {

namespace fs = std::filesystem;

inline const fs::path kBin = fs::path(KV_BINARY_DIR) / "bin";

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program folder of its own: the program writes settings.toml, the binding files and
// game.toml beside itself, which must not touch the shared build folder.
struct ProgramDir {
    fs::path dir;
    // `root`: where the folder goes; outside the source checkout the program is installed as a
    // player has it (no code-generation project around it).
    explicit ProgramDir(const std::string& name, const fs::path& root = fs::path(KV_BINARY_DIR) / "launcher_window_runs") {
        dir = root / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::error_code ec;
        fs::create_hard_link(kBin / "kelvaroth", dir / "kelvaroth", ec);
        if (ec) fs::copy_file(kBin / "kelvaroth", dir / "kelvaroth");
        for (const char* f : {"game.toml", "overlays.toml"}) fs::copy_file(kBin / f, dir / f);
        for (const char* d : {"bios", "demo", "assets"}) fs::create_directory_symlink(kBin / d, dir / d);
        // bin/mods appears once the program has run there.
        if (fs::exists(kBin / "mods")) fs::copy(kBin / "mods", dir / "mods", fs::copy_options::recursive);
    }
};

struct ProgramRun {
    int status = -1;
    std::string out, err;
};


[[noreturn]] inline void exec_in_program_dir(const ProgramDir& p, const std::vector<char*>& argv,
        const std::vector<std::pair<std::string, std::string>>& env) {
    exec_in_dir(p.dir, argv, env);
}

// Runs `argv_s` (argv[0] a path) in `dir` to its end (at most `seconds`; killed after that).
inline ProgramRun run_in_dir(const fs::path& dir, std::vector<std::string> argv_s,
        const std::vector<std::pair<std::string, std::string>>& env, int seconds = 120) {
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        exec_in_dir(dir, argv, env);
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
    r.out = slurp(dir / "stdout.txt");
    r.err = slurp(dir / "stderr.txt");
    return r;
}

// Runs the program to its end (at most `seconds`; killed after that).
inline ProgramRun run_program(const ProgramDir& p, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env, int seconds = 120) {
    std::vector<std::string> argv_s = {(p.dir / "kelvaroth").string(), "--memcard-dir", p.dir.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    return run_in_dir(p.dir, std::move(argv_s), env, seconds);
}

struct Png {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

inline Png load(const fs::path& p) {
    Png img;
    int n = 0;
    if (uint8_t* px = stbi_load(p.c_str(), &img.w, &img.h, &n, 3)) {
        img.rgb.assign(px, px + size_t(img.w) * size_t(img.h) * 3);
        stbi_image_free(px);
    }
    return img;
}

inline bool bluish(const uint8_t* p) { return p[2] > 150 && p[2] > p[0] + 60; }
inline bool dark(const uint8_t* p) { return p[0] < 40 && p[1] < 40 && p[2] < 50; }

}  // namespace launcher_runs
