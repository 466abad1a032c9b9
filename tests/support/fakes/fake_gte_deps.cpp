// Recording fakes of what the GTE calls of precise geometry. Kept apart from the GTE's own
// fakes so that a test linking the real GTE gets these; the widescreen layer is the real one.
#include "runtime/gpu/gte_deps.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t sxy) {
    record("pgxp_gte_push_sxy", 0, {uint64_t(int64_t(x)), uint64_t(int64_t(y)), uint64_t(int64_t(z)), sxy});
}
void pgxp_gte_reg_written(uint32_t reg, uint32_t value) { record("pgxp_gte_reg_written", 0, {reg, value}); }
int pgxp_get_gte_sxy_checked(int i, uint32_t value, int check, int32_t* x, int32_t* y) {
    // A test answers through on_call/set_return; the precise position is the integer one
    // unless a hook writes its own through the pointers.
    if (x) *x = int32_t(int16_t(value)) * 65536;
    if (y) *y = int32_t(int16_t(value >> 16)) * 65536;
    return int(record("pgxp_get_gte_sxy_checked", 0,
                      {uint64_t(int64_t(i)), value, uint64_t(int64_t(check)), ptr_arg(x), ptr_arg(y)}));
}
void pgxp_invalidate_all(void) { record("pgxp_invalidate_all", 0, {}); }
void pgxp_suppress_begin(void) { record("pgxp_suppress_begin", 0, {}); }
void pgxp_suppress_end(void) { record("pgxp_suppress_end", 0, {}); }
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg) { record("pgxp_store_gte_reg", 0, {addr, reg}); }


}  // extern "C"
