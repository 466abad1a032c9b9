// State shared by the Vulkan back-end's files: entry points, the context, the images, the
// ownership state and the drawing state. One instance, file-level, main thread only.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>

#include "render/vulkan/vk_renderer.h"

struct SDL_Window;

#define KV_VK_GLOBAL_FNS(X) X(vkCreateInstance) X(vkEnumerateInstanceExtensionProperties) X(vkEnumerateInstanceLayerProperties)

#define KV_VK_INSTANCE_FNS(X)                                                                              \
    X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties)                   \
    X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties)                     \
    X(vkGetPhysicalDeviceFormatProperties) X(vkGetPhysicalDeviceSurfaceSupportKHR)                         \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) X(vkGetPhysicalDeviceSurfaceFormatsKHR)                   \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR) X(vkCreateDevice) X(vkDestroySurfaceKHR)                  \
    X(vkGetDeviceProcAddr)

#define KV_VK_DEVICE_FNS(X)                                                                                \
    X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkQueueWaitIdle) X(vkCreateSwapchainKHR)  \
    X(vkDestroySwapchainKHR) X(vkGetSwapchainImagesKHR) X(vkAcquireNextImageKHR) X(vkQueuePresentKHR)      \
    X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateImage) X(vkDestroyImage)                          \
    X(vkGetImageMemoryRequirements) X(vkBindImageMemory) X(vkCreateBuffer) X(vkDestroyBuffer)              \
    X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory) X(vkAllocateMemory) X(vkFreeMemory)             \
    X(vkMapMemory) X(vkUnmapMemory) X(vkCreateCommandPool) X(vkDestroyCommandPool) X(vkResetCommandPool)   \
    X(vkAllocateCommandBuffers) X(vkFreeCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)      \
    X(vkResetCommandBuffer) X(vkQueueSubmit) X(vkCreateSemaphore) X(vkDestroySemaphore) X(vkCreateFence)   \
    X(vkDestroyFence) X(vkWaitForFences) X(vkResetFences) X(vkCmdPipelineBarrier) X(vkCmdClearColorImage)  \
    X(vkCmdClearDepthStencilImage) X(vkCmdCopyBufferToImage) X(vkCmdCopyImageToBuffer) X(vkCmdBlitImage)  \
    X(vkCmdCopyImage) X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkCreateFramebuffer)                  \
    X(vkDestroyFramebuffer) X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreatePipelineLayout)     \
    X(vkDestroyPipelineLayout) X(vkCreateGraphicsPipelines) X(vkCreateComputePipelines)                    \
    X(vkDestroyPipeline) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout)                    \
    X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets)                       \
    X(vkUpdateDescriptorSets) X(vkCreateSampler) X(vkDestroySampler) X(vkCmdBeginRenderPass)               \
    X(vkCmdEndRenderPass) X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers) X(vkCmdBindDescriptorSets)        \
    X(vkCmdPushConstants) X(vkCmdSetViewport) X(vkCmdSetScissor) X(vkCmdSetStencilReference)               \
    X(vkCmdDispatch) X(vkCmdDraw) X(vkCmdClearAttachments)

