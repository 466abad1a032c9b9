/*
 * Reads a command's output through popen to its end before pclose gives the status.
 */
#include "tests/support/shell.h"

#include <cstdio>

ShellRun run_shell(const std::string& command) {
    ShellRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) r.out += buf;
    r.status = pclose(p);
    return r;
}
