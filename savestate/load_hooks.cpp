// What the host brings back in line after the machine state changed under it (a slot,
// rewind or rollback load), the on-screen outcome of saves and loads, and the optional
// post-load probe that follows the first 300 frames after a load.
#include <cstdio>
#include <cstdlib>

#include "config/switches.h"
#include "runtime/core/session_port.h"
#include "platform/platform.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/audio_out.h"
#include "savestate/load_hooks.h"
#include "savestate/savestate_services.h"

namespace {

// The host's table, with every entry optional: each use below tests its pointer first and
// otherwise skips the call or falls back.
SavestateHostHooks s_hooks{};

// Guest addresses seen while the guest drew nothing, with their hit counts.
struct PcTable {
    // pc[i] pairs with hits[i], and only the first `used` pairs hold data.
    uint32_t pc[8] = {};
    uint32_t hits[8] = {};
    int used = 0;
    void add(uint32_t addr) {
        for (int i = 0; i < used; ++i)
            if (pc[i] == addr) {
                // The count sticks at 0xFFFFFFFF instead of wrapping to 0, so a busy address can't
                // end up looking rare.
                if (hits[i] != 0xFFFFFFFFu) ++hits[i];
                return;
            }
        // With eight distinct addresses stored, further new ones are dropped. Those already listed
        // go on counting.
        if (used < 8) {
            pc[used] = addr;
            hits[used++] = 1;
        }
    }
    void dump(const char* kind, const char* label) const {
        if (!used) return;
        std::fprintf(stderr, "post_load_probe %s (%s):", kind, label);
        for (int i = 0; i < used; ++i) std::fprintf(stderr, " 0x%08X\xC3\x97%u", pc[i], hits[i]);
        std::fprintf(stderr, "\n");
    }
};

// State carried from one step to the next. The last_* fields hold the counter readings of the
// previous step, or of the arming, so every printed delta covers one step. `left` runs down from
// 300 while `index` runs up from 0.
struct Probe {
    int enabled = -1;  // -1 until PSX_POST_LOAD_PROBE has been read
    int left = 0;      // frames left; 0 = idle
    int index = 0;
    uint64_t last_cycles = 0;
    uint64_t last_vblanks = 0, last_delivered = 0, last_acked = 0;
    uint64_t last_gp0 = 0;
    uint64_t last_ms = 0;
    uint64_t gp0_total = 0;
    int stall_run = 0;
    bool in_stall = false;
    PcTable stall_pcs, live_pcs;
};
Probe s_probe;

void dump_tables(const char* label) {
    s_probe.stall_pcs.dump("stall_pcs", label);
    s_probe.live_pcs.dump("live_pcs", label);
}

}  // namespace

extern "C" {


// Copies the table, so the caller's struct need not outlive the call. Null removes all hooks.
void savestate_set_host_hooks(const SavestateHostHooks* hooks) { s_hooks = hooks ? *hooks : SavestateHostHooks{}; }

// Null or empty text is ignored. Without an on-screen hook the text goes to stderr and the
// duration has no effect.
void savestate_osd_push(const char* text, int duration_ms) {
    if (!text || !*text) return;
    if (s_hooks.osd_push) {
        s_hooks.osd_push(text, duration_ms);
    } else {
        std::fprintf(stderr, "kelvaroth: %s\n", text);
    }
}

uint64_t savestate_ticks_ms(void) { return s_hooks.ticks_ms ? s_hooks.ticks_ms() : platform_mono_ms(); }

const char* savestate_keymap_label(int action) { return s_hooks.keymap_label ? s_hooks.keymap_label(action) : nullptr; }

void savestate_pause_present(void) {
    if (s_hooks.pause_present) s_hooks.pause_present();
}

// Both deadlines start from one reading of savestate_ticks_ms, cut to 32 bits: at 1000 ms they
// become 1090 and 1700. Code that compares against them must use the same clock and width.
void savestate_set_input_guard(void) {
    const uint32_t now = uint32_t(savestate_ticks_ms());
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
}

// Slots count from 0 inside and from 1 on screen, so slot 0 reads "slot 1". Only a successful save
// makes the menu picture stale, and only a successful load starts the input guard.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok) {
    char text[64];
    const char* fmt = is_load ? (ok ? "Loaded slot %d" : "Load failed slot %d") : (ok ? "Saved slot %d" : "Save failed slot %d");
    std::snprintf(text, sizeof text, fmt, slot + 1);
    savestate_osd_push(text, 2000);
    if (!is_load && ok) psx_savestate_menu_note_slots_changed();
    if (is_load && ok) savestate_set_input_guard();
}

