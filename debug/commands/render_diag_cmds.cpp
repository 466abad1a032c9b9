// The renderers' and the present path's diagnostics: the OpenGL coherence and present rings,
// the present-path ring, frame timings, and the few switches a developer flips while looking.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "host/present_services.h"
#include "platform/platform.h"
#include "render/opengl/gl_renderer.h"

namespace kv::debug {

namespace {

// The kind is the index into the list, so the order of names is part of the ring's format and the
// bound must grow with the list. A kind beyond it prints as "?".
const char* coh_kind(uint8_t k) {
    static const char* const kNames[] = {"?",    "flush",  "fill",    "copy_src", "copy", "draw",
                                         "pack", "ensure", "present", "upload",   "peek", "diff"};
    return k < 12 ? kNames[k] : "?";
}

const char* gl_path(uint8_t k) {
    static const char* const kNames[] = {"vram", "wide", "cpu", "blank", "interp"};
    return k < 5 ? kNames[k] : "?";
}

const char* present_path(uint8_t k) {
    static const char* const kNames[] = {"blank", "native43", "wide", "canonical"};
    return k < 4 ? kNames[k] : "?";
}

// Sequence number at which the newest n records begin: total 1000 with n 200 starts at 800, while
// total 50 starts at 0 instead of wrapping below zero.
uint64_t first_of(uint64_t total, int n) { return total > uint64_t(n) ? total - uint64_t(n) : 0; }

}  // namespace

// Walks the newest n sequence numbers from old to new and writes one compact array per record. The
// sequence number leads each array, so a reader can see where records were skipped.
void handle_gl_coh_ring(int id, const char* line) {
    const int n = request_count(line, "n", 200, 8192);
    // -1 stands for no frame filter.
    int frame_min = -1;
    json_get_int(line, "frame_min", &frame_min);
    const uint64_t total = gl_renderer_coh_total();
    ReplyText t(size_t(n) * 64 + 64);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"events\":[", id, total);
    bool first = true;
    // The text limit ends the loop before the budget is used up: n 200 reserves 12864 bytes and no
    // event starts at 12736 or beyond, which leaves space for the last one and the closing
    // brackets.
    for (uint64_t s = first_of(total, n); s < total && t.size() < size_t(n) * 64 - 64; ++s) {
        GlCohRecord r{};
        // A sequence number the ring cannot deliver is passed over without ending the dump.
        if (!gl_renderer_coh_get(s, &r)) continue;
        // The filter works inside the newest n only; older records are not searched to make up the
        // number. The sign test comes first because -1 cast to unsigned would exclude nearly every
        // frame.
        if (frame_min >= 0 && r.frame < uint32_t(frame_min)) continue;
        t.add("%s[%" PRIu64 ",%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", s, r.frame, coh_kind(r.kind), r.x1, r.y1, r.x2,
              r.y2);
        // Cleared only after an event was written, so skipped records leave no stray comma.
        first = false;
    }
    t.add("]}");
    t.send();
}

void handle_gl_present_ring(int id, const char* line) {
    const int n = request_count(line, "n", 300, 4096);
    const uint64_t total = gl_renderer_pres_total();
    ReplyText t(size_t(n) * 112 + 96);
    if (!t.ok()) return send_error(id, "alloc failed");
    // The clock is cut to 32 bits here, so `now_ms` starts again from 0 after about 49.7 days.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"now_ms\":%u,\"events\":[", id, total,
          uint32_t(platform_mono_ms()));
    bool first = true;
    for (uint64_t s = first_of(total, n); s < total && t.size() < size_t(n) * 112 - 64; ++s) {
        GlPresRecord r{};
        if (!gl_renderer_pres_get(s, &r)) continue;
        t.add("%s[%" PRIu64 ",%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",", s,
              r.frame, gl_path(r.kind), r.ms, r.sx, r.sy, r.sw, r.sh, r.dx, r.dy, r.dw, r.dh, r.win_r, r.win_g, r.win_b,
              r.gl_error, r.tgt_r, r.tgt_g, r.tgt_b, r.tgt_taken);
        first = false;
    }
    t.add("]}");
    t.send();
}

void handle_present_ring(int id, const char* line) {
    const int n = request_count(line, "n", 300, 4096);
    const HostInfo& host = host_info();
    // Without the host's hook the total is 0, the loop does not run and the reply is a valid empty
    // list, not an error.
    const uint64_t total = host.present_ring_total ? host.present_ring_total() : 0;
    ReplyText t(size_t(n) * 112 + 96);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"events\":[", id, total);
    bool first = true;
    for (uint64_t s = first_of(total, n); s < total && t.size() < size_t(n) * 112 - 32; ++s) {
        PresentRecord r{};
        if (!host.present_ring_get || !host.present_ring_get(s, &r)) continue;
        // Readers find fields by position. The literal 0 is the ninth element and has no record
        // field behind it; removing it would shift everything after it.
        t.add("%s[%" PRIu64 ",%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u]", first ? "" : ",", s, r.frame,
              present_path(r.kind), r.presented_w, r.display_w, r.display_h, r.ws_game_mode, r.ws_native43,
              r.frames_since_ws_tag, r.nw_extra, r.gte_verts_prev, r.overhang_prev);
        first = false;
    }
    t.add("]}");
    t.send();
}

