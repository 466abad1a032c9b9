// Shared between the rewind layer and its browser picture.
#pragma once

#include <cstdint>

extern "C" {

// Grows at every change of the list, the selection or the open state; the picture is
// redrawn when it differs from the one it was drawn for.
uint32_t psx_rewind_panel_generation(void);

}  // extern "C"
