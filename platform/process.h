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

// A child whose standard output and standard error go to one pipe: started from an argument
// vector (argv[0] a path) with the program's environment plus `env` ("NAME=value" entries that
// replace or add), in `cwd` when not empty, at a lower priority, in a process group of its
// own that dies with this process. Returns the child's id (its group id too) and the pipe's
// read end, or -1 with `err` set.
int platform_spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* cwd,
                         int* out_fd, int* err);
// Kills the child's whole process group.
void platform_kill_group(int pid);
// Waits for the child to end: its exit code, 128 + the signal that ended it, or -1.
int platform_wait_child(int pid);

// Starts a program that outlives this process (a session of its own, the program's standard
// output and error, standard input from /dev/null) in `cwd`; false when it cannot start.
bool platform_spawn_detached(const std::vector<std::string>& argv, const char* cwd);

// The process environment, which every later child inherits.
std::string platform_env_get(const char* name);
void platform_env_set(const char* name, const std::string& value);

// Processor time (user and system) of this process's children that have ended and been
// awaited, in nanoseconds.
uint64_t platform_children_cpu_ns();
