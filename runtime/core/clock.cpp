// Guest clock, cycle batching and the commit rule (out-of-line forms and the slow path).
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/idle_skip.h"

#include "runtime/core/hot.h"
#include "runtime/core/devices.h"
#include "runtime/core/exceptions.h"

extern "C" {

uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
int32_t g_event_step_conservative = 0;
uint8_t s_cycle_replay_active = 0;
uint64_t s_cycle_replay_live = 0;
uint32_t s_net_pump_throttle = 0;


uint64_t psx_get_cycle_count(void) { return psx_cycle_count + g_psx_cyc_batch; }

void psx_cyc_charge_full(uint32_t n) { kv::hot::charge(n); }
void psx_cyc_commit_full(uint32_t n) { kv::hot::advance_cycles(n); }
void psx_cyc_step_full(CPUState* cpu, uint32_t mask) { kv::hot::step_full(cpu, mask); }
uint32_t psx_cyc_load_word_full(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_word(cpu, addr, dest, mask);
}
uint32_t psx_cyc_load_half_full(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_half(cpu, addr, dest, mask);
}

void psx_cyc_steps(CPUState* cpu, const uint32_t* masks, uint32_t n) {
    const uint32_t b = g_psx_cyc_batch;
    if (n == 0) return;
    if (!kv::hot::batch_open_plain() || b + n < b) {
        for (uint32_t i = 0; i < n; ++i) kv::hot::step(cpu, masks[i]);
        return;
    }
    // Every charge of the run goes into the open batch. The first step commits the pending
    // load; after it only the entry of the register the credit is drawn from changes from
    // one step to the next, and the other named entries end cleared.
    uint8_t* const sb = cpu->load_scoreboard;
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    uint32_t inflight = cpu->load_inflight_reg;
    const uint32_t d = kv::hot::sb_index(cpu->load_dest);
    uint32_t charged = 0;
    uint8_t& first = sb[inflight & 0x1F];
    if (first != 0)
        --first;
    else
        ++charged;
    kv::hot::clear_named(cpu, masks[0] & ~1u);
    sb[d] = latency;
    inflight |= d & 0x1F;
    cpu->load_inflight_reg = static_cast<uint8_t>(inflight);
    cpu->load_dest = 32;
    if (n == 1) {
        cpu->load_prev_dest = static_cast<uint8_t>(d);
        g_psx_cyc_batch = b + charged;
        return;
    }
    const uint32_t from = inflight & 0x1F;
    uint32_t credit = sb[from];
    uint32_t named = 0;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t m = masks[i] & ~1u;
        if (credit != 0)
            --credit;
        else
            ++charged;
        if ((m >> from) & 1u) credit = 0;
        named |= m;
    }
    sb[from] = static_cast<uint8_t>(credit);
    kv::hot::clear_named(cpu, named);
    sb[32] = latency;
    cpu->load_prev_dest = 32;
    g_psx_cyc_batch = b + charged;
}

void psx_cyc_charge(uint32_t n) { kv::hot::charge_fast(n); }
void psx_cyc_step(CPUState* cpu, uint32_t mask) { kv::hot::step(cpu, mask); }
void psx_cyc_batch_flush(void) { kv::hot::batch_flush(); }
void psx_cyc_bb_defer_flush(void) { kv::hot::batch_flush(); }
void psx_advance_cycles(uint32_t n) { kv::hot::advance_fast(n); }
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_word(cpu, addr, dest, mask);
}
uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    return kv::hot::load_half(cpu, addr, dest, mask);
}

void psx_advance_cycles_slow(uint32_t n) {
    if (g_ls_replay_active) {
        // A replay reruns code already timed: no device moves, and cycles outside a cycle
        // replay are dropped.
        if (s_cycle_replay_active == 1) psx_cycle_count += n;
        return;
    }
    if (n == 0) return;
    if (g_event_step_conservative) {
        psx_devices_step_conservative(n);
    } else {
        kv::hot::commit_raw(n);
    }
    s_net_pump_throttle += n;
    if (s_net_pump_throttle >= 0x10000) {
        s_net_pump_throttle = 0;
        psx_devices_netplay_pump();
    }
}

int psx_cycle_replay_begin(uint64_t start) {
    if (!g_ls_replay_active || s_cycle_replay_active) return 0;
    psx_irq_gate_shut();
    s_cycle_replay_live = psx_cycle_count;
    psx_cycle_count = start;
    s_cycle_replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end(void) {
    uint64_t reached = psx_cycle_count;
    psx_irq_gate_shut();
    if (s_cycle_replay_active) {
        psx_cycle_count = s_cycle_replay_live;
        s_cycle_replay_active = 0;
    }
    return reached;
}

void psx_cycles_reset_for_boot(void) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    psx_cycle_count = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    psx_irq_gate_shut();
    // A second bring-up (after a return to the lobby) must not inherit a replay, the pump
    // throttle or the stepping switch; the switch is read again after this.
    g_event_step_conservative = 0;
    s_cycle_replay_active = 0;
    s_cycle_replay_live = 0;
    s_net_pump_throttle = 0;
    psx_devices_reset_sync(0);
}

void psx_cycles_resync_after_restore(CPUState* cpu) {
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    uint64_t now = psx_cycle_count;
    psx_devices_mark_synced(now);
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    psx_idle_skip_reset(now);
    if (cpu != nullptr) {
        cpu->muldiv_ready_cycle = now;
        cpu->gte_ready_cycle = now;
        for (uint8_t& e : cpu->load_scoreboard) e = 0;
        cpu->load_inflight_reg = 0;
        cpu->load_prev_dest = 32;
        cpu->load_dest = 32;
        cpu->load_latency = 0;
    }
    dirty_ram_ld_delay_discard();
    dirty_ram_irq_ambient_resync_after_restore();
}

}  // extern "C"
