// The GPU: GP0 port (command collection, polylines, VRAM transfers, fill, drawing state),
// GP1 port, GPUSTAT, display geometry, the vertical blank with its deferred present, the
// split-screen detector and the save-state sections. The drawing commands are decoded in
// gpu_draw.cpp, 24-bit display and colour tables live in gpu_display.cpp, diagnostics in
// gpu_diag.cpp.
#include "runtime/gpu/gpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/core/title.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_state.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/core/device_ports.h"

// Both ports, the vertical blank and the save-state code work on this one instance. A reset clears
// it with memset, so a new field must either be valid as zero or get its start value in
// reset_registers.
GpuState g_gpu;
uint16_t vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

namespace {

// All ones stands for "no address", because zero could itself be an address. A reset puts it into
// both GP0 source fields.
constexpr uint32_t kNoSource = 0xFFFFFFFFu;

// Lives outside the reset: set by the host once, or tied to the host's frame loop.
struct GpuHostLink {
    // Null until the host sets it. The tick and the flush both test it before calling.
    void (*vblank_callback)(void);
    // Set around the callback loop in gpu_vblank_flush_present, so a flush requested from inside
    // the callback returns at once instead of nesting.
    uint8_t flushing_present;
};
GpuHostLink s_host = {nullptr, 0};

// Display-area x bases in order of first use; GP1 0x00 keeps them.
struct GpuDisplayBases {
    // Holds distinct values in order of first use. The first n entries are valid, and n stays
    // within 0 to 4.
    int32_t base[4];
    int32_t n;
};
GpuDisplayBases s_bases = {{0, 0, 0, 0}, 0};

// Split-screen detector (reset with the ports, never saved).
struct SplitTrace {
    // Latched by split_trace_note_draw_area during a frame, then turned into ages and cleared by
    // the vertical blank.
    uint8_t left_seen, right_seen;
    // Display size at the last draw area that passed the checks. A zero width means none passed
    // since the last vertical blank.
    uint16_t noted_w, noted_h;
    uint8_t left_age, right_age;  // frames since each half was seen, 255 never
    // Size that the ages belong to. When a frame notes another size, both ages go back to 255.
    int32_t recent_w, recent_h;
};
SplitTrace s_split;

// The value -1 means not read yet. The first call of pollhack_vblank replaces it with 0 or 1, so
// the switch is looked up once.
int s_pollhack = -1;  // PSX_POLLHACK_VBLANK, read on first need
uint64_t s_pollhack_fired = 0;

// Finished CPU-to-VRAM rectangle handed to the renderer.
uint16_t vram_write_pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

// GP0 words run in execution phase 4; every way out restores the caller's phase.
struct PhaseGuard {
    // The phase to put back. Saving it rather than assuming a value lets a guard sit inside a
    // caller that has already changed the phase.
    int saved;
    PhaseGuard() : saved(g_exec_phase) { g_exec_phase = 4; }
    ~PhaseGuard() { g_exec_phase = saved; }
};

// The format must consume exactly two unsigned values, opcode first and word second. Callers rely
// on this not returning: they have no path of their own for the bad command.
[[noreturn]] void fatal_word(const char* fmt, uint32_t opcode, uint32_t word) {
    char msg[96];
    std::snprintf(msg, sizeof msg, fmt, unsigned(opcode), unsigned(word));
    psx_fatal_halt(msg);
}

void reset_split(void) {
    std::memset(&s_split, 0, sizeof s_split);
    // An age of 0 means "seen in the last frame", so clearing alone would report a split screen
    // straight after a reset.
    s_split.left_age = s_split.right_age = 255;
}

// Leaves VRAM, the host link and the list of display bases alone. The cleared gp0_state is 0,
// which makes the next GP0 word the start of a command.
void reset_registers(void) {
    std::memset(&g_gpu, 0, sizeof g_gpu);
    g_gpu.gp0_next_source_addr = kNoSource;
    g_gpu.gp0_cmd_source_addr = kNoSource;
    // With the cleared hres1 these give a width of (3072 - 512) / 10 = 256 pixels, and the
    // vertical pair below gives 256 - 16 = 240 lines.
    g_gpu.h_display_x1 = 512;
    g_gpu.h_display_x2 = 3072;
    g_gpu.v_display_y1 = 16;
    g_gpu.v_display_y2 = 256;
    g_gpu.display_disabled = 1;
    reset_split();
    // The limits start inverted, so the first draw offset of the frame replaces both of them.
    g_doff_min_this = 2147483647;
    g_doff_max_this = -2147483647;
    g_doff_cnt_this = 0;
    gpu_draw_reset();
}

// ---- CPU-to-VRAM ----

inline void store_upload_pixel(uint16_t px) {
    GpuState& s = g_gpu;
    // Coordinates wrap at the VRAM edges: x 1020 with column 6 gives 1026 & 0x3FF = 2, on the same
    // row.
    const int32_t x = (s.vram_write_x + s.vram_write_col) & 0x3FF;
    const int32_t y = (s.vram_write_y + s.vram_write_row) & 0x1FF;
    // With mask checking on, a pixel whose bit 15 is already set is kept. The upload position
    // still advances past it, because upload_pixel does the counting.
    if (!(s.check_mask_bit && (gr_vram_read(x, y) & 0x8000))) {
        vram[y * GPU_VRAM_WIDTH + x] = s.set_mask_bit ? uint16_t(px | 0x8000) : px;
        gpu_vram_dirty_mark_row(y);
    }
}

// Stores one pixel and advances; true when the rectangle is complete (and committed).
inline bool upload_pixel(uint16_t px) {
    GpuState& s = g_gpu;
    store_upload_pixel(px);
    if (++s.vram_write_col >= s.vram_write_w) {
        s.vram_write_col = 0;
        if (++s.vram_write_row >= s.vram_write_h) {
            gp0_commit_cpu_to_vram();
            return true;
        }
    }
    return false;
}

// The low half is the left pixel. When the low half completes the rectangle the high half is
// padding and must be dropped. A 3 by 1 upload takes two words: the first stores pixels 0 and 1,
// the second stores pixel 2 and returns before its upper half.
void upload_word(uint32_t word) {
    gpu_diag_upload_word(word);
    if (upload_pixel(uint16_t(word))) return;
    if (upload_pixel(uint16_t(word >> 16))) return;
    // Reached when pixels are still due after both halves. It bounds the transfer by words as
    // well, which matters after a load, since a restored record may hold fewer words than its
    // position implies.
    if (--g_gpu.vram_write_remaining <= 0) gp0_commit_cpu_to_vram();
}

// A width field of 0 means the full 1024, and so does 0x400, because the mask drops its top bit.
inline uint16_t size_w(uint32_t word) {
    const uint32_t w = word & 0x3FF;
    return uint16_t(w ? w : 1024);
}
// The height sits in the upper half of the word. A field of 0 means the full 512 rows.
inline uint16_t size_h(uint32_t word) {
    const uint32_t h = (word >> 16) & 0x1FF;
    return uint16_t(h ? h : 512);
}

void start_cpu_to_vram(void) {
    GpuState& s = g_gpu;
    s.vram_write_x = uint16_t(s.gp0_cmd_buf[1] & 0x3FF);
    s.vram_write_y = uint16_t((s.gp0_cmd_buf[1] >> 16) & 0x1FF);
    s.vram_write_w = size_w(s.gp0_cmd_buf[2]);
    s.vram_write_h = size_h(s.gp0_cmd_buf[2]);
    gpu_diag_upload_open(s.vram_write_x, s.vram_write_y, s.vram_write_w, s.vram_write_h);
    s.vram_write_col = 0;
    s.vram_write_row = 0;
    // Two pixels travel per word and an odd total needs one more: 3 by 3 is 9 pixels, so (9 + 1) /
    // 2 = 5 words. The largest rectangle, 1024 by 512, gives 262144, the upper limit in the
    // save-state field list.
    s.vram_write_remaining = (int32_t(s.vram_write_w) * s.vram_write_h + 1) / 2;
    // From here gpu_write_gp0 sends each word to upload_word as pixel data, until the commit puts
    // the state back to 0.
    s.gp0_state = 2;
}

// Unlike an upload this leaves gp0_state alone. The pixels leave through gpu_read_gpuread, driven
// by vram_read_active, so GP0 can go on taking commands meanwhile.
void start_vram_to_cpu(void) {
    GpuState& s = g_gpu;
    s.vram_read_x = uint16_t(s.gp0_cmd_buf[1] & 0x3FF);
    s.vram_read_y = uint16_t((s.gp0_cmd_buf[1] >> 16) & 0x1FF);
    s.vram_read_w = size_w(s.gp0_cmd_buf[2]);
    s.vram_read_h = size_h(s.gp0_cmd_buf[2]);
    gpu_diag_download_open(s.vram_read_x, s.vram_read_y, s.vram_read_w, s.vram_read_h);
    s.vram_read_col = 0;
    s.vram_read_row = 0;
    s.vram_read_active = 1;
}

// Word 1 is the source corner, word 2 the destination corner and word 3 the size, where a zero
// field means the full width or height as in the transfers.
void copy_vram(void) {
    const uint32_t* w = g_gpu.gp0_cmd_buf;
    gr_copy_rect(int32_t(w[1] & 0x3FF), int32_t((w[1] >> 16) & 0x1FF), int32_t(w[2] & 0x3FF),
                 int32_t((w[2] >> 16) & 0x1FF), size_w(w[3]), size_h(w[3]));
}

// ---- polylines ----

void polyline_vertex(uint32_t word, int32_t* x, int32_t* y) {
    *x = gpu_sign11(word) + g_gpu.draw_offset_x;
    *y = gpu_sign11(word >> 16) + g_gpu.draw_offset_y;
}

// Tests distances rather than positions: a segment from x 0 to 1023 is drawn, one from 0 to 1024
// is dropped whole instead of being clipped.
inline bool segment_fits(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return std::abs(x1 - x0) <= 1023 && std::abs(y1 - y0) <= 511;
}

// Looks at the top four bits of each half, so 0x55555555 and 0x50005000 both end a line.
inline bool is_polyline_end(uint32_t word) { return (word & 0xF000F000u) == 0x50005000u; }

void mono_polyline_word(uint32_t word) {
    GpuState& s = g_gpu;
    // The end mark counts once two vertices have arrived. Before that a word with the same bits is
    // taken as a vertex, so a line always has at least one segment to consider.
    if (is_polyline_end(word) && s.polyline_has_prev >= 2) {
        s.gp0_state = 0;
        return;
    }
    int32_t x, y;
    polyline_vertex(word, &x, &y);
    if (s.polyline_has_prev && segment_fits(s.polyline_prev_x, s.polyline_prev_y, x, y))
        gr_draw_line(s.polyline_prev_x, s.polyline_prev_y, x, y, s.polyline_color);
    // Updated even when the segment was too long to draw, so the next segment starts from the
    // dropped vertex.
    s.polyline_prev_x = x;
    s.polyline_prev_y = y;
    // Stops at 2, which is enough to tell "no vertex", "one vertex" and "may end". The save-state
    // check relies on this limit in state 3.
    if (s.polyline_has_prev < 2) ++s.polyline_has_prev;
}

void shaded_polyline_word(uint32_t word) {
    GpuState& s = g_gpu;
    int32_t x, y;
    // Here polyline_has_prev is the step of the sequence: 0 takes the first vertex, 1 the second
    // colour, 2 a vertex that draws, and 3 a colour or the end mark. After the command word a line
    // of two segments arrives as vertex, colour, vertex, colour, vertex, end.
    switch (s.polyline_has_prev) {
        case 0:
            polyline_vertex(word, &x, &y);
            s.polyline_prev_x = x;
            s.polyline_prev_y = y;
            // The first vertex takes the colour from the command word. Later vertices are preceded
            // by their own colour word.
            s.polyline_prev_c = s.polyline_color;
            s.polyline_has_prev = 1;
            break;
        case 1:
            s.polyline_color = gpu_color15(word);
            s.polyline_has_prev = 2;
            break;
        case 2:
            polyline_vertex(word, &x, &y);
            if (segment_fits(s.polyline_prev_x, s.polyline_prev_y, x, y))
                gr_draw_shaded_line(s.polyline_prev_x, s.polyline_prev_y, s.polyline_prev_c, x, y,
                                    s.polyline_color);
            s.polyline_prev_x = x;
            s.polyline_prev_y = y;
            s.polyline_prev_c = s.polyline_color;
            s.polyline_has_prev = 3;
            break;
        default:
            // The end mark is looked for where a colour is due and not among the vertices, so
            // vertex data with the same bits cannot cut the line short.
            if (is_polyline_end(word)) {
                s.gp0_state = 0;
            } else {
                s.polyline_color = gpu_color15(word);
                s.polyline_has_prev = 2;
            }
            break;
    }
}

// A polyline has no fixed length, so it skips the command buffer, and the diagnostics get -1 for
// the word count. Vertices then come one word at a time through state 3 or 4.
void start_polyline(uint32_t word) {
    GpuState& s = g_gpu;
    s.gp0_cmd_source_addr = s.gp0_next_source_addr;
    s.polyline_semi_trans = int32_t((word >> 25) & 1);
    s.polyline_color = s.polyline_prev_c = gpu_color15(word);
    s.polyline_has_prev = 0;
    gr_set_semi_transparency(s.polyline_semi_trans, s.semi_transparency);
    gpu_diag_command(&word, -1);
    // Bit 28 is bit 4 of the opcode: 0x48 selects state 3 for one colour, 0x58 selects state 4 for
    // a colour per vertex.
    s.gp0_state = (word & (1u << 28)) ? 4 : 3;
}

// ---- display ----

void remember_display_base(int32_t x) {
    // A base already in the list keeps its place, so showing two buffers in turn, such as 0, 320,
    // 0, 320, leaves two entries.
    for (int i = 0; i < s_bases.n; ++i)
        if (s_bases.base[i] == x) return;
    // A fifth distinct base pushes out the oldest: the three newer ones move down and the new one
    // takes the last slot. The move overlaps itself, hence memmove.
    if (s_bases.n == 4) {
        std::memmove(s_bases.base, s_bases.base + 1, 3 * sizeof s_bases.base[0]);
        s_bases.n = 3;
    }
    s_bases.base[s_bases.n++] = x;
}

// Loads the latch that gpu_read_gpuread returns while no VRAM read is running. Indexes not listed
// leave the latch as it was.
void gpu_info(uint32_t which) {
    GpuState& s = g_gpu;
    switch (which & 0xF) {
        case 2: s.gpuread_latch = s.texture_window_value; break;
        case 3: s.gpuread_latch = uint32_t(s.draw_area_left) | uint32_t(s.draw_area_top) << 10; break;
        case 4: s.gpuread_latch = uint32_t(s.draw_area_right) | uint32_t(s.draw_area_bottom) << 10; break;
        case 5:
            // Each offset is packed as 11 bits of two's complement, y starting at bit 11. An
            // offset of x -1 and y 0 reads back as 0x7FF.
            s.gpuread_latch = (uint32_t(s.draw_offset_x) & 0x7FF) | ((uint32_t(s.draw_offset_y) << 11) & 0x3FF800);
            break;
        case 7: s.gpuread_latch = 2; break;
        case 8: s.gpuread_latch = 0; break;
        default: break;
    }
}

// Called after 1000 GPUSTAT reads without a vertical blank. With the switch on it flips lcf and
// raises the interrupt, so a polling loop sees a change, but it neither presents nor ages the
// split detector as gpu_vblank_tick does.
void pollhack_vblank(void) {
    if (s_pollhack < 0) {
        s_pollhack = kv::switch_on(kv::Switch::PollhackVblank) ? 1 : 0;
    }
    if (!s_pollhack) return;
    ++s_pollhack_fired;
    g_gpu.lcf ^= 1;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    event_ring_record_aux(10, 16, 0xFFFFFFFFu);
}

bool is_no_present_pc(uint32_t pc) {
    for (uint32_t p : kv::title::kNoPresentResumePcs)
        if (pc == p) return true;
    return false;
}

// ---- save-state record: one field list for writing, reading, checking and the dump ----

// Visits the 288-byte record's fields in order: name, reference, allowed range.
template <class V>
void visit_fields(GpuState& s, V&& v) {
    // Order and field widths are the byte layout of the record, so inserting, removing or moving a
    // line makes existing records unreadable and has to agree with GPU_SNAPSHOT_BYTES. A field
    // absent here, such as gpustat_poll_count, keeps its live value on a load.
    v("texpage_x", s.texpage_x, 0, 15);
    v("texpage_y", s.texpage_y, 0, 1);
    v("semi_transparency", s.semi_transparency, 0, 3);
    v("texpage_colors", s.texpage_colors, 0, 3);
    v("dither_enabled", s.dither_enabled, 0, 1);
    v("draw_to_display", s.draw_to_display, 0, 1);
    v("texture_disable", s.texture_disable, 0, 1);
    v("texture_window_value", s.texture_window_value, 0, 0xFFFFF);
    v("set_mask_bit", s.set_mask_bit, 0, 1);
    v("check_mask_bit", s.check_mask_bit, 0, 1);
    v("interlace_field", s.interlace_field, 0, 1);
    v("reverse_flag", s.reverse_flag, 0, 1);
    v("draw_area_left", s.draw_area_left, 0, 1023);
    v("draw_area_top", s.draw_area_top, 0, 1023);
    v("draw_area_right", s.draw_area_right, 0, 1023);
    v("draw_area_bottom", s.draw_area_bottom, 0, 1023);
    // The same range that an 11-bit signed value can take, which is how gp0_exec_draw_offset fills
    // it.
    v("draw_offset_x", s.draw_offset_x, -1024, 1023);
    v("draw_offset_y", s.draw_offset_y, -1024, 1023);
    v("hres1", s.hres1, 0, 3);
    v("hres2", s.hres2, 0, 1);
    v("vres", s.vres, 0, 1);
    v("video_mode", s.video_mode, 0, 1);
    v("display_depth", s.display_depth, 0, 1);
    v("vertical_interlace", s.vertical_interlace, 0, 1);
    v("display_disabled", s.display_disabled, 0, 1);
    v("irq1_flag", s.irq1_flag, 0, 1);
    v("dma_direction", s.dma_direction, 0, 3);
    v("lcf", s.lcf, 0, 1);
    v("display_area_x", s.display_area_x, 0, 1023);
    v("display_area_y", s.display_area_y, 0, 511);
    v("h_display_x1", s.h_display_x1, 0, 4095);
    v("h_display_x2", s.h_display_x2, 0, 4095);
    v("v_display_y1", s.v_display_y1, 0, 1023);
    v("v_display_y2", s.v_display_y2, 0, 1023);
    // The ll suffix keeps the limit a positive 64-bit number, so the comparison in
    // gpu_snapshot_read accepts all 32-bit values.
    v("gpuread_latch", s.gpuread_latch, 0, 0xFFFFFFFFll);
    v("gp0_state", s.gp0_state, 0, 4);
    // The last argument numbers the array element for gpu_cosim_dump. The binary reader and writer
    // ignore it.
    for (int i = 0; i < 16; ++i) v("gp0_cmd_buf", s.gp0_cmd_buf[i], 0, 0xFFFFFFFFll, i);
    v("gp0_words_collected", s.gp0_words_collected, 0, 16);
    v("gp0_words_needed", s.gp0_words_needed, 0, 16);
    v("gp0_next_source_addr", s.gp0_next_source_addr, 0, 0xFFFFFFFFll);
    v("gp0_cmd_source_addr", s.gp0_cmd_source_addr, 0, 0xFFFFFFFFll);
    v("polyline_color", s.polyline_color, 0, 0x7FFF);
    // A vertex is an 11-bit signed coordinate plus an 11-bit signed offset, so it lies between
    // -1024 - 1024 = -2048 and 1023 + 1023 = 2046.
    v("polyline_prev_x", s.polyline_prev_x, -2048, 2047);
    v("polyline_prev_y", s.polyline_prev_y, -2048, 2047);
    v("polyline_prev_c", s.polyline_prev_c, 0, 0x7FFF);
    v("polyline_semi_trans", s.polyline_semi_trans, 0, 1);
    v("polyline_has_prev", s.polyline_has_prev, 0, 3);
    v("vram_write_x", s.vram_write_x, 0, 1023);
    v("vram_write_y", s.vram_write_y, 0, 511);
    v("vram_write_w", s.vram_write_w, 0, 1024);
    v("vram_write_h", s.vram_write_h, 0, 512);
    // The limits here are loose because an idle transfer may hold leftovers. While a transfer
    // runs, port_state_consistent demands a column and row strictly inside the rectangle.
    v("vram_write_col", s.vram_write_col, 0, 1024);
    v("vram_write_row", s.vram_write_row, 0, 512);
    v("vram_write_remaining", s.vram_write_remaining, 0, 262144);
    v("vram_read_active", s.vram_read_active, 0, 1);
    v("vram_read_x", s.vram_read_x, 0, 1023);
    v("vram_read_y", s.vram_read_y, 0, 511);
    v("vram_read_w", s.vram_read_w, 0, 1024);
    v("vram_read_h", s.vram_read_h, 0, 512);
    v("vram_read_col", s.vram_read_col, 0, 1024);
    v("vram_read_row", s.vram_read_row, 0, 512);
    v("s_d24_upload_x1", s.s_d24_upload_x1, 0, 1024);
    v("s_d24_present_hold", s.s_d24_present_hold, 0, 3);
    v("s_d24_prev_disp_h", s.s_d24_prev_disp_h, 0, 1023);
}

// Rules between fields: a command being collected fits its buffer, a running transfer has a
// position inside its rectangle.
bool port_state_consistent(const GpuState& s) {
    // A command being collected is one the port could have started: its word count.
    if (s.gp0_state == 1 &&
        !(s.gp0_words_collected >= 1 && s.gp0_words_collected < s.gp0_words_needed &&
          s.gp0_words_needed == gp0_command_word_count(s.gp0_cmd_buf[0] >> 24)))
        return false;
    // Checked for a running upload alone: after a reset the sizes are 0, which is fine while idle.
    // The remaining words may not exceed what the whole rectangle needs, by the same rounding as
    // in start_cpu_to_vram.
    if (s.gp0_state == 2) {
        if (s.vram_write_w < 1 || s.vram_write_h < 1 || s.vram_write_col >= s.vram_write_w ||
            s.vram_write_row >= s.vram_write_h || s.vram_write_remaining < 1 ||
            s.vram_write_remaining > (int32_t(s.vram_write_w) * s.vram_write_h + 1) / 2)
            return false;
    }
    if (s.gp0_state == 4 && s.polyline_has_prev > 3) return false;
    // The single-colour line counts to 2 at most. A 3 belongs to the shaded sequence.
    if (s.gp0_state == 3 && s.polyline_has_prev > 2) return false;
    // A zero size or a position outside the rectangle would make gpu_read_gpuread start from a
    // place it could not have reached by itself.
    if (s.vram_read_active && (s.vram_read_w < 1 || s.vram_read_h < 1 ||
                               s.vram_read_col >= s.vram_read_w || s.vram_read_row >= s.vram_read_h))
        return false;
    return true;
}

// The record knows two widths: 16-bit fields take 2 bytes and everything else takes 4. Writer and
// reader both use this, so they step through the bytes alike.
template <class T>
constexpr size_t field_size() {
    return sizeof(T) == 2 ? 2 : 4;
}

}  // namespace

