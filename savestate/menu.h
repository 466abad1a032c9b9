// The save-state menu picture (640 x 480 ARGB, twelve slots three at a time with their
// thumbnails and save times), the rewind browser panel (640 x 176), and the actions that
// the host's menu keys and hotkeys call. Main thread only.
#pragma once

#include <cstdint>

extern "C" {

enum : int { PSX_MENU_W = 640, PSX_MENU_H = 480, PSX_REWIND_PANEL_W = 640, PSX_REWIND_PANEL_H = 176 };

// The host's own menu state: open flag and the slot its keys selected.
extern int savestate_menu_open;
extern int savestate_menu_slot;

void psx_savestate_menu_set_state(int open, int slot);
int psx_savestate_menu_needs_present(void);
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);
// Turns the selected slot into a save (save != 0) or load request; 1 when accepted.
int savestate_menu_submit(int save);

// Actions for the hotkeys and the menu loop.
int savestate_action_save_slot(int slot);
int savestate_action_load_slot(int slot);
// Opens or closes the menu ("Save states closed" on close).
void savestate_menu_toggle(void);
// Steps the menu's slot with wrap-around over the twelve slots.
void savestate_menu_step(int delta);

}  // extern "C"
