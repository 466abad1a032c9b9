// Presentation: the frame-slot protocol around the swapchain (acquire, record, overlays,
// submit, present), swapchain recreation, the on-screen images and the timing ring.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/vulkan/vk_internal.h"

namespace kv::vk {

namespace {

// A copy of the host's hooks, all null until vk_renderer_set_present_hooks fills it; each pointer
// is tested before it is called.
VkPresentHooks s_hooks{};

// What one frame carries from acquire_present to finish_present. slot picks the fence and
// semaphores in g.frames, index names the swapchain image; the two are independent, as a swapchain
// may hand out its images in any order.
struct Acquired {
    VkCommandBuffer cb;
    VkImage image;
    uint32_t index;
    int slot;
};

// Opens a frame. On true the slot's command buffer is recording and its fence is reset, so the
// caller must go on to finish_present, which ends and submits it. On false no recording was begun
// and the frame is dropped; frame_idx stays, so the next attempt takes the same slot.
bool acquire_present(Acquired* out) {
    if (!g.swapchain) {
        // The last recreation failed (a zero-sized window, say): try again, drop this frame.
        if (!device_ok(vkDeviceWaitIdle(g.device), "vkDeviceWaitIdle")) return false;
        if (!create_swapchain()) return false;
    }
    // Two slots take turns: frame_idx 6 uses slot 0, 7 uses slot 1. Waiting on the slot's fence
    // makes sure the GPU is done with its command buffer before that is reset below.
    const int slot = int(g.frame_idx & 1);
    Frame& f = g.frames[slot];
    if (!device_ok(vkWaitForFences(g.device, 1, &f.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences")) return false;
    uint32_t index = 0;
    const uint64_t t0 = now_ticks();
    VkResult r = vkAcquireNextImageKHR(g.device, g.swapchain, UINT64_MAX, f.acquired, VK_NULL_HANDLE, &index);
    g.perf_cur.acquire_us += ticks_to_us(now_ticks() - t0);
    if (!device_ok(r, "vkAcquireNextImageKHR")) return false;
    if (g.force_out_of_date && (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR)) {
        // The acquired image is handed back unused through an empty submit that waits on it.
        g.force_out_of_date = false;
        VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo si = info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        // Without this wait the semaphore would stay signalled, and a later acquire may not be
        // given a signalled semaphore.
        si.waitSemaphoreCount = 1;
        si.pWaitSemaphores = &f.acquired;
        si.pWaitDstStageMask = &stage;
        vkResetFences(g.device, 1, &f.fence);
        vkQueueSubmit(g.queue, 1, &si, f.fence);
        r = VK_ERROR_OUT_OF_DATE_KHR;
    }
    // A suboptimal image can still be presented, so only an out-of-date result rebuilds the
    // swapchain. The fence is reset here and not earlier: an acquire that yields no image submits
    // nothing, and a fence already reset would block the next wait on this slot for good.
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
        vkResetFences(g.device, 1, &f.fence);
        vkResetCommandBuffer(f.cb, 0);
        VkCommandBufferBeginInfo bi = info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(f.cb, &bi);
        *out = {f.cb, g.sc_images[index], index, slot};
        return true;
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        // Work that uses the old images must finish before they go. A failure to create the new
        // swapchain is left to the check at the top of the next call.
        vkDeviceWaitIdle(g.device);
        destroy_swapchain();
        create_swapchain();
    }
    return false;
}

// Starting from the undefined layout lets the driver discard the old pixels, which is fine because
// the clear covers the whole image. Whatever the picture's box leaves free stays black.
// finish_present relies on the transfer-destination layout this leaves behind.
void to_transfer_dst_and_clear(VkCommandBuffer cb, VkImage img) {
    VkImageLayout l = VK_IMAGE_LAYOUT_UNDEFINED;
    img_to(cb, img, &l, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue black{};
    black.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
}

// box holds x, y, width and height, while Vulkan wants two corners: {240, 0, 1440, 1080} becomes
// (240, 0) to (1680, 1080). No barrier is recorded here, so the source must already be in the
// transfer-source layout and the target in the transfer-destination layout.
void blit(VkCommandBuffer cb, VkImage src, int sx0, int sy0, int sx1, int sy1, VkImage dst, const int box[4],
          int filter) {
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {sx0, sy0, 0};
    b.srcOffsets[1] = {sx1, sy1, 1};
    b.dstOffsets[0] = {box[0], box[1], 0};
    b.dstOffsets[1] = {box[0] + box[2], box[1] + box[3], 1};
    vkCmdBlitImage(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                   filter ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// Offset of an overlay along one axis: centred when it fits, else the fallback.
int centre(int extent, int size, int fallback) { return size < extent ? (extent - size) / 2 : fallback; }

// One overlay to copy: the host's pixels with their full size w by h, the position x, y on the
// swapchain image, and rows, the number of rows shown counted from the top.
struct Overlay {
    const uint32_t* px;
    int w, h, x, y, rows, first_row;
};

// Collects up to four overlays, packs their pixels one after another into a mapped buffer and
// copies them onto the image. A buffer copy replaces pixels and does not blend, so alpha lets
// nothing below an overlay show through.
void composite_overlays(VkCommandBuffer cb, VkImage img) {
    Overlay ov[4]{};
    int n = 0;
    const int W = int(g.sc_extent.width), H = int(g.sc_extent.height);
    // Appends an entry only when the hook exists and returns an image of at least 1 by 1;
    // otherwise the result is null and the placement block is skipped. The pointer refers to the
    // newest entry, so a plain n-- can take it back.
    auto take = [&](const uint32_t* (*fn)(int*, int*)) -> Overlay* {
        if (!fn) return nullptr;
        int w = 0, h = 0;
        const uint32_t* px = fn(&w, &h);
        if (!px || w < 1 || h < 1) return nullptr;
        Overlay& o = ov[n++];
        o = {px, w, h, 0, 0, h, 0};
        return &o;
    };
    if (Overlay* o = take(s_hooks.osd_image)) {
        o->x = 8;
        o->y = 8;
    }
    if (Overlay* o = take(s_hooks.osd_volume_image)) {
        // Eight pixels in from the right edge: W 1280 and an image 40 wide give x 1232. An image
        // without room for both margins starts at 8 and is clipped further down.
        o->x = o->w + 16 <= W ? W - o->w - 8 : 8;
        o->y = centre(H, o->h, 8);
    }
    if (Overlay* o = take(s_hooks.rewind_overlay_image)) {
        const float slide = s_hooks.rewind_slide ? std::clamp(s_hooks.rewind_slide(), 0.0f, 1.0f) : 1.0f;
        // The image slides up from the bottom edge, top rows first: height 120 at slide 0.5 on a
        // 720-row target shows 60 rows from y 660. With no rows to show, the entry is dropped
        // again.
        const int v = int(std::lround(float(o->h) * slide));
        o->x = centre(W, o->w, 0);
        o->rows = std::min(v, H);
        o->y = H - o->rows;
        if (o->rows < 1) n--;
    }
    if (Overlay* o = take(s_hooks.savestate_menu_image)) {
        o->x = centre(W, o->w, 0);
        o->y = centre(H, o->h, 0);
    }
    if (n == 0) return;
    // The copy converts nothing, and 32-bit ARGB words lie in memory as B, G, R, A on a
    // little-endian machine, so any other channel order would show wrong colours.
    if (g.sc_format != VK_FORMAT_B8G8R8A8_UNORM && g.sc_format != VK_FORMAT_B8G8R8A8_SRGB) return;
    VkDeviceSize need = 0;
    for (int i = 0; i < n; i++) need += VkDeviceSize(ov[i].w) * VkDeviceSize(ov[i].h) * 4;
    if (g.osd_cap < need) {
        // An earlier frame may still be reading the old buffer, so the queue drains before it is
        // freed. The capacity of 0 makes the next frame with overlays try again if the new buffer
        // cannot be made.
        vkQueueWaitIdle(g.queue);
        if (g.osd_buf) staging_destroy(g.osd_buf, g.osd_mem);
        g.osd_buf = VK_NULL_HANDLE;
        g.osd_mem = VK_NULL_HANDLE;
        g.osd_cap = 0;
        if (!create_buffer_mapped(need, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &g.osd_buf, &g.osd_mem, &g.osd_map)) return;
        g.osd_cap = need;
    }
    VkBufferImageCopy regions[4]{};
    int nr = 0;
    VkDeviceSize off = 0;
    for (int i = 0; i < n; i++) {
        const Overlay& o = ov[i];
        const size_t bytes = size_t(o.w) * size_t(o.h) * 4;
        std::memcpy(static_cast<uint8_t*>(g.osd_map) + off, o.px, bytes);
        // A copy region must lie inside the image, so an overlay is cut at the right and bottom
        // edges and gets no region when nothing is left. bufferRowLength keeps the full width, so
        // a cut row still steps to the start of the next one.
        const int cw = std::min(o.w, W - o.x), ch = std::min(o.rows, H - o.y);
        if (cw > 0 && ch > 0) {
            VkBufferImageCopy& c = regions[nr++];
            c.bufferOffset = off;
            c.bufferRowLength = uint32_t(o.w);
            c.bufferImageHeight = uint32_t(o.h);
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageOffset = {o.x, o.y, 0};
            c.imageExtent = {uint32_t(cw), uint32_t(ch), 1};
        }
        // Advances even when no region was made, in step with the full sizes summed in need.
        off += bytes;
    }
    if (nr) vkCmdCopyBufferToImage(cb, g.osd_buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(nr), regions);
}

// Ends what acquire_present began. The submit signals the slot's fence, which the next use of that
// slot waits for, and frame_idx moves to the other slot only once the submit was accepted.
void finish_present(const Acquired& a) {
    composite_overlays(a.cb, a.image);
    // Called after the overlay pixels were read; this frame does not touch the host's images
    // again.
    if (s_hooks.osd_present_done) s_hooks.osd_present_done();
    VkImageMemoryBarrier b = info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = a.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(a.cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    vkEndCommandBuffer(a.cb);
    Frame& f = g.frames[a.slot];
    // The clear, blits and copies are transfer work, so waiting at this stage holds them back
    // until the acquired semaphore says the image is free to write.
    const VkPipelineStageFlags wait = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo si = info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &f.acquired;
    si.pWaitDstStageMask = &wait;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &a.cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &f.rendered;
    if (!device_ok(vkQueueSubmit(g.queue, 1, &si, f.fence), "vkQueueSubmit")) return;
    VkPresentInfoKHR pi = info<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    // Presentation waits for the semaphore the submit signals, so the image is not shown before
    // its commands have finished.
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &f.rendered;
    pi.swapchainCount = 1;
    pi.pSwapchains = &g.swapchain;
    pi.pImageIndices = &a.index;
    const uint64_t t0 = now_ticks();
    // An out-of-date swapchain is caught by the next acquire.
    device_ok(vkQueuePresentKHR(g.queue, &pi), "vkQueuePresentKHR");
    g.perf_cur.present_us += ticks_to_us(now_ticks() - t0);
    g.frame_idx++;
}

// perf_head counts the records made so far and its low eight bits pick the place: head 300 writes
// entry 44, over the record made 256 earlier. A frame dropped in acquire_present does not get
// here, so its counts and times carry over into the next record.
void close_record() {
    g.perf_cur.frame = g.present_idx++;
    g.perf_cur.qpc = now_ticks();
    g.perf_ring[g.perf_head & 255] = g.perf_cur;
    g.perf_head++;
    g.perf_cur = Perf{};
}

// Gets pending VRAM work through before the frame is recorded in its own command buffer. With
// uploads false, queued CPU writes stay queued, which suits the frames that do not show the VRAM
// image.
void settle_work(bool uploads) {
    if (uploads) flush_cpu_upload();
    flush_tex_batch();
    flush_geometry();
    vk_gpu_sync_internal();
}

// Keeps one staging buffer and one image for CPU frames and rebuilds them only when the size
// changes. The stored size is zeroed first and set last, so a failure halfway leaves no match and
// the next call starts over.
bool cpu_resources(int w, int h) {
    if (g.cpres.img && g.cpres_w == w && g.cpres_h == h) return true;
    // Earlier commands may still use the old image and buffer, so the queue drains before they are
    // freed.
    vkQueueWaitIdle(g.queue);
    destroy_image(&g.cpres);
    if (g.cpres_buf) staging_destroy(g.cpres_buf, g.cpres_mem);
    g.cpres_buf = VK_NULL_HANDLE;
    g.cpres_mem = VK_NULL_HANDLE;
    g.cpres_w = g.cpres_h = 0;
    if (!create_buffer_mapped(VkDeviceSize(w) * VkDeviceSize(h) * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &g.cpres_buf,
                              &g.cpres_mem, &g.cpres_map))
        return false;
    if (!make_image(VK_FORMAT_B8G8R8A8_UNORM, uint32_t(w), uint32_t(h),
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                    &g.cpres, false)) {
        destroy_image(&g.cpres);
        staging_destroy(g.cpres_buf, g.cpres_mem);
        g.cpres_buf = VK_NULL_HANDLE;
        g.cpres_mem = VK_NULL_HANDLE;
        return false;
    }
    g.cpres_w = w;
    g.cpres_h = h;
    return true;
}

}  // namespace

// Nothing here waits for the GPU, so it must be finished with these resources before the call.
// Clearing the sizes and the capacity makes the next use allocate again.
void present_release() {
    destroy_image(&g.cpres);
    if (g.cpres_buf) staging_destroy(g.cpres_buf, g.cpres_mem);
    if (g.osd_buf) staging_destroy(g.osd_buf, g.osd_mem);
    g.cpres_buf = g.osd_buf = VK_NULL_HANDLE;
    g.cpres_mem = g.osd_mem = VK_NULL_HANDLE;
    g.cpres_w = g.cpres_h = 0;
    g.osd_cap = 0;
}

}  // namespace kv::vk

using namespace kv::vk;

extern "C" {

// Tries the full width first and falls back to the full height when that is too tall. At 1920 x
// 1080 the 1440 rows do not fit, so the box is 1440 x 1080 at x 240; at 800 x 900 the 600 rows
// fit, so it is 800 x 600 at y 150.
void vk_aspect_box(int W, int H, int box[4]) {
    int bh = W * 3 / 4, bw = W;
    if (H < bh) {
        bh = H;
        bw = H * 4 / 3;
    }
    box[0] = (W - bw) / 2;
    box[1] = (H - bh) / 2;
    box[2] = bw;
    box[3] = bh;
}

// The height follows from the 4:3 part alone. With wide_w 400 and wide_off 40 that part is 320
// wide; at 1920 x 1080 the full width would need 1152 rows, so the box becomes 1800 x 1080 at x
// 60, and its middle 320/400 is 1440 wide, which is 4:3.
void vk_wide_box(int W, int H, int wide_w, int wide_off, int box[4]) {
    int in43 = wide_w - 2 * wide_off;
    // Margins that leave no middle are ignored, which keeps m above zero for the division below.
    // With wide_w 0 or less the box is the whole window.
    if (in43 < 1) in43 = wide_w;
    const int64_t m = 3 * int64_t(in43);
    int64_t bh = wide_w > 0 ? m * W / (4 * int64_t(wide_w)) : H, bw = W;
    if (H < bh) {
        bh = H;
        bw = 4 * int64_t(wide_w) * H / m;
    }
    box[0] = int((W - bw) / 2);
    box[1] = int((H - bh) / 2);
    box[2] = int(bw);
    box[3] = int(bh);
}

// The struct is copied, so the caller's may be a local; null clears every hook.
void vk_renderer_set_present_hooks(const VkPresentHooks* hooks) { s_hooks = hooks ? *hooks : VkPresentHooks{}; }

// Returns 0 only without a context; a dropped frame still returns 1. The rectangle is in VRAM
// pixels: x 320 and w 320 at scale 2 read image columns 640 to 1279. vram_img needs no barrier
// here because uploads, copies and packing leave it in the transfer-source layout.
int vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int filter) {
    if (!g.ctx_ok) return 0;
    settle_work(true);
    Acquired a;
    if (!acquire_present(&a)) return 1;
    to_transfer_dst_and_clear(a.cb, a.image);
    int box[4];
    vk_aspect_box(int(g.sc_extent.width), int(g.sc_extent.height), box);
    const int S = g.scale;
    blit(a.cb, g.vram_img.img, x * S, y * S, (x + w) * S, (y + h) * S, a.image, box, filter);
    finish_present(a);
    close_record();
    return 1;
}

int vk_renderer_present_wide(int32_t key, int32_t y, int32_t h, int filter) {
    if (!g.ctx_ok || !g.ready || g.wide_w <= 0) return 0;
    const int slot = wide_slot_of(key);
    if (slot < 0) return 0;
    flush_cpu_upload();
    flush_batches();
    // This copy goes into the one-shot buffer, not the frame's own, so it is marked pending and
    // synced before the frame that reads the surface is recorded.
    wide_centre_copy(begin_oneshot(), slot);
    g.work_pending = true;
    vk_gpu_sync_internal();
    Acquired a;
    if (!acquire_present(&a)) return 1;
    to_transfer_dst_and_clear(a.cb, a.image);
    WideSurf& ws = g.wide[slot];
    img_to(a.cb, ws.col.img, &ws.col.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Rows are limited to the surface, 512 VRAM rows high: y 400 and h 240 at scale 2 give 800 to
    // 1024. If none are left, the frame shows only black and the overlays.
    const int S = g.scale, r0 = std::max(y * S, 0), r1 = std::min((y + h) * S, 512 * S);
    int box[4];
    vk_wide_box(int(g.sc_extent.width), int(g.sc_extent.height), g.wide_w, g.wide_off, box);
    if (r1 > r0) blit(a.cb, ws.col.img, 0, r0, g.wide_w * S, r1, a.image, box, filter);
    // Puts the surface back into the layout for drawing; img_to gets the tracked layout both
    // times, so the record and the image stay in step.
    img_to(a.cb, ws.col.img, &ws.col.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    finish_present(a);
    close_record();
    return 1;
}

void vk_renderer_present_blank(void) {
    if (!g.ctx_ok) return;
    settle_work(false);
    Acquired a;
    if (!acquire_present(&a)) return;
    to_transfer_dst_and_clear(a.cb, a.image);
    finish_present(a);
    close_record();
}

// Expects rows packed without gaps, w words each. Bad arguments or a failed allocation end in a
// blank frame, so the overlays still appear.
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int filter) {
    if (!g.ctx_ok || !pixels || w < 1 || h < 1) {
        vk_renderer_present_blank();
        return;
    }
    settle_work(false);
    if (!cpu_resources(w, h)) {
        vk_renderer_present_blank();
        return;
    }
    std::memcpy(g.cpres_map, pixels, size_t(w) * size_t(h) * 4);
    Acquired a;
    if (!acquire_present(&a)) return;
    img_to(a.cb, g.cpres.img, &g.cpres.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {uint32_t(w), uint32_t(h), 1};
    vkCmdCopyBufferToImage(a.cb, g.cpres_buf, g.cpres.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    img_to(a.cb, g.cpres.img, &g.cpres.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    to_transfer_dst_and_clear(a.cb, a.image);
    int box[4];
    vk_aspect_box(int(g.sc_extent.width), int(g.sc_extent.height), box);
    // A picture of fewer than 240 rows keeps its share of the height instead of being stretched:
    // 224 rows in a box 1080 high take 224 * 1080 / 240 = 1008, moved down by 36. At least one row
    // remains.
    if (h < 240) {
        const int bh = std::max(h * box[3] / 240, 1);
        box[1] += (box[3] - bh) / 2;
        box[3] = bh;
    }
    blit(a.cb, g.cpres.img, 0, 0, w, h, a.image, box, filter);
    finish_present(a);
    if (!g.lost) device_ok(vkQueueWaitIdle(g.queue), "vkQueueWaitIdle");  // the staging buffer is rewritten next frame
    close_record();
}

int vk_perf_json(char* buf, size_t size, int count) {
    const uint64_t avail = std::min<uint64_t>(g.perf_head, 256);
    const uint64_t n = count > 0 ? std::min<uint64_t>(uint64_t(count), avail) : 0;
    size_t len = 0;
    auto put = [&](int r) {
        if (r > 0) len += size_t(r);
    };
    // Once the buffer is full, at and room yield null and 0, so snprintf writes nothing and only
    // reports a length.
    auto at = [&]() -> char* { return buf && len < size ? buf + len : nullptr; };
    auto room = [&]() -> size_t { return len < size ? size - len : 0; };
    put(std::snprintf(at(), room(), "["));
    for (uint64_t i = 0; i < n; i++) {
        // Stops when no more than 256 bytes are left. The size < 256 test comes first because size
        // - 256 would wrap around in unsigned arithmetic.
        if (size < 256 || len >= size - 256) break;
        // Oldest record first: with head 300 and n 3 the records 297 to 299 come from entries 41
        // to 43.
        const Perf& p = g.perf_ring[(g.perf_head - n + i) & 255];
        put(std::snprintf(at(), room(),
                          "%s{\"f\":%u,\"qpc\":%llu,\"wait_us\":%u,\"acquire_us\":%u,\"present_us\":%u,\"alloc\":%u,"
                          "\"alloc_kb\":%u,\"oneshot\":%u,\"submit\":%u,\"sync\":%u,\"pack\":%u,\"blit\":%u,"
                          "\"upload\":%u,\"copy\":%u,\"geo\":%u,\"tex\":%u,\"wide\":%u,\"wclr\":%u}",
                          i ? "," : "", p.frame, static_cast<unsigned long long>(p.qpc), p.wait_us, p.acquire_us,
                          p.present_us, p.alloc, p.alloc_kb, p.oneshot, p.submit, p.sync, p.pack, p.blit, p.upload,
                          p.copy, p.geo, p.tex, p.wide, p.wclr));
    }
    put(std::snprintf(at(), room(), "]"));
    return int(len);
}

}  // extern "C"
