// Cooperative fibers of one host thread: each has its own stack (reserved with a guard page
// below it) and runs until it switches to another fiber.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformFiber;

// The calling thread's own context as a fiber; returns the existing one when the thread
// was converted already.
PlatformFiber* platform_fiber_convert_thread();
// The fiber running on the calling thread; null before the thread was converted.
PlatformFiber* platform_fiber_current();
// A new fiber that will run start(param) on a stack of at least stack_bytes; null on
// failure. start must never return (the process is ended if it does).
PlatformFiber* platform_fiber_create(size_t stack_bytes, void (*start)(void*), void* param);
// Switches to the fiber; returns when some fiber switches back to the caller.
void platform_fiber_switch(PlatformFiber* fiber);
// Frees a fiber that is not running; null is ignored.
void platform_fiber_destroy(PlatformFiber* fiber);

// The stack the caller runs on, as [lo, hi): the running fiber's own stack when it has one,
// else the thread's stack. False when the thread's stack cannot be told.
bool platform_stack_bounds(uintptr_t* lo, uintptr_t* hi);
