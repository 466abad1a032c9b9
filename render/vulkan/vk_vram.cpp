// VRAM residency: the CPU copy, the raw 16-bit image and the scaled image. CPU writes are
// queued as upload rectangles, GPU drawing is packed into the raw image before it is sampled or
// read, and every CPU read first brings the CPU copy up to date.
#include <algorithm>
#include <cstring>

#include "runtime/core/session_port.h"
#include "render/software/sw_renderer.h"
#include "render/software/vram_wrap.h"
#include "render/vulkan/vk_internal.h"
#include "runtime/core/session_port.h"
#include "runtime/gpu/gpu.h"

namespace kv::vk {

namespace {

// True when a lies within b; all four edges are inclusive, so equal rectangles count as inside.
bool inside(const Rect& a, const Rect& b) { return a.x1 >= b.x1 && a.x2 <= b.x2 && a.y1 >= b.y1 && a.y2 <= b.y2; }

// Draws the same rectangle twice, each pass with its own stencil mode and reference, and with its
// number in pc.pass. A pass whose pipeline cannot be had is left out. No vertex buffer is bound
// here; the position travels in the push constants.
void draw_blit_passes(VkCommandBuffer cb, const BlitPc& base, int mode1, int ref1, int mode2, int ref2) {
    BlitPc pc = base;
    const int pipe_modes[2] = {mode1, mode2}, refs[2] = {ref1, ref2};
    for (int pass = 1; pass <= 2; pass++) {
        VkPipeline p = get_pipeline(2, 0, pipe_modes[pass - 1], 0);
        if (!p) continue;
        pc.pass = pass;
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
        vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(refs[pass - 1]));
        vkCmdPushConstants(cb, g.pl_blit, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc,
                           &pc);
        vkCmdDraw(cb, 6, 1, 0, 0);
    }
}

// Acts only when the display switches into or out of 24-bit mode, and then drops the queued
// uploads. Callers run it before queueing their own rectangle, so the write that notices the
// switch is not dropped with the older ones.
void depth24_track() {
    const int d = gpu_display_is_depth24() ? 1 : 0;
    if (d && !g.depth24_skip_up) {
        g.up_n = 0;
    } else if (!d && g.depth24_skip_up) {
        g.up_n = 0;
        gpu_depth24_upload_span_reset();
    }
    g.depth24_skip_up = d;
}

// A large transfer over the shown 24-bit band is a movie frame the scaled image cannot show.
bool depth24_skips(int x, int y, int w, int h) {
    if (!g.depth24_skip_up) return false;
    // A transfer of the whole VRAM always reaches the images, and so does a small one of up to 256
    // x 256.
    if (w >= 1024 && h >= 512) return false;
    if (w <= 256 && h <= 256) return false;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const int bx = info.display_x & 1023, by = info.display_y & 511;
    // A 24-bit pixel takes three bytes, or one and a half 16-bit VRAM words, so a display 320
    // pixels wide covers 480 words.
    const int bw = std::max((info.width * 3 + 1) / 2, 8), bh = std::max(info.height, 1);
    const int tx = x & 1023, ty = y & 511;
    const bool overlap = tx < bx + bw && bx < tx + w && ty < by + bh && by < ty + h;
    if (!overlap) return false;
    // Counts as a frame when the height is near the display's and the width at least three
    // quarters of it, or when the area is at least half. Against a band of 480 x 240, 360 x 240
    // passes the first test and 480 x 120 the second.
    const bool frame_like = (h >= bh - 8 && h <= bh + 16 && w * 4 >= bw * 3) || int64_t(w) * h * 2 >= int64_t(bw) * bh;
    return frame_like;
}

}  // namespace

