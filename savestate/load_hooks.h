// The state layer's own view of the host hooks, the slot menu's refresh and the post-load
// probe's per-frame step.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Label of a hotkey action from the host's key map; null when no host key map is plugged.
const char* savestate_keymap_label(int action);
// One presented frame of the paused game with the overlays (the host's paused loops).
void savestate_pause_present(void);
// Asks the slot menu to re-read its thumbnails.
void psx_savestate_menu_note_slots_changed(void);

// One probe step at the end of every host frame; prints nothing while the probe is idle.
void post_load_probe_step(const CPUState* cpu, int turbo, int reached);
int post_load_probe_active(void);
void post_load_probe_reset_for_tests(void);

}  // extern "C"
