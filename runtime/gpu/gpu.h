// The emulated GPU: the GP0 command port with its VRAM transfers and drawing-command decoder,
// the GP1 control port, GPUSTAT, display geometry, the vertical blank, the GPU's save-state
// sections, 24-bit display and the display colour model, and the GPU's diagnostics.
// Every pixel operation goes through the renderer front door (gpu_backend.h). One instance,
// main thread only. The port functions the bus and DMA call are in gpu_services.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/gpu/gpu_services.h"

extern "C" {

// ---- VRAM ----

constexpr int GPU_VRAM_WIDTH = 1024;
constexpr int GPU_VRAM_HEIGHT = 512;
constexpr uint32_t GPU_VRAM_BYTES = 0x100000;

uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);
// One pixel of the renderer's current view; 0 outside VRAM.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);

// ---- bring-up and reset ----

// Power-on: zeroes VRAM and every register, the diagnostics included.
void gpu_init(void);
// Every register of the ports and the display to its reset value; full also zeroes VRAM and
// marks every row dirty. Binds VRAM to the active renderer. The host callback survives.
void gpu_reset_state(int full);

// ---- GP0 engine ----

// Words of the command whose top byte is opcode (command word included); 0 unknown,
// -1 a polyline ended by its marker.
int gp0_command_word_count(uint32_t opcode);
void gp0_execute_command(void);
void gp0_commit_cpu_to_vram(void);
void gp0_exec_fill_rect(void);
void gp0_exec_draw_mode(void);
void gp0_exec_draw_area_tl(void);
void gp0_exec_draw_area_br(void);
void gp0_exec_draw_offset(void);

// Drawing commands: the horizontal bounds primitives are tested against (the draw area,
// widened for native-wide surfaces), and the per-triangle precise-vertex and perspective
// preparation (i0-i2: command-buffer indexes of the vertex words; xs, ys: final positions).
void draw_area_host_x_bounds(int32_t* left, int32_t* right);
void prepare_precise_triangle(int i0, int i1, int i2, const int32_t* xs, const int32_t* ys);
void prepare_texture_triangle(int i0, int i1, int i2);

// Smallest and largest draw-offset y and the number of draw-offset commands, this frame and
// the last frame that had any.
extern int32_t g_doff_min_this, g_doff_max_this, g_doff_cnt_this;
extern int32_t g_doff_min_last, g_doff_max_last, g_doff_cnt_last;

// ---- display and vertical blank ----

struct GpuDisplayInfo {
    int32_t display_x;
    int32_t display_y;
    int32_t width;            // visible VRAM pixels, at most 640
    int32_t height;           // visible lines
    int32_t scan_height;      // 24-bit: whole output frame; otherwise height
    int32_t scan_top;         // 24-bit: first output line of the picture
    int32_t src_row_skip;     // 24-bit: display lines above the first visible one
    int32_t center_offset_y;  // vertical centring against the standard range
    int32_t depth24;
    int32_t disabled;
};

// Fills the record; returns scan_height.
int32_t gpu_get_display_info(GpuDisplayInfo* out);
void gpu_get_crtc_debug(int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2, int32_t* hres1,
                        int32_t* hres2);

void gpu_vblank_arm_deferred_present(void);
int gpu_vblank_present_pending(void);
void gpu_vblank_release_present_flush_guard(void);

// Both halves of a split screen seen within the last 8 frames.
int gpu_last_frame_vertical_split_screen(void);
// The split-screen check's state: active, and the frames since each half was seen (255 never).
void gpu_vertical_split_debug(int* active, int* left_age, int* right_age);
// Called after every draw-area command.
void split_trace_note_draw_area(void);

// Remembered display-area x bases (GP1 0x05), oldest first; returns how many (up to 4).
int gpu_display_bases(int32_t out[4]);

// ---- save-state sections (tag 7: registers; tag 8: VRAM) ----

constexpr size_t GPU_SNAPSHOT_BYTES = 288;

struct GpuSnapCursor {
    uint8_t* pos;  // null: count only
    uint8_t* end;
    size_t count;
};
void gpu_snap_emit(GpuSnapCursor* cursor);
size_t gpu_snapshot_bytes(void);
void gpu_snapshot_write(uint8_t* out);
// 1 after restoring; 0 with nothing changed for a null input, another length or any field
// outside the values the GPU can hold.
int gpu_snapshot_read(const uint8_t* in, size_t len);
size_t gpu_cosim_snapshot_bytes(void);
void gpu_cosim_snapshot_write(uint8_t* out);
void gpu_cosim_dump(char* buf, size_t size);

