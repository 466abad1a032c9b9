// Network namespaces for the tests that put programs behind NATs: made and removed with
// `ip netns`, entered by a forked child before it runs its program.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

// In a child process: joins the named namespace; false when it cannot.
inline bool enter_netns(const std::string& name) {
    if (name.empty()) return true;
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}
