// Rewind: a short history of raw machine images taken every few frames at a safe guest
// point, each with a small picture of the screen, and the browser that steps back through
// it and resumes from a chosen entry. Main thread only; off during netplay.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t { PSX_REWIND_THUMB_RECORD = 4 + 128 * 96 * 4 };

void psx_rewind_set_enabled(int on);
void psx_rewind_set_interval(int frames);
void psx_rewind_set_depth(int entries);
int rewind_wanted(void);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry);
void psx_rewind_shutdown(void);
int psx_rewind_enabled(void);
void psx_rewind_note_frame(void);
int psx_rewind_toggle(void);
int psx_rewind_accept(void);
int psx_rewind_cancel(void);
void psx_rewind_move(int step);
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint64_t now_ms);
void psx_rewind_present_tick(uint64_t now_ms);
float psx_rewind_slide(void);
int psx_rewind_is_open(void);
int psx_rewind_needs_present(void);

// The resolved settings, the list and the selection (the browser picture and tests).
uint32_t psx_rewind_interval(void);
uint32_t psx_rewind_depth(void);
uint32_t psx_rewind_count(void);
int psx_rewind_selected(void);
uint32_t psx_rewind_tick_at(uint32_t index);
// The 128 x 96 picture of entry `index`, null past the list.
const uint32_t* psx_rewind_thumb_at(uint32_t index);
uint32_t psx_rewind_frame(void);

// Snaps a wanted interval or depth as the settings do.
uint32_t psx_rewind_snap_interval(int frames);
uint32_t psx_rewind_snap_depth(int entries);

// The browser picture: the 640 x 176 panel while it is shown.
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
void rewind_pause_present(void);

// Forgets the settings and the ring (tests).
void psx_rewind_reset_for_tests(void);

}  // extern "C"