extern "C" {

// Running minimum, maximum and count of the draw offset's y in the current frame. The vertical
// blank copies them to the set below and starts over.
int32_t g_doff_min_this = 2147483647, g_doff_max_this = -2147483647, g_doff_cnt_this = 0;
int32_t g_doff_min_last = 0, g_doff_max_last = 0, g_doff_cnt_last = 0;

// ---- VRAM ----

uint16_t* gpu_get_vram(void) { return vram; }
uint16_t* gpu_get_vram_ptr(void) { return vram; }
uint32_t gpu_get_vram_bytes(void) { return GPU_VRAM_BYTES; }
uint16_t gpu_vram_peek(uint32_t x, uint32_t y) {
    // The arguments are unsigned, so a negative coordinate arrives as a huge one. Anything outside
    // the picture reads as 0 instead of wrapping as the transfers do.
    return (x < 1024 && y < 512) ? gr_vram_read(int32_t(x), int32_t(y)) : 0;
}

// ---- bring-up ----

void gpu_init(void) {
    // Precise records describe the memory of the machine before: drop them all.
    gte_precision_timeline_invalidate();
    gpu_diag_reset();
    gpu_reset_state(1);
}

void gpu_reset_state(int full) {
    // A full reset also blanks the picture, and all rows are marked dirty because the memset
    // bypasses the per-row marking in store_upload_pixel. GP1 0x00 performs the two steps after
    // this block and so keeps the picture.
    if (full) {
        std::memset(vram, 0, sizeof vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(vram);
    reset_registers();
}

// ---- GP0 ----

int gp0_command_word_count(uint32_t opcode) {
    // The result counts the command word itself. It is -1 for a polyline, whose length is open,
    // and 0 for an opcode that gpu_write_gp0 refuses.
    opcode &= 0xFF;
    if (opcode == 0x02) return 3;
    if (opcode < 0x20) return 1;
    if (opcode < 0x40) {
        // Four neighbouring opcodes share a length, since the low two bits do not change it.
        // Opcode 0x2C gives (0x2C - 0x20) >> 2 = 3, so 9 words. The largest entry, 12, fits the
        // 16-word command buffer.
        static constexpr int8_t kPoly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        return kPoly[(opcode - 0x20) >> 2];
    }
    if (opcode < 0x60) {
        const bool shaded = opcode & 0x10, poly = opcode & 0x08;
        if (poly) return -1;
        return shaded ? 4 : 3;
    }
    if (opcode < 0x80) {
        static constexpr int8_t kRect[8] = {3, 4, 2, 3, 2, 3, 2, 3};
        return kRect[(opcode - 0x60) >> 2];
    }
    if (opcode < 0xA0) return 4;
    // For the transfers this covers the command, corner and size words. The pixels of an upload
    // come afterwards and are counted separately.
    if (opcode < 0xE0) return 3;
    if (opcode < 0xF0 || opcode == 0xFF) return 1;
    return 0;
}

// The address takes effect when a command begins: gpu_write_gp0 and start_polyline copy it with
// the first word, so changes while later words arrive do not alter the command's source.
void gpu_set_gp0_source(uint32_t addr) { g_gpu.gp0_next_source_addr = addr; }

void gpu_write_gp0(uint32_t word) {
    PhaseGuard phase;
    gpu_diag_gp0_word();
    GpuState& s = g_gpu;
    // In a state other than 0 the word is data and is not looked at as an opcode. State 1 collects
    // a command, 2 takes pixels, and 3 and 4 take polyline words.
    switch (s.gp0_state) {
        case 1:
            s.gp0_cmd_buf[s.gp0_words_collected++] = word;
            if (s.gp0_words_collected >= s.gp0_words_needed) {
                // The state must be cleared before the command runs. An upload sets it to 2 while
                // executing, and clearing it afterwards would make the first pixel word decode as
                // a command.
                s.gp0_state = 0;
                gp0_execute_command();
            }
            return;
        case 2: upload_word(word); return;
        case 3: mono_polyline_word(word); return;
        case 4: shaded_polyline_word(word); return;
        default: break;
    }
    const int count = gp0_command_word_count(word >> 24);
    if (count == 0) fatal_word("GPU GP0 unknown command 0x%02X (word 0x%08X)", word >> 24, word);
    if (count < 0) {
        start_polyline(word);
        return;
    }
    s.gp0_cmd_buf[0] = word;
    s.gp0_cmd_source_addr = s.gp0_next_source_addr;
    s.gp0_words_collected = 1;
    s.gp0_words_needed = count;
    // A command of one word runs at once and the state stays 0.
    if (count == 1)
        gp0_execute_command();
    else
        s.gp0_state = 1;
}

void gp0_execute_command(void) {
    GpuState& s = g_gpu;
    const uint32_t opcode = s.gp0_cmd_buf[0] >> 24;
    gpu_diag_command(s.gp0_cmd_buf, s.gp0_words_needed);
    gpu_draw_note_command(opcode);
    if (opcode <= 0x01) return;
    if (opcode == 0x02) return gp0_exec_fill_rect();
    if (opcode >= 0x20 && opcode <= 0x7F) return gpu_draw_command(opcode);
    if (opcode >= 0x80 && opcode <= 0x9F) return copy_vram();
    if (opcode >= 0xA0 && opcode <= 0xBF) return start_cpu_to_vram();
    if (opcode >= 0xC0 && opcode <= 0xDF) return start_vram_to_cpu();
    switch (opcode) {
        case 0xE1: return gp0_exec_draw_mode();
        case 0xE2:
            // Kept as the raw 20 bits, because GP1 info request 2 hands this value back unchanged.
            s.texture_window_value = s.gp0_cmd_buf[0] & 0xFFFFF;
            gr_set_texture_window(s.texture_window_value);
            return;
        case 0xE3: return gp0_exec_draw_area_tl();
        case 0xE4: return gp0_exec_draw_area_br();
        case 0xE5: return gp0_exec_draw_offset();
        case 0xE6:
            s.set_mask_bit = int32_t(s.gp0_cmd_buf[0] & 1);
            s.check_mask_bit = int32_t((s.gp0_cmd_buf[0] >> 1) & 1);
            gr_set_mask_bits(s.set_mask_bit, s.check_mask_bit);
            return;
        default: break;
    }
    // These opcodes are accepted and have no effect on the drawing state. They have still been
    // passed to the two notification calls at the top.
    if ((opcode >= 0x03 && opcode <= 0x1E) || opcode == 0xE0 || (opcode >= 0xE7 && opcode <= 0xEF) ||
        opcode == 0xFF)
        return;
    fatal_word("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", opcode, s.gp0_cmd_buf[0]);
}

// Gathers the finished rectangle from vram instead of from the incoming words, so the renderer
// receives the result after mask setting and mask checking. Clearing gp0_state at the end is what
// returns the port to commands.
void gp0_commit_cpu_to_vram(void) {
    GpuState& s = g_gpu;
    const int32_t x = s.vram_write_x, y = s.vram_write_y, w = s.vram_write_w, h = s.vram_write_h;
    uint16_t* out = vram_write_pixels;
    for (int32_t r = 0; r < h; ++r) {
        const uint16_t* row = vram + ((y + r) & 0x1FF) * GPU_VRAM_WIDTH;
        // Rows that stay within the picture are copied in one go. With x 1000 and width 100 the
        // row crosses the edge, and the loop takes columns 1000 to 1023 and then 0 to 75.
        if (x + w <= GPU_VRAM_WIDTH) {
            std::memcpy(out, row + x, size_t(w) * 2);
            out += w;
        } else {
            for (int32_t c = 0; c < w; ++c) *out++ = row[(x + c) & 0x3FF];
        }
    }
    gr_vram_transfer_in(x, y, w, h, vram_write_pixels);
    gpu_depth24_note_upload(x, w);
    s.gp0_state = 0;
    s.vram_write_remaining = 0;
    gpu_diag_upload_close();
    text_xlate_vram_upload(x, y, w, h);
}

void gp0_exec_fill_rect(void) {
    const uint32_t* w = g_gpu.gp0_cmd_buf;
    const uint32_t color = gpu_color15(w[0]);
    // Fills work in blocks of 16 pixels: x is rounded down and the width up, so x 0x15 with width
    // 1 fills 16 pixels from 0x10. A zero width or height stays 0 here, unlike in the transfers,
    // where it means the maximum.
    const int32_t x = int32_t(w[1] & 0x3F0);
    const int32_t y = int32_t((w[1] >> 16) & 0x1FF);
    const int32_t width = int32_t(((w[2] & 0x3FF) + 15) & ~15u);
    const int32_t height = int32_t((w[2] >> 16) & 0x1FF);
    gr_fill_rect(x, y, width, height, color);
    // In this mode a fill also clears the wide surface, provided its x equals the current viewport
    // target or a remembered display base. Fills elsewhere, for instance over texture space, leave
    // the wide surface alone.
    if (ws_mode() == 2 && !gpu_ws_present_native_43()) {
        bool surface = x == ws_local_viewport_draw_target();
        for (int i = 0; i < s_bases.n && !surface; ++i) surface = s_bases.base[i] == x;
        if (surface) gr_wide_clear(x, y, height, color);
    }
}

// Stores the fields without calling the renderer. Drawing code passes them on when it needs them,
// as start_polyline does with semi_transparency.
void gp0_exec_draw_mode(void) {
    GpuState& s = g_gpu;
    const uint32_t w = s.gp0_cmd_buf[0];
    s.texpage_x = int32_t(w & 0xF);
    s.texpage_y = int32_t((w >> 4) & 1);
    s.semi_transparency = int32_t((w >> 5) & 3);
    s.texpage_colors = int32_t((w >> 7) & 3);
    s.dither_enabled = int32_t((w >> 9) & 1);
    s.draw_to_display = int32_t((w >> 10) & 1);
    s.texture_disable = int32_t((w >> 11) & 1);
}

static void apply_draw_area(void) {
    GpuState& s = g_gpu;
    // Runs after each corner command, so between the two commands the detector and the renderer
    // see one new corner paired with one old one.
    split_trace_note_draw_area();
    gr_set_draw_area(s.draw_area_left, s.draw_area_top, s.draw_area_right, s.draw_area_bottom);
    ws_nw_sync_target();
}

void gp0_exec_draw_area_tl(void) {
    const uint32_t w = g_gpu.gp0_cmd_buf[0];
    g_gpu.draw_area_left = int32_t(w & 0x3FF);
    g_gpu.draw_area_top = int32_t((w >> 10) & 0x3FF);
    apply_draw_area();
}

void gp0_exec_draw_area_br(void) {
    const uint32_t w = g_gpu.gp0_cmd_buf[0];
    g_gpu.draw_area_right = int32_t(w & 0x3FF);
    g_gpu.draw_area_bottom = int32_t((w >> 10) & 0x3FF);
    apply_draw_area();
}

void gp0_exec_draw_offset(void) {
    GpuState& s = g_gpu;
    const uint32_t w = s.gp0_cmd_buf[0];
    s.draw_offset_x = gpu_sign11(w);
    // The y offset begins at bit 11, right after the 11 bits of x. gpu_sign11 turns each into
    // -1024 to 1023.
    s.draw_offset_y = gpu_sign11(w >> 11);
    if (s.draw_offset_y < g_doff_min_this) g_doff_min_this = s.draw_offset_y;
    if (s.draw_offset_y > g_doff_max_this) g_doff_max_this = s.draw_offset_y;
    ++g_doff_cnt_this;
    gr_set_draw_offset(s.draw_offset_x, s.draw_offset_y);
}

uint32_t gpu_read_gpuread(void) {
    GpuState& s = g_gpu;
    // Without a running transfer, repeated reads return the same latch: the last info answer or
    // the last word of a finished read.
    if (!s.vram_read_active) return s.gpuread_latch;
    uint32_t value = 0;
    // The left pixel goes into the low half. If the rectangle ends there the loop stops and the
    // high half stays 0: a 3 by 1 read gives pixels 0 and 1, then pixel 2 alone.
    for (int half = 0; half < 2 && s.vram_read_active; ++half) {
        const int32_t x = (s.vram_read_x + s.vram_read_col) & 0x3FF;
        const int32_t y = (s.vram_read_y + s.vram_read_row) & 0x1FF;
        value |= uint32_t(gr_vram_read(x, y)) << (16 * half);
        if (++s.vram_read_col >= s.vram_read_w) {
            s.vram_read_col = 0;
            if (++s.vram_read_row >= s.vram_read_h) s.vram_read_active = 0;
        }
    }
    gpu_diag_download_value(value, !s.vram_read_active);
    s.gpuread_latch = value;
    return value;
}

// ---- GP1 ----

void gpu_write_gp1(uint32_t word) {
    GpuState& s = g_gpu;
    // The top two bits of the command byte are ignored, so 0x45 acts as 0x05.
    const uint32_t op = (word >> 24) & 0x3F;
    switch (op) {
        case 0x00:
            gr_init(vram);
            reset_registers();
            return;
        case 0x01:
            // Abandons a half-collected command, a polyline or an upload, so the next GP0 word
            // starts a new command. A running VRAM read is not touched.
            s.gp0_state = 0;
            s.gp0_words_collected = 0;
            s.gp0_words_needed = 0;
            s.vram_write_remaining = 0;
            return;
        case 0x02: s.irq1_flag = 0; return;
        case 0x03: {
            const int32_t off = int32_t(word & 1);
            // Acts on the change from shown to hidden, so display_disabled must still hold the old
            // value here. The margins of each remembered base are cleared while the screen is
            // dark.
            if (off && !s.display_disabled && ws_clear_reveal_enabled() && ws_mode() == 2)
                for (int i = 0; i < s_bases.n; ++i) gr_wide_clear_margins(s_bases.base[i], 0, 512, 0, 3);
            s.display_disabled = off;
            return;
        }
        case 0x04: s.dma_direction = int32_t(word & 3); return;
        case 0x05:
            s.display_area_x = int32_t(word & 0x3FF);
            s.display_area_y = int32_t((word >> 10) & 0x1FF);
            remember_display_base(s.display_area_x);
            return;
        case 0x06:
            s.h_display_x1 = int32_t(word & 0xFFF);
            s.h_display_x2 = int32_t((word >> 12) & 0xFFF);
            return;
        case 0x07: {
            const int32_t y1 = int32_t(word & 0x3FF), y2 = int32_t((word >> 10) & 0x3FF);
            const int32_t h = y2 < y1 ? 0 : y2 - y1;
            // In 24-bit display a change of height, such as 240 to 224 lines, makes the recorded
            // upload extent stale. It is dropped and the present hold is set to 3. A previous
            // height of 0 means there is nothing to compare with yet.
            if (s.display_depth && s.s_d24_prev_disp_h && s.s_d24_prev_disp_h != h) {
                s.s_d24_upload_x1 = 0;
                s.s_d24_present_hold = 3;
            }
            s.v_display_y1 = y1;
            s.v_display_y2 = y2;
            // An empty or reversed range is not remembered, so the next comparison uses the last
            // real height.
            if (y1 < y2) s.s_d24_prev_disp_h = h;
            return;
        }
        case 0x08: {
            s.hres1 = int32_t(word & 3);
            s.vres = int32_t((word >> 2) & 1);
            s.video_mode = int32_t((word >> 3) & 1);
            const int32_t depth = int32_t((word >> 4) & 1);
            // Compared before the new depth is stored. A switch in either direction discards the
            // upload extent gathered under the old depth.
            if (depth != s.display_depth) s.s_d24_upload_x1 = 0;
            s.display_depth = depth;
            s.vertical_interlace = int32_t((word >> 5) & 1);
            // The vertical blank updates the field in interlaced mode alone, so without this a
            // stale 1 would stay visible in GPUSTAT bit 13.
            if (!s.vertical_interlace) s.interlace_field = 0;
            s.hres2 = int32_t((word >> 6) & 1);
            s.reverse_flag = int32_t((word >> 7) & 1);
            return;
        }
        default: break;
    }
    if (op >= 0x10 && op <= 0x1F) {
        gpu_info(word);
        return;
    }
    fatal_word("GPU GP1 unknown command 0x%02X (word 0x%08X)", op, word);
}

uint32_t gpu_read_gpustat(void) {
    GpuState& s = g_gpu;
    // The counter is also cleared by each vertical blank, so it takes 1000 reads within one frame
    // to reach the helper.
    if (++s.gpustat_poll_count >= 1000) {
        s.gpustat_poll_count = 0;
        pollhack_vblank();
    }
    uint32_t v = uint32_t(s.texpage_x & 0xF);
    v |= uint32_t(s.texpage_y & 1) << 4;
    v |= uint32_t(s.semi_transparency & 3) << 5;
    v |= uint32_t(s.texpage_colors & 3) << 7;
    v |= uint32_t(s.dither_enabled & 1) << 9;
    v |= uint32_t(s.draw_to_display & 1) << 10;
    v |= uint32_t(s.set_mask_bit & 1) << 11;
    v |= uint32_t(s.check_mask_bit & 1) << 12;
    v |= uint32_t(s.interlace_field & 1) << 13;
    v |= uint32_t(s.reverse_flag & 1) << 14;
    v |= uint32_t(s.texture_disable & 1) << 15;
    v |= uint32_t(s.hres2 & 1) << 16;
    v |= uint32_t(s.hres1 & 3) << 17;
    v |= uint32_t(s.vres & 1) << 19;
    v |= uint32_t(s.video_mode & 1) << 20;
    v |= uint32_t(s.display_depth & 1) << 21;
    v |= uint32_t(s.vertical_interlace & 1) << 22;
    v |= uint32_t(s.display_disabled & 1) << 23;
    v |= uint32_t(s.irq1_flag & 1) << 24;
    // Bit 25 follows the DMA direction. Bits 26 and 28 are constantly set, so the port reports
    // ready at all times, and bit 27 is set while a VRAM read has pixels left. After a reset the
    // first read gives 0x14800000: bits 23, 26 and 28.
    if (s.dma_direction & 3) v |= 1u << 25;
    v |= 1u << 26;
    v |= uint32_t(s.vram_read_active & 1) << 27;
    v |= 1u << 28;
    v |= uint32_t(s.dma_direction & 3) << 29;
    v |= uint32_t(s.lcf & 1) << 31;
    return v;
}

// ---- display geometry ----

int32_t gpu_get_display_info(GpuDisplayInfo* out) {
    const GpuState& s = g_gpu;
    GpuDisplayInfo d{};
    d.display_x = s.display_area_x;
    d.display_y = s.display_area_y;
    d.depth24 = s.display_depth & 1;
    d.disabled = s.display_disabled;

    int32_t divider, fallback;
    // This bit overrides hres1 entirely. The fallback width is used when the horizontal range is
    // empty or reversed.
    if (s.hres2) {
        divider = 7;
        fallback = 368;
    } else {
        static constexpr int32_t kDiv[4] = {10, 8, 5, 4}, kDef[4] = {256, 320, 512, 640};
        divider = kDiv[s.hres1 & 3];
        fallback = kDef[s.hres1 & 3];
    }
    int32_t w = fallback;
    if (uint32_t(s.h_display_x2) > uint32_t(s.h_display_x1)) {
        // The range counts video clocks, so it is divided by the clocks per pixel and rounded to a
        // multiple of 4. The range 512 to 3072 gives 2560 / 8 = 320, and with divider 7 it gives
        // 365 + 2 = 367, rounded down to 364.
        w = ((s.h_display_x2 - s.h_display_x1) / divider + 2) & ~3;
        if (w == 0) w = 4;
    }
    d.width = w < 640 ? w : 640;

    const bool pal = s.video_mode & 1;
    const int32_t first = pal ? 20 : 16, last = pal ? 308 : 256;
    int32_t frame = pal ? 288 : 240;
    int32_t lines = 0, top = 0, skip = 0, centre = 0;
    const int32_t y1 = s.v_display_y1, y2 = s.v_display_y2;
    if (uint32_t(y2) > uint32_t(y1)) {
        // The range is clipped to the visible lines. On NTSC, y1 10 and y2 256 start at 16, giving
        // 240 lines, top 0 and 6 skipped source rows.
        const int32_t start = y1 > first ? y1 : first;
        int32_t end = y2 > first ? y2 : first;
        if (end > last) end = last;
        if (end > start) {
            lines = end - start;
            top = start - first;
            skip = y1 < first ? first - y1 : 0;
            // Twice the distance of the picture's middle from the reference centre. On NTSC, 16 to
            // 256 gives 272 - 272 = 0, and 24 to 256 gives 280 - 272 = 8, so the picture sits 4
            // lines low.
            const int16_t twice = int16_t(start + end - (pal ? 326 : 272));
            centre = twice / 2;
        }
    } else {
        // An empty or reversed range falls back to 240 lines, for PAL as well.
        frame = 240;
        lines = 240;
    }
    if (s.vres) {
        lines *= 2;
        frame *= 2;
        top *= 2;
        skip *= 2;
        centre *= 2;
    }
    if (!d.depth24) {
        d.height = lines < 512 ? lines : 512;
        d.scan_height = d.height;
    } else {
        d.scan_top = top < frame ? top : frame;
        d.height = top >= frame ? 0 : (lines < frame - d.scan_top ? lines : frame - d.scan_top);
        d.scan_height = frame;
        d.src_row_skip = skip;
    }
    d.center_offset_y = centre;
    if (out) *out = d;
    return d.scan_height;
}

void gpu_get_crtc_debug(int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2, int32_t* hres1,
                        int32_t* hres2) {
    if (x1) *x1 = g_gpu.h_display_x1;
    if (x2) *x2 = g_gpu.h_display_x2;
    if (y1) *y1 = g_gpu.v_display_y1;
    if (y2) *y2 = g_gpu.v_display_y2;
    if (hres1) *hres1 = g_gpu.hres1;
    if (hres2) *hres2 = g_gpu.hres2;
}

// Fills the first entries, oldest base first, and returns how many. Entries beyond that count are
// not written.
int gpu_display_bases(int32_t out[4]) {
    for (int i = 0; i < s_bases.n; ++i) out[i] = s_bases.base[i];
    return s_bases.n;
}

// ---- split-screen detector ----

void split_trace_note_draw_area(void) {
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const GpuState& s = g_gpu;
    // Sizes too small to be a game screen, odd widths and displays reaching past VRAM are ignored,
    // as are draw areas still empty because one corner is missing.
    if (d.depth24 || d.disabled || d.width < 256 || (d.width & 1) || d.height < 128) return;
    if (d.display_x + d.width > 1024 || d.display_y + d.height > 512) return;
    if (!(s.draw_area_right > s.draw_area_left && s.draw_area_bottom > s.draw_area_top)) return;
    // The tolerance grows with the width and is at least 8 pixels: 256 gives 8, 320 gives 10.
    const int32_t t = d.width < 288 ? 8 : d.width / 32;
    const int32_t m = d.display_x + d.width / 2;
    // Halves seen at another display size must not combine with those of the new size.
    if ((s_split.noted_w && s_split.noted_w != d.width) || s_split.noted_h != d.height)
        s_split.left_seen = s_split.right_seen = 0;
    s_split.noted_w = uint16_t(d.width);
    s_split.noted_h = uint16_t(d.height);
    const int32_t l = s.draw_area_left, r = s.draw_area_right;
    // The right edge is inclusive, hence the -1. For a 320-wide display at x 0, the left half
    // needs left at most 10 and right from 149 to 169, and the right half needs left from 150 to
    // 170 and right at least 309. A full-width area of 0 to 319 matches neither.
    if (l <= d.display_x + t && r >= m - t - 1 && r <= m + t - 1) s_split.left_seen = 1;
    if (l >= m - t && l <= m + t && r >= d.display_x + d.width - t - 1) s_split.right_seen = 1;
}

// Both halves must have been seen within the last 8 frames, so a game that does not set its draw
// areas in each frame still counts as split.
int gpu_last_frame_vertical_split_screen(void) {
    return s_split.left_age <= 8 && s_split.right_age <= 8;
}

void gpu_vertical_split_debug(int* active, int* left_age, int* right_age) {
    if (active) *active = gpu_last_frame_vertical_split_screen();
    if (left_age) *left_age = s_split.left_age;
    if (right_age) *right_age = s_split.right_age;
}

// ---- vertical blank ----

void gpu_set_vblank_callback(void (*callback)(void)) { s_host.vblank_callback = callback; }

void gpu_vblank_tick(void) {
    GpuState& s = g_gpu;
    const int32_t was = s.lcf;
    s.lcf ^= 1;
    // The field takes lcf as it was before the flip, so in interlaced mode the two bits are
    // opposite after each tick.
    if (s.vertical_interlace) s.interlace_field = was;

    // A frame that set no draw offset leaves the previous figures in place.
    if (g_doff_cnt_this) {
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
        g_doff_cnt_last = g_doff_cnt_this;
    }
    g_doff_min_this = 2147483647;
    g_doff_max_this = -2147483647;
    g_doff_cnt_this = 0;

    // This must come before the ageing below: a half seen in this frame then goes to 0, while one
    // known just from the old size stays at 255.
    if (s_split.noted_w &&
        (s_split.noted_w != s_split.recent_w || s_split.noted_h != s_split.recent_h)) {
        s_split.left_age = s_split.right_age = 255;
        s_split.recent_w = s_split.noted_w;
        s_split.recent_h = s_split.noted_h;
    }
    s_split.left_age = s_split.left_seen ? 0 : uint8_t(s_split.left_age < 255 ? s_split.left_age + 1 : 255);
    s_split.right_age = s_split.right_seen ? 0 : uint8_t(s_split.right_age < 255 ? s_split.right_age + 1 : 255);
    s_split.left_seen = s_split.right_seen = 0;
    s_split.noted_w = s_split.noted_h = 0;

    s.gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    g_sio_port.card_unstick_pump();
    // Raised before the present, so the interrupt is already pending when the host callback runs.
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    if (s_host.vblank_callback) {
        // During netplay the callback is not called from here. The request is left for
        // gpu_vblank_flush_present, which picks a suitable moment.
        if (!psx_netplay_active())
            s_host.vblank_callback();
        else
            g_psx_present_pending = 1;
    }
}

void gpu_vblank_arm_deferred_present(void) {
    if (!g_psx_present_pending) g_psx_present_pending = 1;
}
int gpu_vblank_present_pending(void) { return g_psx_present_pending; }
void gpu_vblank_clear_deferred_present(void) {
    g_psx_present_pending = 0;
    s_host.flushing_present = 0;
}
void gpu_vblank_release_present_flush_guard(void) { s_host.flushing_present = 0; }

void gpu_vblank_flush_present(void) {
    // The early returns keep the request pending, so a later call tries again.
    if (s_host.flushing_present || !g_psx_present_pending || psx_get_in_exception()) return;
    const bool netplay = psx_netplay_active();
    if (netplay) {
        if (g_sio_port.hold_present_for_card()) return;
        // Uses the first nonzero program counter of the two, then the sticky block address. If it
        // is one of the listed addresses, the present waits.
        uint32_t pc = psx_compiled_irq_resume_pc();
        if (!pc) pc = psx_last_irq_check_pc();
        if (pc ? is_no_present_pc(pc) : is_no_present_pc(psx_netplay_rb_sticky_bb_pc())) return;
    }
    s_host.flushing_present = 1;
    while (g_psx_present_pending) {
        // Cleared before the callback, so a request made while it runs is kept and served by
        // another turn of the loop. Without a callback the request is simply dropped.
        g_psx_present_pending = 0;
        if (!s_host.vblank_callback) break;
        s_host.vblank_callback();
    }
    s_host.flushing_present = 0;
}

// ---- save-state record ----

void gpu_snap_emit(GpuSnapCursor* c) {
    if (!c) return;
    // A null position means measuring: the size is added and nothing is written.
    if (!c->pos) {
        c->count += GPU_SNAPSHOT_BYTES;
        return;
    }
    // Once one field does not fit, all later ones are skipped. Otherwise a 2-byte field could slip
    // into the space left by a 4-byte one and shift the layout.
    bool full = false;
    visit_fields(g_gpu, [&](const char*, auto& field, long long, long long, int = -1) {
        using T = std::remove_reference_t<decltype(field)>;
        constexpr size_t n = field_size<T>();
        if (full || size_t(c->end - c->pos) < n) {
            full = true;
            return;
        }
        const uint32_t v = uint32_t(field);
        // Bytes go out lowest first whatever the host's byte order, and a negative value is stored
        // as its 32-bit two's complement.
        for (size_t i = 0; i < n; ++i) c->pos[i] = uint8_t(v >> (8 * i));
        c->pos += n;
        c->count += n;
    });
}

size_t gpu_snapshot_bytes(void) {
    GpuSnapCursor c{nullptr, nullptr, 0};
    gpu_snap_emit(&c);
    return c.count;
}

void gpu_snapshot_write(uint8_t* out) {
    if (!out) return;
    GpuSnapCursor c{out, out + GPU_SNAPSHOT_BYTES, 0};
    gpu_snap_emit(&c);
}

int gpu_snapshot_read(const uint8_t* in, size_t len) {
    if (!in || len != GPU_SNAPSHOT_BYTES) return 0;
    // Decoding goes into a copy, so a refused record leaves the running GPU unchanged, and fields
    // outside the record carry over from the live state.
    GpuState next = g_gpu;
    size_t at = 0;
    bool ok = true;
    visit_fields(next, [&](const char*, auto& field, long long lo, long long hi, int = -1) {
        using T = std::remove_reference_t<decltype(field)>;
        constexpr size_t n = field_size<T>();
        uint32_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint32_t(in[at + i]) << (8 * i);
        at += n;
        long long value;
        // Signed fields are checked as signed numbers: 0xFFFFFFFF is -1 and passes for a draw
        // offset, whereas as an unsigned value it would exceed the limit.
        if constexpr (std::is_same_v<T, int32_t>)
            value = int32_t(v);
        else
            value = v;
        if (value < lo || value > hi) ok = false;
        field = T(v);
    });
    if (!ok || !port_state_consistent(next)) return 0;
    g_gpu = next;
    gr_set_draw_area(g_gpu.draw_area_left, g_gpu.draw_area_top, g_gpu.draw_area_right,
                     g_gpu.draw_area_bottom);
    ws_nw_sync_target();
    return 1;
}

size_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }
void gpu_cosim_snapshot_write(uint8_t* out) { gpu_snapshot_write(out); }

void gpu_cosim_dump(char* buf, size_t size) {
    if (!buf || size < 2) return;
    size_t used = 0;
    buf[0] = '\0';
    bool failed = false;
    // Each piece is formatted on its own, then copied in as far as it fits.
    auto append = [&](const char* piece, int n) {
        // One formatting failure blocks all later pieces, and the buffer is emptied at the end, so
        // the caller gets either a usable dump or an empty string.
        if (n < 0) failed = true;
        if (failed || size - used < 2) return;
        // One byte is kept back for the terminator, so the text is valid after each piece and a
        // piece that is too long is cut.
        size_t len = size_t(n) < size - used - 1 ? size_t(n) : size - used - 1;
        std::memcpy(buf + used, piece, len);
        used += len;
        buf[used] = '\0';
    };
    char piece[96];
    visit_fields(g_gpu, [&](const char* name, auto& field, long long, long long, int index = -1) {
        // The fields with this prefix are left out of the text although they are in the binary
        // record.
        if (std::strncmp(name, "s_d24_", 6) == 0) return;
        const int n = index >= 0
                          ? std::snprintf(piece, sizeof piece, " %s%d %08x", name, index, unsigned(uint32_t(field)))
                          : std::snprintf(piece, sizeof piece, " %s %llx", name, (unsigned long long)uint32_t(field));
        append(piece, n);
    });
    append("\n", 1);
    if (failed) buf[0] = '\0';
}

void gpu_vram_section_write(uint8_t out[GPU_VRAM_BYTES]) {
    if (!out) return;
    // Static because the picture is too large for a stack frame. The buffer is shared between
    // calls, so two calls must not overlap.
    static uint16_t pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
    gr_vram_transfer_out(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, pixels);
    for (size_t i = 0; i < GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; ++i) {
        // The low byte comes first, matching the order gpu_vram_section_read expects.
        out[2 * i] = uint8_t(pixels[i]);
        out[2 * i + 1] = uint8_t(pixels[i] >> 8);
    }
}

int gpu_vram_section_read(const uint8_t* in, size_t len) {
    // The length must match exactly, so a short or long section is refused before any pixel
    // reaches the renderer.
    if (!in || len != GPU_VRAM_BYTES) return 0;
    static uint16_t pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];
    for (size_t i = 0; i < GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT; ++i)
        pixels[i] = uint16_t(in[2 * i] | in[2 * i + 1] << 8);
    gr_vram_transfer_in(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, pixels);
    return 1;
}

// ---- drawing-state view ----

void gpu_get_draw_area(GpuDrawArea* out) {
    if (!out) return;
    out->left = g_gpu.draw_area_left;
    out->top = g_gpu.draw_area_top;
    out->right = g_gpu.draw_area_right;
    out->bottom = g_gpu.draw_area_bottom;
    out->offset_x = g_gpu.draw_offset_x;
    out->offset_y = g_gpu.draw_offset_y;
}

}  // extern "C"
