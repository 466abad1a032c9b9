// Byte watchpoints, the write-trace and MMIO read-trace windows, and the large trace rings
// the server allocates. No hook of this core consults the windows or fills the rings: the
// tables are kept and reported, the rings cleared and reported, and every dump is empty.
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/server/trace_rings.h"
#include "runtime/core/memory.h"

namespace kv::debug {

namespace {

// Appends a window after the capacity test and the presence of lo and hi.
void add_window(int id, const char* line, TraceRange* table, int* count, int max) {
    // Capacity is tested before the addresses, so a full table answers with this error even if lo
    // or hi is missing.
    if (*count >= max) return send_error(id, "max ranges reached");
    uint32_t lo = 0, hi = 0;
    if (!request_addr(line, "lo", &lo)) return send_error(id, "missing lo");
    if (!request_addr(line, "hi", &hi)) return send_error(id, "missing hi");
    // The slot is claimed only after both addresses were parsed; a failed request leaves the table
    // as it was.
    const int slot = (*count)++;
    // The mask drops the top three address bits, so the cached and uncached views of one location
    // give the same window: 0x80010000 and 0xA0010000 both become 0x00010000.
    table[slot] = TraceRange{lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                          table[slot].lo, table[slot].hi);
}

// A dump of a ring nothing fills: the ring's presence, the scratch text, and the empty list.
void empty_dump(int id, const char* line, TraceRingId ring, const char* missing, int def, int max, size_t per_entry,
                const char* held_key = "available") {
    if (!trace_ring(ring).present()) return send_error(id, missing);
    // The count only sizes the scratch text, as the reply is the same for every value. A large
    // count can therefore still end in "oom": 262144 entries of 512 bytes ask for 128 MiB.
    const int count = request_count(line, "count", def, max);
    ReplyText t(size_t(count) * per_entry + 256);
    if (!t.ok()) return send_error(id, "oom");
    // held_key names the second counter, because the boot trace reports "stored" where the others
    // report "available".
    t.add("{\"id\":%d,\"ok\":true,\"total\":0,\"%s\":0,\"entries\":[],\"emitted\":0}", id, held_key);
    t.send();
}


// Only the capacity and the number of windows vary; the totals and sequence numbers are fixed
// zeros.
void stats_ranges(int id, uint32_t capacity, int ranges) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d}",
                          id, capacity, ranges);
}

void stats_plain(int id, uint32_t capacity) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0}", id,
                          capacity);
}

// The ring is emptied before the reply goes out, so a client that has its ok can count on the
// clear being done. The windows in the settings are not touched.
void reset(int id, TraceRingId ring) {
    trace_ring(ring).clear();
    send_ok(id);
}

}  // namespace

// Takes the first inactive slot. Active slots are not searched for the address, so watching one
// address twice uses two slots and needs two unwatch calls.
void handle_watch(int id, const char* line) {
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    TraceSettings& ts = trace_settings();
    for (int i = 0; i < kWatchSlots; ++i) {
        if (ts.watch[i].active) continue;
        // The byte now at the address is stored along with it. The address is kept without the
        // mask that windows get, and handle_unwatch compares it whole, so both calls must use the
        // same form of the address.
        ts.watch[i] = Watchpoint{addr, psx_read_byte(addr), 1};
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
    }
    send_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* line) {
    uint32_t addr = 0;
    if (!request_addr(line, "addr", &addr)) return send_error(id, "missing addr");
    for (Watchpoint& w : trace_settings().watch)
        if (w.active && w.addr == addr) {
            // Only the flag is cleared. The other watchpoints keep their slot numbers, and this
            // slot is the next to be reused if no lower one is free.
            w.active = 0;
            return send_ok(id);
        }
    send_error(id, "watchpoint not found");
}

void handle_wtrace_add(int id, const char* line) {
    TraceSettings& ts = trace_settings();
    add_window(id, line, ts.wtrace, &ts.wtrace_count, kWtraceRangeMax);
}

// Removes one window and closes the gap, so a client must treat slot numbers above the removed one
// as changed.
void handle_wtrace_del(int id, const char* line) {
    TraceSettings& ts = trace_settings();
    int slot = -1;
    json_get_int(line, "slot", &slot);
    if (slot < 0 || slot >= ts.wtrace_count) return send_error(id, "invalid slot");
    // Deleting slot 1 of 4 moves slots 2 and 3 down to 1 and 2. The bound keeps the read at i + 1
    // inside the windows in use.
    for (int i = slot; i + 1 < ts.wtrace_count; ++i) ts.wtrace[i] = ts.wtrace[i + 1];
    --ts.wtrace_count;
    send_ok(id);
}

void handle_wtrace_disarm_all(int id, const char*) {
    // The entries stay in the array, but the listing, the deletion and the next append all go by
    // the count.
    trace_settings().wtrace_count = 0;
    send_ok(id);
}

// Replaces the whole table with a single window, whatever was added before. Both addresses are
// parsed first, so an incomplete request changes nothing.
void handle_wtrace_range(int id, const char* line) {
    uint32_t lo = 0, hi = 0;
    if (!request_addr(line, "lo", &lo)) return send_error(id, "missing lo");
    if (!request_addr(line, "hi", &hi)) return send_error(id, "missing hi");
    TraceSettings& ts = trace_settings();
    ts.wtrace[0] = TraceRange{lo & 0x1FFFFFFFu, hi & 0x1FFFFFFFu};
    // Equal bounds mean no window at all. They are compared after masking, so 0x80010000 with
    // 0x00010000 also empties the table.
    ts.wtrace_count = ts.wtrace[0].lo == ts.wtrace[0].hi ? 0 : 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, ts.wtrace[0].lo,
                          ts.wtrace[0].hi);
}

