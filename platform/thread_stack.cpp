// Capturing another thread's native stack: a real-time signal interrupts the thread, and its
// handler (on that thread) records the return addresses into one static buffer.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr int kMaxFrames = 160;
// 0 idle, 1 requested, 2 the handler is writing, 3 written.
std::atomic<int> s_state{0};
void* s_frames[kMaxFrames];
int s_count = 0;
std::mutex s_capture_lock;

int capture_signal() { return SIGRTMIN + 3; }

void on_capture_signal(int) {
    const int saved_errno = errno;
    int expected = 1;
    if (s_state.compare_exchange_strong(expected, 2)) {
        s_count = backtrace(s_frames, kMaxFrames);
        s_state.store(3);
    }
    errno = saved_errno;
}

bool install_once() {
    static const bool ok = [] {
        // The first backtrace loads the unwinder; never let that happen inside the handler.
        void* warm[4];
        (void)backtrace(warm, 4);
        struct sigaction sa {};
        sa.sa_handler = on_capture_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        return sigaction(capture_signal(), &sa, nullptr) == 0;
    }();
    return ok;
}

}  // namespace

uintptr_t platform_thread_handle() { return uintptr_t(pthread_self()); }

int platform_capture_thread_stack(uintptr_t thread, uintptr_t* out, int cap) {
    if (!out || cap <= 0 || pthread_equal(pthread_t(thread), pthread_self())) return 0;
    if (!install_once()) return 0;
    std::lock_guard<std::mutex> lock(s_capture_lock);
    s_state.store(1);
    if (pthread_kill(pthread_t(thread), capture_signal()) != 0) {
        s_state.store(0);
        return 0;
    }
    const uint64_t deadline = platform_mono_ms() + 200;
    while (s_state.load() != 3) {
        if (platform_mono_ms() >= deadline) {
            int expected = 1;
            if (s_state.compare_exchange_strong(expected, 0)) return 0;  // never answered
        }
        platform_sleep_micros(100);
    }
    // Skip the handler's own frame and the signal return trampoline.
    int n = 0;
    for (int i = 2; i < s_count && n < cap; ++i) out[n++] = uintptr_t(s_frames[i]);
    s_state.store(0);
    return n;
}

bool platform_symbolize(uintptr_t addr, PlatformSymbol* out) {
    if (!out) return false;
    out->name[0] = '\0';
    out->module[0] = '\0';
    out->displacement = 0;
    out->module_base = 0;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0) return false;
    if (info.dli_fname) {
        std::snprintf(out->module, sizeof out->module, "%s", info.dli_fname);
        out->module_base = uintptr_t(info.dli_fbase);
    }
    if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::snprintf(out->name, sizeof out->name, "%s", status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
        out->displacement = uint64_t(addr - uintptr_t(info.dli_saddr));
    }
    return true;
}
