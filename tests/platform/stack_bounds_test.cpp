// The stack the caller runs on: the thread's own, or a fiber's while the fiber runs; and the
// thread's own stack whatever runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/fiber.h"
#include "platform/platform.h"

namespace {

bool holds(uintptr_t lo, uintptr_t hi, const void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= lo && a < hi;
}

struct FiberRun {
    PlatformFiber* back = nullptr;
    bool known = false;
    bool holds_local = false;
    uintptr_t lo = 0, hi = 0;
    uintptr_t thread_lo = 0, thread_hi = 0;  // the thread's own stack, asked on the fiber
};

void fiber_body(void* param) {
    auto* run = static_cast<FiberRun*>(param);
    volatile int local = 0;
    run->known = platform_stack_bounds(&run->lo, &run->hi);
    run->holds_local = holds(run->lo, run->hi, const_cast<int*>(&local));
    platform_thread_stack_bounds(&run->thread_lo, &run->thread_hi);
    platform_fiber_switch(run->back);
}

TEST(StackBounds, ThreadAndFiberStacks) {
    uintptr_t lo = 0, hi = 0;
    volatile int local = 0;
    ASSERT_TRUE(platform_stack_bounds(&lo, &hi));
    EXPECT_TRUE(holds(lo, hi, const_cast<int*>(&local)));

    FiberRun run;
    run.back = platform_fiber_convert_thread();
    PlatformFiber* f = platform_fiber_create(256 * 1024, fiber_body, &run);
    ASSERT_NE(f, nullptr);
    platform_fiber_switch(f);
    ASSERT_TRUE(run.known);
    EXPECT_TRUE(run.holds_local);
    EXPECT_GE(run.hi - run.lo, 256u * 1024u);
    EXPECT_FALSE(holds(lo, hi, reinterpret_cast<void*>(run.lo))) << "the fiber's stack is its own";
    EXPECT_EQ(run.thread_lo, lo) << "the thread's stack, asked on a fiber";
    EXPECT_EQ(run.thread_hi, hi);
    platform_fiber_destroy(f);

    // Back on the thread: its own stack again.
    uintptr_t lo2 = 0, hi2 = 0;
    ASSERT_TRUE(platform_stack_bounds(&lo2, &hi2));
    EXPECT_EQ(lo2, lo);
    EXPECT_EQ(hi2, hi);

    // Another thread has a stack of its own.
    uintptr_t tlo = 0, thi = 0;
    bool t_known = false, t_holds = false;
    std::thread t([&] {
        volatile int mine = 0;
        t_known = platform_stack_bounds(&tlo, &thi);
        t_holds = holds(tlo, thi, const_cast<int*>(&mine));
    });
    t.join();
    EXPECT_TRUE(t_known);
    EXPECT_TRUE(t_holds);
    EXPECT_NE(thi, hi);
}

}  // namespace
