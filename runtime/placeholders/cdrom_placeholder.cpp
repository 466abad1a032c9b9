// CD-ROM and MDEC stand-ins: no disc, nothing pending, an idle decoder.
#include <cstring>

#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"

extern "C" {

void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
uint32_t cdrom_dma_read(void) { return 0; }
int cdrom_dma_ready(void) { return 0; }
// An empty buffer counts as one 2,048-byte sector.
uint32_t cdrom_dma_sector_word_count(void) { return 2048 / 4; }
void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
    if (out) std::memset(out, 0, sizeof *out);
}
int32_t cdrom_get_setloc_lba(void) { return -1; }
int cdrom_load_in_progress(void) { return 0; }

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

}  // extern "C"
