// MDEC stand-in: an idle decoder.
#include "runtime/cdrom/mdec_services.h"

extern "C" {

// Status of an idle decoder: output FIFO empty, no command in progress.
uint32_t mdec_read(uint32_t addr) { return (addr & 4) ? 0x80040000u : 0; }
void mdec_write(uint32_t, uint32_t) {}
int mdec_dma_read_ready(void) { return 0; }
uint32_t mdec_dma_read_word(void) { return 0; }
int mdec_dma_write_ready(void) { return 0; }
void mdec_dma_write_word(uint32_t) {}
uint32_t mdec_dma_write_words(const uint32_t*, uint32_t) { return 0; }
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
// An idle decoder has nothing to keep: its section is empty.
uint32_t mdec_snapshot_bytes(void) { return 0; }
void mdec_snapshot_write(uint8_t*) {}
int32_t mdec_snapshot_read(const uint8_t*, uint32_t length) { return length == 0; }
int32_t mdec_recently_active(uint32_t) { return 0; }

}  // extern "C"
