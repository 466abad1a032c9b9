// The host's side of the widescreen layer: the game description's widescreen tables handed to
// the layer at start-up, and the projection refresh of every frame.
#pragma once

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

extern "C" void psx_ws_set_native_wide(int on);
extern "C" int psx_ws_get_native_wide(void);