// Queues a rectangle with inclusive corners, cut at the right and bottom only, so x1 and y1 must
// not be negative. The queue holds positions, not pixels: flush_cpu_upload reads g.vram when it
// runs, so rectangles that overlap just upload the same words twice.
void up_add(int x1, int y1, int x2, int y2) {
    x2 = std::min(x2, 1023);
    y2 = std::min(y2, 511);
    if (x2 < x1 || y2 < y1) return;
    const Rect n{x1, y1, x2, y2};
    for (int i = 0; i < g.up_n; i++) {
        Rect& r = g.up_rects[i];
        if (inside(n, r)) return;
        if (inside(r, n)) {
            r = n;
            return;
        }
        // With equal rows, rectangles that touch or overlap become one: columns 0..15 and 16..31
        // give 0..31. The next test does the same for equal columns. The merged rectangle is not
        // compared with the rest of the queue.
        if (r.y1 == n.y1 && r.y2 == n.y2 && n.x2 + 1 >= r.x1 && r.x2 >= n.x1 - 1) {
            r.x1 = std::min(r.x1, n.x1);
            r.x2 = std::max(r.x2, n.x2);
            return;
        }
        if (r.x1 == n.x1 && r.x2 == n.x2 && n.y2 + 1 >= r.y1 && r.y2 >= n.y1 - 1) {
            r.y1 = std::min(r.y1, n.y1);
            r.y2 = std::max(r.y2, n.y2);
            return;
        }
    }
    if (g.up_n >= kUpMax && g.ready) flush_cpu_upload();
    if (g.up_n >= kUpMax) {
        // Not ready yet, or the upload could not get its staging buffers: one bounding box.
        Rect b = n;
        for (int i = 0; i < g.up_n; i++) {
            const Rect& r = g.up_rects[i];
            b = {std::min(b.x1, r.x1), std::min(b.y1, r.y1), std::max(b.x2, r.x2), std::max(b.y2, r.y2)};
        }
        g.up_rects[0] = b;
        g.up_n = 1;
        return;
    }
    g.up_rects[g.up_n++] = n;
}

// Splits a transfer that wraps at the VRAM edges into as many as four rectangles. x 1000 with w
// 100 gives columns 1000..1023 and 0..75; y 500 with h 20 gives rows 500..511 and 0..7.
void up_add_transfer(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    x &= 1023;
    y &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    const int w0 = std::min(w, 1024 - x), h0 = std::min(h, 512 - y);
    const bool wrap_x = x + w > 1024, wrap_y = y + h > 512;
    up_add(x, y, x + w0 - 1, y + h0 - 1);
    if (wrap_x) up_add(0, y, x + w - 1025, y + h0 - 1);
    if (wrap_y) {
        up_add(x, 0, x + w0 - 1, y + h - 513);
        if (wrap_x) up_add(0, 0, x + w - 1025, y + h - 513);
    }
}

