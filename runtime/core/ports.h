// What the machine core needs from the program around it: the fatal stop and the run report.
// The core declares them here and calls them through one table; the host shell, the runner,
// the tools and the test fakes install theirs. Until one is installed the core's own stop
// prints the message on standard error and ends the process with status 1, with no report.
#pragma once

// A port call through an installed table: one untaken branch when the slot is empty, so that
// a service nobody installed costs no more on a hot path than a flag test. The _ANSWER form
// gives `none` then.
#define KV_PORT_CALL(table, slot, ...)                                                 \
    do {                                                                               \
        if (__builtin_expect((table).slot != nullptr, 0)) (table).slot(__VA_ARGS__); \
    } while (0)
#define KV_PORT_ANSWER(table, slot, none, ...) \
    (__builtin_expect((table).slot != nullptr, 0) ? (table).slot(__VA_ARGS__) : (none))

struct HostPort {
    // Records the reason, writes the reports and ends the process; must not return.
    void (*fatal_halt)(const char* message);
    // Writes the run report for the current exit path.
    void (*crash_dump)(const char* reason, const void* extra);
};

// Installs the program's services (copied); null brings back the core's own.
void host_port_install(const HostPort* port);

extern "C" {

// The one fatal stop. A null message stands for "(fatal)".
[[noreturn]] void psx_fatal_halt(const char* message);

// Writes the run report "psx_last_run_report.json" for the current exit path (nothing until
// a program installs its report).
void psx_crash_trace_dump(const char* reason, const void* extra);

}  // extern "C"