void handle_frame_perf(int id, const char*) {
    // The OpenGL renderer keeps no timer-query aggregate, so there are never samples.
    send_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
}

void handle_gl_ws_ablate(int id, const char* line) {
    int mode = -1;
    json_get_int(line, "mode", &mode);
    // A negative or absent mode only queries. The reply reads the value back from the renderer, so
    // it shows the setting in force and not the one asked for.
    if (mode >= 0) gl_renderer_set_ws_ablate(mode);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gl_renderer_get_ws_ablate());
}

void handle_gl_interp(int id, const char*) {
    int on = 0, suspended = 0, history = 0;
    double host_hz = 0, target_hz = 0;
    uint64_t swaps = 0;
    gl_renderer_interpolation_diag(&on, &suspended, &history, &host_hz, &target_hz, &swaps);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
                          "\"target_hz\":%.3f,\"swaps\":%" PRIu64 "}",
                          id, on, suspended, history, host_hz, target_hz, swaps);
}

void handle_gl_wide_fast(int id, const char* line) {
    int on = -1;
    json_get_int(line, "on", &on);
    // Three cases: negative or absent leaves the switch alone, 0 turns it off, and any positive
    // number turns it on.
    if (on >= 0) gl_renderer_set_wide_fast(on != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d}", id, gl_renderer_get_wide_fast());
}

void handle_gl_fbo_peek(int id, const char* line) {
    int x = 0, y = 0;
    json_get_int(line, "x", &x);
    json_get_int(line, "y", &y);
    const int w = request_count(line, "w", 8, 128), h = request_count(line, "h", 1, 128);
    // Sized for the largest rectangle, 128 by 128, which takes 32 KiB of stack; the limits passed
    // for w and h must not grow without it.
    uint16_t px[128 * 128];
    // The bounds are tested before the renderer is called, so it never gets a rectangle outside
    // 1024 x 512: x 1020 with w 8 reaches 1028 and is refused. One error text serves both causes.
    if (x < 0 || y < 0 || x + w > 1024 || y + h > 512 || !gl_renderer_fbo_peek(x, y, w, h, px))
        return send_error(id, "GL pipeline inactive or rect out of range");
    int dirty = 0;
    GlUploadSummary up{};
    GlPackSummary pack{};
    // Read after the peek, so the reply shows the dirty flag and pending areas as they stand once
    // the peek is done.
    gl_renderer_diag(&dirty, &up, &pack);
    // Four hex digits per pixel plus 512 bytes for the fields: 8 x 1 pixels reserve 544.
    ReplyText t(size_t(w) * size_t(h) * 4 + 512);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,\"pending\":[%d,%d,%d,%d,%d],"
          "\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"",
          id, x, y, w, h, dirty, up.count, up.x1, up.y1, up.x2, up.y2, pack.valid, pack.x1, pack.y1, pack.x2, pack.y2);
    // No separators: a reader cuts the string every four digits.
    for (int i = 0; i < w * h; ++i) t.add("%04x", px[i]);
    t.add("\"}");
    t.send();
}

void handle_gl_vram_diff(int id, const char*) {
    // The box starts inverted, with its minimum above its maximum, which denotes an empty area.
    int count = 0, bbox[4] = {1024, 512, -1, -1}, pos[8][2] = {};
    uint16_t values[8][2] = {};
    const int r = gl_renderer_vram_diff(&count, bbox, pos, values);
    // The result is the number of samples plus one: 0 or less is a failure, 1 means no samples,
    // and 4 means three.
    if (r <= 0) return send_error(id, "GL pipeline inactive");
    int dirty = 0;
    GlUploadSummary up{};
    GlPackSummary pack{};
    gl_renderer_diag(&dirty, &up, &pack);
    ReplyText t(512 + 256);
    t.add("{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,\"samples_xy_fbo_cpu\":[", id,
          unsigned(count), bbox[0], bbox[1], bbox[2], bbox[3], dirty);
    // The second bound keeps the index inside the eight-entry arrays whatever the renderer
    // returns.
    for (int i = 0; i < r - 1 && i < 8; ++i)
        t.add("%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", pos[i][0], pos[i][1], values[i][0], values[i][1]);
    t.add("]}");
    t.send();
}

void handle_scanline(int id, const char* line) {
    const HostInfo& host = host_info();
    int on = -1, pct = -1;
    json_get_int(line, "on", &on);
    json_get_int(line, "pct", &pct);
    float strength = 0;
    // The setter takes both values at once, so the current ones are read first to fill in
    // whichever the request leaves out.
    int cur = host.get_scanlines ? host.get_scanlines(&strength) : 0;
    if (host.set_scanlines)
        host.set_scanlines(on >= 0 ? on : cur, pct >= 0 && pct <= 100 ? float(pct) / 100.0f : strength);
    // Read again, so the reply carries what the host holds after the change.
    cur = host.get_scanlines ? host.get_scanlines(&strength) : 0;
    // Rounded to the nearest percent: 0.35 as a float is slightly below 35 hundredths, and plain
    // truncation would report 34.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, cur,
                          int(std::floor(double(strength) * 100.0 + 0.5)));
}

// An empty placeholder row: the connection closes without a reply line.
void handle_synth_recurse(int, const char*) {}

}  // namespace kv::debug
