// Feeds arbitrary bytes to the DMA controller's section reader. A refused section must leave
// the controller as it was; an accepted one must write back to the same bytes; and the
// transfers it sets up must run without leaving what a section can hold: every state they
// reach saves and loads again, and no DMA interrupt comes before the predicted cycle. The
// CD-ROM drive and the MDEC are ready for as many words as the section's spare fields say.
// The GPU takes whatever words the transfers bring; a word it stops the machine on ends the
// input, as it would end a guest program that sent it, and is no fault of the controller.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/core_support.h"
#include "fuzz/ready_drive.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ports.h"
#include "runtime/gpu/gpu.h"

using kv::fuzz::le32;
using kv::fuzz::require;

namespace {

struct GuestStop {};
[[noreturn]] void stop_input(const char*) { throw GuestStop{}; }
const HostPort kStopPort{stop_input, nullptr};

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(dma_snapshot_bytes());
    dma_snapshot_write(out.data());
    return out;
}

// A controller in the middle of an ordering-table walk, so that a refusal has something to
// disturb: the table is cleared by channel 6, then channel 2 walks it.
void walking_controller() {
    // Transfers of earlier inputs wrote to RAM; a clean one keeps every run repeatable.
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    dma_init();
    dma_write(0x1F8010F0, 0x0FFFFFFF);  // every channel enabled
    dma_write(0x1F8010F4, 0x00FF0000);  // master and every channel's interrupt on
    dma_write(0x1F8010E0, 0x00001000);
    dma_write(0x1F8010E4, 16);
    dma_write(0x1F8010E8, 0x11000002);
    dma_write(0x1F8010A0, 0x00001000);
    dma_write(0x1F8010A8, 0x01000401);
    dma_write(0x1F801090, 0x00002000);  // channel 1 set up but idle
    dma_write(0x1F801094, 0x00100010);
    dma_advance(7);
}

// The drive's readiness, from fields that a section carries through but the controller
// never reads: the two MDEC records' spare words and the CD-ROM record's spare byte.
void ready_drive(const uint8_t* section) {
    const uint32_t in = le32(section + 106);
    const uint32_t out = le32(section + 124);
    const uint8_t cd = section[129];
    kv::fuzz::g_drive.mdec_in_room = in & 0xFFFF;
    kv::fuzz::g_drive.mdec_in_chunk = in >> 16;
    kv::fuzz::g_drive.mdec_out_words = out & 0xFFFF;
    kv::fuzz::g_drive.cd_words = uint32_t(cd) * 64;  // a real drive holds a sector or so
}

// Runs the transfers the loaded section set up, checking each state they reach.
void run_transfers(const uint8_t* data, uint32_t stride) {
    for (int round = 0; round < 8; ++round) {
        ready_drive(data);
        const uint32_t horizon = dma_cycles_to_irq(1u << 3);
        if (horizon > 1 && horizon <= 0x20000u) {
            i_stat &= ~(1u << 3);
            dma_advance(horizon - 1);
            require(!(i_stat & (1u << 3)), "a DMA interrupt came before its predicted cycle");
            dma_advance(1);
        } else {
            dma_advance(stride);
        }
        (void)dma_cycles_to_internal_event();
        (void)dma_cycles_to_deliverable_irq(1u << 3);
        DmaDebugState st;
        dma_debug_get_state(&st);
        const std::vector<uint8_t> now = section();
        require(dma_snapshot_read(now.data(), now.size()) == 1, "a state the controller reached is refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::fuzz::g_drive = kv::fuzz::ReadyDrive{};
    walking_controller();
    const std::vector<uint8_t> before = section();
    if (!dma_snapshot_read(data, size)) {
        require(kv::fuzz::same(section(), before), "a refused section changed the controller");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    require(kv::fuzz::same(loaded, data, size), "an accepted section writes back differently");
    require(dma_snapshot_read(loaded.data(), loaded.size()) == 1, "a written section is refused");
    require(kv::fuzz::same(section(), loaded), "reading a section back changed the controller");

    const uint32_t stride = 500u + 61u * data[size - 1];
    host_port_install(&kStopPort);
    try {
        run_transfers(data, stride);
    } catch (const GuestStop&) {
        gpu_init();  // the GPU may have stopped in the middle of a command
    }
    return 0;
}

