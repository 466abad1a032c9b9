// Idle skip: a busy-wait loop seen at its interrupt check, repeating itself unchanged at
// the same cost per pass, is charged in bulk up to the next event the guest could observe.
// Vsync-query fast path: one configured query of the vertical-blank counter carried out
// by host code with the stores, results and cycle charges of its translated form.
#include "runtime/core/idle_skip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/session_port.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"

extern "C" {

int32_t g_idle_skip_enabled = -1;
int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;

}  // extern "C"

namespace {

constexpr int32_t kNoPattern = -2;
constexpr int32_t kNoProgress = -1;

// The candidate loop: where it starts, the registers of its last pass, and the marks the
// next pass is compared with.
struct IdleDetector {
    uint32_t pc = 0;
    uint8_t have_snap = 0;
    uint32_t gpr[32] = {};
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint64_t last_cycle = 0;
    uint64_t last_stores = 0;
    uint64_t last_mmio = 0;
    uint32_t quantum = 0;
    int32_t progress_reg = kNoPattern;
    int32_t progress_delta = 0;
    uint32_t streak = 0;
};

IdleDetector s_idle;

void reset_pattern() {
    s_idle.streak = 0;
    s_idle.quantum = 0;
    s_idle.progress_reg = kNoPattern;
    s_idle.progress_delta = 0;
}

void forget_candidate() {
    s_idle.pc = 0;
    s_idle.streak = 0;
    s_idle.have_snap = 0;
}

void take_snapshot(const CPUState* cpu) {
    for (int r = 1; r < 32; ++r) s_idle.gpr[r] = cpu->gpr[r];
    s_idle.hi = cpu->hi;
    s_idle.lo = cpu->lo;
    s_idle.have_snap = 1;
}

void save_marks(uint64_t now, uint64_t stores, uint64_t mmio) {
    s_idle.last_cycle = now;
    s_idle.last_stores = stores;
    s_idle.last_mmio = mmio;
}

int decide_from_env() { return kv::switch_on(kv::Switch::IdleSkip) ? 1 : 0; }

}  // namespace

