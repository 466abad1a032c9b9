// The debugger's side of the core's taps: the crash-trace rings (dispatch misses, BIOS calls),
// the read-watch recorder, the registered CPU context, the movie-quiet flag and the PC-probe
// table. Everything here works whether or not the debug server was started; the core reaches
// it only through the tap table that debug_traces_tap() gives to machine power-on.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"

namespace kv::debug {

// The tap table of the traces (function trace, parity and device traces, event ring, the
// dispatch-miss ring and the read watch). Slots whose entry point does nothing stay empty.
const DebugTap* traces_tap();

// Whether this run installs the traces: PSX_DEBUG_TRACES, a requested debug server, or a
// switch that asks for one of the traces (PSX_FNTRACE_ALL, PSX_FNTRACE_ARM, PSX_PARITY_TRACE,
// PSX_DEVTRACE). Without them the core's taps stay empty and cost one untaken branch each.
bool traces_wanted(bool server_requested);

}  // namespace kv::debug

constexpr uint32_t kDispatchMissRingSize = 65536;
constexpr uint32_t kDispatchMissUniqueSlots = 1024;
constexpr uint32_t kBiosCallRingSize = 65536;
constexpr uint32_t kBiosCallUniqueSlots = 2048;
constexpr uint32_t kReadRecordCap = 400000;
constexpr uint32_t kPcProbeSlots = 16;

struct DispatchMissEntry {
    uint64_t seq;
    uint32_t target;  // as dispatched
    uint32_t lookup;  // after the dispatcher's normalisation
    uint32_t ra, a0, a1;
    uint32_t frame;
};

struct DispatchMissUnique {
    uint32_t lookup;  // 0: empty
    uint64_t count;
};

struct BiosCallEntry {
    uint64_t seq;
    uint32_t table, index, function;
    uint32_t a0, a1, a2, a3, ra;
    uint32_t func;  // g_debug_current_func_addr at the call
    uint32_t frame;
    uint8_t in_exception;
};

struct BiosCallUnique {
    uint32_t table, index;
    uint64_t count;  // 0: empty
};

// One recorded access of the frame recorder (the read watch writes kind 4, a RAM read).
struct ReadRecord {
    uint8_t kind;
    uint32_t addr, value, pc, ra;
    uint64_t cycle;
};

// A probed PC; the sampler fields of an entry stay empty in this system.
struct PcProbeEntry {
    uint32_t pc;  // physical
    uint32_t hits;
    uint64_t first_cycle, last_cycle;
};

extern "C" {

// Registered CPU context, also the core's debug_cpu_ptr.
extern CPUState* s_cpu;
void debug_server_set_cpu(CPUState* cpu);

// Movie-quiet mode: the frame recorder only counts the frame.
extern int s_fmv_quiet;
int debug_server_set_fmv_quiet(int on);
int debug_server_fmv_quiet(void);
int debug_server_check_watchpoints(void);

// Read-watch recorder: window [lo, hi), the watched frame (negative: off) and the records.
extern uint32_t s_rwatch_lo, s_rwatch_hi;
extern int64_t s_rec_frame;
extern uint32_t s_rec_count, s_rec_overflow;
extern ReadRecord s_rec_buf[kReadRecordCap];
void debug_server_trace_ram_read_watch_record(uint32_t address, uint32_t value);

// Dispatch-miss ring and its table of distinct lookup addresses.
extern DispatchMissEntry s_unknown_ring[kDispatchMissRingSize];
extern uint64_t s_unknown_seq;
extern DispatchMissUnique s_unknown_unique[kDispatchMissUniqueSlots];
extern uint32_t s_unknown_unique_count;
void psx_unknown_dispatch_record_miss(uint32_t target, uint32_t lookup, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t crash_trace_unknown_seq_get(void);
void crash_trace_unknown_get(DispatchMissEntry* out, uint32_t index);

// BIOS-call ring (nothing calls the recorder, so it stays empty).
extern BiosCallEntry s_bioscall_ring[kBiosCallRingSize];
extern uint64_t s_bioscall_seq;
extern BiosCallUnique s_bioscall_unique[kBiosCallUniqueSlots];
extern uint32_t s_bioscall_unique_count;
void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);

void debug_server_log_call_entry_fn(uint32_t address);

// The call-entry profile of the crash report: always the empty profile. Never writes past
// `size`; returns the length of the whole text.
int ce_profile_json(char* buf, int size);

// PC-probe table.
extern PcProbeEntry s_pc_probe[kPcProbeSlots];
extern int s_pc_probe_n;
extern int s_pc_probe_armed;
extern int s_pc_probe_sample_max;
void pc_probe_parse_list(const char* text);
void pc_probe_clear(void);
void pc_probe_arm_qz_intro_defaults(void);
void pc_probe_arm_qz_intro_ot_defaults(void);
void pc_probe_arm_qz_intro_wood_defaults(void);
void pc_probe_arm_qz_intro_depth_defaults(void);
void pc_probe_arm_qz_intro_wood_dl_defaults(void);

// Empties every ring, table and setting of this file (tests).
void debug_hooks_reset_for_tests(void);

}  // extern "C"
