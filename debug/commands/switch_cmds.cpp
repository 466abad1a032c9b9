// Run-time switches of other subsystems and their statistics: idle skipping, the kernel
// verification, data shards, the vertical-sync query shortcut, warm CD routes, the load/store
// shadows, the boundary probe, the game options, input latency and Vulkan timings.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "config/game_options.h"
#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "mods/text_xlate/text_xlate.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/data_shards.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/ls_shadow.h"

namespace kv::debug {

namespace {

// A switch argument: 0 or 1, else absent.
bool switch_arg(const char* line, const char* key, int* out) {
    // A missing key, or a number other than 0 and 1, returns false and leaves the caller's value
    // alone. A request with enable=2 therefore changes nothing and acts as a plain query.
    int v = -1;
    if (!json_get_int(line, key, &v) || (v != 0 && v != 1)) return false;
    *out = v;
    return true;
}

// A fragment written by another subsystem into a buffer of `size` bytes, kept inside it.
std::string fragment(size_t size, int (*write)(char*, size_t)) {
    // An empty result means that the allocation failed or that the writer left no text; callers
    // that need a JSON value turn it into null. The writer's return value is not used, the text
    // simply ends at its first zero byte.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return {};
    // Makes a writer that stores nothing yield an empty string instead of uninitialised memory.
    buf[0] = '\0';
    write(buf.get(), size);
    // Ends the text inside the buffer even if the writer filled it to the last byte, so at most
    // size - 1 characters come back.
    buf[size - 1] = '\0';
    return buf.get();
}

}  // namespace

// Switches idle skipping if asked and always reports. The globals are read after the switch, so
// the reply shows the new state.
void handle_idle_skip(int id, const char* line) {
    int on = 0;
    if (switch_arg(line, "enable", &on)) g_idle_skip_enabled = on;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%" PRIu64 ",\"cycles_skipped\":%" PRIu64
                          ",\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          id, g_idle_skip_enabled, g_idle_skip_count, g_idle_skip_cycles, g_idle_skip_last_pc,
                          g_idle_skip_last_quantum);
}

// Only reports. The reply keys entries, clean and mismatch carry the fields rows, verified and
// mismatched.
void handle_kernel_bless(int id, const char*) {
    PsxKernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%" PRIu64 ",\"clean\":%" PRIu64 ",\"mismatch\":%" PRIu64
                          ",\"native_hits\":%" PRIu64 ",\"verifies\":%" PRIu64 ",\"invalidations\":%" PRIu64 "}",
                          id, s.rows, s.verified, s.mismatched, s.native_hits, s.verifies, s.invalidations);
}

// Applies the switch before the statistics are taken, so they describe the new state. The writer
// supplies bare members without outer braces, because they are spliced into the reply object.
void handle_data_shards(int id, const char* line) {
    int on = 0;
    if (switch_arg(line, "enable", &on)) ds_set_enabled(on);
    const std::string members = fragment(1024, ds_stats_json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members.c_str());
}

