// A clock that only moves when slept on or told to, for pacing tests.
#pragma once

#include <cstdint>
#include <vector>

#include "host/pacing.h"

struct FakeClock {
    static inline uint64_t now = 1000000;  // microsecond ticks
    static inline std::vector<uint32_t> sleeps;
    // Each sleep overshoots by this much, as a real sleep does.
    static inline uint32_t overshoot_us = 0;
    // Every counter read moves time on by this much (the spin must end).
    static inline uint64_t read_cost = 1;

    static uint64_t counter() { return now += read_cost; }
    static void sleep(uint32_t us) {
        sleeps.push_back(us);
        now += us + overshoot_us;
    }
    static const HostClock* install() {
        static const HostClock c = {counter, 1000000, sleep};
        now = 1000000;
        sleeps.clear();
        overshoot_us = 0;
        read_cost = 1;
        host_clock_set(&c);
        return &c;
    }
};