void psx_frontend_on_savestate_loaded(void) {
    mod_runtime_on_savestate_loaded();
    if (s_hooks.present_resync) s_hooks.present_resync();
    audio_out_resync_after_load();
    gpu_depth24_on_savestate_loaded();
    if (s_hooks.restage_vram) s_hooks.restage_vram();

    // The switch is read at the first load and then kept. post_load_probe_reset_for_tests sets it
    // back to -1, which makes the next load read it again.
    if (s_probe.enabled < 0) {
        s_probe.enabled = kv::switch_on(kv::Switch::PostLoadProbe);
    }
    if (!s_probe.enabled) {
        s_probe.left = 0;
        return;
    }
    // A new Probe has enabled = -1, so the resolved value is carried over the wipe. A second load
    // inside the 300 frames restarts the probe with empty tables.
    const int enabled = s_probe.enabled;
    s_probe = Probe{};
    s_probe.enabled = enabled;
    s_probe.left = 300;
    // Take the starting readings now, after the resyncs above, so that step 1 reports what
    // happened since the load and not totals since start-up.
    s_probe.last_cycles = psx_get_cycle_count();
    s_probe.last_vblanks = g_vblank_raise_count;
    s_probe.last_delivered = g_delivery_stats.vblank_deliver;
    s_probe.last_acked = g_vblank_ack_count;
    s_probe.last_gp0 = gpu_get_gp0_count();
    s_probe.last_ms = platform_mono_ms();
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

// The rollback counterpart of the slot-load path. It resyncs presentation only while a movie seems
// to be playing, tells netplay at the end, and neither notifies the mod runtime nor arms the
// probe.
void psx_frontend_on_rb_snap_loaded(void) {
    gpu_depth24_on_savestate_loaded();
    const bool movie = gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active();
    if (movie && s_hooks.present_resync) s_hooks.present_resync();
    audio_out_resync_after_load();
    if (s_hooks.restage_vram) s_hooks.restage_vram();
    psx_netplay_on_rb_snap_loaded();
}

// `cpu` may be null; the values taken from it are then printed as 0. `turbo` and `reached` are
// only printed.
void post_load_probe_step(const CPUState* cpu, int turbo, int reached) {
    if (s_probe.left <= 0) return;
    --s_probe.left;
    ++s_probe.index;
    const uint64_t cycles = psx_get_cycle_count(), ms = platform_mono_ms(), gp0 = gpu_get_gp0_count();
    const uint64_t vb_r = g_vblank_raise_count, vb_d = g_delivery_stats.vblank_deliver, vb_a = g_vblank_ack_count;
    const uint64_t gp0_delta = gp0 - s_probe.last_gp0;
    s_probe.gp0_total += gp0_delta;
    const uint32_t live = cpu ? cpu->pc : 0u, ra = cpu ? cpu->gpr[31] : 0u;
    const uint32_t irq_pc = psx_last_irq_check_pc(), resume = psx_compiled_irq_resume_pc();
    const uint32_t func = g_debug_current_func_addr;

    // No GP0 word since the last frame: the guest is stalled.
    if (gp0_delta == 0) {
        ++s_probe.stall_run;
        s_probe.in_stall = true;
        // The resume address stands in when no interrupt-check address is known. One frame adds
        // two hits here, so an address that is both irq_pc and func counts twice per frame.
        s_probe.stall_pcs.add(irq_pc ? irq_pc : resume);
        s_probe.stall_pcs.add(func);
        if (live) s_probe.live_pcs.add(live);
    } else if (s_probe.in_stall) {
        // First frame that draws again. The summary needs stall_run and the tables, so they are
        // cleared only after printing, and the next stall starts from nothing.
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X)\n",
                     s_probe.index, s_probe.stall_run, irq_pc, resume, func, live, ra);
        dump_tables("end");
        s_probe.in_stall = false;
        s_probe.stall_run = 0;
        s_probe.stall_pcs = PcTable{};
        s_probe.live_pcs = PcTable{};
    }

    // Every frame is printed up to 32, then every 15th, plus every stalled frame and the last one.
    // A guest that draws steadily thus prints 1 to 32, 45, 60 and so on up to 300.
    const bool print = s_probe.index <= 32 || gp0_delta == 0 || s_probe.index % 15 == 0 || s_probe.left == 0;
    if (print) {
        GpuDisplayInfo fb{};
        gpu_get_display_info(&fb);
        CdromDebugSnapshot cd{};
        cdrom_debug_snapshot(&cd);
        uint32_t in_exc = 0, cool = 0;
        psx_get_freeze_diag(nullptr, nullptr, &in_exc, &cool, nullptr, nullptr);
        const uint32_t sr = cpu ? cpu->cop0[PSX_COP0_SR] : 0u;
        // gp0, vb, cyc and host_ms are differences since the previous step; the other values are
        // current. iec is bit 0 of the status register and im2 is bit 10 (0x400), the mask bit of
        // the hardware interrupt line.
        std::fprintf(stderr,
                     "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X turbo=%d "
                     "reached=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d "
                     "rdly=%d xa=%d wait=%d boost=%d) exc=%u cool=%u istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) "
                     "tcb=0x%08X sr=0x%08X iec=%u im2=%u cause=0x%08X cyc=%llu host_ms=%.2f\n",
                     s_probe.index, live, ra, irq_pc, resume, func, turbo, reached, unsigned(fb.width),
                     unsigned(fb.height), unsigned(fb.display_x), unsigned(fb.display_y), int(fb.disabled),
                     int(fb.depth24), (unsigned long long)gp0_delta, int(cd.queued_flag), unsigned(cd.queued_cmd),
                     int(cd.cycles_to_irq_presentation), int(cd.reading), int(cd.read_delay),
                     int(cdrom_xa_stream_active()), int(cdrom_savestate_cd_wait_active()),
                     int(cdrom_savestate_boost_vblanks_remaining()), in_exc, cool, i_stat, i_mask,
                     (unsigned long long)(vb_r - s_probe.last_vblanks),
                     (unsigned long long)(vb_d - s_probe.last_delivered),
                     (unsigned long long)(vb_a - s_probe.last_acked),
                     cpu ? psx_sched_current_tcb(const_cast<CPUState*>(cpu)) : 0u, sr, sr & 1u, (sr & 0x400u) ? 1u : 0u,
                     cpu ? cpu->cop0[PSX_COP0_CAUSE] : 0u, (unsigned long long)(cycles - s_probe.last_cycles),
                     double(ms - s_probe.last_ms));
    }
    // Updated even when nothing was printed. Otherwise a line after a silent stretch, such as #45,
    // would show the sum of many frames.
    s_probe.last_cycles = cycles;
    s_probe.last_vblanks = vb_r;
    s_probe.last_delivered = vb_d;
    s_probe.last_acked = vb_a;
    s_probe.last_gp0 = gp0;
    s_probe.last_ms = ms;
    if (s_probe.left == 0) {
        // A stall that outlasts the probe never reaches STALL_END, so its tables are printed here.
        if (s_probe.in_stall) dump_tables("done-still-stalled");
        std::fprintf(stderr, "post_load_probe DONE: n=%d gp0_tot=%llu\n", s_probe.index,
                     (unsigned long long)s_probe.gp0_total);
    }
}

int post_load_probe_active(void) { return s_probe.left > 0; }

// Also puts the cached switch back to unread.
void post_load_probe_reset_for_tests(void) { s_probe = Probe{}; }

}  // extern "C"