// Brings the queued rectangles from the CPU copy into both images: the 16-bit words go straight
// into the raw image, and an RGBA version goes into up_img, from which it is drawn into the scaled
// image. The raw image is therefore already current and needs no packing for these areas.
void flush_cpu_upload() {
    if (g.up_n == 0 || !g.ready || !g.vram) return;
    Rect rects[kUpMax];
    const int n = g.up_n;
    std::copy(g.up_rects, g.up_rects + n, rects);
    // The queue is emptied before flush_batches, so a nested call to this function would return at
    // once.
    g.up_n = 0;
    flush_batches();
    g.perf_cur.upload++;
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        const size_t px = size_t(rects[i].x2 - rects[i].x1 + 1) * size_t(rects[i].y2 - rects[i].y1 + 1);
        // Rounds each rectangle up to an even number of pixels, which keeps the raw byte offsets
        // multiples of four: after a 3 x 1 rectangle the next starts at byte 8, not 6.
        total += (px + 1) & ~size_t(1);
    }
    VkBuffer raw_buf = VK_NULL_HANDLE, rgba_buf = VK_NULL_HANDLE;
    VkDeviceMemory raw_mem = VK_NULL_HANDLE, rgba_mem = VK_NULL_HANDLE;
    void *raw_map = nullptr, *rgba_map = nullptr;
    const bool got_raw = make_staging(total * 2, &raw_buf, &raw_mem, &raw_map);
    const bool got_rgba = got_raw && make_staging(total * 4, &rgba_buf, &rgba_mem, &rgba_map);
    if (!got_rgba) {
        // The rectangles go back in front of anything queued since; the next flush retries.
        if (got_raw) staging_release(raw_buf, raw_mem);
        const int later = g.up_n;
        Rect queued[kUpMax];
        std::copy(g.up_rects, g.up_rects + later, queued);
        g.up_n = 0;
        for (int i = 0; i < n && g.up_n < kUpMax; i++) g.up_rects[g.up_n++] = rects[i];
        for (int i = 0; i < later; i++) up_add(queued[i].x1, queued[i].y1, queued[i].x2, queued[i].y2);
        return;
    }
    VkBufferImageCopy raw_regions[kUpMax]{}, rgba_regions[kUpMax]{};
    size_t off = 0;
    for (int i = 0; i < n; i++) {
        const Rect& r = rects[i];
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        uint16_t* raw = static_cast<uint16_t*>(raw_map) + off;
        uint8_t* rgba = static_cast<uint8_t*>(rgba_map) + off * 4;
        for (int y = 0; y < h; y++) {
            const uint16_t* src = g.vram + size_t(r.y1 + y) * 1024 + size_t(r.x1);
            std::memcpy(raw + size_t(y) * size_t(w), src, size_t(w) * 2);
            uint8_t* o = rgba + size_t(y) * size_t(w) * 4;
            for (int x = 0; x < w; x++) {
                const uint16_t v = src[x];
                // Five-bit channels move to the top of a byte and bit 15 becomes alpha: 0x801F
                // turns into 248, 0, 0, 255.
                o[x * 4 + 0] = uint8_t((v & 31) << 3);
                o[x * 4 + 1] = uint8_t(((v >> 5) & 31) << 3);
                o[x * 4 + 2] = uint8_t(((v >> 10) & 31) << 3);
                o[x * 4 + 3] = v & 0x8000 ? 255 : 0;
            }
        }
        // Row length and image height stay 0, which tells Vulkan the rows are tightly packed, as
        // they were written above.
        VkBufferImageCopy c{};
        c.bufferOffset = off * 2;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageOffset = {r.x1, r.y1, 0};
        c.imageExtent = {uint32_t(w), uint32_t(h), 1};
        raw_regions[i] = c;
        c.bufferOffset = off * 4;
        rgba_regions[i] = c;
        off += (size_t(w) * size_t(h) + 1) & ~size_t(1);
    }
    VkCommandBuffer cb = begin_oneshot();
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdCopyBufferToImage(cb, raw_buf, g.raw_img.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n), raw_regions);
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g.up_img.img, &g.up_img.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    vkCmdCopyBufferToImage(cb, rgba_buf, g.up_img.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n),
                           rgba_regions);
    staging_pending(raw_buf, raw_mem);
    staging_pending(rgba_buf, rgba_mem);
    cb = begin_oneshot();  // a full pending list may have submitted the buffer
    VkDescriptorSet set = take_blit_set(g.up_img.view);
    // Fetched again after take_blit_set, so recording does not depend on the earlier handle. The
    // layout change that follows has to come before the render pass begins.
    cb = begin_oneshot();
    img_to(cb, g.up_img.img, &g.up_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    begin_vram_pass(cb);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g.pl_blit, 0, 1, &set, 0, nullptr);
    for (int i = 0; i < n; i++) {
        const Rect& r = rects[i];
        set_scissor(cb, r.x1, r.y1, r.x2, r.y2);
        g.perf_cur.blit++;
        BlitPc pc{};
        pc.bias = bias();
        // up_img is at native size while the target is scaled, hence the division by the scale;
        // copy_piece reads a scaled image and uses 1.
        pc.src_div = g.scale;
        pc.dst[0] = r.x1;
        pc.dst[1] = r.y1;
        // The rectangle's corners are inclusive but the blit's right and bottom edges are
        // exclusive, hence the + 1.
        pc.dst[2] = r.x2 + 1;
        pc.dst[3] = r.y2 + 1;
        draw_blit_passes(cb, pc, 0, 0, 0, 1);
    }
    vkCmdEndRenderPass(cb);
    // Transfer source is the layout vram_img rests in between operations; vk_renderer_present_vram
    // blits from it without a barrier.
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g.work_pending = true;
    g.gpu_dirty = true;
}

// Grows one bounding box around the areas whose raw pixels lag behind the scaled image. The box
// may cover pixels in between that did not change; they are packed again as well.
void pack_unite(int x1, int y1, int x2, int y2) {
    if (!g.pack_valid) {
        g.pack_dirty = {x1, y1, x2, y2};
        g.pack_valid = true;
        return;
    }
    Rect& p = g.pack_dirty;
    p = {std::min(p.x1, x1), std::min(p.y1, y1), std::max(p.x2, x2), std::max(p.y2, y2)};
}

