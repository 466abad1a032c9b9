// The host's side of the widescreen layer: the game description's widescreen tables handed to
// the layer at start-up, and the projection refresh of every frame.
#pragma once

#include <cstdint>

#include "config/game_config.h"

// Engagement is pending until the game itself runs (the BIOS and boot screens stay 4:3).
extern bool g_ws_engaged;
// The last applied projection; mode -1 makes the next refresh apply.
extern int g_ws_projection_mode;
extern int g_ws_projection_num;
extern int g_ws_projection_den;

// Passes the [widescreen] tables to the layer, in the order the layer expects them.
void apply_widescreen_config(const KelvarothV4::GameConfig& g);
// Chooses the mode from the display aspect and the native-wide wish, and applies a change.
void refresh_widescreen_projection();
// Records the aspect's engagement at start-up and prints what it will be.
void announce_widescreen();
// Per frame: engage at game start, then refresh.
void widescreen_frame();

// The display aspect an adaptive view gives a window of w x h: 4:3 for a window no wider
// than that, else the widest allowed aspect, or the window's own (reduced) when it is
// narrower than the widest.
void adaptive_display_aspect(int w, int h, uint32_t max_num, uint32_t max_den, int* num, int* den);
// Per frame, windowed, while a mod asked for the adaptive view: the aspect follows the
// window's shape (the renderer and the projection are told of a change).
void adaptive_aspect_frame(int window_w, int window_h);

extern "C" void psx_ws_set_native_wide(int on);
extern "C" int psx_ws_get_native_wide(void);
