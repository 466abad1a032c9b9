// The phase sampler: once a millisecond it notes in which kind of code the emulation thread
// is, into per-second slots and two hot tables of guest addresses. Only the sampler writes
// these counters; readers take them without locks (a stale value misplaces one sample).
#pragma once

#include <cstdint>

namespace kv::debug {

inline constexpr int kPhaseSlots = 64;
inline constexpr int kHotSlots = 4096;

struct PhaseSlots {
    uint64_t sec[kPhaseSlots];
    uint32_t total[kPhaseSlots];
    uint32_t interp[kPhaseSlots];
    uint32_t native[kPhaseSlots];
    uint32_t stat[kPhaseSlots];
    uint32_t gpu[kPhaseSlots];
    uint32_t exc[kPhaseSlots];
    uint64_t samples_all;
    uint64_t interp_all;
    uint64_t native_total;
    uint64_t static_total;
};

struct HotTable {
    uint32_t addr[kHotSlots];
    uint64_t cnt[kHotSlots];
    uint64_t drops;
};

extern PhaseSlots g_phase;
extern HotTable g_phot_native;  // compiled overlay code
extern HotTable g_phot_static;  // translated function entries

// Counts one sample of `address` (0 is ignored) in a hot table.
void phot_add_to(HotTable& t, uint32_t address);

// One sample at host time `now_ms` (what the sampler thread does each millisecond).
void phase_sample(uint64_t now_ms);

// Starts the sampler thread once; later calls do nothing.
void phase_sampler_start();

}  // namespace kv::debug
