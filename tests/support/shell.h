// Runs a command line through the shell and collects its standard output.
#pragma once

#include <string>

struct ShellRun {
    int status = -1;  // as pclose returns it
    std::string out;
};

ShellRun run_shell(const std::string& command);
