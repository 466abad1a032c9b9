// What the debug server's start-up sets up for the trace commands: the large trace rings
// (allocated once, zero-filled; no hook of this core writes into them), the write-trace and
// MMIO read-trace windows, the byte watchpoints, the function-entry filter, and the trace
// switches read at start. Emulation thread only.
#pragma once

#include <cstdint>

#include "debug/server/request.h"

namespace kv::debug {

enum class TraceRingId : uint8_t {
    kWtrace,
    kWtraceBoot,
    kWtraceAll,
    kWtraceTrans,
    kFnEntry,
    kFnExit,
    kCallFocus,
    kEvcb,
    kMmio,
    kGp1,
    kMmioRead,
    kCount
};

struct TraceRing {
    uint32_t entries;
    uint32_t entry_bytes;
    uint8_t* data;  // null: not allocated
    bool present() const { return data != nullptr; }
    // Every entry zero again.
    void clear();
};

TraceRing& trace_ring(TraceRingId id);

constexpr int kWtraceRangeMax = 64;
constexpr int kRtraceRangeMax = 8;
constexpr int kWatchSlots = 8;

struct Watchpoint {
    uint32_t addr;
    uint8_t last;
    int32_t active;
};

struct TraceSettings {
    TraceRange wtrace[kWtraceRangeMax];
    int wtrace_count;
    TraceRange rtrace[kRtraceRangeMax];
    int rtrace_count;
    uint8_t wtrace_boot_count, wtrace_trans_count;
    int fn_trace_active;
    uint32_t fn_filter_lo, fn_filter_hi;
    Watchpoint watch[kWatchSlots];
};

TraceSettings& trace_settings();

// The server's start-up: the read watch, the recorded frame and the PC probe from their
// switches, then the rings (each allocated only when absent), the function-entry filter from
// PSX_FN_FILTER and the default windows.
void trace_rings_start();

// PSX_FN_FILTER's form "lo<sep>hi" (sep one of , - : ;); false leaves the filter off.
bool parse_fn_filter(const char* text, uint32_t* lo, uint32_t* hi);

}  // namespace kv::debug
