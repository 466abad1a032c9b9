// The function trace: the per-dispatch hook that both BIOS dispatchers call, with the dispatch
// tail, the stack-domain ring, the armed function-trace ring and the game-start detection.
// Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

constexpr uint32_t kDispatchTailSize = 128;
constexpr uint32_t kStackDomainRingSize = 512;
constexpr uint32_t kFnTraceRingSize = 4194304;
constexpr uint32_t kFnTraceArmMax = 32;

struct DispatchTailEntry {
    uint64_t cycle;
    uint32_t target, ra, sp;
};

struct StackDomainEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t prev_sp, new_sp, target, ra;
    uint32_t thread;  // the current thread control block, 0 when the kernel has none
    uint32_t frame;
};

struct FnTraceEntry {
    uint32_t frame, target, ra, a0, a1, a2, a3, s3, sp;
};

extern "C" {

extern DispatchTailEntry g_disp_tail[kDispatchTailSize];
extern uint64_t g_disp_tail_seq;
extern StackDomainEntry g_spdom_ring[kStackDomainRingSize];
extern uint64_t g_spdom_seq;
// The function-trace ring (storage taken on the first record); null until then.
extern FnTraceEntry* g_fntrace_ring;
extern uint64_t g_fntrace_seq;

// The per-dispatch hook (installed as the core's fntrace_record tap).
void fntrace_record_dispatch(CPUState* ctx, uint32_t target);
// The detection step (installed as the core's fntrace_maybe_mark_game_started tap).
void fntrace_detect_game_start(CPUState* ctx, uint32_t target);
void fntrace_mark_game_started(CPUState* ctx);
// Reads one guest word through the context's word reader (the parity trace's reader).
uint32_t parity_rw_cb(CPUState* ctx, uint32_t address);

void fntrace_arm(uint32_t value);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
uint32_t fntrace_arm_get(uint32_t index);
void fntrace_arm_from_env(const char* name);
// Arms from a text (the form PSX_FNTRACE_ARM takes).
void fntrace_arm_from_text(const char* text);
void fntrace_clear(void);
// The entry of a sequence number (null when the ring was never written).
const FnTraceEntry* fntrace_entry(uint64_t seq);

// Forgets the rings and the process-long state (tests).
void fntrace_reset_for_tests(void);

}  // extern "C"
