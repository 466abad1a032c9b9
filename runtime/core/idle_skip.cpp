// Idle skip: a busy-wait loop seen at its interrupt check, repeating itself unchanged at
// the same cost per pass, is charged in bulk up to the next event the guest could observe.
// Vsync-query fast path: one configured query of the vertical-blank counter carried out
// by host code with the stores, results and cycle charges of its translated form.
#include "runtime/core/idle_skip.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/session_port.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/bios_hle.h"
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
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"

extern "C" {

int32_t g_idle_skip_enabled = -1;
int32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
int32_t g_drive_poll_skip_enabled = 1;
uint64_t g_drive_poll_access_count = 0;
uint64_t g_drive_poll_write_count = 0;
uint32_t g_drive_poll_armed = 0;
uint64_t g_drive_poll_skip_count = 0;
uint64_t g_drive_poll_skip_cycles = 0;
int32_t g_loop_skip_enabled = 1;
uint64_t g_loop_skip_count = 0;
uint64_t g_loop_skip_cycles = 0;

}  // extern "C"

namespace {

constexpr int32_t kNoPattern = -2;
constexpr int32_t kNoProgress = -1;

// A candidate loop: where it starts, the registers of its last pass, and the marks the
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
    uint64_t last_polls = 0;
    uint64_t last_poll_writes = 0;
    uint32_t quantum = 0;
    int32_t progress_reg = kNoPattern;
    int32_t progress_delta = 0;
    uint32_t streak = 0;
};

// What a pass may touch: nothing at all (an idle loop), or only the drive's poll registers
// (a drive poll loop).
enum class PassKind { kIdle, kDrivePoll };

IdleDetector s_idle;
IdleDetector s_poll;

void reset_pattern(IdleDetector& d) {
    d.streak = 0;
    d.quantum = 0;
    d.progress_reg = kNoPattern;
    d.progress_delta = 0;
}

void forget_candidate(IdleDetector& d) {
    d.pc = 0;
    d.streak = 0;
    d.have_snap = 0;
}

void take_snapshot(IdleDetector& d, const CPUState* cpu) {
    for (int r = 1; r < 32; ++r) d.gpr[r] = cpu->gpr[r];
    d.hi = cpu->hi;
    d.lo = cpu->lo;
    d.have_snap = 1;
}

void save_marks(IdleDetector& d) {
    d.last_cycle = psx_cycle_count;
    d.last_stores = g_guest_store_count;
    d.last_mmio = g_mmio_access_count;
    d.last_polls = g_drive_poll_access_count;
    d.last_poll_writes = g_drive_poll_write_count;
}

int decide_from_env() { return kv::switch_on(kv::Switch::IdleSkip) ? 1 : 0; }

// True when the guest is where a skip may happen at all.
bool guest_may_skip(uint32_t pc) {
    return pc != 0 && !psx_get_in_exception() && !g_psx_call_bail && !g_precise_mode && !g_ls_mode;
}

// An interrupt the processor would take now. One left pending while the status register
// holds interrupts off changes nothing a pass does.
bool interrupt_deliverable(const CPUState* cpu) {
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    if ((sr & 1u) == 0) return false;
    return ((i_stat & i_mask) != 0 && (sr & 0x400u) != 0) || (sr & cpu->cop0[PSX_COP0_CAUSE] & 0x300u) != 0;
}

