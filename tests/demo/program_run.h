// Runs the program headless in a child process and collects what it leaves behind.
#pragma once

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace demo_test {

struct ProgramRun {
    int status = -1;  // exit status, or 200 + signal number
    bool signalled = false;  // the stop signal was sent
    std::string out, err, report;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;
    // When not empty: once this text has appeared on the standard output, `stop_signal` is sent
    // (or, when `while_running` is set, that runs on a thread of its own while the output is read).
    std::string stop_after;
    int stop_signal = SIGINT;
    std::function<void()> while_running;
    // When not 0: the program is killed (SIGALRM) after this many seconds, for runs that may hang.
    unsigned limit_s = 0;
};

// Runs `<bin>/kelvaroth --headless args...` in `cwd` (where it leaves its run reports).
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                              const RunOptions& opt = {}) {
    const std::string exe = std::string(KV_BINARY_DIR) + "/bin/kelvaroth";
    std::error_code ec;
    std::filesystem::remove(cwd / "psx_last_run_report.json", ec);
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(120);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(pipe_fd[1], 1);
        dup2(err, 2);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        for (const auto& [name, value] : opt.env) setenv(name.c_str(), value.c_str(), 1);
        if (opt.limit_s) alarm(opt.limit_s);  // kept across the exec
        std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--headless")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // Cards (and save-state slots) of the run's own folder unless the test names others:
        // the program's folder is shared by every test running at once, and a card left there
        // by another run changes what the demo does.
        if (std::find(args.begin(), args.end(), "--memcard-dir") == args.end()) {
            argv.push_back(const_cast<char*>("--memcard-dir"));
            argv.push_back(const_cast<char*>(cwd.c_str()));
        }
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(121);
    }
    close(pipe_fd[1]);
    ProgramRun r;
    std::thread actor;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipe_fd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
        if (!opt.stop_after.empty() && !r.signalled && r.out.find(opt.stop_after) != std::string::npos) {
            if (opt.while_running)
                actor = std::thread(opt.while_running);
            else
                kill(pid, opt.stop_signal);
            r.signalled = true;
        }
    }
    if (actor.joinable()) actor.join();
    close(pipe_fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    r.err = TempDir::read(cwd / "stderr.txt");
    r.report = TempDir::read(cwd / "psx_last_run_report.json");
    return r;
}

}  // namespace demo_test
