// I/O register decode of the window 0x1F801000 to 0x1F803FFF: widths, byte lanes, the
// registers that belong to no device (memory control, RAM size), and the routing of every
// other range to its device. Called only by the bus with a physical, naturally aligned
// address; every access first brings the devices up to the current cycle.
#pragma once

#include <cstdint>

#include "runtime/core/interrupts.h"

extern "C" {

uint32_t mmio_read32(uint32_t addr);
uint16_t mmio_read16(uint32_t addr);
uint8_t mmio_read8(uint32_t addr);
void mmio_write32(uint32_t addr, uint32_t value);
void mmio_write16(uint32_t addr, uint32_t value);
void mmio_write8(uint32_t addr, uint32_t value);

// Zeroes the memory-control words, the RAM-size register and the access counters
// (memory_init).
void mmio_reset_registers(void);

extern uint64_t g_mmio_access_count;  // every I/O access of any width and direction
extern uint64_t g_vblank_ack_count;   // I_STAT writes that cleared a set line 0

// Diagnostics of the I_MASK writes.
int32_t memory_get_imask_bit7_set_count(void);
int32_t memory_get_imask_bit7_clear_count(void);
const PsxImaskTraceEntry* memory_get_imask_trace(int32_t* out_write_index, int32_t* out_count);

}  // extern "C"
