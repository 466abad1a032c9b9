// A reference model of the geometry coprocessor for tests, written from the published command
// definitions with this system's own rules where they differ (lighting stages shift by 12
// whatever sf, depth cueing before the colour product, MVMVA flags on the shifted sum, ...).
// It decodes the register file into named fields, computes, and encodes it back, so that it
// shares no code path with the runtime's GTE.
#pragma once

#include <cstdint>

namespace kv_test::gte_model {

struct Machine {
    uint32_t data[32] = {};  // stored forms, as the register file holds them
    uint32_t ctrl[32] = {};
    int xnum = 1, xden = 1;  // x-squash factor
    bool native_43 = false;  // the frame is shown at plain 4:3 (x-squash off)

    // MTC2 / CTC2 and MFC2 / CFC2 by the register rules.
    void write_data(unsigned reg, uint32_t value);
    void write_ctrl(unsigned reg, uint32_t value);
    uint32_t read_data(unsigned reg) const;
    uint32_t read_ctrl(unsigned reg) const;

    // Runs one command word (one of the 22 function codes).
    void execute(uint32_t command);
};

// n of the perspective division as published: H * 0x20000 / SZ3 through the reciprocal table
// and two Newton-Raphson steps; 0x1FFFF with overflow when H >= 2 * SZ3.
uint32_t divide(uint32_t h, uint32_t sz3, bool* overflow);

}  // namespace kv_test::gte_model