// Notes one pass of the loop at `pc` and says whether the passes seen so far repeat closely
// enough to be charged in bulk: four passes in a row of the same cycles, touching nothing
// but what `kind` allows, changing no register or one counting down by one (left in
// d.progress_reg, kNoProgress when none).
bool note_pass(IdleDetector& d, PassKind kind, const CPUState* cpu, uint32_t pc) {
    const uint64_t now = psx_cycle_count;
    const uint64_t stores = g_guest_store_count - d.last_stores;
    const uint64_t mmio = g_mmio_access_count - d.last_mmio;
    const uint64_t polls = g_drive_poll_access_count - d.last_polls;
    const uint64_t poll_writes = g_drive_poll_write_count - d.last_poll_writes;
    const bool quiet = kind == PassKind::kIdle ? stores == 0 && mmio == 0
                                               : stores == poll_writes && mmio == polls && polls != 0;

    if (pc != d.pc || !quiet || !d.have_snap) {
        if (pc == d.pc && quiet) {
            take_snapshot(d, cpu);
        } else {
            d.pc = pc;
            d.have_snap = 0;
        }
        reset_pattern(d);
        save_marks(d);
        return false;
    }

    // What one pass changed: nothing, or one register counting down by one.
    bool valid = cpu->hi == d.hi && cpu->lo == d.lo;
    int32_t reg = kNoProgress;
    int32_t delta = 0;
    if (valid) {
        int changed = 0;
        for (int r = 1; r < 32; ++r) {
            if (cpu->gpr[r] == d.gpr[r]) continue;
            if (++changed > 1) break;
            reg = r;
            delta = static_cast<int32_t>(cpu->gpr[r] - d.gpr[r]);
        }
        if (changed > 1 || (changed == 1 && delta != -1)) valid = false;
        if (changed == 0) reg = kNoProgress;
    }

    const uint64_t q64 = now - d.last_cycle;
    if (!valid || q64 < 1 || q64 > PSX_IDLE_MAX_QUANTUM) {
        reset_pattern(d);
        take_snapshot(d, cpu);
        save_marks(d);
        return false;
    }
    const uint32_t q = static_cast<uint32_t>(q64);

    bool allow = false;
    if (q == d.quantum && reg == d.progress_reg && delta == d.progress_delta) {
        if (d.streak > 999999) {
            allow = true;
        } else {
            allow = d.streak >= 3;
            ++d.streak;
        }
    } else {
        d.quantum = q;
        d.progress_reg = reg;
        d.progress_delta = delta;
        d.streak = 1;
    }
    take_snapshot(d, cpu);
    save_marks(d);
    return allow;
}

// Charges `n` passes of `d`'s loop at once, its counting register moved with them.
void charge_passes(IdleDetector& d, CPUState* cpu, uint64_t n) {
    const uint32_t q = d.quantum;
    if (d.progress_reg >= 1) cpu->gpr[d.progress_reg] -= static_cast<uint32_t>(n);
    psx_advance_cycles(static_cast<uint32_t>(uint64_t(q) * n));
    d.streak = 0;
    take_snapshot(d, cpu);
    save_marks(d);
}

// Passes the counting register still allows: it must stay at one or above.
uint64_t counter_room(const IdleDetector& d, const CPUState* cpu) {
    if (d.progress_reg < 1) return ~0ull;
    const uint32_t v = cpu->gpr[d.progress_reg];
    return v == 0 ? 0 : uint64_t(v) - 1;
}

// A loop closed by a backward branch, seen at that branch's check. Its passes are charged
// in bulk only where that is exact: the pass changed no processor state at all, and the
// charged passes end before the next device service, so nothing they read can change.
struct LoopDetector {
    uint32_t pc = 0;
    bool have_snap = false;
    CPUState snap{};
    uint64_t last_cycle = 0;
    uint64_t last_checks = 0;
    uint64_t last_quiet = 0;
    uint64_t last_hle = 0;
    uint32_t quantum = 0;
    uint32_t checks = 0;  // checks per pass, all of them quiet
    uint32_t streak = 0;
};

LoopDetector s_loop;

// Everything of the processor a pass could change besides the memory and devices: the
// register files and the multiply, GTE and load-delay timing.
bool loop_state_same(const CPUState& a, const CPUState& b) {
    return std::memcmp(a.gpr, b.gpr, sizeof a.gpr) == 0 && a.hi == b.hi && a.lo == b.lo &&
           std::memcmp(a.cop0, b.cop0, sizeof a.cop0) == 0 && std::memcmp(a.cop2_data, b.cop2_data, sizeof a.cop2_data) == 0 &&
           std::memcmp(a.cop2_ctrl, b.cop2_ctrl, sizeof a.cop2_ctrl) == 0 && a.muldiv_ready_cycle == b.muldiv_ready_cycle &&
           a.gte_ready_cycle == b.gte_ready_cycle &&
           std::memcmp(a.load_scoreboard, b.load_scoreboard, sizeof a.load_scoreboard) == 0 &&
           a.load_inflight_reg == b.load_inflight_reg && a.load_prev_dest == b.load_prev_dest &&
           a.load_dest == b.load_dest && a.load_latency == b.load_latency;
}

