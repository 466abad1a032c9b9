// Private inline copies of the per-instruction cycle helpers for translated units.
//
// A translated unit includes this header and calls psx_cyc_step, psx_cyc_charge,
// psx_cyc_batch_flush, psx_advance_cycles, psx_cyc_load_word and psx_cyc_load_half by
// name; here they are static inline functions over the runtime's globals, so the common
// path needs no call into another unit. Each copy handles the common case inline and
// hands every other case to the full rule in the runtime, so it behaves exactly as the
// out-of-line form declared in clock.h. When clock.h was included first the names stay
// bound to the out-of-line forms.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/cpu_state.h"

// A unit may define PSX_HOT_CALLS_ONLY before including this header to call the
// out-of-line forms instead (very large units compile much faster that way).
#if !defined(PSX_CLOCK_EXTERN_HOT) && !defined(PSX_HOT_CALLS_ONLY)
#define PSX_HOT_INLINE_COPIES 1
#endif

extern "C" {

extern uint64_t psx_cycle_count;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern int32_t g_event_step_conservative;
extern int g_ls_replay_active;
extern int g_ls_mode;
extern int g_ds_recording;

// Cached switches of the timed loads: -1 until read from the environment.
extern int g_psx_load_delay;
extern int g_psx_poll_proof;
// Host address of guest main RAM (2 MiB), bound once by the timing module.
extern uint8_t* g_psx_ram_fast;

void psx_devices_service_to_now(void);
void psx_advance_cycles_slow(uint32_t n);
// The full batching and commit rules, for every case the inline paths do not take.
void psx_cyc_charge_full(uint32_t n);
void psx_cyc_commit_full(uint32_t n);
void psx_cyc_step_full(CPUState* cpu, uint32_t mask);
uint32_t psx_cyc_load_word_full(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
uint32_t psx_cyc_load_half_full(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
int psx_load_delay_enabled(void);
int psx_poll_proof_count(void);
uint8_t* psx_ram_fast_bind(void);
uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint16_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
// n instruction steps in a row, one register mask each: the cycle bookkeeping of a run of
// instructions that the inline form of a whole run does not take.
void psx_cyc_steps(CPUState* cpu, const uint32_t* masks, uint32_t n);

// The interrupt-check gate: while it is open, a check from translated code made before the
// clock reaches g_psx_irq_gate_until would take the same no-op path as the check that opened
// it, and g_psx_irq_gate_left more such checks may be skipped (the counters are settled
// later). An until of 0 shuts it.
extern uint64_t g_psx_irq_gate_until;
extern uint32_t g_psx_irq_gate_left;
// The full check for translated code, which may open the gate again.
void psx_check_interrupts_gated(CPUState* cpu, uint32_t resume_pc);
// The full check at a loop's backward branch, where a pass that repeats itself unchanged
// may be charged in bulk up to the next device service.
void psx_check_interrupts_loop(CPUState* cpu, uint32_t resume_pc);
// The backward branch taken last, with the store and I/O access counts it saw then.
extern uint32_t g_loop_note_pc;
extern uint64_t g_loop_note_stores;
extern uint64_t g_loop_note_mmio;
extern uint64_t g_guest_store_count;
extern uint64_t g_mmio_access_count;

}  // extern "C"

#if defined(__GNUC__)
#define PSX_HOT_INLINE inline __attribute__((always_inline))
#define PSX_HOT_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_HOT_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define PSX_HOT_INLINE inline
#define PSX_HOT_LIKELY(x) (x)
#define PSX_HOT_UNLIKELY(x) (x)
#endif

namespace kv::hot {

// Scoreboard slot of a register number; anything out of range stands for "no register".
// The in-flight register is only ever built from 5-bit values, so it indexes with & 0x1F.
PSX_HOT_INLINE uint32_t sb_index(uint32_t r) { return r < 33 ? r : 32; }

// ---- the full rules (the runtime's own code and the out-of-line forms) ----

// Add n to the committed clock and run the devices when their deadline has come.
inline void commit_raw(uint32_t n) {
    uint64_t now = psx_cycle_count + n;
    psx_cycle_count = now;
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || now >= psx_next_service_cycle))
        psx_devices_service_to_now();
}

// The commit rule: fold the open batch into n and commit the sum.
inline void advance_cycles(uint32_t n) {
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        uint32_t s = b + n;
        if (s < b)
            commit_raw(b);  // the sum would wrap: commit the two parts separately
        else
            n = s;
    }
    if (n == 0) return;
    if (PSX_HOT_UNLIKELY(g_event_step_conservative | g_ls_replay_active)) {
        psx_advance_cycles_slow(n);
        return;
    }
    commit_raw(n);
}

