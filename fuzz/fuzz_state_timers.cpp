// Feeds arbitrary bytes to the root-counter section reader. A refused section must leave the
// counters as they were; an accepted one must write back to the same bytes; and the counters
// it sets up must keep their own promises while they run: every state they reach saves and
// loads again, and no interrupt comes before the cycle the counters predict for it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/timers.h"

using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(TIMERS_SNAPSHOT_BYTES);
    timers_snapshot_write(out.data());
    return out;
}

uint64_t fired() { return g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2]; }

// A running machine's counters, so that a refusal has something to disturb.
void busy_counters() {
    timers_init();
    timers_write(0x1F801104, 0x158);  // dot clock, repeated interrupt at target
    timers_write(0x1F801108, 0x0123);
    timers_write(0x1F801114, 0x1A0);  // horizontal blank, toggled interrupt at wrap
    timers_write(0x1F801124, 0x258);  // system clock / 8, reset at target
    timers_write(0x1F801128, 0x7FFF);
    timers_advance(12345);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    busy_counters();
    const std::vector<uint8_t> before = section();
    if (!timers_snapshot_read(data, size)) {
        require(kv::fuzz::same(section(), before), "a refused section changed the counters");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    require(kv::fuzz::same(loaded, data, size), "an accepted section writes back differently");
    require(timers_snapshot_read(loaded.data(), loaded.size()) == 1, "a written section is refused");
    require(kv::fuzz::same(section(), loaded), "reading a section back changed the counters");

    // The last byte, whatever its use above, picks how far to run between checks.
    const uint32_t stride = 1000u + 97u * data[size - 1];
    for (int round = 0; round < 8; ++round) {
        const uint32_t horizon = timers_cycles_to_irq(0x70);
        if (horizon != 0xFFFFFFFFu && horizon <= 0x40000u) {
            // Only an early interrupt harms (the service loop sleeps until the horizon); one
            // that never comes, as at a wrap that a reset at target prevents, just wakes it.
            const uint64_t n = fired();
            if (horizon > 1) timers_advance(horizon - 1);
            require(fired() == n, "a counter interrupt came before its predicted cycle");
            timers_advance(1);
        } else {
            timers_advance(stride);
        }
        const std::vector<uint8_t> now = section();
        require(timers_snapshot_read(now.data(), now.size()) == 1, "a state the counters reached is refused");
    }
    return 0;
}
