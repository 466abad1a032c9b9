// Exception delivery: the full interrupt check, the nested run of the guest's exception
// handler, the escapes out of it (RFE, state restore, exception longjmp), deferred guest
// thread switches, the interrupt-context ring and the diagnostics getters.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

extern uint64_t post_exception_cooldown_until;
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern int32_t g_rfe_escape_pending;
extern uint32_t g_exc_escape_reason;  // 0 real resume, 1 RFE, 2 thread switch by syscall, 3 sentinel
extern uint32_t g_exception_real_epc;
extern jmp_buf exception_jmpbuf;
extern uint64_t g_exc_setjmp_epoch;
extern void* g_exception_owner_fiber;
extern int32_t g_pending_exception_longjmp;
extern uint8_t s_defer_switch_pending;
extern uint32_t s_defer_switch_from;
extern uint32_t s_defer_switch_target;

// What the delivery path counts and latches for diagnostics; no guest state.
struct PsxDeliveryStats {
    // Why a check did or did not deliver.
    uint64_t need_defer, need_irq, skip_none, skip_sr, skip_cooldown, skip_nested;
    // Deliveries refused inside a nested one, by the reason.
    uint64_t nestgate_depth, nestgate_rfepend, nestgate_escreason, nestgate_iec;
    uint64_t irq_deliver, vblank_deliver, cdrom_deliver;
    uint64_t bail_anomaly;
    uint16_t last_outcome;  // 0, 0x100 delivered, 0x201..0x204 refused
};
extern PsxDeliveryStats g_delivery_stats;

constexpr uint32_t PSX_EXC_SENTINEL = 0x80000048u;

struct PsxIrqContextRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, istat, imask, sr;
    uint32_t title_word, cd_dma_active, vblank_pending, dma_depth;
    uint32_t candidate, epc;
    uint32_t exit_pc, reason, same_thread, restored, v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
    uint32_t restore_escapes, sp, pump_site;
};
constexpr uint32_t PSX_IRQCTX_RING_SIZE = 4096;
extern PsxIrqContextRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
extern uint64_t g_irqctx_seq;

// What a check did, as far as the gate of translated code is concerned: nothing that a
// repeat with the same state would do differently (and which no-op path it took), or more.
enum : int {
    PSX_IRQ_GATE_NONE = 0,     // anything else: the next check must run in full
    PSX_IRQ_GATE_HANDLER = 1,  // inside a handler with interrupts disabled
    PSX_IRQ_GATE_MASKED = 2,   // the fast path "masked"
    PSX_IRQ_GATE_QUIET = 3,    // the fast path "none"
};

// The whole check; psx_check_interrupts runs it. Answers one of the gate kinds above.
int psx_interrupt_check_full(CPUState* cpu);
int psx_interrupt_delivery_needed(CPUState* cpu);

void psx_rfe_mark_escape(void);
void psx_rfe_escape_check(CPUState* cpu);
void psx_exception_longjmp(void);
void psx_restore_state_escape(void);
uint64_t psx_exception_setjmp_epoch(void);

int psx_irq_resume_context_snapshot_safe_at(uint32_t addr);
int psx_irq_resume_context_snapshot_safe(void);
int psx_irq_resume_context_snapshot_site(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);
void interrupts_log_last_vblank_irqctx(const char* label);
int defer_switch_enabled(void);

void psx_get_freeze_diag(uint64_t* total, uint32_t* dispatches, uint32_t* in_exc, uint32_t* cooldown_left,
                         uint64_t* entries, uint64_t* reentry_blocks);
void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none, uint64_t* skip_sr,
                                 uint64_t* skip_cooldown, uint64_t* skip_nested);
void psx_interrupt_check_path_diag(uint64_t* entry, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total,
                                   uint64_t* eval, uint64_t* delivered);

// An exit to the main loop abandoned every open delivery: no jump point of one is live.
void psx_exception_delivery_abandon(void);
// State resets: at bring-up, and after a saved state was applied.
void psx_exception_delivery_reset_for_boot(void);
void psx_exception_delivery_resync(void);
// The whole module back to a fresh process's state: delivery state, counters, the context
// ring and the cached switches (tests).
void psx_exception_delivery_reset(void);
// Forgets the cached environment switches of this module (tests).
void psx_exception_delivery_reset_switches(void);

}  // extern "C"
