// The CD-ROM drive's entry points behind its table in the machine core (cdrom_port(),
// runtime/core/device_ports.h).
#pragma once

#include <cstdint>

#include "runtime/core/device_ports.h"

extern "C" {

// Device service: advance by n >= 1 cycles; cycles to the next interrupt for a mask
// (0xFFFFFFFF when bit 2 is clear or nothing is pending, 0 when due).
void cdrom_advance(uint32_t n);
uint32_t cdrom_cycles_to_irq(uint32_t imask);
// Cycles until `cdrom_advance` has work: as cdrom_cycles_to_irq(0xFF), except that an
// interrupt already raised to the interrupt controller is no event (it waits for the
// guest's acknowledge, an I/O write).
uint32_t cdrom_cycles_to_service(void);

// Registers 0x1F801800 to 0x1F801803, low 8 bits.
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);

// DMA channel 3.
uint32_t cdrom_dma_read(void);
int cdrom_dma_ready(void);
uint32_t cdrom_dma_sector_word_count(void);

void cdrom_debug_snapshot(CdromDebugSnapshot* out);  // out may be null
int32_t cdrom_get_setloc_lba(void);                  // negative when none
int cdrom_load_in_progress(void);

// The drive's table for machine power-on.
const CdromPort* cdrom_port(void);

}  // extern "C"
