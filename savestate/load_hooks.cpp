// What the host brings back in line after the machine state changed under it (a slot,
// rewind or rollback load), the on-screen outcome of saves and loads, and the optional
// post-load probe that follows the first 300 frames after a load.
#include <cstdio>
#include <cstdlib>

#include "config/switches.h"
#include "mods/mod_services.h"
#include "netplay/netplay_services.h"
#include "platform/platform.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/audio_out.h"
#include "savestate/load_hooks.h"
#include "savestate/savestate_services.h"

namespace {

SavestateHostHooks s_hooks{};

struct Probe {
    int enabled = -1;  // -1 until PSX_POST_LOAD_PROBE has been read
    int left = 0;      // frames left; 0 = idle
    int index = 0;
    uint64_t last_cycles = 0;
    uint64_t last_vblanks = 0;
    uint64_t last_ms = 0;
};
Probe s_probe;

}  // namespace

extern "C" {


void savestate_set_host_hooks(const SavestateHostHooks* hooks) { s_hooks = hooks ? *hooks : SavestateHostHooks{}; }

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

void savestate_set_input_guard(void) {
    const uint32_t now = uint32_t(savestate_ticks_ms());
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
}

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

    if (s_probe.enabled < 0) {
        s_probe.enabled = kv::switch_on(kv::Switch::PostLoadProbe);
    }
    if (!s_probe.enabled) {
        s_probe.left = 0;
        return;
    }
    s_probe.left = 300;
    s_probe.index = 0;
    s_probe.last_cycles = psx_get_cycle_count();
    s_probe.last_vblanks = g_vblank_raise_count;
    s_probe.last_ms = platform_mono_ms();
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void psx_frontend_on_rb_snap_loaded(void) {
    gpu_depth24_on_savestate_loaded();
    const bool movie = gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active();
    if (movie && s_hooks.present_resync) s_hooks.present_resync();
    audio_out_resync_after_load();
    if (s_hooks.restage_vram) s_hooks.restage_vram();
    psx_netplay_on_rb_snap_loaded();
}

void post_load_probe_step(const CPUState* cpu, int turbo, int reached) {
    if (s_probe.left <= 0) return;
    --s_probe.left;
    ++s_probe.index;
    const uint64_t cycles = psx_get_cycle_count(), vblanks = g_vblank_raise_count, ms = platform_mono_ms();
    const bool print = s_probe.index <= 32 || s_probe.index % 15 == 0 || s_probe.left == 0;
    if (print) {
        std::fprintf(stderr,
                     "post_load_probe #%d: live=0x%08X ra=0x%08X turbo=%d reached=%d istat=0x%X imask=0x%X "
                     "vb(r=%llu) sr=0x%08X cause=0x%08X cyc=%llu host_ms=%.2f\n",
                     s_probe.index, cpu ? cpu->pc : 0u, cpu ? cpu->gpr[31] : 0u, turbo, reached, i_stat, i_mask,
                     (unsigned long long)(vblanks - s_probe.last_vblanks), cpu ? cpu->cop0[PSX_COP0_SR] : 0u,
                     cpu ? cpu->cop0[PSX_COP0_CAUSE] : 0u, (unsigned long long)(cycles - s_probe.last_cycles),
                     double(ms - s_probe.last_ms));
    }
    s_probe.last_cycles = cycles;
    s_probe.last_vblanks = vblanks;
    s_probe.last_ms = ms;
    if (s_probe.left == 0) std::fprintf(stderr, "post_load_probe DONE: n=%d\n", s_probe.index);
}

int post_load_probe_active(void) { return s_probe.left > 0; }

void post_load_probe_reset_for_tests(void) { s_probe = Probe{}; }

}  // extern "C"
