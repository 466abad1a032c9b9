#include <cstring>

#include "runtime/cdrom/cdrom.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

extern "C" {

void cdrom_init(const char* path) { record("cdrom_init", 0, {ptr_arg(path)}); }
int32_t cdrom_has_disc(void) { return (int32_t)record("cdrom_has_disc", 0, {}); }

void cdrom_advance(uint32_t n) { record("cdrom_advance", 0, {n}); }
uint32_t cdrom_cycles_to_irq(uint32_t imask) { return (uint32_t)record("cdrom_cycles_to_irq", 0xFFFFFFFFu, {imask}); }
uint32_t cdrom_cycles_to_service(void) { return (uint32_t)record("cdrom_cycles_to_service", 0xFFFFFFFFu, {}); }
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

}  // extern "C"
