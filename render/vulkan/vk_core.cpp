// The Vulkan back-end's lower layer: loading Vulkan through SDL, the instance, device, swapchain
// and per-frame objects, images, render pass, pipelines, staging buffers, the one work command
// buffer with its synchronisation, and release of everything.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/switches.h"
#include "render/software/sw_renderer.h"
#include "render/vulkan/vk_internal.h"

// SPIR-V words and their sizes. The sizes reach codeSize through make_module, so they count bytes,
// not words. The extern is needed because a const at namespace scope is otherwise private to its
// own translation unit.
extern const uint32_t spv_geo_vert[], spv_geo_frag[], spv_geo_tex_vert[], spv_geo_tex_frag[], spv_blit_vert[],
    spv_blit_frag[], spv_pack_comp[];
extern const size_t spv_geo_vert_size, spv_geo_frag_size, spv_geo_tex_vert_size, spv_geo_tex_frag_size,
    spv_blit_vert_size, spv_blit_frag_size, spv_pack_comp_size;

namespace kv::vk {

// Each entry point becomes a pointer that carries the real Vulkan name, so a call such as
// vkCmdDraw(...) reads like a plain call but goes through the table. A pointer is null until its
// load step has run.
#define KV_VK_DEF(n) PFN_##n n = nullptr;
KV_VK_GLOBAL_FNS(KV_VK_DEF)
KV_VK_INSTANCE_FNS(KV_VK_DEF)
KV_VK_DEVICE_FNS(KV_VK_DEF)
#undef KV_VK_DEF

State g;

namespace {

// Root of all lookups: SDL supplies it in load_global, and load_instance and create_instance
// resolve their names through it.
PFN_vkGetInstanceProcAddr s_gipa = nullptr;
// The two messenger functions belong to an extension that is enabled only with a validation report
// set, so they stay out of the required tables, where a missing name stops the start.
PFN_vkCreateDebugUtilsMessengerEXT s_create_messenger = nullptr;
PFN_vkDestroyDebugUtilsMessengerEXT s_destroy_messenger = nullptr;
// Null means validation is off. It is read while the instance is made, so it must be set before
// init_context to have an effect. It lives outside State and survives a release.
void (*s_validation_report)(const char*) = nullptr;
bool s_library_loaded = false;
// Number of coming make_staging calls that are to fail; each failed call takes one off.
int s_fail_staging = 0;
int s_lose_after = 0;  // test hook: the n-th work submission reports a lost device
VkCommandBuffer s_work_cb_obj = VK_NULL_HANDLE;  // allocated once per context, begun per interval

// Prints the reason and changes no state; the caller still has to return its own failure.
void fail(const char* why) { std::fprintf(stderr, "kelvaroth: vulkan: %s\n", why); }

// Passes each validation message to the registered report, with a placeholder when the message has
// no text.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if (s_validation_report) s_validation_report(data && data->pMessage ? data->pMessage : "(no text)");
    // VK_FALSE lets the Vulkan call that triggered the message go on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

// Returns the first memory type that the resource allows and that has every needed property, or
// -1. With allowed = 6 (types 1 and 2) and only type 2 host-visible and coherent, a request for
// those two properties skips type 0 by the mask, type 1 by its flags, and gives 2.
int find_memory(uint32_t allowed, VkMemoryPropertyFlags need) {
    for (uint32_t i = 0; i < g.mem_props.memoryTypeCount; i++)
        if ((allowed & (1u << i)) && (g.mem_props.memoryTypes[i].propertyFlags & need) == need) return int(i);
    return -1;
}

// One side of an image barrier: the accesses to make available or visible, and the pipeline stages
// in which they happen.
struct AccessStage {
    VkAccessFlags access;
    VkPipelineStageFlags stage;
};

// Maps a layout to the work that may touch an image in it. img_to uses it for both sides of a
// barrier, so a layout that gains a new kind of use must have its access and stage widened here.
AccessStage access_of(VkImageLayout l) {
    switch (l) {
        case VK_IMAGE_LAYOUT_GENERAL:
            return {VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return {VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
        // The stage is wide because images in this layout are sampled by fragment shaders and by
        // the compute pack shader alike.
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return {VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return {VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return {VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT};
        // Meant for VK_IMAGE_LAYOUT_UNDEFINED as the source, where there is no earlier work to
        // wait for and the old contents may be dropped. The depth-stencil attachment layout has no
        // case either, which is why clear_ds_image writes its own barrier into it.
        default:
            return {0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
    }
}

// Size is in bytes. Returns a null handle on failure and prints nothing; the caller checks and
// reports.
VkShaderModule make_module(const uint32_t* code, size_t size) {
    VkShaderModuleCreateInfo ci = info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    ci.codeSize = size;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(g.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

// First of three loading steps. With a null instance the loader resolves just the global
// functions, such as vkCreateInstance; the rest need load_instance after the instance exists and
// load_device after the device does.
bool load_global() {
    s_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
    if (!s_gipa) {
        fail("no vkGetInstanceProcAddr from SDL");
        return false;
    }
    char why[96];
// Stops at the first missing name and reports it; #n turns the same token into both the variable
// and the string that is looked up.
#define KV_VK_LOAD(n)                                                               \
    n = reinterpret_cast<PFN_##n>(s_gipa(VK_NULL_HANDLE, #n));                      \
    if (!n) {                                                                       \
        std::snprintf(why, sizeof why, "missing %s", #n);                           \
        fail(why);                                                                  \
        return false;                                                               \
    }
    KV_VK_GLOBAL_FNS(KV_VK_LOAD)
#undef KV_VK_LOAD
    return true;
}

// Needs g.instance. These functions choose and create the device, so it has to run before
// choose_device.
bool load_instance() {
    char why[96];
#define KV_VK_LOAD(n)                                                  \
    n = reinterpret_cast<PFN_##n>(s_gipa(g.instance, #n));             \
    if (!n) {                                                          \
        std::snprintf(why, sizeof why, "missing %s", #n);              \
        fail(why);                                                     \
        return false;                                                  \
    }
    KV_VK_INSTANCE_FNS(KV_VK_LOAD)
#undef KV_VK_LOAD
    return true;
}

// Needs g.device and vkGetDeviceProcAddr from load_instance. Pointers obtained this way belong to
// this one device, so destroy_all clears them along with it.
bool load_device() {
    char why[96];
#define KV_VK_LOAD(n)                                                       \
    n = reinterpret_cast<PFN_##n>(vkGetDeviceProcAddr(g.device, #n));       \
    if (!n) {                                                               \
        std::snprintf(why, sizeof why, "missing %s", #n);                   \
        fail(why);                                                          \
        return false;                                                       \
    }
    KV_VK_DEVICE_FNS(KV_VK_LOAD)
#undef KV_VK_LOAD
    return true;
}

// Asks SDL twice, first for the number of extensions the window needs and then for their names,
// creates a Vulkan 1.1 instance with them, and adds the validation layer and messenger when a
// report function is set.
bool create_instance() {
    unsigned n = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(g.win, &n, nullptr)) {
        fail("SDL_Vulkan_GetInstanceExtensions failed");
        return false;
    }
    // Room for the 16 names that the clamp below admits, plus the debug extension appended after
    // them.
    const char* exts[18] = {};
    n = std::min(n, 16u);
    if (!SDL_Vulkan_GetInstanceExtensions(g.win, &n, exts)) {
        fail("SDL_Vulkan_GetInstanceExtensions failed");
        return false;
    }
    const char* layers[1] = {"VK_LAYER_KHRONOS_validation"};
    // Must come after SDL has filled the array, since n is then the next free index; 3 names from
    // SDL put this one at index 3 and make n 4.
    if (s_validation_report) exts[n++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkApplicationInfo app = info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "kelvaroth";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ci = info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = n;
    ci.ppEnabledExtensionNames = exts;
    if (s_validation_report) {
        ci.enabledLayerCount = 1;
        ci.ppEnabledLayerNames = layers;
    }
    if (vkCreateInstance(&ci, nullptr, &g.instance) != VK_SUCCESS) {
        g.instance = VK_NULL_HANDLE;
        fail("vkCreateInstance failed");
        return false;
    }
    if (s_validation_report) {
        s_create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            s_gipa(g.instance, "vkCreateDebugUtilsMessengerEXT"));
        s_destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            s_gipa(g.instance, "vkDestroyDebugUtilsMessengerEXT"));
        VkDebugUtilsMessengerCreateInfoEXT mi = info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        mi.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = on_validation;
        // With validation requested, a messenger that cannot be made fails the whole start, so a
        // validation run cannot pass silently without its reports.
        if (!s_create_messenger || s_create_messenger(g.instance, &mi, nullptr, &g.messenger) != VK_SUCCESS) {
            fail("debug messenger failed");
            return false;
        }
    }
    return true;
}

// Picks the GPU and the one queue family used for everything. A family qualifies when it supports
// graphics and can present to g.surface, so the surface must exist before this runs.
bool choose_device() {
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(g.instance, &n, nullptr);
    if (n == 0) {
        fail("no Vulkan physical devices");
        return false;
    }
    VkPhysicalDevice devs[8];
    n = std::min(n, 8u);
    // Compares with < 0 rather than VK_SUCCESS because VK_INCOMPLETE is positive: with more than 8
    // devices the first 8 are still usable.
    if (vkEnumeratePhysicalDevices(g.instance, &n, devs) < 0 || n == 0) {
        fail("no Vulkan physical devices");
        return false;
    }
    int best = 0;
    for (uint32_t d = 0; d < n; d++) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(devs[d], &props);
        VkQueueFamilyProperties fam[16];
        uint32_t nf = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(devs[d], &nf, nullptr);
        nf = std::min(nf, 16u);
        vkGetPhysicalDeviceQueueFamilyProperties(devs[d], &nf, fam);
        for (uint32_t f = 0; f < nf; f++) {
            VkBool32 present = VK_FALSE;
            if (!(fam[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
            if (vkGetPhysicalDeviceSurfaceSupportKHR(devs[d], f, g.surface, &present) != VK_SUCCESS || !present)
                continue;
            // A discrete GPU scores 2 and any other device 1. The strict comparison below keeps
            // the first device among equals: integrated, discrete, discrete gives scores 1, 2, 2
            // and the middle one is chosen.
            const int score = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
            if (score > best) {
                best = score;
                g.phys = devs[d];
                g.family = f;
            }
            // The first suitable family of a device is enough; later families of the same device
            // would get the same score.
            break;
        }
    }
    // The score stays 0 when no device had a suitable family; g.phys and g.family are then unset
    // and must not be used.
    if (!best) {
        fail("no graphics+present queue family");
        return false;
    }
    // Kept for find_memory, which reads these properties at each allocation, so they must be
    // filled before any image or buffer is made.
    vkGetPhysicalDeviceMemoryProperties(g.phys, &g.mem_props);
    vkGetPhysicalDeviceProperties(g.phys, &g.phys_props);
    std::printf("kelvaroth: vulkan: device = %s\n", g.phys_props.deviceName);
    return true;
}

// Makes the logical device with a single queue, loads its functions, then creates the two command
// pools. The device functions must be loaded first, as the queue and pool calls already go through
// them.
bool create_device() {
    const float prio = 1.0f;
    VkDeviceQueueCreateInfo qi = info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qi.queueFamilyIndex = g.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    const char* ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo ci = info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qi;
    ci.enabledExtensionCount = 1;
    ci.ppEnabledExtensionNames = &ext;
    if (vkCreateDevice(g.phys, &ci, nullptr, &g.device) != VK_SUCCESS) {
        // A failed create may leave the handle undefined; nulling it keeps destroy_all, which
        // tests handles, from releasing something that does not exist.
        g.device = VK_NULL_HANDLE;
        fail("vkCreateDevice failed");
        return false;
    }
    if (!load_device()) return false;
    vkGetDeviceQueue(g.device, g.family, 0, &g.queue);
    VkCommandPoolCreateInfo pi = info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = g.family;
    // Lets each frame's command buffer be reset and recorded again by itself, while the other
    // frame's buffer may still be in flight.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (vkCreateCommandPool(g.device, &pi, nullptr, &g.frame_pool) != VK_SUCCESS) {
        g.frame_pool = VK_NULL_HANDLE;
        fail("vkCreateCommandPool failed");
        return false;
    }
    // The work pool does not get the per-buffer reset flag. Its buffer can be begun again only
    // after the whole pool is reset, which vk_gpu_sync_internal does once the queue is idle.
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    if (vkCreateCommandPool(g.device, &pi, nullptr, &g.work_pool) != VK_SUCCESS) {
        g.work_pool = VK_NULL_HANDLE;
        fail("vkCreateCommandPool(work) failed");
        return false;
    }
    return true;
}

// Gives each of the two frames a command buffer, two semaphores and a fence. A partly built frame
// is left for destroy_all, which skips null handles.
bool create_sync() {
    VkCommandBufferAllocateInfo ai = info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = g.frame_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 2;
    VkCommandBuffer cbs[2];
    if (vkAllocateCommandBuffers(g.device, &ai, cbs) != VK_SUCCESS) {
        fail("vkAllocateCommandBuffers failed");
        return false;
    }
    for (int i = 0; i < 2; i++) {
        Frame& f = g.frames[i];
        f.cb = cbs[i];
        VkSemaphoreCreateInfo si = info<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        VkFenceCreateInfo fi = info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        // Created signalled, so that a wait on the fence of a frame not yet submitted returns at
        // once instead of hanging.
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (vkCreateSemaphore(g.device, &si, nullptr, &f.acquired) != VK_SUCCESS) f.acquired = VK_NULL_HANDLE;
        if (vkCreateSemaphore(g.device, &si, nullptr, &f.rendered) != VK_SUCCESS) f.rendered = VK_NULL_HANDLE;
        if (vkCreateFence(g.device, &fi, nullptr, &f.fence) != VK_SUCCESS) f.fence = VK_NULL_HANDLE;
        if (!f.acquired || !f.rendered || !f.fence) {
            fail("sync object creation failed");
            return false;
        }
    }
    return true;
}

// Gives an image its own device-local allocation, bound at offset 0. On failure the image itself
// stays alive and the caller's cleanup must release it; *mem is null unless the allocation
// succeeded.
bool alloc_bind_image(VkImage img, VkDeviceMemory* mem, const char* why) {
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(g.device, img, &req);
    const int type = find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) {
        fail("no device-local memory");
        return false;
    }
    VkMemoryAllocateInfo ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (vkAllocateMemory(g.device, &ai, nullptr, mem) != VK_SUCCESS) {
        *mem = VK_NULL_HANDLE;
        fail(why);
        return false;
    }
    return vkBindImageMemory(g.device, img, *mem, 0) == VK_SUCCESS;
}

// Shared description of the images made here: 2D, one mip level, one layer, one sample, optimal
// tiling. The tiling rules out direct writes by the CPU, so pixels travel through staging buffers.
VkImageCreateInfo image_info(VkFormat fmt, uint32_t w, uint32_t h, VkImageUsageFlags usage) {
    VkImageCreateInfo ci = info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = fmt;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return ci;
}

// Creates the colour image that holds VRAM at the internal scale; scale 4 gives 4096 x 2048. The
// view is added later by create_render_targets.
bool create_vram_image() {
    const uint32_t w = 1024u * uint32_t(g.scale), h = 512u * uint32_t(g.scale);
    VkImageCreateInfo ci = image_info(VK_FORMAT_R8G8B8A8_UNORM, w, h,
                                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (vkCreateImage(g.device, &ci, nullptr, &g.vram_img.img) != VK_SUCCESS) {
        g.vram_img.img = VK_NULL_HANDLE;
        fail("vram image create failed");
        return false;
    }
    g.vram_img.layout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!alloc_bind_image(g.vram_img.img, &g.vram_img.mem, "vram memory alloc failed")) return false;
    // Records the clear but does not submit it. The command buffer stays open, and
    // create_render_targets adds its own clears to it before one sync runs them all.
    VkCommandBuffer cb = begin_oneshot();
    clear_colour_image(cb, &g.vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g.work_pending = true;
    return true;
}

// Prefers the 24-bit depth format and falls back to the 32-bit float one. Vulkan requires support
// for at least one of the two as an attachment. Both carry the 8-bit stencil that the pipelines
// test.
VkFormat choose_ds_format() {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(g.phys, VK_FORMAT_D24_UNORM_S8_UINT, &p);
    if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return VK_FORMAT_D24_UNORM_S8_UINT;
    vkGetPhysicalDeviceFormatProperties(g.phys, VK_FORMAT_D32_SFLOAT_S8_UINT, &p);
    if (p.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return VK_FORMAT_D32_SFLOAT_S8_UINT;
    return VK_FORMAT_D24_UNORM_S8_UINT;
}

bool create_descriptors() {
    VkDescriptorSetLayoutBinding b[2]{};
    b[0].binding = 0;
    b[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b[0].descriptorCount = 1;
    b[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = 1;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(g.device, &li, nullptr, &g.dsl_tex) != VK_SUCCESS) {
        g.dsl_tex = VK_NULL_HANDLE;
        fail("dsl tex");
        return false;
    }
    // The blit layout is the same as the texture layout: one sampled image for the fragment stage.
    if (vkCreateDescriptorSetLayout(g.device, &li, nullptr, &g.dsl_blit) != VK_SUCCESS) {
        g.dsl_blit = VK_NULL_HANDLE;
        fail("dsl blit");
        return false;
    }
    // The binding array can be reused because each create call has already consumed it. The pack
    // layout has two bindings: the image it samples and the storage image it writes.
    b[0].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    b[1].binding = 1;
    b[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    b[1].descriptorCount = 1;
    b[1].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    li.bindingCount = 2;
    if (vkCreateDescriptorSetLayout(g.device, &li, nullptr, &g.dsl_pack) != VK_SUCCESS) {
        g.dsl_pack = VK_NULL_HANDLE;
        fail("dsl pack");
        return false;
    }
    // The counts must cover every set allocated below: one texture set, one pack set and the blit
    // ring, so 66 sets leave 64 for the ring. Each set holds one sampler, and the pack set also
    // the single storage image. A larger kBlitSets needs both 66s raised.
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 66},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo pi = info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pi.maxSets = 66;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (vkCreateDescriptorPool(g.device, &pi, nullptr, &g.dpool) != VK_SUCCESS) {
        g.dpool = VK_NULL_HANDLE;
        fail("desc pool");
        return false;
    }
    VkDescriptorSetAllocateInfo ai = info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = g.dpool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g.dsl_tex;
    VkDescriptorSet tex = VK_NULL_HANDLE, pack = VK_NULL_HANDLE;
    bool ok = vkAllocateDescriptorSets(g.device, &ai, &tex) == VK_SUCCESS;
    ai.pSetLayouts = &g.dsl_pack;
    ok = ok && vkAllocateDescriptorSets(g.device, &ai, &pack) == VK_SUCCESS;
    if (!ok) {
        fail("desc set alloc");
        return false;
    }
    g.ds_tex = tex;
    g.ds_pack = pack;
    // One allocation call takes one layout per set, so the same blit layout is repeated. These
    // sets are left unwritten here; take_blit_set points each at an image when it is handed out.
    VkDescriptorSetLayout ring[kBlitSets];
    std::fill(ring, ring + kBlitSets, g.dsl_blit);
    ai.descriptorSetCount = kBlitSets;
    ai.pSetLayouts = ring;
    if (vkAllocateDescriptorSets(g.device, &ai, g.ds_blit_ring) != VK_SUCCESS) {
        fail("blit set alloc");
        return false;
    }
    // The layouts named here are promises about the time of use: raw_img must be in
    // SHADER_READ_ONLY_OPTIMAL when drawn from but in GENERAL when the pack shader writes it, and
    // vram_img must be readable by shaders during the pack.
    VkDescriptorImageInfo raw{g.samp, g.raw_img.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo vr{g.samp, g.vram_img.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo st{VK_NULL_HANDLE, g.raw_img.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w[3]{};
    for (auto& x : w) {
        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        x.descriptorCount = 1;
        x.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    }
    w[0].dstSet = g.ds_tex;
    w[0].pImageInfo = &raw;
    w[1].dstSet = g.ds_pack;
    w[1].pImageInfo = &vr;
    w[2].dstSet = g.ds_pack;
    w[2].dstBinding = 1;
    w[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w[2].pImageInfo = &st;
    vkUpdateDescriptorSets(g.device, 3, w, 0, nullptr);
    return true;
}

// Creates a pipeline layout with one push-constant range from offset 0 and at most one descriptor
// set; a null set pointer means none. The stages and size must agree with the vkCmdPushConstants
// calls that use the layout.
bool make_layout(const VkDescriptorSetLayout* set, VkShaderStageFlags stages, uint32_t pc_size,
                 VkPipelineLayout* out, const char* why) {
    VkPushConstantRange r{stages, 0, pc_size};
    VkPipelineLayoutCreateInfo ci = info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    ci.setLayoutCount = set ? 1 : 0;
    ci.pSetLayouts = set;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &r;
    if (vkCreatePipelineLayout(g.device, &ci, nullptr, out) != VK_SUCCESS) {
        *out = VK_NULL_HANDLE;
        fail(why);
        return false;
    }
    return true;
}

// Makes the four pipeline layouts, the shader modules and the compute pipeline. Graphics pipelines
// are not built here but on first use by get_pipeline, so their six modules stay in g until the
// release.
bool create_pipeline_objects() {
    if (!make_layout(nullptr, VK_SHADER_STAGE_VERTEX_BIT, sizeof(GeoPc), &g.pl_geo, "pl geo")) return false;
    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    if (!make_layout(&g.dsl_tex, vf, 48, &g.pl_tex, "pl tex")) return false;
    if (!make_layout(&g.dsl_blit, vf, 48, &g.pl_blit, "pl blit")) return false;
    if (!make_layout(&g.dsl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 12, &g.pl_pack, "pl pack")) return false;
    g.mod_geo_vert = make_module(spv_geo_vert, spv_geo_vert_size);
    g.mod_geo_frag = make_module(spv_geo_frag, spv_geo_frag_size);
    g.mod_tex_vert = make_module(spv_geo_tex_vert, spv_geo_tex_vert_size);
    g.mod_tex_frag = make_module(spv_geo_tex_frag, spv_geo_tex_frag_size);
    g.mod_blit_vert = make_module(spv_blit_vert, spv_blit_vert_size);
    g.mod_blit_frag = make_module(spv_blit_frag, spv_blit_frag_size);
    if (!g.mod_geo_vert || !g.mod_geo_frag || !g.mod_tex_vert || !g.mod_tex_frag || !g.mod_blit_vert ||
        !g.mod_blit_frag) {
        fail("shader module failed");
        return false;
    }
    VkShaderModule comp = make_module(spv_pack_comp, spv_pack_comp_size);
    if (!comp) {
        fail("pack module failed");
        return false;
    }
    VkComputePipelineCreateInfo ci = info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = comp;
    ci.stage.pName = "main";
    ci.layout = g.pl_pack;
    const VkResult r = vkCreateComputePipelines(g.device, VK_NULL_HANDLE, 1, &ci, nullptr, &g.pipe_pack);
    // A module may go as soon as its pipeline is built. Destroying it before the result is checked
    // covers success and failure alike.
    vkDestroyShaderModule(g.device, comp, nullptr);
    if (r != VK_SUCCESS) {
        g.pipe_pack = VK_NULL_HANDLE;
        fail("pack pipeline failed");
        return false;
    }
    return true;
}

// Builds everything drawing needs, in dependency order: views and images, render pass,
// framebuffer, sampler, descriptors, pipelines, then the vertex buffers. The render pass needs the
// stencil format, the framebuffer needs the pass and the views, and the descriptors need the
// sampler.
bool create_render_targets() {
    VkImageViewCreateInfo vi = info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = g.vram_img.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(g.device, &vi, nullptr, &g.vram_img.view) != VK_SUCCESS) {
        g.vram_img.view = VK_NULL_HANDLE;
        fail("vram image view failed");
        return false;
    }
    const uint32_t sw = 1024u * uint32_t(g.scale), sh = 512u * uint32_t(g.scale);
    // The raw image keeps 16-bit integer cells at the unscaled 1024 x 512 size whatever the scale.
    // STORAGE lets the compute pack write it and SAMPLED lets the textured draws read it.
    if (!make_image(VK_FORMAT_R16_UINT, 1024, 512,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                        VK_IMAGE_USAGE_STORAGE_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &g.raw_img, true))
        return false;
    g.ds_format = choose_ds_format();
    if (!make_image(g.ds_format, sw, sh,
                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                    VK_IMAGE_ASPECT_STENCIL_BIT, &g.ds_img, true))
        return false;
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, sw, sh, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &g.scratch_img, true))
        return false;
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, 1024, 512, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &g.up_img, true))
        return false;

    // The clears are needed for more than their zeros: they take the images out of the undefined
    // layout into those that later code and the render pass expect to find them in.
    VkCommandBuffer cb = begin_oneshot();
    clear_colour_image(cb, &g.raw_img, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    clear_ds_image(cb, &g.ds_img);
    g.work_pending = true;

    VkAttachmentDescription att[2]{};
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    // Each pass adds to what earlier passes drew, so colour and stencil are both loaded and
    // stored. Clearing or discarding either would lose VRAM contents or the mask bits between
    // passes. Depth itself is not used and may be dropped.
    att[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Equal initial and final layouts mean the pass makes no transition of its own, so the layout
    // tracked in Image stays right. The image has to be in this layout already, which begin_pass
    // ensures.
    att[0].initialLayout = att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[1].format = g.ds_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].initialLayout = att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference cref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference dref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &cref;
    sub.pDepthStencilAttachment = &dref;
    VkRenderPassCreateInfo rp = info<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    rp.attachmentCount = 2;
    rp.pAttachments = att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    if (vkCreateRenderPass(g.device, &rp, nullptr, &g.rpass) != VK_SUCCESS) {
        g.rpass = VK_NULL_HANDLE;
        fail("render pass failed");
        return false;
    }
    g.fbo = make_framebuffer(g.vram_img.view, g.ds_img.view, sw, sh);
    if (!g.fbo) {
        fail("framebuffer failed");
        return false;
    }
    VkSamplerCreateInfo si = info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    // Nearest filtering keeps texels exact: raw_img holds integers, which cannot be filtered
    // linearly.
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(g.device, &si, nullptr, &g.samp) != VK_SUCCESS) {
        g.samp = VK_NULL_HANDLE;
        fail("sampler failed");
        return false;
    }
    if (!create_descriptors() || !create_pipeline_objects()) return false;
    // The vertex buffers stay mapped as long as they live, and vertices are written straight
    // through g.vmap and g.tmap. The size is multiplied as VkDeviceSize so that it is computed in
    // 64 bits.
    void* map = nullptr;
    if (!create_buffer_mapped(VkDeviceSize(kGeoRing) * sizeof(GeoVertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &g.vbuf,
                              &g.vmem, &map))
        return false;
    g.vmap = static_cast<GeoVertex*>(map);
    if (!create_buffer_mapped(VkDeviceSize(kTexRing) * sizeof(TexVertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, &g.tbuf,
                              &g.tmem, &map))
        return false;
    g.tmap = static_cast<TexVertex*>(map);
    // Submits the clears recorded so far and waits for them, so the images have their starting
    // contents and layouts before the first upload.
    vk_gpu_sync_internal();
    g.ready = true;
    // The corners are inclusive: 0 to 1023 by 0 to 511 covers all 1024 x 512 cells.
    up_add(0, 0, 1023, 511);
    flush_cpu_upload();
    return true;
}

// Destroys the buffer before freeing the memory bound to it, and accepts null handles. Memory that
// is still mapped is unmapped by the free. Nulling both makes a second call harmless.
void destroy_buffer(VkBuffer* b, VkDeviceMemory* m) {
    if (*b) vkDestroyBuffer(g.device, *b, nullptr);
    if (*m) vkFreeMemory(g.device, *m, nullptr);
    *b = VK_NULL_HANDLE;
    *m = VK_NULL_HANDLE;
}

// Releases whatever exists, in the reverse order of creation; the settings made before the
// context (scale, present mode, the bound VRAM) stay.
void destroy_all() {
    // Device objects can be released only through a live device and its loaded functions. After a
    // failed start either may be absent, so each step below tests its handle.
    if (g.device && vkDestroyDevice) {
        if (vkDeviceWaitIdle) vkDeviceWaitIdle(g.device);
        // The sync also empties the pending staging list. A pending buffer that found no cache
        // slot is known to that list alone, so the loop over g.staging below would not release it.
        // The queue is set once the device functions have loaded, so the test also skips a
        // half-filled table.
        if (vkCmdDraw && g.queue) vk_gpu_sync_internal();
        present_release();
        wide_free_all();
        for (Staging& s : g.staging)
            if (s.buf) staging_destroy(s.buf, s.mem);
        for (VkPipeline& p : g.pipe_cache)
            if (p) vkDestroyPipeline(g.device, p, nullptr), p = VK_NULL_HANDLE;
        if (g.pipe_pack) vkDestroyPipeline(g.device, g.pipe_pack, nullptr);
        for (VkShaderModule m : {g.mod_geo_vert, g.mod_geo_frag, g.mod_tex_vert, g.mod_tex_frag, g.mod_blit_vert,
                                 g.mod_blit_frag})
            if (m) vkDestroyShaderModule(g.device, m, nullptr);
        for (VkPipelineLayout l : {g.pl_geo, g.pl_tex, g.pl_blit, g.pl_pack})
            if (l) vkDestroyPipelineLayout(g.device, l, nullptr);
        if (g.dpool) vkDestroyDescriptorPool(g.device, g.dpool, nullptr);
        for (VkDescriptorSetLayout l : {g.dsl_tex, g.dsl_blit, g.dsl_pack})
            if (l) vkDestroyDescriptorSetLayout(g.device, l, nullptr);
        if (g.samp) vkDestroySampler(g.device, g.samp, nullptr);
        if (g.fbo) vkDestroyFramebuffer(g.device, g.fbo, nullptr);
        if (g.rpass) vkDestroyRenderPass(g.device, g.rpass, nullptr);
        destroy_buffer(&g.vbuf, &g.vmem);
        destroy_buffer(&g.tbuf, &g.tmem);
        for (Image* im : {&g.vram_img, &g.raw_img, &g.ds_img, &g.scratch_img, &g.up_img}) destroy_image(im);
        for (Frame& f : g.frames) {
            if (f.acquired) vkDestroySemaphore(g.device, f.acquired, nullptr);
            if (f.rendered) vkDestroySemaphore(g.device, f.rendered, nullptr);
            if (f.fence) vkDestroyFence(g.device, f.fence, nullptr);
        }
        destroy_swapchain();
        // Destroying a pool frees the command buffers allocated from it, which is why the frame
        // buffers and the work buffer have no release of their own.
        if (g.work_pool) vkDestroyCommandPool(g.device, g.work_pool, nullptr);
        if (g.frame_pool) vkDestroyCommandPool(g.device, g.frame_pool, nullptr);
        vkDestroyDevice(g.device, nullptr);
    }
    if (g.instance) {
        // The surface must outlive the swapchain made for it and go before the instance; the same
        // holds for the messenger and the instance.
        if (g.surface) vkDestroySurfaceKHR(g.instance, g.surface, nullptr);
        if (g.messenger && s_destroy_messenger) s_destroy_messenger(g.instance, g.messenger, nullptr);
        vkDestroyInstance(g.instance, nullptr);
    }
    if (s_library_loaded) SDL_Vulkan_UnloadLibrary();
    s_library_loaded = false;
    // The buffer went with its pool. A stale handle here would make begin_oneshot skip the
    // allocation and begin a dead buffer in the next context.
    s_work_cb_obj = VK_NULL_HANDLE;
    // Puts every flag, counter and handle back to its default, the lost flag among them, and
    // carries over three settings. The validation report and the two failure counters are not part
    // of State, so they survive as well.
    State fresh;
    fresh.present_mode_req = g.present_mode_req;
    fresh.scale = g.scale;
    fresh.vram = g.vram;
    g = fresh;
#define KV_VK_CLEAR(n) n = nullptr;
    // The pointers belonged to the destroyed device. Nulling them also makes the tests at the top
    // of this function right if it runs again after a failed start.
    KV_VK_DEVICE_FNS(KV_VK_CLEAR)
#undef KV_VK_CLEAR
}

}  // namespace

// Returns false for a lost device alone; any other result, an error code included, counts as true.
// On a loss it takes the renderer out of service, so vk_renderer_ready answers 0 from then on.
bool device_ok(VkResult r, const char* what) {
    if (r != VK_ERROR_DEVICE_LOST) return true;
    // Several calls in a row may report the same loss; the flag makes the message and the state
    // change happen once.
    if (!g.lost) {
        std::fprintf(stderr, "kelvaroth: vulkan: device lost (%s)\n", what);
        // Drawing stops here; the CPU copy of VRAM stays what it last was, and the release
        // waits for the host.
        g.lost = true;
        g.ready = false;
        g.ctx_ok = false;
    }
    return false;
}

// Progress messages go to stdout with a newline added, while fail writes errors to stderr. The
// flush makes the line appear at once even when stdout is a pipe or a file.
void vk_log(const char* fmt, ...) {
    std::printf("kelvaroth: vulkan: ");
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    std::fflush(stdout);
}

uint64_t now_ticks() { return SDL_GetPerformanceCounter(); }
// Multiplies before dividing to keep precision: 25000 ticks at 10 MHz give 2500 microseconds. The
// result wraps at 32 bits, after about 71 minutes, so it suits short intervals.
uint32_t ticks_to_us(uint64_t ticks) { return uint32_t(ticks * 1000000ull / SDL_GetPerformanceFrequency()); }
// Half a scaled pixel, less 1/64, in VRAM units: 0.484375 at scale 1, 0.109375 at scale 4. The
// value stays positive for scales below 32.
float bias() { return 0.5f / float(g.scale) - 0.015625f; }

// Returns the one open work command buffer, beginning it if none is open. Calls between two syncs
// therefore share a buffer and run in the order recorded. The caller does not end or submit it;
// vk_gpu_sync_internal does. Returns a null handle if the allocation fails.
VkCommandBuffer begin_oneshot() {
    // Counts requests, not command buffers: three calls in one interval add 3 although they share
    // one buffer.
    g.perf_cur.oneshot++;
    if (g.work_cb) return g.work_cb;
    if (!s_work_cb_obj) {
        VkCommandBufferAllocateInfo ai = info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = g.work_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(g.device, &ai, &s_work_cb_obj) != VK_SUCCESS) {
            s_work_cb_obj = VK_NULL_HANDLE;
            return VK_NULL_HANDLE;
        }
    }
    VkCommandBufferBeginInfo bi = info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Valid because the buffer is either fresh or was reset with its pool by the last sync;
    // beginning a buffer that is still executing is not allowed.
    vkBeginCommandBuffer(s_work_cb_obj, &bi);
    g.work_cb = s_work_cb_obj;
    return g.work_cb;
}

// Submits the open work, waits until the GPU is idle, then recycles all that the work was using:
// the command pool, pending staging buffers, blit descriptor sets and the used front of the vertex
// buffers. Afterwards a handle obtained earlier from begin_oneshot is no longer recording and must
// be fetched again.
void vk_gpu_sync_internal() {
    g.perf_cur.sync++;
    if (g.work_cb) {
        vkEndCommandBuffer(g.work_cb);
        VkSubmitInfo si = info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = 1;
        si.pCommandBuffers = &g.work_cb;
        if (!g.lost) {
            // Starts as lost so that the hook can skip the real submit. With s_lose_after = 3, two
            // submissions go through (3 to 2, 2 to 1); the third brings it to 0 and reports the
            // loss. At 0 or below the hook is off.
            VkResult r = VK_ERROR_DEVICE_LOST;
            if (s_lose_after <= 0 || --s_lose_after > 0) r = vkQueueSubmit(g.queue, 1, &si, VK_NULL_HANDLE);
            if (device_ok(r, "vkQueueSubmit")) g.perf_cur.submit++;
        }
        g.work_cb = VK_NULL_HANDLE;
        g.work_pending = true;  // a submitted buffer is waited for before it is reset
    }
    if (g.work_pending) {
        const uint64_t t0 = now_ticks();
        if (!g.lost) device_ok(vkQueueWaitIdle(g.queue), "vkQueueWaitIdle");
        g.perf_cur.wait_us += ticks_to_us(now_ticks() - t0);
        // Nothing may still be executing when the pool is reset, hence the wait before it. The
        // reset returns s_work_cb_obj to its initial state without freeing it, so begin_oneshot
        // can use the same handle again.
        vkResetCommandPool(g.device, g.work_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
        g.work_pending = false;
    }
    // Only after the wait may the staging buffers be reused or destroyed, since the submitted
    // copies read or wrote them.
    for (int i = 0; i < g.pending_n; i++) staging_release(g.pending_buf[i], g.pending_mem[i]);
    g.pending_n = 0;
    g.ds_blit_idx = 0;
    // Vertices from vbase on are gathered but not yet drawn. With the GPU idle, the space before
    // them is free, so they move to the front: vbase 300 and vcount 60 take entries 300 to 359 to
    // 0 to 59. The ranges may overlap, hence memmove. Doing this before the wait would overwrite
    // vertices still being read.
    if (g.vmap && g.vbase) {
        std::memmove(g.vmap, g.vmap + g.vbase, size_t(g.vcount) * sizeof(GeoVertex));
        g.vbase = 0;
    }
    if (g.tmap && g.tbase) {
        std::memmove(g.tmap, g.tmap + g.tbase, size_t(g.tcount) * sizeof(TexVertex));
        g.tbase = 0;
    }
}

// Moves an image to another layout and updates the tracked one. The tracked value changes at
// recording time, so it describes the image at the end of the commands recorded so far, and
// barriers must be recorded in the order they will run.
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* tracked, VkImageLayout to, VkImageAspectFlags aspect) {
    // No barrier is recorded when the layout already fits, so this gives no ordering between two
    // writes in the same layout; begin_pass adds barriers of its own for that.
    if (*tracked == to) return;
    const AccessStage a = access_of(*tracked), b = access_of(to);
    VkImageMemoryBarrier br = info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    br.srcAccessMask = a.access;
    br.dstAccessMask = b.access;
    br.oldLayout = *tracked;
    br.newLayout = to;
    br.srcQueueFamilyIndex = br.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    br.image = img;
    br.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, a.stage, b.stage, 0, 0, nullptr, 0, nullptr, 1, &br);
    *tracked = to;
}

// Creates an image with its memory and, if asked, a view. On failure the parts already made stay
// in *out, so the caller must pass it to destroy_image or leave it to destroy_all.
bool make_image(VkFormat fmt, uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                Image* out, bool view) {
    VkImageCreateInfo ci = image_info(fmt, w, h, usage);
    if (vkCreateImage(g.device, &ci, nullptr, &out->img) != VK_SUCCESS) {
        out->img = VK_NULL_HANDLE;
        fail("image create failed");
        return false;
    }
    out->layout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!alloc_bind_image(out->img, &out->mem, "image memory alloc failed")) return false;
    if (!view) return true;
    VkImageViewCreateInfo vi = info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = out->img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    if (vkCreateImageView(g.device, &vi, nullptr, &out->view) != VK_SUCCESS) {
        out->view = VK_NULL_HANDLE;
        fail("image view failed");
        return false;
    }
    return true;
}

// View first, then image, then memory, as each depends on the next. The GPU must be done with the
// image. Resetting the struct also clears the tracked layout, so the slot can be filled again.
void destroy_image(Image* im) {
    if (im->view) vkDestroyImageView(g.device, im->view, nullptr);
    if (im->img) vkDestroyImage(g.device, im->img, nullptr);
    if (im->mem) vkFreeMemory(g.device, im->mem, nullptr);
    *im = Image{};
}

// Makes a buffer with its own memory, mapped from the start. All or nothing: on failure every
// output is null. The memory is host-coherent, so CPU writes need no flush, but writing while the
// GPU reads is still up to the caller to avoid.
bool create_buffer_mapped(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem,
                          void** map) {
    *buf = VK_NULL_HANDLE;
    *mem = VK_NULL_HANDLE;
    *map = nullptr;
    VkBufferCreateInfo bi = info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(g.device, &bi, nullptr, buf) != VK_SUCCESS) {
        *buf = VK_NULL_HANDLE;
        // Failures are printed for vertex buffers, whose loss stops the start. A staging failure
        // is left for the caller of make_staging to deal with.
        if (usage == VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) fail("vertex buffer failed");
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g.device, *buf, &req);
    const int type =
        find_memory(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    // Keeps the index valid when no type was found; the test on the next line then fails on type
    // before any allocation is tried.
    ai.memoryTypeIndex = uint32_t(std::max(type, 0));
    if (type < 0 || vkAllocateMemory(g.device, &ai, nullptr, mem) != VK_SUCCESS) {
        *mem = VK_NULL_HANDLE;
        destroy_buffer(buf, mem);
        if (usage == VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) fail("vertex buffer memory failed");
        return false;
    }
    if (vkBindBufferMemory(g.device, *buf, *mem, 0) != VK_SUCCESS ||
        vkMapMemory(g.device, *mem, 0, VK_WHOLE_SIZE, 0, map) != VK_SUCCESS) {
        destroy_buffer(buf, mem);
        *map = nullptr;
        if (usage == VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) fail("vertex buffer memory failed");
        return false;
    }
    return true;
}

// Returns a mapped transfer buffer of at least the given size, from the cache if possible. The
// caller hands it back with staging_release once the GPU is done with it, or gives it to
// staging_pending while recorded commands still use it.
bool make_staging(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, void** map) {
    if (s_fail_staging > 0) {
        s_fail_staging--;
        return false;
    }
    int best = -1;
    for (int i = 0; i < kStagingCache; i++) {
        const Staging& s = g.staging[i];
        // Takes the smallest free buffer that is large enough. With free buffers of 256 KB and 64
        // KB, a request for 40 KB gets the 64 KB one and leaves the larger for a bigger copy.
        if (s.buf && !s.used && s.size >= size && (best < 0 || s.size < g.staging[best].size)) best = i;
    }
    if (best >= 0) {
        Staging& s = g.staging[best];
        s.used = true;
        *buf = s.buf;
        *mem = s.mem;
        *map = s.map;
        return true;
    }
    if (!create_buffer_mapped(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, buf, mem,
                              map))
        return false;
    g.perf_cur.alloc++;
    g.perf_cur.alloc_kb += uint32_t(size / 1024);
    // Enters the new buffer in the first empty slot, already marked as used. If all slots are
    // taken it stays outside the cache, works just the same, and is destroyed on release.
    for (Staging& s : g.staging)
        if (!s.buf) {
            s = Staging{*buf, *mem, size, *map, true};
            break;
        }
    return true;
}

// A cached buffer becomes free for the next make_staging and stays mapped; one outside the cache
// is destroyed here. In both cases the GPU must have finished with it.
void staging_release(VkBuffer buf, VkDeviceMemory mem) {
    for (Staging& s : g.staging)
        if (s.buf == buf) {
            s.used = false;
            return;
        }
    destroy_buffer(&buf, &mem);
}

// Unlike staging_release, this really destroys the buffer and empties its cache slot, so that
// make_staging cannot hand out a dead handle.
void staging_destroy(VkBuffer buf, VkDeviceMemory mem) {
    for (Staging& s : g.staging)
        if (s.buf == buf) s = Staging{};
    destroy_buffer(&buf, &mem);
}

// Keeps a staging buffer alive until the next sync, for copies that are recorded but not finished.
void staging_pending(VkBuffer buf, VkDeviceMemory mem) {
    // A full list is emptied by a sync, which submits and closes the open work buffer. The caller
    // must not go on recording into a handle it fetched before this call.
    if (g.pending_n >= kPendingMax) vk_gpu_sync_internal();
    g.pending_buf[g.pending_n] = buf;
    g.pending_mem[g.pending_n] = mem;
    g.pending_n++;
}

// Returns the graphics pipeline for one combination of states, building it on first use. Kind 0 is
// the plain geometry, 1 the textured geometry and any other the blit. A failure returns a null
// handle that is not cached, so the next call tries again.
VkPipeline get_pipeline(int kind, int blend, int stencil, int colour_off) {
    // Mixed-radix index: colour_off takes 0 or 1, stencil 0 to 2, blend 0 to 9. Kind 1, blend 3,
    // stencil 2, colour_off 1 gives 60 + 18 + 4 + 1 = 83. A value outside its range would land on
    // another combination's slot.
    const int idx = kind * 60 + blend * 6 + stencil * 2 + colour_off;
    if (g.pipe_cache[idx]) return g.pipe_cache[idx];
    VkPipelineShaderStageCreateInfo st[2]{};
    for (auto& s : st) {
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.pName = "main";
    }
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkVertexInputBindingDescription bind{0, 0, VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[15]{};
    VkPipelineVertexInputStateCreateInfo vin = info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    VkPipelineLayout layout = g.pl_geo;
    if (kind == 0) {
        st[0].module = g.mod_geo_vert;
        st[1].module = g.mod_geo_frag;
        bind.stride = sizeof(GeoVertex);
        // The offsets are written out by hand and must follow the field order of GeoVertex: the
        // fields read here end at byte 52 + 16 = 68. A change to the struct or to the vertex
        // shader's locations needs the same change here.
        attrs[0] = {0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
        attrs[1] = {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8};
        attrs[2] = {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 24};
        attrs[3] = {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 40};
        attrs[4] = {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 52};
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &bind;
        vin.vertexAttributeDescriptionCount = 5;
        vin.pVertexAttributeDescriptions = attrs;
    } else if (kind == 1) {
        st[0].module = g.mod_tex_vert;
        st[1].module = g.mod_tex_frag;
        layout = g.pl_tex;
        bind.stride = sizeof(TexVertex);
        attrs[0] = {0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
        attrs[1] = {1, 0, VK_FORMAT_R32G32_SFLOAT, 8};
        attrs[2] = {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16};
        attrs[3] = {3, 0, VK_FORMAT_R32G32_SFLOAT, 32};
        attrs[4] = {4, 0, VK_FORMAT_R32G32_SFLOAT, 40};
        attrs[5] = {5, 0, VK_FORMAT_R32_SFLOAT, 48};
        attrs[6] = {6, 0, VK_FORMAT_R32_SFLOAT, 52};
        attrs[7] = {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56};
        attrs[8] = {8, 0, VK_FORMAT_R32_SFLOAT, 72};
        attrs[9] = {9, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 76};
        // Five three-float attributes at locations 10 to 14, 12 bytes apart: offsets 92, 104, 116,
        // 128 and 140, so the data read ends at byte 152 of a TexVertex.
        for (uint32_t k = 0; k < 5; k++) attrs[10 + k] = {10 + k, 0, VK_FORMAT_R32G32B32_SFLOAT, 92 + 12 * k};
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &bind;
        vin.vertexAttributeDescriptionCount = 15;
        vin.pVertexAttributeDescriptions = attrs;
    } else {
        st[0].module = g.mod_blit_vert;
        st[1].module = g.mod_blit_frag;
        layout = g.pl_blit;
    }
    VkPipelineInputAssemblyStateCreateInfo ia = info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // The counts are fixed but the rectangles are dynamic, so one pipeline serves any target size.
    // Whoever draws must have set viewport, scissor and stencil reference in the command buffer.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds = info<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    ds.stencilTestEnable = VK_TRUE;
    VkStencilOpState so{};
    so.failOp = so.depthFailOp = VK_STENCIL_OP_KEEP;
    // Only the lowest stencil bit takes part, as the mask bit of a pixel.
    so.compareMask = so.writeMask = 1;
    so.compareOp = stencil == 0 ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_EQUAL;
    // Mode 0 writes the reference wherever it draws. Mode 1 draws where the bit equals the
    // reference and leaves it. Mode 2 also flips it: with reference 0 the first triangle over a
    // pixel passes and sets 1, so a second one over it fails and the pixel is drawn once.
    so.passOp = stencil == 0 ? VK_STENCIL_OP_REPLACE : stencil == 1 ? VK_STENCIL_OP_KEEP : VK_STENCIL_OP_INVERT;
    ds.front = ds.back = so;
    VkPipelineColorBlendAttachmentState cba{};
    // With colour off, a draw changes the stencil and leaves the pixels alone.
    cba.colorWriteMask = colour_off ? 0
                                    : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                          VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb = info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    // With source 0.8 over destination 0.4: mode 1 averages to 0.6, mode 2 adds to 1.2, stored as
    // 1.0, mode 3 subtracts source from destination, stored as 0, and mode 4 adds a quarter of the
    // source for 0.6. Alpha is taken from the source in each mode. The struct is read through
    // cb.pAttachments at creation, so setting it this late works.
    if (blend) {
        cba.blendEnable = VK_TRUE;
        cba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        cba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        cba.alphaBlendOp = VK_BLEND_OP_ADD;
        cba.colorBlendOp = blend == 3 ? VK_BLEND_OP_REVERSE_SUBTRACT : VK_BLEND_OP_ADD;
        cba.srcColorBlendFactor = blend == 1 || blend == 4 ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_ONE;
        cba.dstColorBlendFactor = blend == 1 ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_ONE;
        const float k = blend == 1 ? 0.5f : blend == 4 ? 0.25f : 1.0f;
        for (float& c : cb.blendConstants) c = k;
    }
    const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dy = info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = 3;
    dy.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo ci = info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    ci.stageCount = 2;
    ci.pStages = st;
    ci.pVertexInputState = &vin;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = layout;
    ci.renderPass = g.rpass;
    VkPipeline p = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(g.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS) {
        fail("graphics pipeline create failed");
        return VK_NULL_HANDLE;
    }
    g.pipe_cache[idx] = p;
    return p;
}

// Creates the swapchain for the window's present size. It overwrites g.swapchain and passes no old
// one, so an existing swapchain has to go through destroy_swapchain first.
bool create_swapchain() {
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g.phys, g.surface, &caps) != VK_SUCCESS) {
        fail("vkCreateSwapchainKHR failed");
        return false;
    }
    VkSurfaceFormatKHR fmts[16];
    uint32_t nf = 16;
    // VK_INCOMPLETE is positive and passes: a surface with more than 16 formats just has the first
    // 16 considered.
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(g.phys, g.surface, &nf, fmts) < 0 || nf == 0) {
        fail("vkCreateSwapchainKHR failed");
        return false;
    }
    // The first format offered is the fallback if the 8-bit BGRA one with sRGB colour space is not
    // in the list.
    VkSurfaceFormatKHR fmt = fmts[0];
    for (uint32_t i = 0; i < nf; i++)
        if (fmts[i].format == VK_FORMAT_B8G8R8A8_UNORM && fmts[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            fmt = fmts[i];
    VkExtent2D ext = caps.currentExtent;
    // This special width means that the surface takes its size from the swapchain, so the window's
    // drawable size in pixels is used.
    if (ext.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        SDL_Vulkan_GetDrawableSize(g.win, &w, &h);
        ext = {uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
    }
    if (ext.width == 0 || ext.height == 0) return false;  // minimised: tried again at a later present
    // One image more than the minimum, so that acquiring need not wait for the presentation
    // engine. A maximum of 0 means no limit: minimum 2 and maximum 0 give 3, minimum 2 and maximum
    // 2 give 2.
    uint32_t count = caps.minImageCount + 1;
    if (caps.maxImageCount && count >= caps.maxImageCount) count = caps.maxImageCount;
    VkPresentModeKHR modes[8];
    uint32_t nm = 8;
    vkGetPhysicalDeviceSurfacePresentModesKHR(g.phys, g.surface, &nm, modes);
    const VkPresentModeKHR want = g.present_mode_req ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    // FIFO is the one mode Vulkan requires for every surface, so it stands when the wanted mode,
    // mailbox or immediate, is not offered.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    for (uint32_t i = 0; i < nm; i++)
        if (modes[i] == want) mode = want;
    VkSwapchainCreateInfoKHR ci = info<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    ci.surface = g.surface;
    ci.minImageCount = count;
    ci.imageFormat = fmt.format;
    ci.imageColorSpace = fmt.colorSpace;
    ci.imageExtent = ext;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    if (vkCreateSwapchainKHR(g.device, &ci, nullptr, &g.swapchain) != VK_SUCCESS) {
        g.swapchain = VK_NULL_HANDLE;
        fail("vkCreateSwapchainKHR failed");
        return false;
    }
    g.sc_format = fmt.format;
    g.sc_extent = ext;
    // On entry the count is the capacity offered for sc_images; the call replaces it with the
    // number of handles written.
    g.sc_count = 8;
    vkGetSwapchainImagesKHR(g.device, g.swapchain, &g.sc_count, g.sc_images);
    g.sc_creations++;
    return true;
}

// The GPU must be done with the images. The zeroed size is also what vk_renderer_swapchain_info
// reports until a new swapchain exists. Works when there is none.
void destroy_swapchain() {
    if (g.swapchain) vkDestroySwapchainKHR(g.device, g.swapchain, nullptr);
    g.swapchain = VK_NULL_HANDLE;
    g.sc_count = 0;
    g.sc_extent = {0, 0};
}

void begin_vram_pass(VkCommandBuffer cb) {
    const uint32_t w = 1024u * uint32_t(g.scale), h = 512u * uint32_t(g.scale);
    begin_pass(cb, &g.vram_img, &g.ds_img, g.fbo, w, h);
}

// Makes the colour image ready, orders this pass after earlier ones, and begins the render pass
// with a full-size viewport. The stencil image must already be in its attachment layout, as
// clear_ds_image leaves it. Scissor and stencil reference are left to the caller, as is ending the
// pass.
void begin_pass(VkCommandBuffer cb, Image* col, Image* ds, VkFramebuffer fb, uint32_t w, uint32_t h) {
    img_to(cb, col->img, &col->layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkImageMemoryBarrier b[2]{};
    for (auto& x : b) {
        x.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    }
    // Layouts stay the same in both barriers; they are there for order. Each pass loads what the
    // last one stored, and the render pass declares no dependencies, so without them a pass could
    // read stencil or colour before the earlier writes are visible.
    b[0].srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b[0].dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b[0].oldLayout = b[0].newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    b[0].image = ds->img;
    // A combined depth-stencil image needs both aspects named in its barriers, although just the
    // stencil matters here.
    b[0].subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b[0]);
    b[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b[1].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b[1].oldLayout = b[1].newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b[1].image = col->img;
    b[1].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 1, &b[1]);
    VkRenderPassBeginInfo bi = info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    bi.renderPass = g.rpass;
    bi.framebuffer = fb;
    bi.renderArea = {{0, 0}, {w, h}};
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport vp{0, 0, float(w), float(h), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &vp);
}

// The order of the views must match the render pass: attachment 0 is colour, 1 is depth-stencil.
// Both images must have the formats of g.rpass and be at least w x h. Returns a null handle on
// failure, without a message.
VkFramebuffer make_framebuffer(VkImageView col, VkImageView ds, uint32_t w, uint32_t h) {
    VkImageView views[2] = {col, ds};
    VkFramebufferCreateInfo fi = info<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fi.renderPass = g.rpass;
    fi.attachmentCount = 2;
    fi.pAttachments = views;
    fi.width = w;
    fi.height = h;
    fi.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (vkCreateFramebuffer(g.device, &fi, nullptr, &fb) != VK_SUCCESS) return VK_NULL_HANDLE;
    return fb;
}

// Fills the image with zeros and leaves it in the given layout. Must be recorded outside a render
// pass, where clear commands of this kind are not allowed.
void clear_colour_image(VkCommandBuffer cb, Image* col, VkImageLayout to) {
    img_to(cb, col->img, &col->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, col->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    img_to(cb, col->img, &col->layout, to);
}

void clear_ds_image(VkCommandBuffer cb, Image* ds) {
    // The stencil is cleared through both aspects: a combined image moves between layouts whole.
    const VkImageAspectFlags ds_aspects = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    img_to(cb, ds->img, &ds->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, ds_aspects);
    VkClearDepthStencilValue dsz{0.0f, 0};
    VkImageSubresourceRange dsr{ds_aspects, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cb, ds->img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &dsz, 1, &dsr);
    // Written by hand because access_of has no entry for the attachment layout: through img_to the
    // stencil tests would not wait for the clear. The tracked layout is therefore also set by hand
    // at the end.
    VkImageMemoryBarrier b = info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = ds->img;
    b.subresourceRange = dsr;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
    ds->layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}

// Takes inclusive corners in unscaled VRAM cells and scales them. At scale 2, x from 10 to 19
// becomes offset 20 and width 20. Clamping keeps the offsets from going negative, which Vulkan
// forbids.
void set_scissor(VkCommandBuffer cb, int x1, int y1, int x2, int y2) {
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, 1023);
    y2 = std::min(y2, 511);
    // An empty or fully outside area, such as x1 = 1100 against the clamped x2 = 1023, keeps this
    // zero-size rectangle, which lets no pixel through.
    VkRect2D r{{0, 0}, {0, 0}};
    if (x2 >= x1 && y2 >= y1)
        r = {{x1 * g.scale, y1 * g.scale}, {uint32_t((x2 - x1 + 1) * g.scale), uint32_t((y2 - y1 + 1) * g.scale)}};
    vkCmdSetScissor(cb, 0, 1, &r);
}

// Hands out the next set of the ring, pointed at the given view. The image must be in
// SHADER_READ_ONLY_OPTIMAL when the draw runs.
VkDescriptorSet take_blit_set(VkImageView view) {
    // A set may not be rewritten while recorded or running commands use it, so a used-up ring
    // forces a sync, which puts the index back to 0. That also closes the open work buffer, so
    // take the set first and fetch the command buffer afterwards.
    if (g.ds_blit_idx > kBlitSets - 1) vk_gpu_sync_internal();
    VkDescriptorSet s = g.ds_blit_ring[g.ds_blit_idx++];
    VkDescriptorImageInfo ii{g.samp, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w = info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = s;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(g.device, 1, &w, 0, nullptr);
    return s;
}

void set_validation(void (*report)(const char*)) { s_validation_report = report; }

// Runs the whole start in dependency order. On failure it returns at once and leaves what exists
// in place; vk_renderer_init_context does the release.
bool init_context(SDL_Window* window) {
    g.win = window;
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
        fail("SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)");
        return false;
    }
    // Set right after the load, so that destroy_all balances it with one unload even when a later
    // step fails.
    s_library_loaded = true;
    if (!load_global() || !create_instance() || !load_instance()) return false;
    if (!SDL_Vulkan_CreateSurface(window, g.instance, &g.surface)) {
        g.surface = VK_NULL_HANDLE;
        fail("SDL_Vulkan_CreateSurface failed");
        return false;
    }
    if (!choose_device() || !create_device()) return false;
    if (!create_swapchain()) {
        // A zero-sized window makes create_swapchain return false without a message, so the
        // failure is named here. At the start this ends the Vulkan attempt rather than waiting for
        // the window to return.
        if (!g.swapchain) fail("vkCreateSwapchainKHR failed");
        return false;
    }
    if (!create_sync() || !create_vram_image() || !create_render_targets()) return false;
    g.ctx_ok = true;
    // Read after the setup has done its own submissions, so n counts from the first one after the
    // start. The cap keeps the 64-bit value within int. A switch of 0 or less leaves a value set
    // through vk_renderer_lose_device_after alone.
    if (const int64_t n = kv::switch_int(kv::Switch::VkLoseDevice); n > 0) s_lose_after = int(std::min<int64_t>(n, 1 << 30));
    vk_log("instance/device/swapchain/VRAM + raw mirror/pipelines ready");
    return true;
}

void release_context() { destroy_all(); }

}  // namespace kv::vk

extern "C" {

// Returns 1 on success and 0 on failure. A context that still exists is released first, so this
// also serves as a restart.
int vk_renderer_init_context(SDL_Window* window) {
    if (kv::vk::g.device || kv::vk::g.instance) kv::vk::release_context();
    if (kv::vk::init_context(window)) return 1;
    // A failed start releases what it made, so that the software fallback and a later retry
    // (the next session) begin from nothing.
    kv::vk::release_context();
    return 0;
}

void vk_renderer_shutdown(void) { kv::vk::release_context(); }

// Nonzero asks for mailbox, 0 for immediate. It is read in create_swapchain, so a swapchain that
// already exists keeps its mode. The setting survives a release.
void vk_renderer_set_present_mode(int mode) { kv::vk::g.present_mode_req = mode; }

// Both flags are needed: ctx_ok is set at the end of a complete start, ready once the render
// targets exist, and a lost device clears both.
int vk_renderer_ready(void) { return kv::vk::g.ctx_ok && kv::vk::g.ready ? 1 : 0; }

// Takes effect at the next vk_renderer_init_context; null turns validation off.
void vk_renderer_set_validation(void (*report)(const char* message)) { kv::vk::set_validation(report); }

// Makes the next n requests for a staging buffer fail, cached ones included, as the count is
// tested before the cache is searched.
void vk_renderer_fail_staging(int n) { kv::vk::s_fail_staging = n; }

// Work submission number n from now reports a lost device without reaching the GPU; 0 or less
// turns this off.
void vk_renderer_lose_device_after(int n) { kv::vk::s_lose_after = n; }

int vk_renderer_device_lost(void) { return kv::vk::g.lost ? 1 : 0; }

void vk_renderer_force_out_of_date(void) { kv::vk::g.force_out_of_date = true; }

// Each output may be null if it is not wanted. The count goes up with every successful creation,
// so a caller can tell a rebuilt swapchain from the old one even at the same size.
void vk_renderer_swapchain_info(int* w, int* h, int* creations) {
    if (w) *w = int(kv::vk::g.sc_extent.width);
    if (h) *h = int(kv::vk::g.sc_extent.height);
    if (creations) *creations = kv::vk::g.sc_creations;
}

}  // extern "C"