// The batching rule.
inline void charge(uint32_t n) {
    if (PSX_HOT_UNLIKELY(g_event_step_conservative | g_ls_replay_active)) {
        advance_cycles(n);
        return;
    }
    if (PSX_HOT_UNLIKELY(psx_in_device_service)) {
        psx_cycle_count += n;
        return;
    }
    uint32_t b = g_psx_cyc_batch;
    uint32_t s = b + n;
    if (PSX_HOT_UNLIKELY(s < b)) {
        advance_cycles(n);
        return;
    }
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = s;  // no limit inside translated functions
        return;
    }
    if (b == 0) {
        uint64_t now = psx_cycle_count;
        uint64_t next = psx_next_service_cycle;
        uint32_t limit = 1;
        if (next > now) limit = (next - now) < 64 ? static_cast<uint32_t>(next - now) : 64;
        g_psx_cyc_batch_limit = limit;
        if (s < limit) {
            g_psx_cyc_batch = s;
        } else {
            g_psx_cyc_batch_limit = 0;
            advance_cycles(n);
        }
        return;
    }
    if (s < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = s;
        return;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    advance_cycles(s);
}

// ---- the common cases, inline in every translated unit ----

// Inside a translated function with nothing special going on, a charge only grows the
// open batch; everything else takes the full rule.
PSX_HOT_INLINE void charge_fast(uint32_t n) {
    const uint32_t b = g_psx_cyc_batch;
    if (PSX_HOT_LIKELY(g_psx_cyc_bb_defer > 0 &&
                       (g_event_step_conservative | g_ls_replay_active | psx_in_device_service) == 0 &&
                       b + n >= b)) {
        g_psx_cyc_batch = b + n;
        return;
    }
    psx_cyc_charge_full(n);
}

// The commit rule when neither conservative stepping nor a replay is on and the sum does
// not wrap; the device service itself stays out of line.
PSX_HOT_INLINE void advance_fast(uint32_t n) {
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t s = b + n;
    if (PSX_HOT_UNLIKELY((g_event_step_conservative | g_ls_replay_active) != 0 || s < b)) {
        psx_cyc_commit_full(n);
        return;
    }
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
    }
    if (s == 0) return;
    const uint64_t now = psx_cycle_count + s;
    psx_cycle_count = now;
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || now >= psx_next_service_cycle))
        psx_devices_service_to_now();
}

PSX_HOT_INLINE void batch_flush() {
    if (g_psx_cyc_batch != 0) advance_fast(0);
}

PSX_HOT_INLINE void clear_named(CPUState* cpu, uint32_t mask) {
    while (mask != 0) {
        cpu->load_scoreboard[__builtin_ctz(mask)] = 0;
        mask &= mask - 1;
    }
}

// The instruction's own cycle: drawn from the in-flight load's credit, else charged.
PSX_HOT_INLINE void own_cycle(CPUState* cpu) {
    uint8_t& credit = cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F];
    if (credit != 0)
        --credit;
    else
        charge_fast(1);
}

// The full step, for every case the inline form does not take.
PSX_HOT_INLINE void step_full(CPUState* cpu, uint32_t mask) {
    // Read the fields first: byte stores into the scoreboard would force reloads.
    const uint32_t inflight = cpu->load_inflight_reg;
    const uint32_t d = sb_index(cpu->load_dest);
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    uint8_t& credit = cpu->load_scoreboard[inflight & 0x1F];
    if (credit != 0)
        --credit;
    else
        charge_fast(1);
    clear_named(cpu, mask & ~1u);
    cpu->load_scoreboard[d] = latency;
    cpu->load_prev_dest = static_cast<uint8_t>(d);
    cpu->load_inflight_reg = static_cast<uint8_t>(inflight | (d & 0x1F));
    cpu->load_dest = 32;
}