void handle_wtrace_ranges(int id, const char*) {
    const TraceSettings& ts = trace_settings();
    // One entry takes about 50 characters, within the 64 allowed for each slot, and the 128 cover
    // the head and the closing brackets.
    ReplyText t(size_t(kWtraceRangeMax) * 64 + 128);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, ts.wtrace_count);
    for (int i = 0; i < ts.wtrace_count; ++i)
        t.add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, ts.wtrace[i].lo, ts.wtrace[i].hi);
    t.add("]}");
    t.send();
}

void handle_rtrace_arm(int id, const char* line) {
    TraceSettings& ts = trace_settings();
    add_window(id, line, ts.rtrace, &ts.rtrace_count, kRtraceRangeMax);
}

void handle_rtrace_ranges(int id, const char*) {
    const TraceSettings& ts = trace_settings();
    // The reply goes out in pieces, and the JSON is complete only with the last send. An error
    // reply or early return in between would leave the client with half an object.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, ts.rtrace_count);
    for (int i = 0; i < ts.rtrace_count; ++i) {
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, ts.rtrace[i].lo, ts.rtrace[i].hi);
    }
    debug_server_send_line("]}");
}

void handle_wtrace_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kWtrace, "trace not initialized", 256, 2048, 512);
}
void handle_wtrace_boot_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kWtraceBoot, "boot trace not initialized", 256, 1024, 512,
               "stored");
}
// Needs no scratch text because the reply has a fixed size, so the absence of the ring is the only
// error.
void handle_wtrace_boot_summary(int id, const char*) {
    if (!trace_ring(TraceRingId::kWtraceBoot).present()) return send_error(id, "boot trace not initialized");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}",
                          id);
}
void handle_wtrace_all_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kWtraceAll, "wtrace_all not initialized", 256, 2048, 200);
}
void handle_wtrace_trans_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kWtraceTrans, "wtrace_trans not initialized", 256, 2048, 448);
}
// Has its own body because the reply also carries the oldest entry and the sequence bounds, which
// empty_dump does not write.
void handle_call_focus_dump(int id, const char* line) {
    if (!trace_ring(TraceRingId::kCallFocus).present()) return send_error(id, "call_focus not initialized");
    uint64_t seq_lo = 0, seq_hi = 0;
    request_u64(line, "seq_lo", &seq_lo);
    request_u64(line, "seq_hi", &seq_hi);
    const int count = request_count(line, "count", 128, 512);
    // At the upper limit of 512 entries this asks for about 640 KiB.
    ReplyText t(size_t(count) * 1280 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],"
          "\"emitted\":0}",
          id);
    t.send();
}
// Without a count this already reserves 32 MiB of text, 65536 entries of 512 bytes.
void handle_mmio_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kMmio, "mmio trace not initialized", 65536, 262144, 512);
}
void handle_rtrace_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kMmioRead, "rtrace not initialized", 65536, 262144, 512);
}
void handle_gp1_dump(int id, const char* line) {
    empty_dump(id, line, TraceRingId::kGp1, "gp1 trace not initialized", 4096, 524288, 512);
}

// The capacity is a literal here, not read from the ring; only the number of windows is live.
void handle_wtrace_stats(int id, const char*) { stats_ranges(id, 262144, trace_settings().wtrace_count); }
// Written out separately because the boot trace also reports "stored" and "full", which
// stats_ranges lacks.
void handle_wtrace_boot_stats(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,"
                          "\"ranges\":%d,\"full\":false}",
                          id, int(trace_settings().wtrace_boot_count));
}
// Reports no windows, unlike the write trace and the transition trace.
void handle_wtrace_all_stats(int id, const char*) { stats_plain(id, 4194304); }
void handle_wtrace_trans_stats(int id, const char*) { stats_ranges(id, 1048576, trace_settings().wtrace_trans_count); }
void handle_call_focus_stats(int id, const char*) { stats_plain(id, 1048576); }
void handle_rtrace_stats(int id, const char*) { stats_ranges(id, 262144, trace_settings().rtrace_count); }

// Empties the ring but leaves the windows armed; handle_wtrace_disarm_all is the command that
// drops those.
void handle_wtrace_clear(int id, const char*) { reset(id, TraceRingId::kWtrace); }
void handle_wtrace_boot_clear(int id, const char*) { reset(id, TraceRingId::kWtraceBoot); }
void handle_wtrace_all_reset(int id, const char*) { reset(id, TraceRingId::kWtraceAll); }
void handle_wtrace_trans_reset(int id, const char*) { reset(id, TraceRingId::kWtraceTrans); }
void handle_call_focus_reset(int id, const char*) { reset(id, TraceRingId::kCallFocus); }
void handle_mmio_clear(int id, const char*) { reset(id, TraceRingId::kMmio); }
void handle_rtrace_clear(int id, const char*) { reset(id, TraceRingId::kMmioRead); }

}  // namespace kv::debug
