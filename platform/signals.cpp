// Process signal handling: the stop requests, the fatal signal and the crash handlers on
// their own stack.
#include "platform/platform.h"

#include <sys/mman.h>

#include <cstddef>

namespace {

PlatformSignalHandlers s_handlers{};

void on_stop(int sig) {
    if (s_handlers.stop) s_handlers.stop(sig);
}

void on_fatal(int sig) {
    if (s_handlers.fatal) s_handlers.fatal(sig);
    platform_raise_default(sig);
}

void on_fault(int sig, siginfo_t* info, void* uc) {
    if (s_handlers.fault) s_handlers.fault(sig, info, uc);
    // Delivered again, with the default action, once this handler returns.
    platform_raise_default(sig);
}

}  // namespace

void platform_install_signal_handlers(const PlatformSignalHandlers& handlers) {
    s_handlers = handlers;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_stop;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_fatal;
    sigaction(SIGABRT, &sa, nullptr);

    // Crash handlers run on their own stack so that a stack overflow can still be reported.
    static void* alt = nullptr;
    constexpr size_t kAltSize = 256 * 1024;
    if (!alt) {
        void* m = mmap(nullptr, kAltSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        alt = m == MAP_FAILED ? nullptr : m;
    }
    if (alt) {
        stack_t ss{};
        ss.ss_sp = alt;
        ss.ss_size = kAltSize;
        sigaltstack(&ss, nullptr);
    }
    struct sigaction crash {};
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
    crash.sa_sigaction = on_fault;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(s, &crash, nullptr);
}

void platform_raise_default(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
