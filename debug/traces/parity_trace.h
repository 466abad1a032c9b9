// The parity trace (control-flow events with the current guest thread and up to six watched
// words, with each word's last writer) and the device-event trace (every interrupt request).
// Off by default; emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

constexpr uint32_t kParityRingSize = 131072;
constexpr uint32_t kParityWatchSlots = 6;
constexpr uint32_t kDeviceTraceRingSize = 1048576;

struct ParityRecord {
    uint64_t seq;
    uint32_t frame, kind;
    uint64_t cycle;
    uint32_t current_tcb, pc, ra, sp;
    uint32_t watched_epc, watched_state;
    uint32_t value;
    uint32_t watch_value[kParityWatchSlots];
    uint32_t watch_pc[kParityWatchSlots];
    uint64_t watch_cycle[kParityWatchSlots];
    uint32_t watch_frame[kParityWatchSlots];
    uint32_t watch_tcb[kParityWatchSlots];
};

struct DeviceEventRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, source, detail;
};

// A guest word reader: (context, guest address) -> word.
typedef uint32_t (*ParityCtxReadFn)(CPUState* ctx, uint32_t address);

extern "C" {

void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off, const uint32_t* watch,
                         int count);
// Arms or disarms; the bus reports its RAM stores only while the trace is armed.
void parity_trace_arm(int on);
int parity_trace_armed(void);
int parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
void parity_trace_reset(void);
void parity_trace_record_event(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                               ParityCtxReadFn reader, CPUState* ctx);
void parity_trace_note_ram_write(uint32_t address, uint32_t width, uint32_t pc);
void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc);
uint64_t parity_trace_reads_total(void);
uint32_t parity_trace_get(ParityRecord* out, uint32_t n);
uint32_t parity_trace_reads_get(ParityRecord* out, uint32_t n);
const char* parity_kind_str(uint32_t kind);

void device_trace_arm(int on);
int device_trace_is_armed(void);
uint64_t device_trace_total(void);
void device_trace_reset(void);
void device_trace_record(uint32_t source, uint32_t detail);
uint32_t device_trace_get(DeviceEventRecord* out, uint32_t n);
const char* device_source_str(uint32_t source);

}  // extern "C"

namespace kv::debug {

// The host's start-up arming from PSX_PARITY_TRACE, PSX_PARITY_TCB, PSX_PARITY_TRIGGER,
// PSX_PARITY_WATCH and PSX_DEVTRACE.
void arm_traces_from_switches();

}  // namespace kv::debug