// The common step: either a load's credit pays the cycle or it goes straight into the open
// batch of a translated function. Anything else is handed whole to the full step before any
// field changes, so the common path makes no call and saves no registers. Expanded at an
// instruction (constant mask) the full form is kept: the charge-only call leaves the CPU
// fields known to the compiler from one instruction to the next.
PSX_HOT_INLINE void step(CPUState* cpu, uint32_t mask) {
    if (__builtin_constant_p(mask)) {
        step_full(cpu, mask);
        return;
    }
    const uint32_t inflight = cpu->load_inflight_reg;
    const uint32_t d = sb_index(cpu->load_dest);
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    uint8_t& credit = cpu->load_scoreboard[inflight & 0x1F];
    const uint8_t c = credit;
    if (PSX_HOT_LIKELY(c == 0)) {
        const uint32_t b = g_psx_cyc_batch;
        if (PSX_HOT_UNLIKELY(g_psx_cyc_bb_defer <= 0 ||
                             (g_event_step_conservative | g_ls_replay_active | psx_in_device_service) != 0 ||
                             b == 0xFFFFFFFFu)) {
            psx_cyc_step_full(cpu, mask);
            return;
        }
        g_psx_cyc_batch = b + 1;
    } else {
        credit = static_cast<uint8_t>(c - 1);
    }
    clear_named(cpu, mask & ~1u);
    cpu->load_scoreboard[d] = latency;
    cpu->load_prev_dest = static_cast<uint8_t>(d);
    cpu->load_inflight_reg = static_cast<uint8_t>(inflight | (d & 0x1F));
    cpu->load_dest = 32;
}

PSX_HOT_INLINE uint8_t* ram() {
    uint8_t* r = g_psx_ram_fast;
    return PSX_HOT_LIKELY(r != nullptr) ? r : psx_ram_fast_bind();
}

// Scoreboard work of an aligned RAM load on the fast path (a timed load with 3 wait states
// plus the load's 2 cycles). Leaves the cycles to charge: the instruction's own (0 when a
// load credit absorbed it) and the load's.
struct RamLoadCycles {
    uint32_t own, cost;
};

PSX_HOT_INLINE RamLoadCycles ram_load_scoreboard(CPUState* cpu, uint32_t dest, uint32_t mask) {
    const uint32_t inflight = cpu->load_inflight_reg & 0x1F;
    const uint32_t cur = sb_index(cpu->load_dest);
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    const uint32_t p = (cur == dest) ? 0 : cur;
    // Kept as branches: in real guest loops they predict well, and stores that change
    // nothing cost more than they do.
    uint8_t& credit = cpu->load_scoreboard[inflight];
    const uint32_t own = credit != 0 ? 0 : 1;
    if (credit != 0) --credit;
    clear_named(cpu, mask & 0x7FFFFFFEu);
    // Commit of the previous load, whose credit this read then ends at once. The brief
    // "none" between the two (load_dest = 32) is seen by nothing and is left out.
    const uint32_t ended = (p & 0x1F) | inflight;
    if (ended != p) cpu->load_scoreboard[p] = latency;
    cpu->load_scoreboard[ended] = 0;
    cpu->load_prev_dest = static_cast<uint8_t>(p);
    cpu->load_inflight_reg = 0;
    cpu->load_latency = 5;
    cpu->load_dest = static_cast<uint8_t>(sb_index(dest));
    return {own, (p & 0x20) ? 7u : 5u};
}

