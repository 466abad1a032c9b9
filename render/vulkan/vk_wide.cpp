// Wide surfaces: up to four wider pictures, one per frame buffer in VRAM, that every batch is
// drawn into a second time with a shifted (and, for backdrops, stretched) x transform. In fast
// mode primitives inside the 4:3 picture skip that second pass and the centre of the surface is
// copied from the VRAM image before it is shown or read.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/software/sw_renderer.h"
#include "render/vulkan/vk_internal.h"
#include "runtime/gpu/gpu_ws.h"

namespace kv::vk {

namespace {

// Read by both wide_pass_begin, which skips central primitives, and wide_centre_copy, which fills
// the gap they leave. The two must see the same value, or skipped primitives would be missing from
// the centre.
int s_fast = 1;  // a start-up setting: it outlives the context

// Native columns between the two margins: a width of 428 with an offset of 54 gives 320. It is
// zero or negative when the offset takes up half the width or more, so callers test for > 0 before
// relying on it.
int inner() { return g.wide_w - 2 * g.wide_off; }

// The framebuffer goes before the images whose views it was built from. The reset to WideSurf{}
// also frees the slot, because a null fb is what marks a slot as unused. The GPU must be done with
// the surface by then; wide_free_all syncs first.
void destroy_surface(WideSurf* s) {
    if (s->fb) vkDestroyFramebuffer(g.device, s->fb, nullptr);
    destroy_image(&s->col);
    destroy_image(&s->ds);
    *s = WideSurf{};
}

// The slot of the key's surface, made (cleared to zero) when missing; -1 when there is none.
int surface_for(int key) {
    if (g.wide_w <= 0 || !g.ready) return -1;
    for (int i = 0; i < 4; ++i)
        if (g.wide[i].fb && g.wide[i].base == key) return i;
    int slot = -1;
    for (int i = 0; i < 4 && slot < 0; ++i)
        if (!g.wide[i].fb) slot = i;
    // With four keys in use a fifth gets -1 until wide_free_all empties the slots.
    if (slot < 0) return -1;  // never evicted
    WideSurf& s = g.wide[slot];
    const uint32_t w = uint32_t(g.wide_w * g.scale), h = 512u * uint32_t(g.scale);
    // The && chain stops at the first failure, so s may be half built when ok is false;
    // destroy_surface then undoes it and the slot is free for another attempt.
    bool ok = make_image(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT, &s.col, true) &&
              make_image(g.ds_format, w, h,
                         VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                         VK_IMAGE_ASPECT_STENCIL_BIT, &s.ds, true);
    if (ok) {
        s.fb = make_framebuffer(s.col.view, s.ds.view, w, h);
        ok = s.fb != VK_NULL_HANDLE;
    }
    if (!ok) {
        destroy_surface(&s);
        return -1;
    }
    VkCommandBuffer cb = begin_oneshot();
    clear_colour_image(cb, &s.col, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    clear_ds_image(cb, &s.ds);
    g.work_pending = true;
    s.base = key;
    return slot;
}

// r0 and r1 are scaled rows, r1 exclusive. An inverted range becomes height 0 and draws nothing;
// without the max it would wrap to a huge unsigned height.
void set_rows_scissor(VkCommandBuffer cb, int r0, int r1) {
    const VkRect2D r{{0, r0}, {uint32_t(g.wide_w * g.scale), uint32_t(std::max(r1 - r0, 0))}};
    vkCmdSetScissor(cb, 0, 1, &r);
}

// Leaves a render pass open on cb that the caller must end. The viewport is set here but the
// scissor is not, so a caller that draws has to set its own.
void begin_surface(VkCommandBuffer cb, WideSurf& s) {
    const uint32_t w = uint32_t(g.wide_w * g.scale), h = 512u * uint32_t(g.scale);
    begin_pass(cb, &s.col, &s.ds, s.fb, w, h);
    const VkViewport vp{0, 0, float(w), float(h), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &vp);
}

// Rows y .. y + h of the key's surface (made when missing) cleared in the column spans given
// as pairs of native x; nothing when the rows are empty.
void clear_spans(int key, int y, int h, uint32_t colour, const int* spans, int n) {
    // Batches queued before this clear have to reach the surface first, or they would be drawn
    // over it afterwards.
    flush_batches();
    const int slot = surface_for(key);
    if (slot < 0) return;
    const int S = g.scale;
    // 64-bit sums keep extreme y and h from overflowing before the clip to the surface. At scale
    // 2, y 500 and h 20 give rows 1000 to 1024, not 1040.
    const int r0 = int(std::max<int64_t>(int64_t(y) * S, 0));
    const int r1 = int(std::min<int64_t>((int64_t(y) + h) * S, 512 * S));
    if (r0 >= r1) return;
    g.perf_cur.wclr++;
    VkCommandBuffer cb = begin_oneshot();
    begin_surface(cb, g.wide[slot]);
    VkClearAttachment at[2]{};
    at[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    at[0].colorAttachment = 0;
    at[0].clearValue.color.float32[0] = float(colour & 31) / 31.0f;
    at[0].clearValue.color.float32[1] = float((colour >> 5) & 31) / 31.0f;
    at[0].clearValue.color.float32[2] = float((colour >> 10) & 31) / 31.0f;
    // Bit 15 goes to both alpha and stencil, so the two stay in step. A colour of 0x801F clears to
    // red 1.0, alpha 1.0 and stencil 1.
    at[0].clearValue.color.float32[3] = (colour & 0x8000) ? 1.0f : 0.0f;
    at[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    at[1].clearValue.depthStencil = {0.0f, (colour & 0x8000) ? 1u : 0u};
    VkClearRect rects[2]{};
    // rects holds two entries, so n must be 1 or 2. No scissor is needed, since
    // vkCmdClearAttachments ignores it and is bounded by these rectangles.
    for (int i = 0; i < n; ++i)
        rects[i] = {{{spans[2 * i] * S, r0}, {uint32_t((spans[2 * i + 1] - spans[2 * i]) * S), uint32_t(r1 - r0)}}, 0, 1};
    vkCmdClearAttachments(cb, 2, at, uint32_t(n), rects);
    vkCmdEndRenderPass(cb);
    g.work_pending = true;
}

}  // namespace

// Lookup only: unlike surface_for it never makes a surface, so reading an unknown key has no side
// effect.
int wide_slot_of(int base) {
    for (int i = 0; i < 4; ++i)
        if (g.wide[i].fb && g.wide[i].base == base) return i;
    return -1;
}

void wide_free_all() {
    bool any = false;
    for (const WideSurf& s : g.wide) any = any || s.col.img || s.ds.img || s.fb;
    if (any && g.device) {
        // Recorded or running work may still use them.
        vk_gpu_sync_internal();
        for (WideSurf& s : g.wide) destroy_surface(&s);
    }
    // Reset even when nothing was destroyed, so that no index to an emptied slot survives.
    g.wide_cur = -1;
}

// Decides whether a textured primitive spanning native x lo to hi is stretched; 0 means no. In
// phase mode the answer comes wholly from psx_ws_prim_in_backdrop, the only possible source of the
// value 2 that wide_pass_begin treats apart. Otherwise the span must lie within the inner picture
// widened by the threshold: with base 0, inner width 320 and threshold 8, -4 to 324 gives 1 and -4
// to 330 gives 0.
int wide_textured_gate(float lo, float hi) {
    if (g.wide_w < 1 || !g_ws_bd_stretch_on) return 0;
    if (g_ws_bd_phase_mode) return psx_ws_prim_in_backdrop();
    if (psx_ws_prim_is_tagged(ws_current_source())) return 0;
    if (inner() <= 0) return 0;
    const float t = float(g_ws_bd_phase_thresh);
    return lo >= float(g.wide_cur_base) - t && hi <= float(g.wide_cur_base + inner()) + t ? 1 : 0;
}

// On true a render pass is open on cb, to be ended by the caller, and *xf is filled in. On false
// nothing was recorded and *xf is untouched.
bool wide_pass_begin(VkCommandBuffer cb, bool textured, float lo, float hi, int gate, WideXform* xf) {
    if (g.wide_cur < 0 || g.wide_w <= 0) return false;
    if (!textured && g.wide_suppress) return false;
    const int in = inner();
    // A stretched primitive may reach the margins even when its own x range is central, so a
    // textured one can be skipped only with gate 0. The range is rounded outwards: with base 0 and
    // inner width 320, hi 318.2 rounds to 319 and is skipped, while 319.5 rounds to 320 and is
    // drawn.
    const bool may_skip = textured ? gate == 0 : !g_ws_bd_stretch_on;
    if (may_skip && s_fast && in > 0 && std::floor(lo) >= float(g.wide_cur_base) &&
        std::ceil(hi) < float(g.wide_cur_base + in))
        return false;
    if (!textured) gate = 0;
    g.perf_cur.wide++;
    begin_surface(cb, g.wide[g.wide_cur]);
    // da_y2 is inclusive, hence the + 1 below. Its lower clamp is -1 rather than 0 so that an area
    // ending above row 0 yields an empty scissor instead of one row.
    const int S = g.scale, y1 = std::clamp(g.da_y1, 0, 511), y2 = std::clamp(g.da_y2, -1, 511);
    set_rows_scissor(cb, y1 * S, (y2 + 1) * S);
    *xf = {float(g.wide_off - g.wide_cur_base), float(g.wide_w) / 2.0f, 0.0f, 0.0f};
    if (gate != 0 && g_ws_bd_stretch_on && in > 0) {
        // Without a percentage the stretch fills the surface: 428 / 320 is 1.3375. Gate 2 may take
        // its own percentage and is told apart in the result by the negative sign.
        float k = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g.wide_w) / float(in);
        if (gate == 2) k = -(g_ws_tex_edge_pct > 0 ? float(g_ws_tex_edge_pct) / 100.0f : k);
        xf->x_scale = k;
        // The middle of the inner picture in VRAM columns: base 320 with inner width 320 gives
        // 480.
        xf->x_center = float(in) / 2.0f + float(g.wide_cur_base);
    }
    return true;
}

// True when the rectangle covers every inner column. With base 0 and inner width 320, x 0 and w
// 320 qualify but x 1 and w 320 do not. The sum is 64-bit so that x + w cannot overflow.
bool wide_flat_rect_applies(int x, int w) {
    const int in = inner();
    return g.wide_cur >= 0 && in > 0 && x <= g.wide_cur_base && int64_t(x) + w - g.wide_cur_base >= in;
}

// Unlike wide_pass_begin this ignores the drawing area and never skips; the caller ends the pass
// when it returns true.
bool wide_full_pass_begin(VkCommandBuffer cb) {
    if (g.wide_cur < 0 || g.wide_w <= 0) return false;
    g.perf_cur.wide++;
    begin_surface(cb, g.wide[g.wide_cur]);
    set_rows_scissor(cb, 0, 512 * g.scale);
    return true;
}

// Must be called outside a render pass, where Vulkan allows image copies. With s_fast off it does
// nothing, because every central primitive was then drawn into the surface itself.
void wide_centre_copy(VkCommandBuffer cb, int slot) {
    const int in = inner(), base = g.wide[slot].base;
    if (!s_fast || g.wide_w <= 0 || in <= 0 || base < 0 || base >= 1024) return;
    // Stops at the right edge of VRAM: base 768 with inner width 320 copies 256 columns and leaves
    // the rest of the centre as it was.
    const int S = g.scale, cols = std::min(in, 1024 - base);
    WideSurf& s = g.wide[slot];
    img_to(cb, g.vram_img.img, &g.vram_img.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    img_to(cb, s.col.img, &s.col.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.srcOffset = {base * S, 0, 0};
    c.dstOffset = {g.wide_off * S, 0, 0};
    c.extent = {uint32_t(cols * S), uint32_t(512 * S), 1};
    vkCmdCopyImage(cb, g.vram_img.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.col.img,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    img_to(cb, s.col.img, &s.col.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
}

}  // namespace kv::vk

using namespace kv::vk;

extern "C" {

void vkb_wide_configure(int32_t width, int32_t offset) {
    if (!g.ready || (width == g.wide_w && offset == g.wide_off)) return;
    flush_batches();
    if (width <= 0) {
        wide_free_all();
        g.wide_w = g.wide_off = 0;
        return;
    }
    // The images are sized from the width alone, so a new offset can keep them.
    if (width != g.wide_w) wide_free_all();
    g.wide_w = width;
    g.wide_off = offset;
}

void vkb_wide_set_target(int32_t key) {
    if (!g.ready) {
        g.wide_cur = -1;
        return;
    }
    // Queued batches belong to the old target and are flushed before the switch. If no surface
    // could be had, wide_cur stays -1 and the next call tries again.
    if (g.wide_cur < 0 || g.wide[g.wide_cur].base != key) {
        flush_batches();
        g.wide_cur = surface_for(key);
    }
    g.wide_cur_base = key;
}

void vkb_wide_disable_target(void) {
    // Flushed while wide_cur is still set; once it is -1, wide_pass_begin refuses and the queued
    // batches would miss their wide pass.
    if (g.ready && g.wide_cur >= 0) flush_batches();
    g.wide_cur = -1;
}

void vkb_wide_clear(int32_t key, int32_t y, int32_t h, uint32_t colour) {
    if (!g.ready || g.wide_w <= 0) return;
    const int spans[2] = {0, g.wide_w};
    clear_spans(key, y, h, colour, spans, 1);
}

void vkb_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint32_t colour, int32_t flags) {
    // The margins must exist and not meet, so the offset has to be above 0 and below half the
    // width. Width 428, offset 54 and flags 3 clear columns 0 to 54 and 374 to 428.
    if (!g.ready || g.wide_w <= 0 || g.wide_off <= 0 || 2 * g.wide_off >= g.wide_w || !(flags & 3)) return;
    int spans[4], n = 0;
    if (flags & 1) {
        spans[2 * n] = 0;
        spans[2 * n++ + 1] = g.wide_off;
    }
    if (flags & 2) {
        spans[2 * n] = g.wide_w - g.wide_off;
        spans[2 * n++ + 1] = g.wide_w;
    }
    clear_spans(key, y, h, colour, spans, n);
}

int32_t vkb_render_wide_display(uint32_t* out, int32_t stride_bytes, int32_t key, int32_t y, int32_t h) {
    if (!out || !g.ready || g.wide_w <= 0) return 0;
    const int slot = wide_slot_of(key);
    if (slot < 0) return 0;
    // Pending uploads and batches must be in VRAM before wide_centre_copy reads it.
    flush_cpu_upload();
    flush_batches();
    const int S = g.scale;
    const int r0 = int(std::max<int64_t>(int64_t(y) * S, 0));
    const int count = int(std::min<int64_t>(int64_t(h) * S, 512 * S - r0));
    if (count <= 0) return 0;
    const int W = g.wide_w * S;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    if (!make_staging(VkDeviceSize(W) * VkDeviceSize(count) * 4, &buf, &mem, &map)) return 0;
    WideSurf& s = g.wide[slot];
    VkCommandBuffer cb = begin_oneshot();
    wide_centre_copy(cb, slot);
    img_to(cb, s.col.img, &s.col.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {0, r0, 0};
    c.imageExtent = {uint32_t(W), uint32_t(count), 1};
    vkCmdCopyImageToBuffer(cb, s.col.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    img_to(cb, s.col.img, &s.col.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    g.work_pending = true;
    // The mapped buffer holds the pixels only once the GPU has finished the copy.
    vk_gpu_sync_internal();
    if (g.lost) {
        staging_release(buf, mem);
        return 0;
    }
    const uint8_t* px = static_cast<const uint8_t*>(map);
    auto* row = reinterpret_cast<uint8_t*>(out);
    for (int r = 0; r < count; ++r, row += stride_bytes) {
        auto* o = reinterpret_cast<uint32_t*>(row);
        const uint8_t* p = px + size_t(r) * size_t(W) * 4;
        // The image stores bytes as R, G, B, A and the output wants 0xAARRGGBB. Alpha is forced
        // opaque because the stored one carries colour bit 15, not coverage.
        for (int x = 0; x < W; ++x, p += 4) o[x] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    staging_release(buf, mem);
    // Counts scaled pixels: width 428 and 240 rows at scale 2 return 856 * 480 = 410880.
    return W * count;
}

void vk_renderer_set_wide_fast(int on) { s_fast = on ? 1 : 0; }

}  // extern "C"
