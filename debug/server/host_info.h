// What the debug commands ask of the host shell, through functions the host installs when it
// starts the server; without them the commands answer as if nothing were configured.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::debug {

struct HostInfo {
    // The movie-skip settings and the game description in use (null path: none).
    void (*fmv_config)(int32_t* auto_skip, int32_t* total_table, int32_t* movie_id, int32_t* no_xa_hold,
                       const char** config_path);
    // Names the reason of the coming process exit in the run report (the text is kept, not copied).
    void (*set_exit_origin)(const char* origin);
    // Brings VRAM that the OpenGL or Vulkan back-end holds into the CPU copy.
    void (*sync_vram)(void);
    // Screenshot of the next presented frame: request (0 when refused), completions so far,
    // and whether the last one was written.
    int (*present_shot_request)(const char* path);
    uint32_t (*present_shot_seq)(void);
    int (*present_shot_ok)(void);
    // The input-latency ring (summary over a window of frames, the newest frames) and the
    // Vulkan frame timings, each as one JSON value; the result is the length written.
    int (*latency_summary_json)(char* buf, size_t size, int window);
    int (*latency_dump_json)(char* buf, size_t size, int count);
    int (*vk_perf_json)(char* buf, size_t size, int count);
    // The host stack-depth profile as one JSON object.
    int (*stack_profile_json)(char* buf, size_t size);
    // Native-wide presentation of the widescreen layer.
    void (*set_native_wide)(int on);
    int (*native_wide)(void);
};

void host_info_install(const HostInfo& info);
const HostInfo& host_info();

}  // namespace kv::debug
