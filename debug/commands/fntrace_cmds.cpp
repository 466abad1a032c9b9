// The function trace (arm, list, clear, dump) and the dispatch counters, with the vocabulary
// of the per-call entry and exit traces, which this program keeps as empty rings and a filter.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/server/trace_rings.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "runtime/core/dispatch.h"

namespace kv::debug {

// Commands for the function trace change or read its armed targets and its ring, which are
// numbered by one running sequence, g_fntrace_seq. A dump takes that total once, derives the range
// still held in the ring, then filters entries by target address into a single bounded reply. The
// dispatch commands report counters or fixed answers. The per-call entry and exit commands keep
// real filter settings and ring capacities, but their dumps and totals are answered as empty, in
// the same reply shape a client would parse for a filled ring.
void handle_fntrace_arm(int id, const char* line) {
    uint32_t target = 0;
    if (!request_addr(line, "target", &target)) return send_error(id, "missing target");
    // Target 0 is a request to disarm everything, so address 0 can't be armed through this
    // command.
    if (target == 0) {
        fntrace_arm_clear();
        return send_ok(id);
    }
    fntrace_arm(target);
    // The count is read after arming, so it includes the effect of this request.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target, fntrace_arm_count());
}

void handle_fntrace_arm_clear(int id, const char*) {
    fntrace_arm_clear();
    send_ok(id);
}

void handle_fntrace_armed(int id, const char*) {
    ReplyText t(2048);
    if (!t.ok()) return send_error(id, "oom");
    const uint32_t n = fntrace_arm_count();
    t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    // The list is read by index up to the count taken above, so the count and the array in the
    // reply agree.
    for (uint32_t i = 0; i < n; ++i) t.add("%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(i));
    t.add("]}");
    t.send();
}

void handle_fntrace_clear(int id, const char*) {
    fntrace_clear();
    send_ok(id);
}

void handle_fntrace_dump(int id, const char* line) {
    // The address range is half open: lo is included and hi is not. To list calls to 0x80010000
    // alone, pass 0x80010000 and 0x80010001.
    uint32_t lo = 0, hi = 0xFFFFFFFFu;
    request_addr(line, "target_lo", &lo);
    request_addr(line, "target_hi", &hi);
    uint64_t seq_lo = 0, seq_hi = 0;
    const bool has_lo = request_u64(line, "seq_lo", &seq_lo);
    const bool has_hi = request_u64(line, "seq_hi", &seq_hi);
    const int count = request_count(line, "count", 256, int(kFnTraceRingSize));
    // The total is read once, so the window, the ring bounds and the reply all rest on the same
    // number.
    const uint64_t total = g_fntrace_seq;
    const uint64_t avail = total < kFnTraceRingSize ? total : kFnTraceRingSize;
    const bool window = has_lo || has_hi;
    uint64_t wlo = 0, whi = 0;
    if (window) {
        // seq_hi is exclusive, and 0 or a value past the end means the newest entry. seq_lo is
        // raised to the oldest entry still held: with total 5000 and avail 4096 that is 904, so a
        // request for 100 to 1000 lists 904 to 999.
        whi = seq_hi >= 1 && seq_hi <= total ? seq_hi : total;
        wlo = seq_lo > total - avail ? seq_lo : total - avail;
        // A window that ends before the oldest held entry collapses to an empty one, so the loop
        // doesn't run and the reply shows equal bounds.
        if (wlo > whi) wlo = whi;
    }
    constexpr size_t kBudget = 4194304;
    ReplyText t(kBudget);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64
          ",\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
          id, total, avail, wlo, whi, lo, hi, fntrace_arm_count());
    int written = 0;
    // Appends one entry if the ring still has it and its target is in range. Counting only what is
    // written keeps the commas right and makes the count limit apply to matches, not to entries
    // looked at.
    auto one = [&](uint64_t s) {
        const FnTraceEntry* e = fntrace_entry(s);
        if (!e || e->target < lo || e->target >= hi) return;
        t.add("%s{\"seq\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
              "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
              written++ ? "," : "", s, e->target, e->ra, e->a0, e->a1, e->a2, e->a3, e->s3, e->sp, e->frame);
    };
    if (window) {
        // An explicit window runs oldest first. The size limit is 256 below the budget of
        // 0x400000; an entry needs fewer than 200 characters and the closing part about 25, so one
        // more entry and the end still fit.
        for (uint64_t s = wlo; s < whi && written < count && t.size() <= 0x3FFF00; ++s) one(s);
    } else {
        // Without a window the order is reversed, newest first, so the count limit keeps the most
        // recent matches.
        for (uint64_t k = 0; k < avail && written < count && t.size() <= 0x3FFF00; ++k) one(total - 1 - k);
    }
    t.add("],\"emitted\":%d}\n", written);
    t.send();
}

void handle_dispatch_stats(int id, const char*) {
    // Reading does not reset these counters, so a client measures a span by subtracting two
    // replies.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%" PRIu64 ",\"miss_total\":%" PRIu64 ",\"miss_unique\":%d}",
                          id, g_dispatch_static_hits, s_unknown_seq, int(s_unknown_unique_count));
}

