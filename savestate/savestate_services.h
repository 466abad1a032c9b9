// Save-state and rewind operations that the guest machine core calls at safe points, and
// the host-side hooks the state layer calls after a load.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Carry out a pending save or load when resume_pc is a safe, dispatchable point; after a
// load they continue the guest at the loaded address and do not return.
void savestate_poll(CPUState* cpu, uint32_t resume_pc);
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc);

// Host resynchronisation after a slot or rewind load (and arms the post-load probe), and
// after a rollback snapshot load.
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);
// Shows the outcome of a save or load on screen ("Saved slot %d", ...).
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);

// The user's master output volume in percent (0 to 100, 100 at start), which the audio
// pump applies; set and adjust clamp to that range.
int host_volume_get(void);
void host_volume_set(int percent);
void host_volume_adjust(int delta);

// Host milliseconds (the clock of ticks_ms, wrapping at 32 bits) until which pad sampling holds the pads released after a load or a
// modal menu (the minimum, and the limit while buttons are still held).
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
void savestate_set_input_guard(void);

// What the host front end plugs in: every slot may be null, which gives the default
// (messages go to standard error, the clock is the platform's monotonic milliseconds,
// the rest does nothing).
struct SavestateHostHooks {
    void (*osd_push)(const char* text, int duration_ms);
    uint64_t (*ticks_ms)(void);
    // Label of a hotkey action (5 rewind, 6 save-state menu); null or "" when unbound.
    const char* (*keymap_label)(int action);
    // Presentation, pacing and audio-clock state after a load.
    void (*present_resync)(void);
    // The GPU back-ends upload the restored VRAM.
    void (*restage_vram)(void);
    // One presented frame of the paused game with the overlays.
    void (*pause_present)(void);
};
void savestate_set_host_hooks(const SavestateHostHooks* hooks);
void savestate_osd_push(const char* text, int duration_ms);
uint64_t savestate_ticks_ms(void);

}  // extern "C"