void loop_save(LoopDetector& d, const CPUState* cpu) {
    std::memcpy(d.snap.gpr, cpu->gpr, sizeof d.snap.gpr);
    d.snap.hi = cpu->hi;
    d.snap.lo = cpu->lo;
    std::memcpy(d.snap.cop0, cpu->cop0, sizeof d.snap.cop0);
    std::memcpy(d.snap.cop2_data, cpu->cop2_data, sizeof d.snap.cop2_data);
    std::memcpy(d.snap.cop2_ctrl, cpu->cop2_ctrl, sizeof d.snap.cop2_ctrl);
    d.snap.muldiv_ready_cycle = cpu->muldiv_ready_cycle;
    d.snap.gte_ready_cycle = cpu->gte_ready_cycle;
    std::memcpy(d.snap.load_scoreboard, cpu->load_scoreboard, sizeof d.snap.load_scoreboard);
    d.snap.load_inflight_reg = cpu->load_inflight_reg;
    d.snap.load_prev_dest = cpu->load_prev_dest;
    d.snap.load_dest = cpu->load_dest;
    d.snap.load_latency = cpu->load_latency;
    d.have_snap = true;
    d.last_cycle = psx_cycle_count;
    d.last_checks = s_irq_path_entry;
    d.last_quiet = s_irq_path_fast_none;
    d.last_hle = psx_hle_ring_seq();
}

}  // namespace

