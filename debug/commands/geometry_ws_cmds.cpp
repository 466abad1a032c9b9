// Precise geometry (geometry and texture correction, the PGXP shadow) and the widescreen
// layer's tuning and diagnostics.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "render/software/sw_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"

namespace kv::debug {

namespace {

// The reader's marker for an absent argument where any integer is a value.
constexpr int kAbsent = -123456789;

// Reads an integer and falls back to def, by presetting the variable that json_get_int fills in.
// Callers pick a def that can't be a real request: -1 where negative numbers have no meaning,
// kAbsent where they do.
int int_arg(const char* line, const char* key, int def) {
    int v = def;
    json_get_int(line, key, &v);
    return v;
}

// "tolerance": a quoted or bare decimal; false when it does not start like a number.
bool tolerance_arg(const char* line, float* out) {
    // The text is fetched first and judged by its leading character, so *out is written only when
    // true is returned and the caller's setting survives a bad argument.
    char buf[64];
    if (!json_get_str(line, "tolerance", buf, sizeof buf)) return false;
    // A bare number that json_get_str rewrote as hexadecimal text: read it back as written.
    const char c = buf[0];
    // A digit, a point or a minus sign may start the number. Text such as "abc" or "+0.5" is
    // refused.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    double v = 0;
    // Text beginning with 0x is read as a base 16 integer, so 0x10 gives 16.0. A fraction like 0.5
    // also starts with 0, but its second character is a point, so it goes to strtod.
    if (c == '0' && (buf[1] == 'x' || buf[1] == 'X'))
        v = double(std::strtoull(buf, nullptr, 16));
    else
        v = std::strtod(buf, nullptr);
    *out = float(v);
    return true;
}

}  // namespace

// Arguments are independent: a missing or negative switch, or an unusable tolerance, leaves that
// setting alone. With no arguments the command only reports, since the reply is read back from the
// modules after any change.
void handle_pgxp(int id, const char* line) {
    const int geometry = int_arg(line, "geometry", -1);
    if (geometry >= 0) gte_geometry_correction_set(geometry != 0);
    const int texture = int_arg(line, "texture", -1);
    // A request that changes only geometry still runs the texture setter, with the value it
    // already has. This must stay after the geometry call, so that the setter runs with the new
    // geometry state in place.
    if (texture >= 0)
        gpu_texture_correction_set(texture != 0);
    else if (geometry >= 0)
        gpu_texture_correction_set(gpu_texture_correction_enabled());
    const int cpu_mode = int_arg(line, "cpu_mode", -1);
    if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
    float tol = 0;
    if (tolerance_arg(line, &tol)) pgxp_set_tolerance(tol);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"suppress\":%u,"
                          "\"active\":%d}",
                          id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), unsigned(pgxp_test_suppress_depth()),
                          pgxp_test_active());
}

// Gathers three sets of statistics, for geometry, texture and the shadow, into one read-only
// reply. The structures start at zero and are filled by one call each; nothing is reset.
void handle_geom_correction(int id, const char*) {
    uint64_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
    gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
    uint64_t attempts = 0, armed = 0, none = 0, no_source = 0, no_depth = 0;
    gpu_texture_correction_stats(&attempts, &armed, &none, &no_source, &no_depth);
    PGXPStats p{};
    pgxp_get_stats(&p);
    // Several reply names differ from the fields behind them, so arguments must be matched by
    // position: dataflow_hit prints shadow_hits, fallback_hit prints correction_hits, and native
    // prints fallbacks. The geometry counts are narrowed to 32 bits and start again from 0 past
    // 4294967295, while those in texcorr and pgxp keep 64 bits.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"geometry_vertex_hits\":%u,\"perspective_triangles\":%u,"
        "\"texcorr\":{\"attempts\":%" PRIu64 ",\"armed\":%" PRIu64 ",\"no_correction\":%" PRIu64 ",\"no_source\":%" PRIu64
        ",\"no_depth\":%" PRIu64 "},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{\"enabled\":%d,"
        "\"cpu_mode\":%d,\"tolerance\":%.3f,\"lookups\":%" PRIu64 ",\"dataflow_hit\":%" PRIu64 ",\"fallback_hit\":%" PRIu64
        ",\"native\":%" PRIu64 ",\"value_mismatch\":%" PRIu64 ",\"trunc_reject\":%" PRIu64 ",\"tolerance_reject\":%" PRIu64
        ",\"w_valid\":%" PRIu64 ",\"produced\":%" PRIu64 ",\"swc2_stores\":%" PRIu64 "}}",
        id, gte_geometry_correction_enabled(), uint32_t(hits), uint32_t(gpu_texture_correction_hits()), attempts, armed,
        none, no_source, no_depth, uint32_t(lookups), uint32_t(unrecorded), uint32_t(ambiguous), pgxp_enabled(),
        pgxp_cpu_mode(), double(pgxp_tolerance()), p.lookups, p.shadow_hits, p.correction_hits, p.fallbacks,
        p.shadow_rejects, p.integer_mismatches, p.tolerance_rejects, p.depth_hits, p.sxy_pushes, p.gte_stores);
}