void handle_dispatch_check(int id, const char* line) {
    uint64_t addr = 0;
    request_u64(line, "addr", &addr);
    // No table is searched: the answer depends on the low 32 bits of the address alone, and a
    // request without addr is treated as address 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}\n", id, uint32_t(addr),
                          uint32_t(addr) == 0 ? "true" : "false");
}

void handle_dispatch_tail(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[", id);
    debug_server_send_line("]}\n");
}

void handle_card_mgr_trace(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void handle_card_mgr_clear(int id, const char*) { send_ok(id); }

void handle_fn_filter(int id, const char* line) {
    TraceSettings& ts = trace_settings();
    uint32_t v = 0;
    // Each bound changes only if it is given, and the trace is switched on either way. A request
    // with no bounds thus resumes with the earlier range.
    if (request_addr(line, "lo", &v)) ts.fn_filter_lo = v;
    if (request_addr(line, "hi", &v)) ts.fn_filter_hi = v;
    ts.fn_trace_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id,
                          ts.fn_filter_lo, ts.fn_filter_hi, 1);
}

void handle_fn_disable(int id, const char*) {
    // The filter bounds stay as they are, for a later fn_filter to pick up.
    trace_settings().fn_trace_active = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

void handle_fn_clear(int id, const char*) {
    // Both rings are emptied together; the filter and the active flag are untouched.
    trace_ring(TraceRingId::kFnEntry).clear();
    trace_ring(TraceRingId::kFnExit).clear();
    send_ok(id);
}

void handle_fn_stats(int id, const char*) {
    const TraceSettings& ts = trace_settings();
    // The capacities, the filter and the active flag are live values; the other counters are
    // constants.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,\"unmatched_returns\":0,"
                          "\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":%u,\"exit_capacity\":%u,"
                          "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":0,"
                          "\"direct_no_cpu\":0,\"direct_filtered\":0}\n",
                          id, trace_ring(TraceRingId::kFnEntry).entries, trace_ring(TraceRingId::kFnExit).entries,
                          ts.fn_filter_lo, ts.fn_filter_hi, ts.fn_trace_active);
}

namespace {

// Shared by the entry and exit dumps, which differ in ring and in space per entry. The request is
// parsed in full, but only seq_lo and the count have an effect: the first is echoed, the second
// sizes the reply. A count of 100 at 640 per entry asks for 64256, and a failed allocation is
// reported as oom.
void empty_fn_dump(int id, const char* line, TraceRingId ring, size_t per_entry) {
    if (!trace_ring(ring).present()) return send_error(id, "not initialized");
    uint64_t seq_lo = 0, seq_hi = 0;
    uint32_t alo = 0, ahi = 0;
    int count = 0;
    fn_dump_parse(line, &seq_lo, &seq_hi, &alo, &ahi, &count);
    ReplyText t(size_t(count) * per_entry + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":%" PRIu64 ",\"seq_hi\":0,\"entries\":[],\"emitted\":0}",
          id, seq_lo);
    t.send();
}

}  // namespace

void handle_fn_entry_dump(int id, const char* line) { empty_fn_dump(id, line, TraceRingId::kFnEntry, 640); }
void handle_fn_exit_dump(int id, const char* line) { empty_fn_dump(id, line, TraceRingId::kFnExit, 512); }

void handle_fn_entry_tail(int id, const char* line) {
    // Presence of the ring is tested before the arguments, so a ring that was not set up gives an
    // error and not an empty list.
    if (!trace_ring(TraceRingId::kFnEntry).present()) return send_error(id, "not initialized");
    const int count = request_count(line, "count", 64, 256);
    ReplyText t(size_t(count) * 512 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}", id);
    t.send();
}

}  // namespace kv::debug