// Runs the compute pass that writes the dirty box of the scaled image into the raw image, then
// returns both to their resting layouts. The box is marked clean when the pass is recorded, not
// when it has run.
void pack_flush() {
    if (!g.ready || !g.pack_valid) return;
    g.perf_cur.pack++;
    VkCommandBuffer cb = begin_oneshot();
    const Rect r = g.pack_dirty;
    g.pack_valid = false;
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_GENERAL);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g.pipe_pack);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g.pl_pack, 0, 1, &g.ds_pack, 0, nullptr);
    const int32_t pc[3] = {g.scale, r.x1, r.y1};
    vkCmdPushConstants(cb, g.pl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // Rounds up to whole groups of eight: columns 0..8 are nine pixels and need (8 + 8) / 8 = 2
    // groups, and 0..1023 need 128.
    vkCmdDispatch(cb, uint32_t((r.x2 - r.x1 + 8) / 8), uint32_t((r.y2 - r.y1 + 8) / 8), 1);
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g.work_pending = true;
}

// Brings g.vram up to date before the CPU reads it; with gpu_dirty clear it costs nothing.
void ensure_cpu() {
    if (!g.ready || !g.gpu_dirty || !g.vram) return;
    // During netplay nothing is read back: the CPU copy is taken as it stands and the flag is
    // cleared.
    if (psx_netplay_active()) {
        g.gpu_dirty = false;
        return;
    }
    // Queued CPU writes must reach the images first, or the full copy back below would replace
    // them with older pixels. Drawing is flushed next so that the packing sees it.
    flush_cpu_upload();
    flush_batches();
    pack_unite(0, 0, 1023, 511);
    pack_flush();
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    // On failure gpu_dirty stays set, so the next read tries again.
    if (!make_staging(1024 * 512 * 2, &buf, &mem, &map)) return;
    VkCommandBuffer cb = begin_oneshot();
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {1024, 512, 1};
    vkCmdCopyImageToBuffer(cb, g.raw_img.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    img_to(cb, g.raw_img.img, &g.raw_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    g.work_pending = true;
    // The mapped memory holds the pixels only after the recorded copy has run, so the sync has to
    // come before the memcpy.
    vk_gpu_sync_internal();
    if (!g.lost) std::memcpy(g.vram, map, 1024 * 512 * 2);  // a lost device leaves the copy as it was
    staging_release(buf, mem);
    g.gpu_dirty = false;
}

// GPU copy with the mask rules, then the same forward copy in the CPU copy; a copy that wraps
// at the VRAM edges goes piece by piece.
void copy_piece(int sx, int sy, int dx, int dy, int w, int h);

void copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
    if (w <= 0 || h <= 0 || !g.ctx_ok) return;
    // Pending uploads and draws may touch the source or the target, so they go ahead of the copy.
    flush_cpu_upload();
    flush_batches();
    kv::render::for_each_unwrapped_piece(sx, sy, dx, dy, w, h, copy_piece);
}

// Copies the source area to the same place in scratch_img and draws it from there into the target.
// The detour is needed because the scaled image cannot be sampled while it is being rendered to,
// and it lets source and target overlap on the GPU side.
void copy_piece(int sx, int sy, int dx, int dy, int w, int h) {
    const int S = g.scale;
    g.perf_cur.copy++;
    VkCommandBuffer cb = begin_oneshot();
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    img_to(cb, g.scratch_img.img, &g.scratch_img.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy ic{};
    ic.srcSubresource = ic.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    ic.srcOffset = ic.dstOffset = {sx * S, sy * S, 0};
    ic.extent = {uint32_t(w * S), uint32_t(h * S), 1};
    vkCmdCopyImage(cb, g.vram_img.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g.scratch_img.img,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ic);
    g.work_pending = true;
    g.perf_cur.blit++;
    VkDescriptorSet set = take_blit_set(g.scratch_img.view);
    cb = begin_oneshot();
    img_to(cb, g.scratch_img.img, &g.scratch_img.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    begin_vram_pass(cb);
    set_scissor(cb, dx, dy, dx + w - 1, dy + h - 1);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g.pl_blit, 0, 1, &set, 0, nullptr);
    BlitPc pc{};
    pc.bias = bias();
    pc.force_mask = g.mask_set ? 1 : 0;
    pc.src_div = 1;
    // Added to a target position in scaled pixels, this gives the source position: sx 100, dx 300
    // and scale 2 give -400, so target column 600 reads column 200.
    pc.src_off[0] = S * (sx - dx);
    pc.src_off[1] = S * (sy - dy);
    pc.dst[0] = dx;
    pc.dst[1] = dy;
    pc.dst[2] = dx + w;
    pc.dst[3] = dy + h;
    int mode = 0, ref = 0;
    stencil_for(g.mask_set, g.mask_check, &mode, &ref);
    const bool check = g.mask_check != 0;
    // With mask checking on, the second pass uses stencil mode 2 with reference 0; without it,
    // mode 0 with reference 1.
    draw_blit_passes(cb, pc, mode, ref, check ? 2 : 0, check ? 0 : 1);
    vkCmdEndRenderPass(cb);
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Only the scaled image was drawn to, so the area is noted for packing into the raw image. An
    // upload skips this because it writes the raw image itself.
    pack_unite(dx, dy, dx + w - 1, dy + h - 1);
    g.gpu_dirty = true;
    if (!g.vram) return;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            g.vram[size_t(dy + y) * 1024 + size_t(dx + x)] = g.vram[size_t(sy + y) * 1024 + size_t(sx + x)];
}

}  // namespace kv::vk

using namespace kv::vk;

extern "C" {

// The software renderer fills the CPU copy at once; the GPU images follow when the queued
// rectangle is flushed.
void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    sw_fill_rect(x, y, w, h, color);
    // The CPU copy's fill wraps at the VRAM edges; the upload covers the wrapped parts too.
    if (g.ctx_ok) up_add_transfer(x, y, w, h);
}

void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    if (!g.ctx_ok) {
        sw_copy_rect(sx, sy, dx, dy, w, h);
        return;
    }
    copy_rect(sx, sy, dx, dy, w, h);
}

