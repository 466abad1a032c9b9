// The master output volume, which the audio pump applies; the volume keys step it and show
// the bar.
#include "host/input/osd.h"
#include "savestate/savestate_services.h"

namespace {
int s_volume = 100;
int clamp_percent(int v) { return v < 0 ? 0 : v > 100 ? 100 : v; }
}  // namespace

extern "C" {

int host_volume_get(void) { return s_volume; }

void host_volume_set(int percent) { s_volume = clamp_percent(percent); }

void host_volume_adjust(int delta) {
    s_volume = clamp_percent(s_volume + delta);
    host_osd_show_volume(s_volume, 2000);
}

}  // extern "C"
