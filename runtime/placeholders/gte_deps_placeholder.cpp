// Stand-ins for what the GTE calls of precise geometry: no precise shadows.
#include "runtime/gpu/gte_deps.h"

extern "C" {

void pgxp_gte_push_sxy(int32_t, int32_t, int32_t, uint32_t) {}
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
int pgxp_get_gte_sxy_checked(int, uint32_t, int, int32_t*, int32_t*) { return 0; }
void pgxp_invalidate_all(void) {}
void pgxp_suppress_begin(void) {}
void pgxp_suppress_end(void) {}
void pgxp_store_gte_reg(uint32_t, uint32_t) {}


}  // extern "C"
