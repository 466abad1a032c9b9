// The Dear ImGui front end of the in-game settings menu. Needs a current ImGui context inside a
// frame (between NewFrame and Render); draws nothing without one or when the menu is closed.
#pragma once

#include "launcher/recomp_runtime_ui.h"

struct LauncherTheme;

extern "C" void recomp_runtime_ui_render_imgui(RecompRuntimeUi* ui);

// The section list (enter: a click enters the section; else it only makes it current) and the
// current section's item rows.
void draw_sections(RecompRuntimeUi* ui, const LauncherTheme* th, bool enter, float row_height);
void draw_items(RecompRuntimeUi* ui, const LauncherTheme* th, bool touch);
