// Debian's coturn on 127.0.0.1 with one static long-term user (kv / secret), for the ICE
// tests; stopped with the test. `pid` stays -1 where coturn is not installed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
        port = netns.empty() ? rnet_udp_find_free_port(34780, 100) : 3478;
        if (port <= 0) return;
        pid = fork();
        if (pid == 0) {
            if (!enter_netns(netns)) _exit(126);
            const std::string p = std::to_string(port), listen = "--listening-ip=" + ip, relay = "--relay-ip=" + ip;
            execl("/usr/bin/turnserver", "turnserver", "-n", listen.c_str(), relay.c_str(),
                  "--listening-port", p.c_str(), "--min-port=49152", "--max-port=49999", "--lt-cred-mech",
                  "--user=kv:secret", "--realm=kelvaroth", "--no-tls", "--no-dtls", "--no-cli",
                  "--allow-loopback-peers", "--log-file=stdout", "--simple-log", "--no-stdout-log", nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Turn() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