namespace kv::vk {

// A zeroed create-info structure with its type set.
template <class T>
T info(VkStructureType type) {
    T v{};
    v.sType = type;
    return v;
}

#define KV_VK_DECL(n) extern PFN_##n n;
KV_VK_GLOBAL_FNS(KV_VK_DECL)
KV_VK_INSTANCE_FNS(KV_VK_DECL)
KV_VK_DEVICE_FNS(KV_VK_DECL)
#undef KV_VK_DECL

struct Image {
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

struct Staging {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* map = nullptr;
    bool used = false;
};

struct Frame {
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE, rendered = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

struct Rect {
    int x1, y1, x2, y2;  // inclusive
};

// Counters of the frame being built (closed into the ring at each present).
struct Perf {
    uint32_t frame;
    uint64_t qpc;
    uint32_t wait_us, acquire_us, present_us, alloc, alloc_kb, oneshot, submit, sync, pack, blit, upload,
        copy, geo, tex, wide, wclr;
};

// Push-constant blocks.
// x_scale 0 leaves x as it is; the wide passes stretch backdrops with it (see wide_x.glsl).
struct GeoPc {
    float bias, x_origin, half_w, x_scale, x_center;
};
struct TexPc {
    float bias, x_origin, half_w;
    int32_t pass, set_mask, filter;
    float x_scale, x_center;
    int32_t tw[4];
};
struct BlitPc {
    float bias;
    int32_t pass, force_mask, src_div, src_off[2], pad[2];
    int32_t dst[4];
};

// Triangles also carry the triangle itself, sorted by y (top, middle, bottom), its three
// 15-bit colours and a walk flag, so that fragments can take the software renderer's
// span-walk pixels and colours; rectangles and lines leave the flag 0.
struct GeoVertex {
    float x, y, r, g, b, a;
    float tm[4], bf[3], cols[4];
};
// Then the walked triangle, as for GeoVertex (flag 2: shaded), with the three vertices' u, v,
// perspective weight and 15-bit colour.
struct TexVertex {
    float x, y, u, v, r, g, b, a, page_x, page_y, clut_x, clut_y, depth, raw, lim[4], q;
    float tm[4], bf[3], wu[3], wv[3], wq[3], wc[3];
};
static_assert(sizeof(GeoVertex) == 68, "geometry vertex");
static_assert(sizeof(TexVertex) == 152, "textured vertex");

// One wide surface: the picture of one frame buffer with its side margins.
struct WideSurf {
    int base = -1;  // VRAM x of its frame buffer; -1 free
    Image col, ds;
    VkFramebuffer fb = VK_NULL_HANDLE;
};

constexpr int kGeoRing = 65536, kTexRing = 24576;
constexpr int kStagingCache = 16, kPendingMax = 1024, kBlitSets = 64, kPipeSlots = 180, kUpMax = 64;

struct State {
    // Context.
    SDL_Window* win = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties phys_props{};
    VkPhysicalDeviceMemoryProperties mem_props{};
    uint32_t family = 0;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool frame_pool = VK_NULL_HANDLE, work_pool = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat sc_format = VK_FORMAT_UNDEFINED;
    VkExtent2D sc_extent{};
    uint32_t sc_count = 0;
    VkImage sc_images[8]{};
    int sc_creations = 0;
    Frame frames[2];
    uint64_t frame_idx = 0;
    VkCommandBuffer work_cb = VK_NULL_HANDLE;
    bool work_pending = false;
    bool ctx_ok = false, ready = false;
    bool lost = false;  // the device was lost: nothing touches it again but the release
    int present_mode_req = 1;
    int scale = 1;
    uint16_t* vram = nullptr;
    bool force_out_of_date = false;

    // Images and pipeline objects.
    Image vram_img, raw_img, ds_img, scratch_img, up_img;
    VkFormat ds_format = VK_FORMAT_D24_UNORM_S8_UINT;
    VkRenderPass rpass = VK_NULL_HANDLE;
    VkFramebuffer fbo = VK_NULL_HANDLE;
    VkSampler samp = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl_tex = VK_NULL_HANDLE, dsl_blit = VK_NULL_HANDLE, dsl_pack = VK_NULL_HANDLE;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    VkDescriptorSet ds_tex = VK_NULL_HANDLE, ds_pack = VK_NULL_HANDLE, ds_blit_ring[kBlitSets]{};
    int ds_blit_idx = 0;
    VkPipelineLayout pl_geo = VK_NULL_HANDLE, pl_tex = VK_NULL_HANDLE, pl_blit = VK_NULL_HANDLE,
                     pl_pack = VK_NULL_HANDLE;
    VkShaderModule mod_geo_vert = VK_NULL_HANDLE, mod_geo_frag = VK_NULL_HANDLE, mod_tex_vert = VK_NULL_HANDLE,
                   mod_tex_frag = VK_NULL_HANDLE, mod_blit_vert = VK_NULL_HANDLE, mod_blit_frag = VK_NULL_HANDLE;
    VkPipeline pipe_cache[kPipeSlots]{};
    VkPipeline pipe_pack = VK_NULL_HANDLE;

    // Vertex rings.
    VkBuffer vbuf = VK_NULL_HANDLE, tbuf = VK_NULL_HANDLE;
    VkDeviceMemory vmem = VK_NULL_HANDLE, tmem = VK_NULL_HANDLE;
    GeoVertex* vmap = nullptr;
    TexVertex* tmap = nullptr;
    int vbase = 0, vcount = 0, tbase = 0, tcount = 0;

    // Staging.
    Staging staging[kStagingCache];
    VkBuffer pending_buf[kPendingMax]{};
    VkDeviceMemory pending_mem[kPendingMax]{};
    int pending_n = 0;

    // Ownership (uploads, pack, read-back).
    Rect up_rects[kUpMax]{};
    int up_n = 0;
    Rect pack_dirty{};
    bool pack_valid = false;
    bool gpu_dirty = false;
    int depth24_skip_up = 0;

    // Drawing state.
    int texfilter = 0, semi_en = 0, semi_mode = 0, mask_set = 0, mask_check = 0;
    int tw[4] = {0, 0, 0, 0};  // mask x, mask y, offset x, offset y
    int mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
    int da_x1 = 0, da_y1 = 0, da_x2 = 1023, da_y2 = 511;
    bool pc_valid = false, pq_valid = false;
    float pc_x[3]{}, pc_y[3]{}, pq[3]{};
    int geo_semi = -2, geo_mask = 0, geo_check = 0;
    bool geo_bbox_valid = false;
    Rect geo_bbox{};
    int tb_semi = -2, tb_mask = 0, tb_check = 0, tb_filter = 0;
    int tb_twin[4] = {0, 0, 0, 0};
    int tb_gate = 0;
    float tb_xlo = 0, tb_xhi = 0;