// The whole timing of a fast-path RAM load. Its cycles are charged like any instruction's,
// into the open batch; inside a translated function the two parts together.
PSX_HOT_INLINE void ram_load_timing(CPUState* cpu, uint32_t dest, uint32_t mask) {
    const RamLoadCycles c = ram_load_scoreboard(cpu, dest, mask);
    const uint32_t b = g_psx_cyc_batch;
    if (PSX_HOT_LIKELY(g_psx_cyc_bb_defer > 0 &&
                       (g_event_step_conservative | g_ls_replay_active | psx_in_device_service) == 0 &&
                       b <= 0xFFFFFFFFu - 8)) {
        g_psx_cyc_batch = b + c.own + c.cost;
    } else {
        if (c.own) psx_cyc_charge_full(1);
        psx_cyc_charge_full(c.cost);
    }
    int pp = g_psx_poll_proof;
    if (PSX_HOT_UNLIKELY(pp != 0)) {
        if (pp < 0) pp = psx_poll_proof_count();
        if (pp > 0 && !g_ls_replay_active) psx_cyc_charge_full(static_cast<uint32_t>(pp));
    }
}

PSX_HOT_INLINE bool load_fast_ok(uint32_t addr) {
    return (g_ls_mode | g_ds_recording) == 0 && (addr & 0x1F800000u) == 0;
}

PSX_HOT_INLINE bool load_delay_on() {
    int on = g_psx_load_delay;
    if (PSX_HOT_UNLIKELY(on < 0)) on = psx_load_delay_enabled();
    return on != 0;
}

PSX_HOT_INLINE uint32_t load_word(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_UNLIKELY(!load_fast_ok(addr))) return psx_cyc_load_word_slow(cpu, addr, dest, mask);
    if (PSX_HOT_LIKELY(load_delay_on())) ram_load_timing(cpu, dest, mask);
    uint32_t v;
    std::memcpy(&v, ram() + (addr & 0x1FFFFCu), 4);
    return v;
}

PSX_HOT_INLINE uint32_t load_half(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_UNLIKELY(!load_fast_ok(addr))) return psx_cyc_load_half_slow(cpu, addr, dest, mask);
    if (PSX_HOT_LIKELY(load_delay_on())) ram_load_timing(cpu, dest, mask);
    uint16_t v;
    std::memcpy(&v, ram() + (addr & 0x1FFFFEu), 2);
    return v;
}

// ---- a run of instructions with no load in flight ----

// Charges may go straight into the open batch: inside a translated function, with no
// conservative stepping, replay or device service going on.
PSX_HOT_INLINE bool batch_open_plain() {
    return g_psx_cyc_bb_defer > 0 && (g_event_step_conservative | g_ls_replay_active | psx_in_device_service) == 0;
}

// A straight run of n instructions that reads no memory, entered with no load pending and no
// load credit to draw on, charges n cycles and leaves the scoreboard as n single steps would:
// the "none" slot takes the latency, the previous destination is none. The caller clears the
// scoreboard of the registers the run names. False (nothing changed) for every other case.
PSX_HOT_INLINE bool run_plain(CPUState* cpu, uint32_t n) {
    if (PSX_HOT_UNLIKELY(cpu->load_dest != 32 || cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F] != 0))
        return false;
    const uint32_t b = g_psx_cyc_batch;
    if (PSX_HOT_UNLIKELY(!batch_open_plain() || b + n < b)) return false;
    g_psx_cyc_batch = b + n;
    cpu->load_scoreboard[32] = static_cast<uint8_t>(cpu->load_latency);
    cpu->load_prev_dest = 32;
    return true;
}

// The run right after a load into register rt (1 to 31), with that load still pending and
// nothing else in flight (its memory read ended every older credit): the first step commits
// the load and pays its own cycle, the next `avail` steps may draw on the load's latency
// before one names rt, `named` says whether one of them does. The caller clears the entries
// of the other registers the run names. False (nothing changed) for every other case.
PSX_HOT_INLINE bool run_after_load(CPUState* cpu, uint32_t n, uint32_t rt, uint32_t avail, bool named) {
    if (PSX_HOT_UNLIKELY(cpu->load_dest != rt || cpu->load_inflight_reg != 0 || cpu->load_scoreboard[0] != 0))
        return false;
    const uint32_t b = g_psx_cyc_batch;
    if (PSX_HOT_UNLIKELY(!batch_open_plain() || b + n < b)) return false;
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    const uint32_t used = latency < avail ? latency : avail;
    g_psx_cyc_batch = b + n - used;
    cpu->load_scoreboard[rt] = named ? 0 : static_cast<uint8_t>(latency - used);
    cpu->load_inflight_reg = static_cast<uint8_t>(rt);
    cpu->load_dest = 32;
    if (n > 1) {
        cpu->load_scoreboard[32] = latency;
        cpu->load_prev_dest = 32;
    } else {
        cpu->load_prev_dest = static_cast<uint8_t>(rt);
    }
    return true;
}