extern "C" {

int psx_idle_skip_is_enabled(void) {
    if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = decide_from_env();
    return g_idle_skip_enabled;
}

void psx_idle_skip_reset(uint64_t now) {
    forget_candidate();
    s_idle.progress_reg = kNoPattern;
    s_idle.last_cycle = now;
}

uint32_t psx_idle_cycles_to_next_observable_event(void) {
    const uint32_t mask = i_mask;
    uint32_t h = interrupts_cycles_to_vblank();
    auto take = [&h](uint32_t c) {
        if (c < h) h = c;
    };
    take(timers_cycles_to_irq(mask));
    take(g_cdrom_port.cycles_to_irq(mask));
    take(dma_cycles_to_deliverable_irq(mask));
    take(g_sio_port.cycles_to_irq(mask));
    if (mask & (1u << 9)) take(psx_spu_sample_event_cycles_to_next());
    return h == 0 ? 1 : h;
}

void psx_idle_note_check(CPUState* cpu, uint32_t pc) {
    if (g_ls_replay_active || psx_netplay_active() || psx_selfcheck_enabled()) return;
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = decide_from_env();
    if (g_idle_skip_enabled == 0 || g_idle_note_suppress != 0) return;

    if (pc == 0 || psx_get_in_exception() || g_psx_call_bail || g_precise_mode || g_ls_mode) {
        forget_candidate();
        return;
    }

    const uint64_t now = psx_cycle_count;
    const uint64_t stores = g_guest_store_count;
    const uint64_t mmio = g_mmio_access_count;
    const bool quiet = stores == s_idle.last_stores && mmio == s_idle.last_mmio;

    if (pc != s_idle.pc || !quiet || !s_idle.have_snap) {
        if (pc == s_idle.pc && quiet) {
            take_snapshot(cpu);
        } else {
            s_idle.pc = pc;
            s_idle.have_snap = 0;
        }
        reset_pattern();
        save_marks(now, stores, mmio);
        return;
    }

    // What one pass changed: nothing, or one register counting down by one.
    bool valid = cpu->hi == s_idle.hi && cpu->lo == s_idle.lo;
    int32_t reg = kNoProgress;
    int32_t delta = 0;
    if (valid) {
        int changed = 0;
        for (int r = 1; r < 32; ++r) {
            if (cpu->gpr[r] == s_idle.gpr[r]) continue;
            if (++changed > 1) break;
            reg = r;
            delta = static_cast<int32_t>(cpu->gpr[r] - s_idle.gpr[r]);
        }
        if (changed > 1 || (changed == 1 && delta != -1)) valid = false;
        if (changed == 0) reg = kNoProgress;
    }

    const uint64_t q64 = now - s_idle.last_cycle;
    if (!valid || q64 < 1 || q64 > PSX_IDLE_MAX_QUANTUM) {
        reset_pattern();
        take_snapshot(cpu);
        save_marks(now, stores, mmio);
        return;
    }
    const uint32_t q = static_cast<uint32_t>(q64);

    bool allow = false;
    if (q == s_idle.quantum && reg == s_idle.progress_reg && delta == s_idle.progress_delta) {
        if (s_idle.streak > 999999) {
            allow = true;
        } else {
            allow = s_idle.streak >= 3;
            ++s_idle.streak;
        }
    } else {
        s_idle.quantum = q;
        s_idle.progress_reg = reg;
        s_idle.progress_delta = delta;
        s_idle.streak = 1;
    }
    take_snapshot(cpu);
    save_marks(now, stores, mmio);
    if (!allow) return;

    // The devices answer from the clock they were last advanced to, which may lag the
    // committed clock; the horizon counts from now.
    uint64_t h = psx_idle_cycles_to_next_observable_event();
    const uint64_t lag = now > s_devices_synced_cycle ? now - s_devices_synced_cycle : 0;
    h = h > lag ? h - lag : 0;
    if (h <= q) return;
    uint64_t n = (h + q - 1) / q;
    if (reg >= 1) {
        const uint32_t v = cpu->gpr[reg];
        const uint64_t room = v == 0 ? 0 : uint64_t(v) - 1;
        if (room < n) n = room;
        if (n == 0) return;
        if (uint64_t(q) * n > PSX_IDLE_SKIP_MAX_CYCLES) return;
        cpu->gpr[reg] = v - static_cast<uint32_t>(n);
    } else if (uint64_t(q) * n > PSX_IDLE_SKIP_MAX_CYCLES) {
        return;
    }
    const uint32_t total = static_cast<uint32_t>(uint64_t(q) * n);

    ++g_idle_skip_count;
    g_idle_skip_cycles += total;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = q;
    psx_advance_cycles(total);

    s_idle.streak = 0;
    take_snapshot(cpu);
    save_marks(psx_cycle_count, g_guest_store_count, g_mmio_access_count);
}

}  // extern "C"

// ---- vsync-query fast path ----

