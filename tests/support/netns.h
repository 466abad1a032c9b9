// Network namespaces for the tests that put programs behind NATs: made and removed with
// `ip netns`, entered by a forked child before it runs its program.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "tests/support/shell.h"

// In a child process: joins the named namespace; false when it cannot.
inline bool enter_netns(const std::string& name) {
    if (name.empty()) return true;
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// A namespace with only its loopback up, removed with the object: broadcasts sent inside it
// reach no other machine.
struct LoopbackNetns {
    std::string name, why;
    bool made = false;
    explicit LoopbackNetns(const std::string& prefix) {
        name = prefix + std::to_string(getpid() % 100000);
        const ShellRun r = run_shell("(ip netns add " + name + " && ip -n " + name + " link set lo up) 2>&1");
        made = r.status == 0;
        if (!made) why = "a network namespace cannot be made here: " + r.out;
    }
    ~LoopbackNetns() {
        if (made) run_shell("ip netns del " + name + " 2>/dev/null");
    }
    LoopbackNetns(const LoopbackNetns&) = delete;
    LoopbackNetns& operator=(const LoopbackNetns&) = delete;
};
