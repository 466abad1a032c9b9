// Two real programs in a netplay match on 127.0.0.1, headless, each in its own folder with its
// own cards, and the offline run fed the same scripted pads. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace netplay_match {

// The pads of the lobby matches: each player walks a little inside the demo's loop.
inline constexpr const char* kMatchPads1 = "10 ffef\n40 ffff\n50 ff7f\n90 ffff\n";
inline constexpr const char* kMatchPads2 = "5 ffbf\n30 ffff\n70 ffef\n100 ffff\n";

using Env = std::vector<std::pair<std::string, std::string>>;

struct Proc {
    pid_t pid = -1;
    std::filesystem::path dir;
    int status = -1;  // exit status, or 200 + signal
    std::string out, err;
    double seconds = 0;  // from start to exit
};

// Starts `<bin>/kelvaroth --headless --memcard-dir DIR args...` in DIR with extra environment
// (inside the network namespace `netns` when one is named; `program` instead of the built one
// when given).
inline Proc spawn(const std::filesystem::path& dir, const std::vector<std::string>& args, const Env& env,
                  const std::string& netns = "", const std::string& program = "") {
    std::filesystem::create_directories(dir);
    const std::string exe = program.empty() ? std::string(KV_BINARY_DIR) + "/bin/kelvaroth" : program;
    Proc p;
    p.dir = dir;
    std::fflush(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
        if (!enter_netns(netns)) _exit(122);
        if (chdir(dir.c_str()) != 0) _exit(120);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<std::string> all{exe, "--headless", "--memcard-dir", dir.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(121);
    }
    return p;
}

// Waits for the process at most `limit_s` seconds from `t0`, then kills it (status 200 + 9).
inline void wait(Proc& p, std::chrono::steady_clock::time_point t0, double limit_s) {
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(p.pid, &st, WNOHANG);
        const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r == p.pid) {
            p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
            p.seconds = el;
            break;
        }
        if (el > limit_s) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &st, 0);
            p.status = 209;
            p.seconds = el;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.out = TempDir::read(p.dir / "stdout.txt");
    p.err = TempDir::read(p.dir / "stderr.txt");
}

// The demo's state line ("kelvaroth demo: frames done ..."), or "" when it printed none.
inline std::string state_line(const std::string& out) {
    const size_t at = out.find("kelvaroth demo: frames done");
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

// The end of a text, for failure messages.
inline std::string tail(const std::string& s, size_t n = 1500) { return s.size() > n ? s.substr(s.size() - n) : s; }

// Two free-looking UDP ports for this test process.
inline int base_port() { return 30000 + int(getpid() % 5000) * 4; }

}  // namespace netplay_match