// The pixel is in the CPU copy before its rectangle is queued. Coordinates wrap, so x 1030 marks
// column 6.
void vkb_vram_write(int32_t x, int32_t y, uint16_t pixel) {
    sw_vram_write(x, y, pixel);
    if (!g.ctx_ok) return;
    depth24_track();
    up_add(x & 1023, y & 511, x & 1023, y & 511);
}

// Coordinates wrap at 1024 and 512. Without a CPU copy of VRAM the result is 0.
uint16_t vkb_vram_read(int32_t x, int32_t y) {
    ensure_cpu();
    if (!g.vram) return 0;
    return g.vram[size_t(y & 511) * 1024 + size_t(x & 1023)];
}

void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    sw_vram_transfer_in(x, y, w, h, pixels);
    if (!g.ctx_ok) return;
    depth24_track();
    // The CPU copy already has the pixels; a skipped transfer only stays out of the GPU images.
    if (depth24_skips(x, y, w, h)) return;
    up_add_transfer(x, y, w, h);
}

// Writes w * h words to out without gaps between rows, as zeros when there is no VRAM copy.
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out) {
    if (w < 1 || h < 1) return;
    ensure_cpu();
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            // Past the right or bottom edge reads wrap, so nothing outside VRAM is touched.
            const size_t src = size_t((y + j) & 511) * 1024 + size_t((x + i) & 1023);
            out[size_t(j) * size_t(w) + size_t(i)] = g.vram ? g.vram[src] : 0;
        }
}

// The picture is produced from the CPU copy by the software renderer, so the GPU's drawing must be
// read back first.
int32_t vkb_render_display(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h) {
    ensure_cpu();
    return sw_render_display(out, stride_bytes, x, y, w, h);
}

int32_t vkb_render_display_hires(uint32_t* out, int32_t stride_bytes, int32_t x, int32_t y, int32_t w, int32_t h) {
    ensure_cpu();
    return sw_render_display_hires(out, stride_bytes, x, y, w, h);
}

// The returned name points into g.phys_props, so the caller does not own it.
const char* vk_renderer_software_driver(void) {
    if (!g.device || g.phys_props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return nullptr;
    return g.phys_props.deviceName;
}

void vk_renderer_sync_cpu(void) {
    if (g.ctx_ok) ensure_cpu();
}

// After a savestate the CPU copy is the truth, so older queued rectangles are replaced by one
// covering all of VRAM, and it is flushed at once.
void vk_renderer_restage_vram_after_savestate(void) {
    if (!g.ctx_ok || !g.vram) return;
    g.up_n = 0;
    g.depth24_skip_up = 0;
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    // Set directly so that the next depth24_track sees no switch and does not drop what is queued,
    // such as this upload if it found no staging memory.
    if (gpu_display_is_depth24()) g.depth24_skip_up = 1;
}

}  // extern "C"
