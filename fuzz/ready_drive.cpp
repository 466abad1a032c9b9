// The CD-ROM drive and MDEC of the DMA fuzz target, installed into the core's device ports
// before the run: they answer from kv::fuzz::g_drive, and a block handed to the decoder is read
// in full, so that the sanitizers see any word of it that lies outside guest RAM.
#include "fuzz/ready_drive.h"

#include <cstring>

#include "runtime/core/device_ports.h"
#include "runtime/sio/sio_services.h"
#include "runtime/spu/spu_services.h"

namespace kv::fuzz {
ReadyDrive g_drive;
}  // namespace kv::fuzz

namespace {

using kv::fuzz::g_drive;

volatile uint32_t s_sink;
uint32_t s_cd_next = 0x00C0FFEEu;

// The drive's and the decoder's answers; the registers stay idle.
const CdromPort kReadyCdrom{
    .cycles_to_irq = [](uint32_t) { return 0xFFFFFFFFu; },
    .cycles_to_service = [] { return 0xFFFFFFFFu; },
    .dma_read =
        [] {
            if (g_drive.cd_words) --g_drive.cd_words;
            s_cd_next = s_cd_next * 1664525u + 1013904223u;
            return s_cd_next;
        },
    .dma_ready = [] { return g_drive.cd_words != 0 ? 1 : 0; },
    .dma_sector_word_count = [] { return 2048u / 4; },
    .setloc_lba = [] { return int32_t(16); },
};

uint32_t mdec_take_words(const uint32_t* words, uint32_t count) {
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

const MdecPort kReadyMdec{
    .read = [](uint32_t addr) { return (addr & 4) ? 0x80040000u : 0u; },
    .dma_read_ready = [] { return g_drive.mdec_out_words != 0 ? 1 : 0; },
    .dma_read_word =
        [] {
            if (g_drive.mdec_out_words) --g_drive.mdec_out_words;
            return 0x0BADF00Du;
        },
    .dma_write_ready = [] { return g_drive.mdec_in_room != 0 ? 1 : 0; },
    .dma_write_word =
        [](uint32_t word) {
            s_sink = s_sink + word;
            if (g_drive.mdec_in_room) --g_drive.mdec_in_room;
        },
    .dma_write_words = mdec_take_words,
};

// The real serial port and SPU beside them.
[[maybe_unused]] const bool s_installed =
    (device_ports_install({sio_port(), spu_port(), &kReadyCdrom, &kReadyMdec}), true);

}  // namespace