// A check from translated code that the open gate lets pass: nothing to do.
// A pass of the loop closed at `at` that stored nothing and touched no I/O since the last
// pass: only such passes are worth the full check and its note.
PSX_HOT_INLINE bool loop_pass_quiet(uint32_t at) {
    const uint64_t s = g_guest_store_count, m = g_mmio_access_count;
    if (g_loop_note_pc == at && g_loop_note_stores == s && g_loop_note_mmio == m) return true;
    g_loop_note_pc = at;
    g_loop_note_stores = s;
    g_loop_note_mmio = m;
    return false;
}

PSX_HOT_INLINE bool irq_gate_pass() {
    const uint32_t left = g_psx_irq_gate_left;
    if (PSX_HOT_UNLIKELY(left == 0 || psx_cycle_count + g_psx_cyc_batch >= g_psx_irq_gate_until)) return false;
    g_psx_irq_gate_left = left - 1;
    return true;
}

// ---- loads as translated units inline them: the commonest case, one call for the rest ----

// An aligned RAM load with load delay on and no extra cost switch, inside a translated
// function.
// One test for every switch that must be off; few branches on the path of every load.
PSX_HOT_INLINE bool ram_load_plain(uint32_t addr) {
    const int off = g_ls_mode | g_ds_recording | g_psx_poll_proof | (g_psx_load_delay ^ 1) |
                    g_event_step_conservative | g_ls_replay_active | psx_in_device_service |
                    static_cast<int>(addr & 0x1F800000u);
    return off == 0 && g_psx_cyc_bb_defer > 0 && g_psx_ram_fast != nullptr && g_psx_cyc_batch <= 0xFFFFFFFFu - 8;
}

PSX_HOT_INLINE uint32_t load_word_short(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_LIKELY(ram_load_plain(addr))) {
        const RamLoadCycles c = ram_load_scoreboard(cpu, dest, mask);
        g_psx_cyc_batch += c.own + c.cost;
        uint32_t v;
        std::memcpy(&v, g_psx_ram_fast + (addr & 0x1FFFFCu), 4);
        return v;
    }
    return psx_cyc_load_word_full(cpu, addr, dest, mask);
}

PSX_HOT_INLINE uint32_t load_half_short(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_LIKELY(ram_load_plain(addr))) {
        const RamLoadCycles c = ram_load_scoreboard(cpu, dest, mask);
        g_psx_cyc_batch += c.own + c.cost;
        uint16_t v;
        std::memcpy(&v, g_psx_ram_fast + (addr & 0x1FFFFEu), 2);
        return v;
    }
    return psx_cyc_load_half_full(cpu, addr, dest, mask);
}

}  // namespace kv::hot

#if defined(PSX_HOT_CALLS_ONLY) && !defined(PSX_CLOCK_EXTERN_HOT)
extern "C" {
void psx_cyc_charge(uint32_t n);
void psx_cyc_step(CPUState* cpu, uint32_t mask);
void psx_cyc_batch_flush(void);
void psx_advance_cycles(uint32_t n);
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask);
}
#endif

#ifdef PSX_HOT_INLINE_COPIES
static PSX_HOT_INLINE void psx_cyc_charge(uint32_t n) { kv::hot::charge_fast(n); }
static PSX_HOT_INLINE void psx_cyc_step(CPUState* cpu, uint32_t mask) { kv::hot::step(cpu, mask); }
static PSX_HOT_INLINE void psx_cyc_batch_flush(void) { kv::hot::batch_flush(); }
static PSX_HOT_INLINE void psx_advance_cycles(uint32_t n) { kv::hot::advance_fast(n); }
static PSX_HOT_INLINE uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_word_short(cpu, addr, dest, mask);
}
static PSX_HOT_INLINE uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_half_short(cpu, addr, dest, mask);
}
#endif
