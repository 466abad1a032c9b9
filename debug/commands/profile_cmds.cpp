// Where the emulation thread spends its time and whether it is alive: the phase profile and
// hot addresses of the sampler, the stall ring, the frame counter and the stack profile.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/phase_sampler.h"
#include "debug/server/request.h"
#include "platform/platform.h"
#include "runtime/core/debug_tap.h"

namespace kv::debug {

namespace {

// An empty whole gives 0.0, since 0/0 would be printed as nan, which is not valid JSON.
double share(uint64_t part, uint64_t whole) { return whole ? double(part) / double(whole) : 0.0; }

}  // namespace

void handle_ping(int id, const char*) {
    // The dispatch-miss counters come with the crash-trace rings; until then none are counted.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%" PRIu64 ",\"dispatch_miss_total\":0,"
                          "\"dispatch_miss_unique\":0}",
                          id, s_frame_count);
}

void handle_frame(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%" PRIu64 "}", id, s_frame_count);
}

// Sums the sampler's per-second slots over the last `window` finished seconds and reports each
// class as a count and as a share of the samples found.
void handle_phase_profile(int id, const char* line) {
    const int window = request_count(line, "window", 10, 62);
    const uint64_t now = platform_mono_ms() / 1000;
    const PhaseSlots& p = g_phase;
    uint32_t samples = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
    // Starts one second back because the current second is still filling. The second test keeps
    // the unsigned `now - back` from wrapping when the clock has run for less than the window.
    for (int back = 1; back <= window && uint64_t(back) <= now; ++back) {
        const uint64_t sec = now - uint64_t(back);
        const int slot = int(sec % kPhaseSlots);
        // A slot is reused every kPhaseSlots seconds, so its stored second must match; otherwise
        // its counts belong to another lap of the ring and are skipped.
        if (p.sec[slot] != sec) continue;
        samples += p.total[slot];
        interp += p.interp[slot];
        native += p.native[slot];
        stat += p.stat[slot];
        gpu += p.gpu[slot];
        exc += p.exc[slot];
    }
    // What the four classes leave over: 1000 samples with 600 interp, 200 native, 50 static and
    // 100 gpu give 50 other. `exc` is not subtracted, so it overlaps these classes and its share
    // comes on top of theirs.
    const uint32_t other = samples - interp - native - stat - gpu;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
                          "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
                          "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,"
                          "\"exc_samples\":%u,\"exc_share\":%.4f,\"samples_total\":%" PRIu64 ",\"interp_total\":%" PRIu64 "}",
                          id, window, samples, interp, share(interp, samples), native, share(native, samples), stat,
                          share(stat, samples), gpu, share(gpu, samples), other, share(other, samples), exc,
                          share(exc, samples), p.samples_all, p.interp_all);
}

void handle_phase_hot(int id, const char* line) {
    const int top = request_count(line, "top", 20, 64);
    char set[16] = "native";
    json_get_str(line, "set", set, sizeof set);
    // Only the first letter counts: a set starting with 's' is the static one, and any other text
    // means native.
    const bool is_static = set[0] == 's';
    const HotTable& t = is_static ? g_phot_static : g_phot_native;
    const uint64_t total = is_static ? g_phase.static_total : g_phase.native_total;
    uint32_t addr[64];
    uint64_t cnt[64];
    int n = 0;
    for (int slot = 0; slot < kHotSlots; ++slot) {
        // A zero address marks an empty slot.
        if (!t.addr[slot]) continue;
        const uint64_t c = t.cnt[slot];
        // With the list full, a count must beat the smallest one kept, which is then dropped; a
        // tie keeps the earlier slot.
        if (n == top) {
            if (c <= cnt[n - 1]) continue;
            --n;
        }
        int at = n;
        // Insertion into descending order. With top 3, kept counts 9, 5, 2 and a new 6, the 2 is
        // already dropped, 5 moves down and the list becomes 9, 6, 5.
        while (at > 0 && cnt[at - 1] < c) {
            addr[at] = addr[at - 1];
            cnt[at] = cnt[at - 1];
            --at;
        }
        addr[at] = t.addr[slot];
        cnt[at] = c;
        ++n;
    }
    ReplyText r(4096);
    r.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%" PRIu64 ",\"hash_drops\":%" PRIu64 ",\"top\":[",
          id, is_static ? "static" : "native", total, t.drops);
    // Stopping at 4000 of the 4096 bytes leaves room for the entry just started and the closing
    // brackets.
    for (int i = 0; i < n && r.size() < 4000; ++i)
        r.add("%s{\"addr\":\"0x%08X\",\"samples\":%" PRIu64 ",\"share\":%.4f}", i ? "," : "", addr[i], cnt[i],
              share(cnt[i], total));
    r.add("]}");
    r.send();
}

void handle_starv_ring(int id, const char*) {
    // The stall ring holds no entries in this program.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}", id);
}

void handle_ce_profile(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,"
                          "\"trip\":{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}}",
                          id);
}

void handle_stack_profile(int id, const char*) {
    // Static, so 24 KiB stay off the stack; calls share the buffer and must not overlap.
    static char buf[24576];
    // Keeps the reply valid JSON when no hook is set.
    std::snprintf(buf, sizeof buf, "null");
    if (host_info().stack_profile_json) host_info().stack_profile_json(buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    // The text goes in unquoted, so the hook has to write a complete JSON value.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, buf);
}

}  // namespace kv::debug