    // Wide surfaces.
    WideSurf wide[4];
    int wide_w = 0, wide_off = 0;  // surface width and each side margin, VRAM pixels
    int wide_cur = -1, wide_cur_base = 0;
    bool wide_suppress = false;  // the next geometry flush draws into VRAM alone

    // Presentation.
    Image cpres;  // no view
    VkBuffer cpres_buf = VK_NULL_HANDLE;
    VkDeviceMemory cpres_mem = VK_NULL_HANDLE;
    void* cpres_map = nullptr;
    int cpres_w = 0, cpres_h = 0;
    VkBuffer osd_buf = VK_NULL_HANDLE;
    VkDeviceMemory osd_mem = VK_NULL_HANDLE;
    void* osd_map = nullptr;
    VkDeviceSize osd_cap = 0;
    Perf perf_cur{};
    Perf perf_ring[256]{};
    uint64_t perf_head = 0;
    uint32_t present_idx = 0;
};
extern State g;

// Core (vk_core.cpp).
void vk_log(const char* fmt, ...);
VkCommandBuffer begin_oneshot();
void vk_gpu_sync_internal();
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* tracked, VkImageLayout to,
            VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT);
bool make_image(VkFormat fmt, uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                Image* out, bool view);
void destroy_image(Image* im);
bool make_staging(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map);
void staging_release(VkBuffer buf, VkDeviceMemory mem);
void staging_destroy(VkBuffer buf, VkDeviceMemory mem);
void staging_pending(VkBuffer buf, VkDeviceMemory mem);
bool create_buffer_mapped(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem,
                          void** map);
VkPipeline get_pipeline(int kind, int blend, int stencil, int colour_off);
bool create_swapchain();
void destroy_swapchain();
uint64_t now_ticks();
uint32_t ticks_to_us(uint64_t ticks);
float bias();
// Colour attachment for a drawing pass, with the barriers that let consecutive passes see
// each other's results; then begins the render pass over the whole VRAM framebuffer.
void begin_vram_pass(VkCommandBuffer cb);
// The same for any colour and depth-stencil pair with its framebuffer, w x h pixels.
void begin_pass(VkCommandBuffer cb, Image* col, Image* ds, VkFramebuffer fb, uint32_t w, uint32_t h);
// A framebuffer on the render pass for a colour and depth-stencil pair; null on failure.
VkFramebuffer make_framebuffer(VkImageView col, VkImageView ds, uint32_t w, uint32_t h);
// A depth-stencil image from undefined to attachment layout, stencil cleared to 0.
void clear_ds_image(VkCommandBuffer cb, Image* ds);
// A colour image cleared to zero, left in layout `to`.
void clear_colour_image(VkCommandBuffer cb, Image* col, VkImageLayout to);
// A device call's result: VK_ERROR_DEVICE_LOST marks the device lost (once, with a message)
// and gives false; anything else gives true.
bool device_ok(VkResult r, const char* what);
void set_scissor(VkCommandBuffer cb, int x1, int y1, int x2, int y2);
VkDescriptorSet take_blit_set(VkImageView view);

// Ownership (vk_vram.cpp).
void up_add(int x1, int y1, int x2, int y2);
void up_add_transfer(int x, int y, int w, int h);
void flush_cpu_upload();
void pack_flush();
void pack_unite(int x1, int y1, int x2, int y2);
void ensure_cpu();
void copy_rect(int sx, int sy, int dx, int dy, int w, int h);

// Drawing (vk_draw.cpp).
void flush_geometry();
void flush_tex_batch();
void flush_batches();
void reset_draw_state();
void stencil_for(int set_mask, int check_mask, int* mode, int* ref);
void draw_area(int* x1, int* y1, int* x2, int* y2);

// Wide surfaces (vk_wide.cpp).
struct WideXform {
    float x_origin, half_w, x_scale, x_center;
};
// Begins the wide pass of a batch whose vertices span [lo, hi] in x (gate: 0 none, 1 backdrop
// stretch, 2 edge stretch); false when there is none to draw.
bool wide_pass_begin(VkCommandBuffer cb, bool textured, float lo, float hi, int gate, WideXform* xf);
int wide_textured_gate(float lo, float hi);
// A flat rectangle over the whole 4:3 width of the current target: drawn across the surface.
bool wide_flat_rect_applies(int x, int w);
// Begins a pass over the whole current surface for that rectangle; false without one.
bool wide_full_pass_begin(VkCommandBuffer cb);
void wide_free_all();
int wide_slot_of(int base);
// Fast mode: the VRAM image's 4:3 columns into the surface's centre (transfer layouts).
void wide_centre_copy(VkCommandBuffer cb, int slot);

// Presentation (vk_present.cpp).
void present_release();

}  // namespace kv::vk
