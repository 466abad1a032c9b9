// Feeds arbitrary bytes to the GPU section reader. A refused section must leave the GPU as it
// was; an accepted one must write back to the same bytes; and the port it sets up must take
// further words, reads and vertical blanks without reaching outside its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/core_support.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/interrupts.h"
#include "runtime/gpu/gpu.h"

using kv::fuzz::require;

namespace {

std::vector<uint8_t> section() {
    std::vector<uint8_t> out(gpu_snapshot_bytes());
    gpu_snapshot_write(out.data());
    return out;
}

// A GPU in the middle of things, so that a refusal has something to disturb.
void busy_gpu() {
    gpu_init();
    gpu_write_gp1(0x08000011u);
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(0x00100010u);
    gpu_write_gp0(0x00040004u);
    gpu_write_gp0(0x12345678u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    busy_gpu();
    const std::vector<uint8_t> before = section();
    if (!gpu_snapshot_read(data, size)) {
        require(kv::fuzz::same(section(), before), "a refused section changed the GPU");
        return 0;
    }
    const std::vector<uint8_t> loaded = section();
    require(kv::fuzz::same(loaded, data, size), "an accepted section writes back differently");
    require(gpu_snapshot_read(loaded.data(), loaded.size()) == 1, "a written section is refused");

    // Zero words finish whatever was in progress without starting anything unknown.
    g_exec_phase = 3;
    for (int i = 0; i < 40; ++i) gpu_write_gp0(0);
    require(g_exec_phase == 3, "the port left its execution phase behind");
    for (int i = 0; i < 8; ++i) gpu_read_gpuread();
    i_stat = 0;
    gpu_vblank_tick();
    require((i_stat & 1) != 0, "a vertical blank without its interrupt");
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    require(d.width > 0 && d.width <= 640, "display width out of range");
    std::vector<uint32_t> row(700);
    gpu_depth24_present_row(&d, 0, row.data(), int32_t(row.size()));
    return 0;
}
