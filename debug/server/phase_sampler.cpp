// The phase sampler thread and its hot tables.
#include "debug/server/phase_sampler.h"

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"

namespace kv::debug {

// Static storage zeroes these, and the hot tables depend on it: address 0 marks a free slot.
PhaseSlots g_phase;
HotTable g_phot_native;
HotTable g_phot_static;

namespace {

std::atomic<bool> s_sampler_started{false};

[[noreturn]] void phase_sampler_main() {
    for (;;) {
        platform_sleep_micros(1000);
        phase_sample(platform_mono_ms());
    }
}

}  // namespace

void phot_add_to(HotTable& t, uint32_t address) {
    if (address == 0) return;
    // Consecutive words land far apart: 0x80010000 starts at slot 0, 0x80010004 at slot 2481.
    const uint32_t h = (address / 4) * 2481u;
    for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t slot = (h + k) % kHotSlots;
        if (t.addr[slot] == address) {
            ++t.cnt[slot];
            return;
        }
        // Entries are never removed, so a free slot proves the address is not further along. After
        // 16 taken slots the sample only counts as a drop.
        if (t.addr[slot] == 0) {
            t.addr[slot] = address;
            t.cnt[slot] = 1;
            return;
        }
    }
    ++t.drops;
}

void phase_sample(uint64_t now_ms) {
    const uint64_t second = now_ms / 1000;
    const int slot = int(second % kPhaseSlots);
    PhaseSlots& p = g_phase;
    // Slots are reused every 64 seconds: second 70 takes slot 6 and clears what second 6 left
    // there. A second without samples clears nothing, so sec tells a reader which second a slot
    // holds.
    if (p.sec[slot] != second) {
        p.sec[slot] = second;
        p.total[slot] = p.interp[slot] = p.native[slot] = p.stat[slot] = p.gpu[slot] = p.exc[slot] = 0;
    }
    ++p.total[slot];
    ++p.samples_all;
    switch (psx_exec_phase()) {
    case 1:
        ++p.interp[slot];
        ++p.interp_all;
        break;
    case 2:
        // The running overlay function's address comes with the compiled-overlay loader.
        ++p.native[slot];
        ++p.native_total;
        break;
    case 3:
        ++p.stat[slot];
        ++p.static_total;
        phot_add_to(g_phot_static, g_psx_last_fn_entry);
        break;
    case 4: ++p.gpu[slot]; break;
    default: break;
    }
    // Counted besides the phase, so exc overlaps the other counters and they need not add up to
    // total.
    if (psx_get_in_exception()) ++p.exc[slot];
}

void phase_sampler_start() {
    bool was = false;
    // The flag stays set even if the thread cannot be created, so a later call does not try again.
    if (!s_sampler_started.compare_exchange_strong(was, true)) return;
    try {
        std::thread(phase_sampler_main).detach();
    } catch (...) {
        // The profile stays empty; the server works without it.
    }
}

}  // namespace kv::debug
