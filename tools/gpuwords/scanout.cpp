// Feeding the GPU and reading back VRAM and the display area.
#include "runtime/gpu/gpu.h"
#include "tools/gpuwords/gpuwords.h"

namespace kv::gpuwords {
namespace {

uint8_t widen5(uint32_t c) { return uint8_t((c << 3) | (c >> 2)); }

}  // namespace

void feed(const std::vector<Word>& words) {
    for (const Word& w : words) {
        if (w.port == 0)
            gpu_write_gp0(w.value);
        else
            gpu_write_gp1(w.value);
    }
}

std::vector<uint8_t> vram_rgb() {
    std::vector<uint8_t> out(size_t(GPU_VRAM_WIDTH) * GPU_VRAM_HEIGHT * 3);
    for (int y = 0; y < GPU_VRAM_HEIGHT; ++y) {
        for (int x = 0; x < GPU_VRAM_WIDTH; ++x) {
            const uint16_t p = gpu_vram_peek(uint32_t(x), uint32_t(y));
            uint8_t* o = &out[(size_t(y) * GPU_VRAM_WIDTH + x) * 3];
            o[0] = widen5(p & 0x1F);
            o[1] = widen5((p >> 5) & 0x1F);
            o[2] = widen5((p >> 10) & 0x1F);
        }
    }
    return out;
}

std::vector<uint8_t> display_rgb(int* width, int* height) {
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int w = d.width > 0 ? d.width : 0;
    // A 24-bit picture sits inside its whole output frame; the lines around it are black.
    const int h = d.depth24 ? (d.scan_height > 0 ? d.scan_height : 0) : (d.height > 0 ? d.height : 0);
    *width = w;
    *height = h;
    std::vector<uint8_t> out(size_t(w) * h * 3, 0);
    if (w == 0 || h == 0) return out;
    if (d.depth24) {
        std::vector<uint32_t> row(static_cast<size_t>(w));
        for (int i = 0; i < d.height && d.scan_top + i < h; ++i) {
            gpu_depth24_present_row(&d, d.src_row_skip + i, row.data(), w);
            uint8_t* o = &out[size_t(d.scan_top + i) * w * 3];
            for (int x = 0; x < w; ++x) {
                o[3 * x] = uint8_t(row[x] >> 16);
                o[3 * x + 1] = uint8_t(row[x] >> 8);
                o[3 * x + 2] = uint8_t(row[x]);
            }
        }
    } else {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* o = &out[(size_t(y) * w + x) * 3];
                gpu_display_pixel_rgb(&d, x, y, &o[0], &o[1], &o[2]);
            }
    }
    return out;
}

}  // namespace kv::gpuwords
