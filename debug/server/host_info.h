// What the debug commands ask of the host shell, through functions the host installs when it
// starts the server; without them the commands answer as if nothing were configured.
#pragma once

#include <cstddef>
#include <cstdint>

struct PresentRecord;
struct LoadTransitionRecord;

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
    int (*present_shot_ready)(void);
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
    // The present-path ring and the load-state edges of the presentation loop.
    uint64_t (*present_ring_total)(void);
    int (*present_ring_get)(uint64_t seq, PresentRecord* out);
    uint64_t (*load_transition_total)(void);
    int (*load_transition_get)(uint64_t seq, LoadTransitionRecord* out);
    // The scanline effect of the presentation.
    int (*set_scanlines)(int on, float strength);
    int (*get_scanlines)(float* strength);
    // The load turbo and its audio sink, read by the frame loop every frame.
    bool* turbo_loads_enabled;
    const uint64_t* turbo_loads_frames;
    bool* turbo_audio_sink_enabled;
};

void host_info_install(const HostInfo& info);
const HostInfo& host_info();

}  // namespace kv::debug
