// A Python server script of the tests (Debian's python3), started as a child process that
// prints its port numbers on its first line and is killed with the test. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

struct PythonServer {
    pid_t pid = -1;
    std::vector<int> ports;  // the numbers of the first line
    std::string why;         // why it did not start

    // Runs /usr/bin/python3 with `args`; false (with `why`) when the first line does not come
    // within `wait_ms`.
    bool start(const std::vector<std::string>& args, int wait_ms = 8000) {
        if (access("/usr/bin/python3", X_OK) != 0) {
            why = "/usr/bin/python3 is not installed";
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> all{"/usr/bin/python3"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/usr/bin/python3", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        for (int waited = 0; waited < wait_ms && line.find('\n') == std::string::npos;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buf[256];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, size_t(n));
            } else {
                waited += 100;
            }
        }
        close(fds[0]);
        std::istringstream in(line);
        int v;
        while (in >> v) ports.push_back(v);
        if (ports.empty()) {
            why = "the server printed no port (python3-websockets missing?)";
            stop();
            return false;
        }
        return true;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~PythonServer() { stop(); }
};
