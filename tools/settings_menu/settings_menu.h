// The settings menu tool's window mode.
#pragma once

#include "launcher/recomp_runtime_ui.h"

// Shows the open menu in a window of about width x height until the window closes or the
// launcher script (LNG_SCRIPT) ends. Returns the tool's exit status.
int settings_menu_window(RecompRuntimeUi* ui, int width, int height);
