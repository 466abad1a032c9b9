// Debian's coturn on 127.0.0.1 with one static long-term user (kv / secret), for the ICE
// tests; stopped with the test. `pid` stays -1 where coturn is not installed or did not start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "netplay/ice/rnet_stun.h"
#include "tests/support/netns.h"

struct Turn {
    pid_t pid = -1;
    int port = 0;
    // On `ip` (127.0.0.1 by default), inside the named network namespace when one is given.
    explicit Turn(const std::string& ip = "127.0.0.1", const std::string& netns = "") {
        if (access("/usr/bin/turnserver", X_OK) != 0) return;
        port = netns.empty() ? claim_port() : 3478;
        if (port <= 0) {
            std::fprintf(stderr, "turn_server: no free port in %d..%d\n", kFirstPort, kFirstPort + kPorts - 1);
            return;
        }
        pid = fork();
        if (pid == 0) {
            if (!enter_netns(netns)) _exit(126);
            const std::string p = std::to_string(port), listen = "--listening-ip=" + ip, relay = "--relay-ip=" + ip;
            // The relay ports lie above the kernel's ephemeral range and the match tests' ports, so
            // an allocation never takes a port a test is about to bind.
            execl("/usr/bin/turnserver", "turnserver", "-n", listen.c_str(), relay.c_str(), "--listening-port", p.c_str(),
                  "--min-port=61200", "--max-port=61999", "--lt-cred-mech", "--user=kv:secret", "--realm=kelvaroth",
                  "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
                  "--no-stdout-log", nullptr);
            _exit(127);
        }
        if (!netns.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        // Ready once its listening socket holds the port; a loaded machine may take seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (rnet_udp_port_available(port)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > until) {
                std::fprintf(stderr, "turn_server: coturn did not listen on port %d\n", port);
                stop();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Turn() {
        stop();
        if (lock_fd >= 0) close(lock_fd);
    }

private:
    static constexpr int kFirstPort = 61100, kPorts = 100;
    int lock_fd = -1;

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Tests run side by side: a free port is taken only under a lock that this helper holds
    // until it is gone, so two helpers never start coturn on one port (coturn shares a port
    // with SO_REUSEPORT and would split one client's packets between the two servers).
    int claim_port() {
        for (int p = kFirstPort; p < kFirstPort + kPorts; ++p) {
            const std::string lock = "/tmp/kv-turn-" + std::to_string(p) + ".lock";
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && rnet_udp_port_available(p)) {
                lock_fd = fd;
                return p;
            }
            close(fd);
        }
        return -1;
    }
};