namespace {

constexpr uint32_t kGpuStatAddr = 0x1F801814u;
constexpr uint32_t kTimer1ValueAddr = 0x1F801110u;
constexpr uint32_t kMaxSites = 48;
constexpr uint32_t kHorizonFloor = 64;

enum : uint32_t { kV0 = 2, kV1 = 3, kA0 = 4, kS0 = 16, kS1 = 17, kSp = 29, kRa = 31 };

// The fast path's configuration, its switches and its call sites.
struct VsyncQuery {
    uint32_t cfg_func = 0;
    uint32_t cfg_counter = 0;
    uint32_t cfg_gpustat_ptr = 0;
    uint32_t cfg_timer1_ptr = 0;
    uint32_t cfg_timer1_cache = 0;
    int32_t enabled = 1;
    int32_t horizon_enabled = 1;
    int32_t extra_horizon_enabled = 1;
    int32_t horizon_any = 0;
    uint32_t horizon_sites[kMaxSites] = {};
    uint32_t extra_horizon_sites[kMaxSites] = {};
    uint32_t horizon_site_count = 0;
    uint32_t extra_horizon_site_count = 0;
};

// What the fast path did (diagnostics only).
struct VsyncQueryStats {
    uint64_t calls = 0, handled = 0, fallback_mode = 0, fallback_diagnostic = 0, fallback_layout = 0;
    uint64_t horizon_hits = 0, horizon_cycles = 0, extra_horizon_hits = 0, extra_horizon_cycles = 0;
};

VsyncQuery s_vq;
VsyncQueryStats s_vq_stats;

bool in_list(const uint32_t* list, uint32_t n, uint32_t ra) {
    for (uint32_t i = 0; i < n; ++i)
        if (list[i] == ra) return true;
    return false;
}

void add_site(uint32_t* list, uint32_t& n, uint32_t ra) {
    if (ra == 0 || n >= kMaxSites || in_list(list, n, ra)) return;
    list[n++] = ra;
}

// While a load runs, move the clock to the next deliverable event so that a caller polling
// the counter needs fewer passes.
void event_horizon(uint32_t ra) {
    const bool first = in_list(s_vq.horizon_sites, s_vq.horizon_site_count, ra);
    const bool extra = !first && in_list(s_vq.extra_horizon_sites, s_vq.extra_horizon_site_count, ra);
    if (!s_vq.horizon_enabled || !g_cdrom_port.load_in_progress()) return;
    if (!(s_vq.horizon_any || first || (extra && s_vq.extra_horizon_enabled))) return;
    uint32_t g = cycles_to_next_event();
    if (g <= kHorizonFloor) {
        const uint32_t c = g_cdrom_port.cycles_to_irq(0xFFFFFFFFu);
        if (c > kHorizonFloor && c < 0xFFFFFFFFu) g = c;
    }
    if (g <= kHorizonFloor || g > PSX_IDLE_SKIP_MAX_CYCLES) return;
    psx_advance_cycles(g);
    if (extra) {
        ++s_vq_stats.extra_horizon_hits;
        s_vq_stats.extra_horizon_cycles += g;
    } else {
        ++s_vq_stats.horizon_hits;
        s_vq_stats.horizon_cycles += g;
    }
}

void store_word(CPUState* cpu, uint32_t store_pc, uint32_t addr, uint32_t value) {
    g_debug_last_store_pc = store_pc;
    cpu->write_word(addr, value);
}

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache) {
    s_vq.cfg_func = func;
    s_vq.cfg_counter = counter;
    s_vq.cfg_gpustat_ptr = gpustat_ptr;
    s_vq.cfg_timer1_ptr = timer1_ptr;
    s_vq.cfg_timer1_cache = timer1_cache;
}

int psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc) {
    if (s_vq.cfg_func == 0 || pc != s_vq.cfg_func) return 0;
    return psx_vsync_query_hle_enter(cpu, s_vq.cfg_func, s_vq.cfg_counter, s_vq.cfg_gpustat_ptr, s_vq.cfg_timer1_ptr,
                                     s_vq.cfg_timer1_cache);
}

int psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache) {
    ++s_vq_stats.calls;
    if (!s_vq.enabled || cpu->gpr[kA0] != 0xFFFFFFFFu) {
        ++s_vq_stats.fallback_mode;
        return 0;
    }
    if (g_precise_mode) {
        ++s_vq_stats.fallback_diagnostic;
        return 0;
    }
    if (cpu->read_word(gpustat_ptr) != kGpuStatAddr || cpu->read_word(timer1_ptr) != kTimer1ValueAddr) {
        ++s_vq_stats.fallback_layout;
        return 0;
    }
    ++s_vq_stats.handled;
    uint32_t* r = cpu->gpr;
    const uint32_t ra = r[kRa];
    event_horizon(ra);

    psx_icache_fetch(cpu, func + 0x00);
    psx_cyc_step(cpu, 0x4);
    r[kV0] = psx_cyc_load_word(cpu, gpustat_ptr, kV0, 0x4);
    psx_cyc_step(cpu, 0x8);
    r[kV1] = psx_cyc_load_word(cpu, timer1_ptr, kV1, 0x8);

    psx_icache_fetch(cpu, func + 0x10);
    psx_cyc_step(cpu, 0x20000000);
    r[kSp] -= 32;
    psx_cyc_step(cpu, 0xA0000000);
    store_word(cpu, func + 0x14, r[kSp] + 24, r[kRa]);
    psx_cyc_step(cpu, 0x20020000);
    store_word(cpu, func + 0x18, r[kSp] + 20, r[kS1]);
    psx_cyc_step(cpu, 0x20010000);
    store_word(cpu, func + 0x1C, r[kSp] + 16, r[kS0]);

    // The two status registers are only timed: their values are not needed on this path.
    psx_icache_fetch(cpu, func + 0x20);
    psx_cyc_load_word_timing_only(cpu, kGpuStatAddr, kS0, 0x4);
    r[kS0] = 0;
    psx_cyc_load_word_timing_only(cpu, kTimer1ValueAddr, kV0, 0x8);
    r[kV0] = 0;
    psx_cyc_step(cpu, 0x8);
    r[kV1] = psx_cyc_load_word(cpu, timer1_cache, kV1, 0x8);

    psx_icache_fetch(cpu, func + 0x30);
    psx_cyc_step(cpu, 0);
    psx_cyc_step(cpu, 0xC);
    r[kV0] = r[kV0] - r[kV1];
    psx_cyc_step(cpu, 0x10);
    psx_cyc_step(cpu, 0x20004);
    r[kS1] = r[kV0] & 0xFFFFu;

    psx_check_interrupts_at(cpu, func + 0x40);
    psx_icache_fetch(cpu, func + 0x40);
    psx_cyc_step(cpu, 0x4);
    r[kV0] = psx_cyc_load_word(cpu, counter, kV0, 0x4);
    psx_cyc_step(cpu, 0);
    psx_cyc_step(cpu, 0);

    psx_check_interrupts_at(cpu, func + 0x130);
    psx_icache_fetch(cpu, func + 0x130);
    r[kRa] = psx_cyc_load_word(cpu, r[kSp] + 24, kRa, 0x20000000);
    r[kS1] = psx_cyc_load_word(cpu, r[kSp] + 20, kS1, 0x20000000);
    r[kS0] = psx_cyc_load_word(cpu, r[kSp] + 16, kS0, 0x20000000);
    psx_cyc_step(cpu, 0x20000000);
    r[kSp] += 32;

    psx_icache_fetch(cpu, func + 0x140);
    psx_cyc_step(cpu, 0x80000000);
    psx_cyc_step(cpu, 0);
    const uint32_t ret = r[kRa];
    psx_check_interrupts_at(cpu, ret);
    cpu->pc = ret;
    return 1;
}

