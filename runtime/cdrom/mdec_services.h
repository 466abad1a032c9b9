// The MDEC's entry points behind its table in the machine core (mdec_port(),
// runtime/core/device_ports.h): registers, DMA channels 0 and 1, the save-state section.
#pragma once

#include <cstdint>

#include "runtime/core/device_ports.h"

extern "C" {

uint32_t mdec_read(uint32_t addr);                // 0x1F801820 data, 0x1F801824 status
void mdec_write(uint32_t addr, uint32_t value);   // 0x1F801820 command, 0x1F801824 control

int mdec_dma_read_ready(void);
uint32_t mdec_dma_read_word(void);
int mdec_dma_write_ready(void);
void mdec_dma_write_word(uint32_t word);
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);  // words taken

// Transfer traces of channels 0 (in) and 1 (out).
void mdec_debug_dma_in_start(uint32_t addr);
void mdec_debug_dma_in_end(uint32_t end_addr, uint32_t words);
void mdec_debug_dma_out_start(uint32_t addr);
void mdec_debug_dma_out_end(uint32_t end_addr, uint32_t words);

// The decoder's save-state section. The reader answers 1 after restoring, 0 with nothing
// changed for null data, another length, another version or a value the decoder can never
// hold.
uint32_t mdec_snapshot_bytes(void);  // 340 + 2 x received halfwords + output bytes
void mdec_snapshot_write(uint8_t* buffer);
int32_t mdec_snapshot_read(const uint8_t* data, uint32_t length);
// 1 when a colour decode started at most n x 10 ms + 5 ms of guest time ago.
int32_t mdec_recently_active(uint32_t n);

// The decoder's table for machine power-on.
const MdecPort* mdec_port(void);

}  // extern "C"