// The three switches are independent, and each is changed only when its own key holds 0 or 1. They
// can share one variable because it is read only after switch_arg has just set it.
void handle_vsync_query_hle(int id, const char* line) {
    int on = 0;
    if (switch_arg(line, "enable", &on)) psx_vsync_query_hle_set_enabled(on);
    if (switch_arg(line, "horizon", &on)) psx_vsync_query_hle_set_horizon_enabled(on);
    if (switch_arg(line, "extra", &on)) psx_vsync_query_hle_set_extra_horizon_enabled(on);
    char buf[512] = "";
    psx_vsync_query_hle_stats_json(buf, int32_t(sizeof buf));
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

// Follows the same order as the other switches: set first if asked, then collect the members for
// the reply.
void handle_warm_cd_route(int id, const char* line) {
    int on = 0;
    if (switch_arg(line, "enable", &on)) cdrom_warm_route_set_enabled(on);
    char buf[512] = "";
    cdrom_warm_route_stats_json(buf, int32_t(sizeof buf));
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

namespace {

// Common body of both load/store shadow commands, which differ in the functions and buffer size
// passed in. Settings are applied before the report is written, and a request without arguments
// only reports.
void lockstep_reply(int id, const char* line, const char* key, void (*record_only)(int), void (*window)(uint32_t, uint32_t),
                    size_t size, int (*json)(char*, size_t)) {
    int lo = -1, hi = -1, rec = -1;
    if (json_get_int(line, "record_only", &rec) && rec >= 0) record_only(rec);
    json_get_int(line, "lo", &lo);
    json_get_int(line, "hi", &hi);
    // The window changes only when both ends are given and not negative; lo without hi leaves the
    // old window in place.
    if (lo >= 0 && hi >= 0) window(uint32_t(lo), uint32_t(hi));
    const std::string value = fragment(size, json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, value.empty() ? "null" : value.c_str());
}

}  // namespace

void handle_lockstep(int id, const char* line) {
    lockstep_reply(id, line, "lockstep", ls_set_record_only, ls_set_window, 4096, ls_get_diverge_json);
}

void handle_lockstep_func(int id, const char* line) {
    lockstep_reply(id, line, "lockstep_func", ls_func_set_record_only, ls_func_set_window, 8192, ls_get_func_json);
}

void handle_xprobe(int id, const char*) {
    const std::string value = fragment(56000, dirty_ram_xprobe_json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, value.empty() ? "null" : value.c_str());
}

// Arms the probe on every call, with 0 for each argument left out. The reply repeats the requested
// values and does not read them back from the probe.
void handle_xprobe_arm(int id, const char* line) {
    int frame_trip = 0, stk_kb = 0, warmup = 0;
    json_get_int(line, "frame_trip", &frame_trip);
    json_get_int(line, "stk_kb", &stk_kb);
    json_get_int(line, "warmup", &warmup);
    dirty_ram_xprobe_arm(frame_trip, stk_kb, warmup);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip, stk_kb,
                          warmup);
}

// Sets the watch list if targets is given and then lists what the probe holds, so a call without
// it is a query.
void handle_xprobe_watch(int id, const char* line) {
    char targets[512];
    if (json_get_str(line, "targets", targets, sizeof targets)) dirty_ram_xprobe_watch_set(targets);
    const int count = dirty_ram_xprobe_watch_count();
    std::string list;
    // Limits the text of the list, not the count. An entry is 12 characters, 13 with its comma, so
    // 57 entries make 740 and one more is added; the list then stops at 58 entries and 753
    // characters. The count in the reply still gives the full number.
    for (int i = 0; i < count && list.size() < 744; ++i) {
        uint32_t pc = 0;
        if (!dirty_ram_xprobe_watch_get(i, &pc)) break;
        char w[16];
        std::snprintf(w, sizeof w, "%s\"0x%08X\"", i ? "," : "", pc);
        list += w;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list.c_str(),
                          count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless "
                                       "of what the game calls; pass targets=0x... to watch\""
                                     : "");
}

void handle_game_options(int id, const char*) {
    const std::string value = fragment(3072, game_options_debug_json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, value.empty() ? "null" : value.c_str());
}

// Reports the latency summary and, only if raw is not 0, the single frames too. The host supplies
// both texts through optional hooks.
void handle_latency(int id, const char* line) {
    int window = 240, raw = 0, count = 120;
    json_get_int(line, "window", &window);
    json_get_int(line, "raw", &raw);
    json_get_int(line, "count", &count);
    const HostInfo& host = host_info();
    // Static buffers keep these large texts off the stack, but they are shared by all calls, so a
    // second call must not start before the first has sent its reply.
    static char summary[2048];
    static char frames[16384];
    // These defaults keep the reply valid JSON when the host has not set a hook.
    std::snprintf(summary, sizeof summary, "null");
    std::snprintf(frames, sizeof frames, "[]");
    if (host.latency_summary_json) host.latency_summary_json(summary, sizeof summary, window);
    summary[sizeof summary - 1] = '\0';
    if (!raw) return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
    if (host.latency_dump_json) host.latency_dump_json(frames, sizeof frames, count);
    frames[sizeof frames - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
}

// The buffer starts as "null", which is what the client receives when the host has no Vulkan
// timing hook.
void handle_vk_perf(int id, const char* line) {
    int count = 60;
    json_get_int(line, "count", &count);
    static char buf[49152];
    std::snprintf(buf, sizeof buf, "null");
    if (host_info().vk_perf_json) host_info().vk_perf_json(buf, sizeof buf, count);
    buf[sizeof buf - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, buf);
}

// Passes the sub-command on to the translation module, with "stats" when none is given, and embeds
// the answer as a JSON value.
void handle_xlate(int id, const char* line) {
    static char buf[1048576];
    char sub[32];
    if (!json_get_str(line, "sub", sub, sizeof sub)) std::snprintf(sub, sizeof sub, "%s", "stats");
    int n = text_xlate_debug_json(sub, buf, int(sizeof buf));
    // The returned length is used as an index for the terminator, so it is first forced into 0 to
    // 1048575. A negative or zero length ends up as null in the reply.
    if (n < 0) n = 0;
    if (n > int(sizeof buf) - 1) n = int(sizeof buf) - 1;
    buf[n] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, n > 0 ? buf : "null");
}

}  // namespace kv::debug
