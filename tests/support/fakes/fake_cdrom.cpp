#include <cstring>

#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

void cdrom_advance(uint32_t n) { record("cdrom_advance", 0, {n}); }
uint32_t cdrom_cycles_to_irq(uint32_t imask) { return (uint32_t)record("cdrom_cycles_to_irq", 0xFFFFFFFFu, {imask}); }
uint32_t cdrom_read(uint32_t addr) { return (uint32_t)record("cdrom_read", 0, {addr}); }
void cdrom_write(uint32_t addr, uint32_t value) { record("cdrom_write", 0, {addr, value}); }
uint32_t cdrom_dma_read(void) { return (uint32_t)record("cdrom_dma_read", 0, {}); }
int cdrom_dma_ready(void) { return (int)record("cdrom_dma_ready", 0, {}); }
uint32_t cdrom_dma_sector_word_count(void) { return (uint32_t)record("cdrom_dma_sector_word_count", 512, {}); }
void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
    record("cdrom_debug_snapshot", 0, {ptr_arg(out)});
    if (out) std::memset(out, 0, sizeof *out);
}
int32_t cdrom_get_setloc_lba(void) { return (int32_t)record("cdrom_get_setloc_lba", (uint64_t)(int64_t)-1, {}); }
int cdrom_load_in_progress(void) { return (int)record("cdrom_load_in_progress", 0, {}); }

uint32_t mdec_read(uint32_t addr) { return (uint32_t)record("mdec_read", 0, {addr}); }
void mdec_write(uint32_t addr, uint32_t value) { record("mdec_write", 0, {addr, value}); }
int mdec_dma_read_ready(void) { return (int)record("mdec_dma_read_ready", 0, {}); }
uint32_t mdec_dma_read_word(void) { return (uint32_t)record("mdec_dma_read_word", 0, {}); }
int mdec_dma_write_ready(void) { return (int)record("mdec_dma_write_ready", 0, {}); }
void mdec_dma_write_word(uint32_t word) { record("mdec_dma_write_word", 0, {word}); }
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count) {
    return (uint32_t)record("mdec_dma_write_words", 0, {ptr_arg(words), count});
}
void mdec_debug_dma_in_start(uint32_t addr) { record("mdec_debug_dma_in_start", 0, {addr}); }
void mdec_debug_dma_in_end(uint32_t end_addr, uint32_t words) { record("mdec_debug_dma_in_end", 0, {end_addr, words}); }
void mdec_debug_dma_out_start(uint32_t addr) { record("mdec_debug_dma_out_start", 0, {addr}); }
void mdec_debug_dma_out_end(uint32_t end_addr, uint32_t words) { record("mdec_debug_dma_out_end", 0, {end_addr, words}); }

}  // extern "C"
