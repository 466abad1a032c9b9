/*
 * Starts other programs in three ways and collects how they end. One way spawns a program and
 * polls until it ends or its time is up, one forks a child whose output the caller reads from a
 * pipe and which it later reaps with the wait call, and one forks twice so that nobody here has to
 * reap the program. The two forking paths share a close-on-exec status pipe: a successful exec
 * closes it without a word, while a failed chdir or exec sends its errno through it.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

extern char** environ;

// Polls with WNOHANG because a blocking waitpid has no time limit. The child is reaped after a
// normal end and after a time-out alike, so neither leaves a zombie.
PlatformRunResult platform_run_program(const std::vector<std::string>& argv, uint64_t timeout_ms) {
    PlatformRunResult r;
    if (argv.empty()) {
        r.start_error = EINVAL;
        return r;
    }
    std::vector<char*> args;
    // The pointers lead into argv's own strings, so argv must stay unchanged until the spawn
    // returns. The list has to end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Its own process group, so that a time-out ends the program and anything it started; the
    // signal mask and the handlers of this process are not passed on.
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    // An exec resets caught signals by itself but keeps ignored ones, so a SIGPIPE ignored here
    // would stay ignored in the program if it were not in this set.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&dflt, s);
    // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid)
    // below reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        r.start_error = rc;
        return r;
    }
    r.started = true;

    const uint64_t deadline = platform_mono_ms() + timeout_ms;
    uint64_t nap_us = 1000;
    int status = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            // Nothing left to wait for (someone else reaped it): the exit code cannot be read.
            r.exited = true;
            r.exit_code = 1;
            return r;
        }
        // Tested only after waitpid found the child still running, so a program that has just
        // ended is reported with its exit code even past the deadline. A timeout of 0 gives one
        // such look before the kill.
        if (platform_mono_ms() >= deadline) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            // The killed child must still be reaped. Its status is dropped, so signal stays 0 and
            // timed_out alone tells the outcome.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return r;
        }
        platform_sleep_micros(nap_us);
        // The nap runs 1, 2, 4, 8, 16, 32, 64 ms and stays at 64, since 64000 is no longer below
        // 50000. Short programs are noticed quickly and long ones cost few wake-ups.
        if (nap_us < 50000) nap_us *= 2;
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

// On success the caller owns the read end in *out_fd and must reap the child with
// platform_wait_child. On -1 both pipes are closed and no child is left to wait for.
int platform_spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* cwd,
                         int* out_fd, int* err) {
    if (err) *err = 0;
    if (argv.empty() || !out_fd) {
        if (err) *err = EINVAL;
        return -1;
    }
    // Everything the child needs is built before the fork: it only calls async-signal-safe
    // functions until it runs the program.
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const size_t n = eq ? size_t(eq - *e) : std::strlen(*e);
        bool replaced = false;
        // The compared prefix includes the equals sign: for PATH=/bin n is 4 and five characters
        // are matched, so an override named PATHEXT does not remove PATH.
        for (const std::string& o : env) replaced |= o.compare(0, n + 1, std::string(*e, n) + "=") == 0;
        if (!replaced) envs.emplace_back(*e);
    }
    for (const std::string& o : env) envs.push_back(o);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (err) *err = errno;
        return -1;
    }
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        if (err) *err = errno;
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        if (err) *err = errno;
        for (int fd : {fds[0], fds[1], status_pipe[0], status_pipe[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between the fork and the prctl call, its death signal would never
        // arrive; a changed parent id reveals that case.
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
        setpriority(PRIO_PROCESS, 0, 10);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (cwd && *cwd && chdir(cwd) != 0) {
            const int e = errno;
            (void)!write(status_pipe[1], &e, sizeof e);
            _exit(127);
        }
        execve(args[0], args.data(), envp.data());
        const int e = errno;
        (void)!write(status_pipe[1], &e, sizeof e);
        _exit(127);
    }
    setpgid(pid, pid);  // also from this side, so that a kill right after the start reaches it
    // This process must give up both write ends. Otherwise the status read below would never see
    // end of file after a good exec, and the output pipe would look open after the child has
    // ended.
    close(fds[1]);
    close(status_pipe[1]);
    int child_err = 0;
    ssize_t n;
    while ((n = read(status_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    close(status_pipe[0]);
    // A whole int is the errno of a failed chdir or exec; that child is on its way out and is
    // reaped here.
    if (n == sizeof child_err) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        if (err) *err = child_err;
        return -1;
    }
    *out_fd = fds[0];
    return pid;
}

void platform_kill_group(int pid) {
    if (pid > 0) kill(-pid, SIGKILL);
}

int platform_wait_child(int pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shell's convention: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool platform_spawn_detached(const std::vector<std::string>& argv, const char* cwd) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(status_pipe[0]);
        close(status_pipe[1]);
        return false;
    }
    if (pid == 0) {
        // A grandchild, so that nobody here has to reap it.
        if (fork() != 0) _exit(0);
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        int e = 0;
        if (cwd && *cwd && chdir(cwd) != 0) {
            e = errno;
        } else {
            execv(args[0], args.data());
            e = errno;
        }
        (void)!write(status_pipe[1], &e, sizeof e);
        _exit(127);
    }
    close(status_pipe[1]);
    int st = 0;
    // The first child exits as soon as it has forked, so this wait only clears it away; the
    // program itself is the grandchild.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    int child_err = 0;
    ssize_t n;
    while ((n = read(status_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    close(status_pipe[0]);
    return n != sizeof child_err;
}

std::string platform_env_get(const char* name) {
    const char* v = name ? std::getenv(name) : nullptr;
    return v ? v : "";
}

void platform_env_set(const char* name, const std::string& value) {
    if (name && *name) setenv(name, value.c_str(), 1);
}

#include <sys/resource.h>

uint64_t platform_children_cpu_ns() {
    struct rusage ru {};
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    auto ns = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_usec) * 1000ull; };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}