extern "C" {

int psx_loop_note(CPUState* cpu, uint32_t pc) {
    LoopDetector& d = s_loop;
    // Charged passes end where every pass run ends, so netplay and the self-check's replays
    // take them too; only a pending netplay present must meet the next check in person.
    if (g_loop_skip_enabled == 0 || g_ls_replay_active || (psx_netplay_active() && g_psx_present_pending) ||
        g_idle_note_suppress != 0 || g_event_step_conservative || !guest_may_skip(pc)) {
        d.pc = 0;
        d.have_snap = false;
        return 0;
    }
    if (pc != d.pc || !d.have_snap) {
        d.pc = pc;
        d.streak = 0;
        loop_save(d, cpu);
        return 0;
    }
    // A pass counts when it is the same as the one before in every respect: state, cycles,
    // and checks that all found nothing to do (no stores or I/O: the branch's own filter).
    const uint64_t now = psx_cycle_count;
    const uint64_t q = now - d.last_cycle;
    const uint64_t c = s_irq_path_entry - d.last_checks;
    const bool same = loop_state_same(*cpu, d.snap);
    if (!same || c == 0 || c != s_irq_path_fast_none - d.last_quiet || psx_hle_ring_seq() != d.last_hle || q == 0 ||
        q > PSX_IDLE_MAX_QUANTUM) {
        d.streak = 0;
        loop_save(d, cpu);
        // A loop that changes registers every pass is not noted again for a pass.
        if (!same) g_loop_note_pc = 0;
        return 0;
    }
    if (q == d.quantum && c == d.checks) {
        if (d.streak < 3) ++d.streak;
    } else {
        d.quantum = static_cast<uint32_t>(q);
        d.checks = static_cast<uint32_t>(c);
        d.streak = 1;
    }
    d.last_cycle = now;
    d.last_checks = s_irq_path_entry;
    d.last_quiet = s_irq_path_fast_none;
    if (d.streak < 3) return 0;

    // Whole passes that end before the next device service and the run's stop, and whose
    // checks stop short of the one that runs the periodic polls.
    const uint64_t due = psx_next_service_cycle;
    if (due <= now || g_psx_cyc_batch != 0) return 0;
    uint64_t h = due - now;
    if (g_psx_stop_cycle != 0) h = g_psx_stop_cycle > now ? std::min<uint64_t>(h, g_psx_stop_cycle - now) : 0;
    uint64_t n = h == 0 ? 0 : (h - 1) / q;
    const uint32_t polled = static_cast<uint32_t>(s_fast_maintenance) % 16384u;
    n = std::min<uint64_t>(n, (16383u - polled) / c);
    if (n == 0) return 0;
    const uint64_t cycles = q * n;
    const uint64_t checks = c * n;
    psx_advance_cycles(static_cast<uint32_t>(cycles));
    s_irq_path_entry += checks;
    s_irq_path_fast_none += checks;
    s_fast_maintenance = static_cast<int32_t>(static_cast<uint32_t>(s_fast_maintenance) + static_cast<uint32_t>(checks));
    ++g_loop_skip_count;
    g_loop_skip_cycles += cycles;
    d.last_cycle = psx_cycle_count;
    d.last_checks = s_irq_path_entry;
    d.last_quiet = s_irq_path_fast_none;
    return 1;
}

int psx_idle_skip_is_enabled(void) {
    if (psx_netplay_active() || psx_selfcheck_enabled()) return 0;
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = decide_from_env();
    return g_idle_skip_enabled;
}

void psx_idle_skip_reset(uint64_t now) {
    forget_candidate(s_idle);
    s_idle.progress_reg = kNoPattern;
    s_idle.last_cycle = now;
    forget_candidate(s_poll);
    s_poll.progress_reg = kNoPattern;
    s_poll.last_cycle = now;
    g_drive_poll_armed = 0;
    s_loop.pc = 0;
    s_loop.have_snap = false;
    g_loop_note_pc = 0;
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
    take(psx_devices_sio_cycles_to_irq(mask));
    if (mask & (1u << 9)) take(psx_spu_sample_event_cycles_to_next());
    return h == 0 ? 1 : h;
}

int psx_idle_note_check(CPUState* cpu, uint32_t pc) {
    if (g_ls_replay_active || psx_netplay_active() || psx_selfcheck_enabled()) return 0;
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = decide_from_env();
    if (g_idle_skip_enabled == 0 || g_idle_note_suppress != 0) return 0;

    if (!guest_may_skip(pc)) {
        forget_candidate(s_idle);
        return 0;
    }
    const uint64_t now = psx_cycle_count;
    if (!note_pass(s_idle, PassKind::kIdle, cpu, pc)) return 0;

    // The devices answer from the clock they were last advanced to, which may lag the
    // committed clock; the horizon counts from now.
    const uint32_t q = s_idle.quantum;
    uint64_t h = psx_idle_cycles_to_next_observable_event();
    const uint64_t lag = now > s_devices_synced_cycle ? now - s_devices_synced_cycle : 0;
    h = h > lag ? h - lag : 0;
    if (h <= q) return 0;
    uint64_t n = (h + q - 1) / q;
    const uint64_t room = counter_room(s_idle, cpu);
    if (room < n) n = room;
    if (n == 0 || uint64_t(q) * n > PSX_IDLE_SKIP_MAX_CYCLES) return 0;
    ++g_idle_skip_count;
    g_idle_skip_cycles += uint64_t(q) * n;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = q;
    charge_passes(s_idle, cpu, n);
    return 1;
}

int psx_drive_poll_note(CPUState* cpu, uint32_t pc) {
    g_drive_poll_armed = 0;
    if (g_ls_replay_active || psx_netplay_active() || psx_selfcheck_enabled() || g_idle_note_suppress != 0) return 0;
    if (g_drive_poll_skip_enabled == 0) return 0;
    if (!guest_may_skip(pc) || interrupt_deliverable(cpu)) {
        forget_candidate(s_poll);
        return 0;
    }
    if (!note_pass(s_poll, PassKind::kDrivePoll, cpu, pc)) return 0;

    // Every skipped pass must end before the drive's next event, so that each of its reads
    // would have found what the last one found, and before anything the guest could see.
    if (g_psx_cyc_batch != 0) psx_advance_cycles(0);
    psx_devices_service_to_now();
    const uint64_t now = psx_cycle_count;
    uint64_t h = psx_idle_cycles_to_next_observable_event();
    const uint32_t drive = g_cdrom_port.cycles_to_service();
    if (drive < h) h = drive;
    if (g_psx_stop_cycle != 0) h = g_psx_stop_cycle > now ? std::min<uint64_t>(h, g_psx_stop_cycle - now) : 0;
    if (h > PSX_IDLE_SKIP_MAX_CYCLES) h = PSX_IDLE_SKIP_MAX_CYCLES;
    const uint32_t q = s_poll.quantum;
    uint64_t n = h / q;
    const uint64_t room = counter_room(s_poll, cpu);
    if (room < n) n = room;
    if (n == 0) return 0;
    ++g_drive_poll_skip_count;
    g_drive_poll_skip_cycles += uint64_t(q) * n;
    charge_passes(s_poll, cpu, n);
    return 1;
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
    s_poll = IdleDetector{};
    g_drive_poll_access_count = g_drive_poll_write_count = 0;
    g_drive_poll_armed = 0;
    g_drive_poll_skip_count = g_drive_poll_skip_cycles = 0;
    s_loop = LoopDetector{};
    g_loop_note_pc = 0;
    g_loop_skip_count = g_loop_skip_cycles = 0;
    s_vq_stats = VsyncQueryStats{};
}

void idle_skip_reset_switches(void) { g_idle_skip_enabled = -1; }

}  // extern "C"
