// A powered-on drive on a bare machine, discs made by our disc builder, and helpers that talk
// to the controller the way guest code does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "tests/support/temp_dir.h"

namespace cd_test {

// Files on the test disc: DATA.BIN (byte i of sector s = (s * 7 + i) & 0xFF, 8 sectors) first.
struct Disc {
    std::string cue;   // raw image with its cue sheet
    std::string iso;   // the same data track as 2,048-byte sectors
    uint32_t data_lba = 0;  // first sector of DATA.BIN
    uint32_t xa_lba = 0;    // first sector of the XA file (4 sectors: channels 0 and 1 alternating)
};
const Disc& test_disc();

void power_on(const char* path);
// Runs the drive for `cycles` guest cycles in steps bounded by its own horizon.
void run(uint64_t cycles);
void command(uint8_t cmd, std::vector<uint8_t> params = {});
void ack(uint8_t bits = 0x1F);
uint8_t irq_flag();
std::vector<uint8_t> response();
bool line_raised();  // I_STAT bit 2
void setloc_lba(int32_t lba);
// Setmode, Setloc and ReadN, each answered and acknowledged.
void start_read(uint8_t mode, int32_t lba);
uint8_t data_byte(uint8_t sector, uint32_t i);

}  // namespace cd_test
