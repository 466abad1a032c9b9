/*
 * Runs cooperative fibers on top of ucontext. A thread is converted first, which gives its own
 * context a PlatformFiber; created fibers get a mapped stack and a context that enters through the
 * trampoline. A switch saves the running context into the fiber held by t_current and resumes the
 * target, so on a thread that was never converted it does nothing.
 */
#include "platform/fiber.h"

#include "platform/platform.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct PlatformFiber {
    ucontext_t ctx;
    void* map = nullptr;  // guard page + stack; null for a converted thread
    size_t map_len = 0;
    void (*start)(void*) = nullptr;
    void* param = nullptr;
};

namespace {

thread_local PlatformFiber* t_thread_fiber = nullptr;  // the converted thread itself
thread_local PlatformFiber* t_current = nullptr;

size_t page_size() {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// makecontext passes its arguments as ints, so the fiber pointer arrives as two 32-bit halves and
// is joined here.
void trampoline(unsigned hi, unsigned lo) {
    auto* f = reinterpret_cast<PlatformFiber*>((static_cast<uintptr_t>(hi) << 32) | static_cast<uintptr_t>(lo));
    f->start(f->param);
    std::fputs("fiber start routine returned\n", stderr);
    std::abort();
}

}  // namespace

PlatformFiber* platform_fiber_convert_thread() {
    if (t_thread_fiber)
        return t_current;
    // The context stays unfilled for now; the first switch away from this fiber saves the thread's
    // state into it.
    auto* f = new PlatformFiber();
    t_thread_fiber = f;
    t_current = f;
    return f;
}

PlatformFiber* platform_fiber_current() { return t_current; }

PlatformFiber* platform_fiber_create(size_t stack_bytes, void (*start)(void*), void* param) {
    if (!start)
        return nullptr;
    const size_t page = page_size();
    // Rounds up to whole pages: with 4096-byte pages, 10000 bytes become 12288, and the guard page
    // makes the mapping 16384.
    const size_t stack = (stack_bytes + page - 1) / page * page;
    const size_t len = stack + page;
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    if (mprotect(map, page, PROT_NONE) != 0) {  // stacks grow down: the guard sits below
        munmap(map, len);
        return nullptr;
    }
    auto* f = new PlatformFiber();
    f->map = map;
    f->map_len = len;
    f->start = start;
    f->param = param;
    if (getcontext(&f->ctx) != 0) {
        munmap(map, len);
        delete f;
        return nullptr;
    }
    f->ctx.uc_stack.ss_sp = static_cast<char*>(map) + page;
    f->ctx.uc_stack.ss_size = stack;
    f->ctx.uc_link = nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(f);
    makecontext(&f->ctx, reinterpret_cast<void (*)()>(trampoline), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xFFFFFFFFu));
    return f;
}

void platform_fiber_switch(PlatformFiber* fiber) {
    PlatformFiber* from = t_current;
    if (!fiber || !from || fiber == from)
        return;
    // Set before the swap: swapcontext returns only once something switches back here, and the
    // target must already see itself as current.
    t_current = fiber;
    swapcontext(&from->ctx, &fiber->ctx);
}

bool platform_stack_bounds(uintptr_t* lo, uintptr_t* hi) {
    const PlatformFiber* f = t_current;
    if (f && f->map) {
        *lo = reinterpret_cast<uintptr_t>(f->map) + page_size();
        *hi = reinterpret_cast<uintptr_t>(f->map) + f->map_len;
        return true;
    }
    return platform_thread_stack_bounds(lo, hi);
}

void platform_fiber_destroy(PlatformFiber* fiber) {
    // A created fiber that is running stands on the very stack unmapped below, so the current one
    // is left alone.
    if (!fiber || fiber == t_current)
        return;
    if (fiber == t_thread_fiber)
        t_thread_fiber = nullptr;
    if (fiber->map)
        munmap(fiber->map, fiber->map_len);
    delete fiber;
}