int psx_vsync_query_hle_set_enabled(int on) { return s_vq.enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_horizon_enabled(int on) { return s_vq.horizon_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_extra_horizon_enabled(int on) { return s_vq.extra_horizon_enabled = on ? 1 : 0; }
int psx_vsync_query_hle_set_horizon_any(int on) { return s_vq.horizon_any = on ? 1 : 0; }

void psx_vsync_query_hle_add_event_horizon_site(uint32_t ra) {
    add_site(s_vq.horizon_sites, s_vq.horizon_site_count, ra);
}
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ra) {
    add_site(s_vq.extra_horizon_sites, s_vq.extra_horizon_site_count, ra);
}

int32_t psx_vsync_query_hle_stats_json(char* buf, int32_t size) {
    if (buf == nullptr || size <= 0) return 0;
    return std::snprintf(
        buf, static_cast<size_t>(size),
        "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,\"calls\":%llu,"
        "\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,\"fallback_layout\":%llu,"
        "\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,\"extra_horizon_sites\":%u,"
        "\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
        s_vq.enabled, s_vq.horizon_enabled, s_vq.extra_horizon_enabled, s_vq.horizon_any, (unsigned long long)s_vq_stats.calls,
        (unsigned long long)s_vq_stats.handled, (unsigned long long)s_vq_stats.fallback_mode,
        (unsigned long long)s_vq_stats.fallback_diagnostic, (unsigned long long)s_vq_stats.fallback_layout, s_vq.horizon_site_count,
        (unsigned long long)s_vq_stats.horizon_hits, (unsigned long long)s_vq_stats.horizon_cycles, s_vq.extra_horizon_site_count,
        (unsigned long long)s_vq_stats.extra_horizon_hits, (unsigned long long)s_vq_stats.extra_horizon_cycles);
}

void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles) {
    if (hits) *hits = s_vq_stats.horizon_hits + s_vq_stats.extra_horizon_hits;
    if (cycles) *cycles = s_vq_stats.horizon_cycles + s_vq_stats.extra_horizon_cycles;
}

void psx_vsync_query_hle_reset(void) {
    s_vq = VsyncQuery{};
    s_vq_stats = VsyncQueryStats{};
}

void idle_skip_reset(void) {
    g_idle_note_suppress = 0;
    g_idle_skip_count = g_idle_skip_cycles = 0;
    g_idle_skip_last_pc = g_idle_skip_last_quantum = 0;
    s_idle = IdleDetector{};
    s_vq_stats = VsyncQueryStats{};
}

void idle_skip_reset_switches(void) { g_idle_skip_enabled = -1; }

}  // extern "C"
