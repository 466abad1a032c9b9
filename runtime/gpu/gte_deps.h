// Services of neighbouring components that the GTE calls: precise-geometry shadows, the
// widescreen layer (gpu_ws.h), the guest clock and the fatal stop.
#pragma once

#include <cstdint>

#include "runtime/core/ports.h"
#include "runtime/core/stalls.h"
#include "runtime/gpu/gpu_ws.h"

extern "C" {

// Precise geometry. x and y are 16.16 screen positions, z the projected depth.
void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t sxy);
// A GTE data register written from outside the instruction hooks: its shadow becomes integer-only.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// Precise position of SXY0..SXYP (i = 0..3); with check set, only while the word still equals value.
int pgxp_get_gte_sxy_checked(int i, uint32_t value, int check, int32_t* x, int32_t* y);
void pgxp_invalidate_all(void);
void pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
// SWC2 of a GTE register into guest memory.
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);

}  // extern "C"
