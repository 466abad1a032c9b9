// The run report "psx_last_run_report.json" written on every way out of the process, the
// process-level handlers that catch those ways out, and the single fatal stop.
#pragma once

#include <csignal>
#include <cstddef>

#include "host/host_services.h"

extern "C" {

// What a crash handler hands to psx_crash_trace_dump as its second argument.
struct PsxCrashSignalInfo {
    int signo;
    const siginfo_t* info;
    const void* ucontext;  // ucontext_t of the faulting thread
};

// Installs the soft-exit handler (SIGINT, SIGTERM, SIGHUP), the fatal-signal handler
// (SIGABRT), the crash handlers on an alternate stack (SIGSEGV, SIGBUS, SIGILL, SIGFPE) and
// the exit handler. Returns the result of registering the exit handler (0 on success).
int psx_crash_trace_install_handlers(void);

// Records how the process is leaving; the text must stay valid until the process ends.
void psx_crash_trace_set_exit_origin(const char* origin);
const char* psx_crash_trace_exit_origin(void);
// The reason of the fatal stop or crash, null until one happened.
const char* psx_crash_trace_fatal_reason(void);

// Soft exits: the signal handler only records the request; the main thread ends the run at
// its next safe point through psx_host_soft_exit_poll (exit status 0, report "atexit").
int psx_host_soft_exit_pending(void);
void psx_host_soft_exit_poll(void);

}  // extern "C"

namespace kv::host {

// Escapes text for a JSON string: backslash and quote get a backslash; characters below
// `min_char` are dropped, or replaced by a blank when `blank_low` is set; the result is cut
// to fit `cap` bytes with its terminator. Returns the length written.
size_t json_escape(char* out, size_t cap, const char* in, unsigned char min_char, bool blank_low);

// Name of the report file, written in the working directory.
constexpr const char* kRunReportName = "psx_last_run_report.json";

}  // namespace kv::host
