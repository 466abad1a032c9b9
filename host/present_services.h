// Services around the present: the present and load-transition rings the debug server reads,
// the stack-depth samples of the run report, the screenshot handshake with another thread,
// the PNG writer, the 60 FPS smoothing of 30 FPS games, the 24-bit cut-over and staging, and
// the latency ring that stamps each frame from input to buffer swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "render/present/png_writer.h"
#include "runtime/gpu/gpu.h"

extern "C" {

enum PresentPathKind : uint8_t { PRESENT_BLANK = 0, PRESENT_NATIVE43 = 1, PRESENT_WIDE = 2, PRESENT_CANONICAL = 3 };

struct PresentRecord {
    uint32_t frame;
    uint16_t display_w, display_h, presented_w;
    uint16_t nw_extra;
    uint8_t kind;
    uint8_t wide_fallback;
    uint8_t ws_game_mode;
    uint8_t ws_native43;
    int32_t frames_since_ws_tag;
    uint16_t gte_verts_prev;
    uint16_t overhang_prev;
};
constexpr uint32_t PRESENT_RING_SIZE = 4096;
PresentRecord* present_ring_commit(uint8_t kind, uint16_t display_w, uint16_t display_h, uint16_t presented_w);
uint64_t present_ring_total(void);
int present_ring_get(uint64_t seq, PresentRecord* out);
const char* present_kind_name(uint8_t kind);

struct LoadTransitionRecord {
    uint32_t frame;
    uint32_t time_ms;
    uint16_t load_run;
    uint8_t cd_read;
    uint8_t loading;
    uint8_t accel;
};
constexpr uint32_t LOAD_TRANSITION_RING_SIZE = 512;
void load_transition_note(uint32_t load_run, int cd_read, int loading, int accel);
uint64_t load_transition_total(void);
int load_transition_get(uint64_t seq, LoadTransitionRecord* out);

extern uint32_t g_stack_frame_now, g_stack_used_now_kb, g_stack_used_max_kb, g_stack_prof_seq;
// Samples the running thread's stack use down to `locals` (an address in the caller's frame).
void stack_profile_sample(const void* locals, uint32_t frame);
int stack_profile_json(char* buf, size_t size);

// Screenshot handshake: any thread requests, the present takes and completes.
int present_shot_request(const char* path);
// 1 when a request would be taken (a window that can read back what it presents).
int present_shot_available(void);
int present_shot_take(char* buf, size_t size);
void present_shot_done(int ok);
uint32_t present_shot_seq(void);
int present_shot_ok(void);
// Refusal conditions of a request, set by the front end.
void present_shot_set_refusal(int headless, int vulkan);


void smooth_60_present(uint32_t* pixels, uint32_t w, uint32_t h, bool enable);
void smooth_60_reset(void);
bool smooth_60_holds_frame(void);

// 24-bit cut-over and staging. `recent35` and `recent305`: the MDEC decoded within the last
// 35 ms and 305 ms of guest time.
void depth24_cutover_tick(int depth24, int recent35, int recent305);
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, int32_t width);

// Latency ring: one record per emulated frame.
struct LatencyRecord {
    uint64_t input, paced, swap_begin, swap_end, frame;
};
constexpr uint32_t LATENCY_RING_SIZE = 4096;
uint64_t latency_ring_frame_begin(void);
uint64_t latency_ring_mark(int kind);
void latency_ring_restamp_input(void);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
int latency_ring_summary_json(char* buf, size_t size, int window);
int latency_ring_dump_json(char* buf, size_t size, int window);
// Forget every ring record (tests).
void present_services_reset_for_test(void);

}  // extern "C"