void handle_ws_margin(int id, const char* line) {
    // The preset of -2 lies outside the accepted range, so only values from -1 up get through; -1
    // is passed on like any other value and removes the override.
    int value = -2;
    if (!json_get_int(line, "value", &value) || value < -1)
        return send_error(id, "missing value (>=0 to force, -1 to clear)");
    gpu_ws_set_margin_override(value);
    GpuWsDebug d{};
    // The debug state is fetched after the override is set. The reply therefore shows the
    // requested value beside the margins the GPU layer reports.
    gpu_ws_get_debug(&d);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}",
                          id, value, d.cull_margin, d.activation_margin, d.wide_this_frame);
}

void handle_ws_hud_mode(int id, const char* line) {
    int v = -1;
    // The argument is required here, so unlike most of its neighbours this command can't be used
    // as a query.
    if (!json_get_int(line, "tag_rects", &v) || v < 0) return send_error(id, "missing tag_rects (0|1)");
    gpu_ws_set_nw_hud_tag_rects(v);
    // The setter receives the number as sent, while the reply folds it to 0 or 1: a request with 2
    // passes on 2 and reports 1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, v != 0 ? 1 : 0);
}

void handle_ws_aspect(int id, const char* line) {
    int num = 0, den = 0;
    json_get_int(line, "num", &num);
    json_get_int(line, "den", &den);
    // Both numbers start at 0, so leaving one out is refused just like a zero or negative one.
    // Nothing has been changed at that point, and no zero denominator reaches the setter.
    if (num <= 0 || den <= 0) return send_error(id, "need num>0 den>0 (4 3 = squash off)");
    gte_set_display_aspect(num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void handle_ws_nw(int id, const char* line) {
    const HostInfo& host = host_info();
    const int on = int_arg(line, "on", -1);
    // The host may not offer a setter, in which case the request is ignored and the reply still
    // describes the current state.
    if (on >= 0 && host.set_native_wide) host.set_native_wide(on);
    GpuWsDebug d{};
    // Read after the switch, so mode and nw_extra are taken with the new setting already passed to
    // the host.
    gpu_ws_get_debug(&d);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d}", id,
                          host.native_wide ? host.native_wide() : 0, d.mode, d.nw_extra);
}

void handle_ws_backdrop_margin(int id, const char* line) {
    // Negative margins are meaningful here, so -1 can't mark a missing argument and kAbsent is
    // used instead.
    const int m = int_arg(line, "m", kAbsent);
    if (m != kAbsent) g_ws_bd_margin = m;
    const int cur = g_ws_bd_margin;
    // The sign selects the mode: -1 reports whole-row, 0 reports off, and 8 reports widen-cols.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, cur,
                          cur < 0 ? "whole-row" : cur == 0 ? "off" : "widen-cols");
}

void handle_ws_far_threshold(int id, const char* line) {
    const int t = int_arg(line, "t", kAbsent);
    // The threshold may be any integer, so absence is again marked by kAbsent. The depth
    // statistics in the reply are read after the change.
    if (t != kAbsent) gte_ws_set_far_threshold(t);
    int mn = 0, mx = 0, n = 0, far = 0;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}",
                          id, gte_ws_get_far_threshold(), mn, mx, unsigned(n), unsigned(far));
}

void handle_ws_dome(int id, const char* line) {
    // The defaults are a complete setting, not markers for absence: a request without arguments
    // switches the expansion on at 16:9. There is no way to query through this command.
    const int on = int_arg(line, "on", 1), num = int_arg(line, "num", 16), den = int_arg(line, "den", 9);
    gte_ws_set_dome_expand(on, num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0 ? 1 : 0, num, den);
}

