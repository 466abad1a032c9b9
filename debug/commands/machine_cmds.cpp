// Machine state and memory: registers, guest memory through the bus, VRAM and the GPU state.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"

namespace kv::debug {

namespace {

// Turns CPU registers, guest bytes and words, VRAM pixels and display figures into JSON replies.
// Handlers that need an address refuse a request without one, while sizes and coordinates have
// defaults. Large replies are built in a heap buffer whose allocation failure is answered with an
// error. One handler stores a guest byte; the rest are there for reading. This digit table serves
// both hex dumps, which index it with one 4-bit value at a time, high digit first.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void handle_get_registers(int id, const char*) {
    const CPUState* cpu = debug_cpu_ptr;
    // With no CPU there is nothing to print, so the request fails here rather than showing zeros.
    if (!cpu) return send_error(id, "no cpu");
    char buf[4096];
    // pos carries the write position through the three steps: snprintf returns the length of the
    // head, append_word_array moves pos past the 32 registers, and the tail is written from there.
    // Changing the order would overwrite text.
    size_t pos = size_t(std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"frame\":%" PRIu64 ",\"gpr\":", id,
                                      s_frame_count));
    append_word_array(buf, sizeof buf, &pos, cpu->gpr, 32);
    // Registers 12, 13 and 14 of cop0 are status, cause and the exception return address.
    std::snprintf(buf + pos, sizeof buf - pos,
                  ",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
                  "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                  cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], i_stat, i_mask, cpu->pc);
    debug_server_send_line(buf);
}

// Dumps bytes as one unbroken hex string, two digits each, so byte i of the range is found at
// digit 2 * i. A byte of 0x3F becomes "3f".
void handle_read_ram(int id, const char* line) {
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    // The upper limit of 2 MiB equals the size of the console's main RAM and bounds the hex text
    // at 4 MiB.
    const int len = request_count(line, "len", 1, 2 * 1024 * 1024);
    std::string text;
    try {
        // Space is reserved for all digits plus 256 for the head and the closing characters. The
        // loop then appends without growing the string, so running out of memory shows up here,
        // where it can still be answered.
        text.reserve(size_t(len) * 2 + 256);
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    char head[96];
    // With the longest id and length the head takes 69 characters, which fits in 96.
    std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len);
    text += head;
    for (int i = 0; i < len; ++i) {
        const uint8_t b = psx_read_byte(addr + uint32_t(i));
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += "\"}";
    debug_server_send_line(text.c_str());
}

// Writes a single byte. Only the low 8 bits of val are used, so 0x1234 stores 0x34. Both arguments
// are checked first, so an incomplete request leaves memory untouched.
void handle_write_ram(int id, const char* line) {
    uint32_t addr = 0, val = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    if (!request_addr(line, "val", &val)) return send_error(id, "missing val");
    psx_write_byte(addr, uint8_t(val));
    send_ok(id);
}

void handle_mem_words(int id, const char* line) {
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    const int count = request_count(line, "count", 16, 256);
    // The array holds exactly as many words as the limit given to request_count above. The two
    // numbers must change together, or the loop could write past the end.
    uint32_t words[256];
    // Words lie 4 bytes apart: from 0x80010000, a count of 3 reads 0x80010000, 0x80010004 and
    // 0x80010008.
    for (int i = 0; i < count; ++i) words[i] = psx_read_word(addr + uint32_t(i) * 4);
    // Allows 32 characters for each word and 256 for the text around them, so 16 words get 768.
    const size_t size = size_t(count) * 32 + 256;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return send_error(id, "oom");
    size_t pos = size_t(std::snprintf(buf.get(), size, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":", id, addr));
    append_word_array(buf.get(), size, &pos, words, unsigned(count));
    std::snprintf(buf.get() + pos, size - pos, "}");
    debug_server_send_line(buf.get());
}

void handle_vram_peek(int id, const char* line) {
    int x = 0, y = 0;
    json_get_int(line, "x", &x);
    json_get_int(line, "y", &y);
    const int w = request_count(line, "w", 8, 128);
    const int h = request_count(line, "h", 1, 128);
    std::string hex;
    try {
        // Four digits per pixel; the largest request, 128 by 128, needs 65536 digits.
        hex.reserve(size_t(w) * size_t(h) * 4 + 1);
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            // Outside the 1024 x 512 area (negative coordinates included) reads as 0.
            const int64_t px = int64_t(x) + col, py = int64_t(y) + row;
            // The sign is tested before the casts, since a negative coordinate would turn into a
            // huge unsigned one.
            const uint16_t v = (px < 0 || py < 0) ? 0 : gpu_vram_peek(uint32_t(px), uint32_t(py));
            // Splits the 16-bit pixel into four digits, highest first: 0x7C1F gives "7c1f". The
            // shifts bind tighter than the masks. Pixels follow row by row without separators, so
            // the one at (col, row) begins at digit (row * w + col) * 4.
            const char d[4] = {kHex[v >> 12], kHex[v >> 8 & 15], kHex[v >> 4 & 15], kHex[v & 15]};
            hex.append(d, 4);
        }
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, x, y, w, h,
                          hex.c_str());
}

// Collects the figures with separate getter calls into zeroed locals, then prints them in one go.
void handle_gpu_state(int id, const char*) {
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
    const uint32_t gpustat = gpu_read_gpustat();
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    int split = 0, left_age = 0, right_age = 0;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    GpuWsDebug ws{};
    gpu_ws_get_debug(&ws);
    // The arguments must stay in the order of the format string, and the keys often differ from
    // the field names: configured comes from squash_active and x_margin from cull_margin. The
    // casts to uint32_t match the %u conversions, and 64-bit counters need PRIu64. A new key needs
    // its argument at the same place in the list.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
        "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%d,"
        "\"hres2\":%d,\"gpustat\":\"0x%08X\",\"gp0_writes\":%" PRIu64 ",\"gp0_nop\":%" PRIu64 ",\"gp0_fill\":%" PRIu64
        ",\"gp0_draw\":%" PRIu64 ",\"gp0_env\":%" PRIu64 ",\"gp0_copy\":%" PRIu64
        ",\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
        "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},"
        "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
        "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"cur_frame\":%" PRIu64
        ",\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
        "\"last_ovh_frame\":%u,\"auto_ui\":{\"configured\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%d,"
        "\"transforms\":%d},\"aspect_cone\":{\"calls\":%" PRIu64 ",\"identity_43\":%" PRIu64 ",\"vanilla_keep\":%" PRIu64
        ",\"visible_keep\":%" PRIu64 ",\"guard_keep\":%" PRIu64 ",\"hysteresis_keep\":%" PRIu64
        ",\"outside_reject\":%" PRIu64 ",\"queue_reject\":%" PRIu64 ",\"queue_highwater\":[%u,%u,%u]},"
        "\"terrain_angle\":{\"calls\":%" PRIu64 ",\"identity_43\":%" PRIu64 ",\"max_vanilla\":%u,\"max_widened\":%u}}}",
        id, d.display_x, d.display_y, d.width, d.height, d.center_offset_y, d.depth24 ? 24 : 15, d.depth24 ? 1 : 0,
        d.disabled, uint32_t(x1), uint32_t(x2), uint32_t(y1), uint32_t(y2), hres1, hres2, gpustat, gpu_get_gp0_count(),
        nop, fill, draw, env, copy, uint32_t(a.left), uint32_t(a.top), uint32_t(a.right), uint32_t(a.bottom),
        a.offset_x, a.offset_y, split, left_age, right_age, ws.squash_active, ws.wide_this_frame, ws.game_mode,
        ws.native_43, ws.cull_margin, ws.activation_margin, ws.xnum, ws.xden, ws.mode, ws.nw_extra, ws.frame,
        ws.last_tag_stamp, ws.last_3d_stamp, ws.gte_prev_verts, ws.sust_world3d_stamp, ws.ovh_prev_count,
        ws.sust_ovh_stamp, ws.auto_ui_squash, ws.auto_ui_dense, ws.ui_prepass_rank, ws.auto_ui_candidates,
        ws.auto_ui_transforms, ws.cone_calls, ws.cone_identity, ws.cone_vanilla_keep, ws.cone_visible_keep,
        ws.cone_guard_keep, ws.cone_hysteresis_keep, ws.cone_outside_reject, ws.cone_queue_reject,
        uint32_t(ws.cone_queue_high[0]), uint32_t(ws.cone_queue_high[1]), uint32_t(ws.cone_queue_high[2]),
        ws.angle_calls, ws.angle_identity, uint32_t(ws.angle_max_given), uint32_t(ws.angle_max_returned));
}

}  // namespace kv::debug