// The VRAM section: the renderer's VRAM, 1024 x 512 little-endian pixels.
void gpu_vram_section_write(uint8_t out[GPU_VRAM_BYTES]);
// 1 after loading; 0 (nothing changed) for a null input or any length but 1,048,576.
int gpu_vram_section_read(const uint8_t* in, size_t len);

// ---- 24-bit display and display colour model ----

int gpu_display_is_depth24(void);
void gpu_depth24_present_row(const GpuDisplayInfo* info, int32_t row, uint32_t* out, int32_t count);
int32_t gpu_depth24_rgb_limit(int32_t x, int32_t count);
void gpu_depth24_upload_span_reset(void);
int gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);
// The extent and hold as the GP0 and GP1 ports change them.
void gpu_depth24_note_upload(int32_t x, int32_t w);

void gpu_set_screen_kind(int kind);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r, uint8_t* g,
                           uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y);
int screen_kind_from_name(const char* name, int* kind);

struct ColorLutParams {
    int kind;         // 0 raw, 1 crt, 2 composite, 3 trinitron
    double strength;  // negative: the kind's default
    int gamut;        // 1 wide gamut, otherwise sRGB
};
// 32,768 entries of red, green, blue, then the pass-through flag byte.
constexpr size_t COLOR_LUT_BYTES = 98305;
struct ColorLut {
    uint8_t bytes[COLOR_LUT_BYTES];
};
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* lut);
uint8_t color_lut_is_passthrough(const ColorLut* lut);
void color_lut_map555(const ColorLut* lut, uint16_t color, uint8_t* r, uint8_t* g, uint8_t* b);

// ---- diagnostics ----

uint64_t gpu_get_gp0_count(void);
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);
uint32_t gpu_get_opcode_count(uint32_t opcode);

constexpr uint32_t GPU_GP0_RING_CAPACITY = 0x100000;
constexpr uint32_t GPU_GP0_RING_MAX_WORDS = 12;
struct Gp0RingEntry {  // 104 bytes
    uint32_t frame;
    uint32_t seq;
    uint32_t source_addr;
    uint32_t last_store_pc;
    uint32_t func_addr;
    uint32_t ra;
    uint8_t opcode;
    uint8_t word_count;
    uint16_t ot_rank;
    uint32_t words[GPU_GP0_RING_MAX_WORDS];
    uint32_t stack_ra[6];
    uint32_t copy_sp;
};
static_assert(sizeof(Gp0RingEntry) == 104);

uint64_t gpu_gp0_ring_total(void);
uint32_t gpu_gp0_ring_capacity(void);
uint32_t gpu_gp0_ring_max_words(void);
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingEntry* out, int max);
void gp0_ring_record(const uint32_t* words, int count);

int gpu_get_a0_count(void);
int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0,
                       uint32_t* word1, uint32_t* word_count);
int gpu_get_a0_extra(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1,
                     uint32_t stack[10]);
int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
int gpu_get_c0_count(void);
int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* value0, uint32_t* value1,
                       uint32_t* value_count);

struct GpuShadedQuad {  // 48 bytes
    int32_t x[4];
    int32_t y[4];
    uint32_t color[4];
};
void gpu_arm_shaded_quad_capture(void);
int gpu_get_shaded_quad_capture(const GpuShadedQuad** out);

void gpu_ws_census_set(int on);
uint64_t gpu_ws_census_seq(void);
// Writes the census as CSV; returns the rows written, 0 without a census, 0xFFFFFFFF when the
// file cannot be written. The path is relative and stays inside the "dumps" folder of the
// working directory: absolute paths and ".." are refused.
uint32_t gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path);
// 1 while the census keeps records.
int gpu_ws_census_has_records(void);
// The same CSV into an open file, which it closes; the rows, or 0xFFFFFFFF on a write error.
uint32_t gpu_ws_census_write(uint32_t first_frame, uint32_t last_frame, std::FILE* f);

struct GpuDrawArea {
    int32_t left, top, right, bottom, offset_x, offset_y;
};
void gpu_get_draw_area(GpuDrawArea* out);

// Stores the switch and re-derives whether precise-geometry tracking runs; returns whether it
// is now active.
int gpu_texture_correction_set(int on);
// Precise-geometry tracking runs while texture or geometry correction is on, else it follows
// the widescreen layer's precise NCLIP; returns whether it is now active.
int gpu_pgxp_rederive_enable(void);
int gpu_texture_correction_enabled(void);
uint64_t gpu_texture_correction_hits(void);
void gpu_texture_correction_stats(uint64_t* calls, uint64_t* corrected, uint64_t* disabled,
                                  uint64_t* no_source, uint64_t* no_depth);

}  // extern "C"