void handle_ws_dome_probe(int id, const char* line) {
    const int on = int_arg(line, "on", -1), thr = int_arg(line, "thr", -1);
    // A missing or negative on leaves the probe as it is, so the command can be repeated to read
    // results.
    if (on >= 0) gte_dome_probe(on, thr);
    uint32_t sites[48] = {}, counts[48] = {}, depths[48] = {};
    int n = gte_dome_probe_dump(sites, counts, depths, 48);
    // The returned count is forced into 0 to 48, the size of the arrays, before it is used as a
    // bound.
    if (n < 0) n = 0;
    if (n > 48) n = 48;
    int order[48];
    for (int i = 0; i < n; ++i) order[i] = i;
    // Indices are sorted and not the arrays, so address, count and depth of a site stay together.
    // Busier sites come first, and ties keep the probe's order: counts of 5, 9 and 5 give the
    // order 1, 0, 2.
    std::stable_sort(order, order + n, [&](int a, int b) { return counts[a] > counts[b]; });
    ReplyText t(4096);
    t.add("{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    // An entry needs at most 56 characters, so all 48 come to 2688 and fit in the 4096 reserved.
    // The size test would matter only if the entries or the table grew.
    for (int k = 0; k < n && t.size() < 4016; ++k) {
        const int i = order[k];
        t.add("%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}", k ? "," : "", sites[i], counts[i], int(depths[i]));
    }
    t.add("]}");
    t.send();
}

void handle_ws_aspect_cone_site(int id, const char* line) {
    uint32_t addr = 0;
    if (!request_addr(line, "address", &addr)) return send_error(id, "missing address");
    // The record is 72 bytes: the site address in the first four, then eight 64-bit counters
    // starting at byte 8. Bytes 4 to 7 are not read.
    uint8_t record[8 + 8 * 8];
    if (!gpu_ws_get_aspect_cone_site_debug(addr, record)) return send_error(id, "aspect-cone site not configured");
    uint32_t head = 0;
    uint64_t c[8];
    // The values are copied out because a byte array has no alignment promise for 32-bit or 64-bit
    // reads. Counter order in the record must match the order of the names in the reply below.
    std::memcpy(&head, record, 4);
    std::memcpy(c, record + 8, sizeof c);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%" PRIu64 ",\"identity_43\":%" PRIu64
                          ",\"vanilla_keep\":%" PRIu64 ",\"visible_keep\":%" PRIu64 ",\"guard_keep\":%" PRIu64
                          ",\"hysteresis_keep\":%" PRIu64 ",\"outside_reject\":%" PRIu64 ",\"queue_reject\":%" PRIu64 "}",
                          id, head, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

namespace {

// Builds a reply around a writer that adds its own members to an open object. The head ends in a
// comma, so the writer has to supply at least one member and leave the text terminated. The buffer
// is freed on return, after the line has been sent.
void member_list_reply(int id, size_t size, int (*write)(char*, int)) {
    // The nothrow form gives null on failure, which the next line turns into an error reply; plain
    // new would throw instead.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return send_error(id, "alloc failed");
    const int head = std::snprintf(buf.get(), size, "{\"id\":%d,\"ok\":true,", id);
    // Four bytes are held back for the end. With size 65536 and the 18 characters of head for id
    // 7, the writer gets 65514 and can't go past offset 65532.
    write(buf.get() + head, int(size - size_t(head) - 4));
    // This ends the text at offset size - 4 at the latest, whatever the writer did, so the closing
    // brace and its terminator always fit.
    buf[size - 4] = '\0';
    std::strcat(buf.get(), "}");
    debug_server_send_line(buf.get());
}

}  // namespace

void handle_ws_backdrop_ring(int id, const char*) { member_list_reply(id, 65536, psx_ws_backdrop_ring_json); }

// The same reply as for the ring, with eight times the space.
void handle_ws_ui_groups(int id, const char*) { member_list_reply(id, 524288, psx_ws_ui_groups_json); }

void handle_ws_census(int id, const char* line) {
    // An action of on or off is handled alone and returns. Any other action text is ignored, and
    // the request is treated as an export that needs start and end.
    char action[16];
    if (json_get_str(line, "action", action, sizeof action) &&
        (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
        // The second letter tells the two accepted words apart: n in on, f in off.
        const int on = action[1] == 'n';
        gpu_ws_census_set(on);
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%" PRIu64 "}", id, on, gpu_ws_census_seq());
    }
    int start = -1, end = -1;
    json_get_int(line, "start", &start);
    json_get_int(line, "end", &end);
    if (start < 0 || end < 0) return send_error(id, "missing start/end (or action on|off)");
    char out[256];
    if (!json_get_str(line, "out", out, sizeof out)) std::snprintf(out, sizeof out, "psx_census.csv");
    // Only the last path component is kept; the file goes into the dump folder.
    const char* base = out;
    // Both kinds of slash count as separators, so a/b\c.csv is reduced to c.csv on any platform.
    for (const char* p = out; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    // A path ending in a slash leaves an empty name, and the dot names are folders; all three are
    // replaced by the default.
    if (!*base || std::strcmp(base, "..") == 0 || std::strcmp(base, ".") == 0) base = "psx_census.csv";
    std::string shown, why;
    uint32_t rows = 0;
    // With no records no file is opened: the reply reports 0 rows and the bare name in place of a
    // full path.
    if (gpu_ws_census_has_records()) {
        std::FILE* f = dump_open(base, &shown, &why);
        if (!f) return send_error(id, why == "cannot open file" ? "census dump: cannot open file" : why.c_str());
        rows = gpu_ws_census_write(uint32_t(start), uint32_t(end), f);
        // The writer's all-ones result marks a failure and must be caught before the reply, where
        // the signed cast would turn it into -1 rows.
        if (rows == 0xFFFFFFFFu) return send_error(id, "census dump: cannot write file");
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%" PRIu64 "}", id, int(rows),
                          json_text(shown.empty() ? base : shown.c_str()).c_str(), gpu_ws_census_seq());
}

// The backdrop stretch of the wide pass: switches the renderers read at every primitive. The
// per-frame diagnostics of the stretch are not kept by the renderers; they read 0.
void handle_ws_backdrop_stretch(int id, const char* line) {
    // Pairs each argument name with the global it sets, so one loop handles all four and a new
    // switch needs just another row here and a field in the reply.
    struct Arg {
        const char* key;
        int* value;
    } const args[] = {{"on", &g_ws_bd_stretch_on}, {"pct", &g_ws_bd_stretch_pct}, {"thresh", &g_ws_bd_phase_thresh},
                      {"mode", &g_ws_bd_phase_mode}};
    for (const Arg& a : args) {
        // The preset is renewed for each row. Declared outside the loop, the value of one argument
        // would carry over to the next missing one.
        int v = -1;
        json_get_int(line, a.key, &v);
        if (v >= 0) *a.value = v;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{"
                          "\"applied\":0,\"prims\":0,\"wide_cur\":0,\"base\":0,\"wide_w\":0,\"off\":0,"
                          "\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"00000000\",\"src_hi\":\"00000000\"}}",
                          id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode,
                          g_ws_backdrop_lo, g_ws_backdrop_hi);
}

// The stretch's debug matcher: a source window and CLUT that the renderers have no matcher
// for yet, kept for the reply; "mode" and "pct" switch the stretch itself.
void handle_ws_dbg_stretch(int id, const char* line) {
    // These statics hold the last matcher settings between requests, so a request may change one
    // field and the reply still shows them all.
    static int s_mode = 0;
    static uint32_t s_lo = 0, s_hi = 0;
    static uint16_t s_clut = 0;
    int v = -1;
    json_get_int(line, "mode", &v);
    // Any mode from 0 up, 0 included, switches the stretch on and forces phase mode 1.
    if (v >= 0) {
        s_mode = v;
        g_ws_bd_stretch_on = 1;
        g_ws_bd_phase_mode = 1;
    }
    // The variable is reset before its second use. Otherwise a request with mode 2 and no pct
    // would set the percentage to 2.
    v = -1;
    json_get_int(line, "pct", &v);
    if (v >= 0) g_ws_bd_stretch_pct = v;
    uint32_t a = 0;
    // The window is kept as physical addresses, so 0x80100000 is stored and shown as 00100000.
    // Each field changes only if its argument was found, so sharing one variable does no harm.
    if (request_addr(line, "lo", &a)) s_lo = a & 0x1FFFFFFFu;
    if (request_addr(line, "hi", &a)) s_hi = a & 0x1FFFFFFFu;
    // The CLUT value is cut to its low 16 bits: 0x17FC0 is kept as 7fc0.
    if (request_addr(line, "clut", &a)) s_clut = uint16_t(a);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                          "\"clut\":\"%04x\",\"matched\":0,\"matched_tagged\":0,\"applied\":0}",
                          id, s_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, s_lo, s_hi, unsigned(s_clut));
}

// The second background-streaming variant, which this title does not use: its switch only.
void handle_vrkq_freshfix(int id, const char* line) {
    // The switch outlives the request, while validate applies to a single reply.
    static int s_freshfix = 0;
    int on = -1, validate = 0;
    json_get_int(line, "on", &on);
    json_get_int(line, "validate", &validate);
    if (on >= 0) s_freshfix = on;
    // The last field is 0 when validation was asked for and -1 when it was not, which lets a
    // client tell the two apart.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":0,\"validate_total\":0,"
                          "\"validate_bad\":%d}",
                          id, s_freshfix, validate > 0 ? 0 : -1);
}

}  // namespace kv::debug
