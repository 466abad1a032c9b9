// CD-ROM and MDEC services for the DMA fuzz target: they answer from kv::fuzz::g_drive, and a
// block handed to the decoder is read in full, so that the sanitizers see any word of it that
// lies outside guest RAM.
#include "fuzz/ready_drive.h"

#include <cstring>

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "savestate/savestate_services.h"

namespace kv::fuzz {
ReadyDrive g_drive;
}  // namespace kv::fuzz

namespace {
volatile uint32_t s_sink;
uint32_t s_cd_next = 0x00C0FFEEu;
}  // namespace

using kv::fuzz::g_drive;

extern "C" {

void cdrom_advance(uint32_t) {}
uint32_t cdrom_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
uint32_t cdrom_cycles_to_service(void) { return 0xFFFFFFFFu; }
uint32_t cdrom_read(uint32_t) { return 0; }
void cdrom_write(uint32_t, uint32_t) {}
uint32_t cdrom_dma_read(void) {
    if (g_drive.cd_words) --g_drive.cd_words;
    s_cd_next = s_cd_next * 1664525u + 1013904223u;
    return s_cd_next;
}
int cdrom_dma_ready(void) { return g_drive.cd_words != 0; }
uint32_t cdrom_dma_sector_word_count(void) { return 2048 / 4; }
void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
    if (out) std::memset(out, 0, sizeof *out);
}
int32_t cdrom_get_setloc_lba(void) { return 16; }
int cdrom_load_in_progress(void) { return 0; }
void cdrom_notify_game_started(void) {}

uint32_t mdec_read(uint32_t addr) { return (addr & 4) ? 0x80040000u : 0; }
void mdec_write(uint32_t, uint32_t) {}
int32_t mdec_recently_active(uint32_t) { return 0; }
int mdec_dma_read_ready(void) { return g_drive.mdec_out_words != 0; }
uint32_t mdec_dma_read_word(void) {
    if (g_drive.mdec_out_words) --g_drive.mdec_out_words;
    return 0x0BADF00Du;
}
int mdec_dma_write_ready(void) { return g_drive.mdec_in_room != 0; }
void mdec_dma_write_word(uint32_t word) {
    s_sink = s_sink + word;
    if (g_drive.mdec_in_room) --g_drive.mdec_in_room;
}
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t w;
        std::memcpy(&w, words + i, sizeof w);
        sum += w;
    }
    s_sink = s_sink + sum;
    uint32_t took = count < g_drive.mdec_in_room ? count : g_drive.mdec_in_room;
    if (g_drive.mdec_in_chunk && took > g_drive.mdec_in_chunk) took = g_drive.mdec_in_chunk;
    g_drive.mdec_in_room -= took;
    return took;
}
void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t) {}
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

}  // extern "C"
