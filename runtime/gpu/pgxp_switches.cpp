// Which of the precise features run. PGXP tracking is needed by texture correction, geometry
// correction and the widescreen layer's precise NCLIP; it runs while any of them is on.
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gte_deps.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"

extern "C" {

int gpu_pgxp_rederive_enable(void) {
    const bool want = gpu_texture_correction_enabled() || gte_geometry_correction_enabled();
    return pgxp_set_enabled(want ? 1 : gpu_ws_precise_nclip_configured());
}

void gte_geometry_correction_set(int on) {
    gte_geometry_correction_switch(on);
    gpu_pgxp_rederive_enable();
}

}  // extern "C"
