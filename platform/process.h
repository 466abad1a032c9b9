// Outside programs: started from an argument vector (never through a shell), in a process
// group of their own, with standard input from /dev/null and the program's environment,
// working folder, standard output and standard error; awaited for a bounded time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatformRunResult {
    bool started = false;
    int start_error = 0;     // errno of a failed start
    bool timed_out = false;  // the time ran out: the whole process group was killed
    bool exited = false;     // ended by itself with exit_code
    int exit_code = 0;
    int signal = 0;  // the signal that ended it, when it did not exit
};

// Runs argv[0] (a path; the search path is not consulted) with the arguments and waits for it
// to end, at most `timeout_ms` milliseconds.
PlatformRunResult platform_run_program(const std::vector<std::string>& argv, uint64_t timeout_ms);
