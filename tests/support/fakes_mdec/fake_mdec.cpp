#include "runtime/mdec/mdec.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

// Bring-up calls it; machines with the recording decoder have nothing to power on.
int32_t mdec_init(void) { return (int32_t)record("mdec_init", 1, {}); }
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
uint32_t mdec_snapshot_bytes(void) { return (uint32_t)record("mdec_snapshot_bytes", 0, {}); }
void mdec_snapshot_write(uint8_t* buffer) { record("mdec_snapshot_write", 0, {ptr_arg(buffer)}); }
int32_t mdec_snapshot_read(const uint8_t* data, uint32_t length) {
    return (int32_t)record("mdec_snapshot_read", 1, {ptr_arg(data), length});
}
int32_t mdec_recently_active(uint32_t n) { return (int32_t)record("mdec_recently_active", 0, {n}); }

}  // extern "C"
