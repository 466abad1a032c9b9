// Arming, resetting and reading the capture buffers: the parity and device traces, the
// per-frame fingerprints and the one-frame access recorder.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/frame_recorder.h"
#include "debug/traces/parity_trace.h"

namespace kv::debug {

namespace {

// 12 MiB of text for each of the two ring dumps. Their loops stop a margin short of it, 2048 or
// 256 bytes, so that the entry being written and the closing bracket still fit.
constexpr size_t kDumpText = 12582912;

// Writes its own leading comma, so it can only follow a member already present in the object.
void words6(ReplyText& t, const char* key, const uint32_t* w) {
    t.add(",\"%s\":", key);
    t.add_words(w, kParityWatchSlots);
}

// Widens each value to 64 bits so that one format serves whatever integer type the array holds.
template <typename T>
void numbers6(ReplyText& t, const char* key, const T* v) {
    t.add(",\"%s\":[", key);
    for (unsigned i = 0; i < kParityWatchSlots; ++i) t.add("%s%" PRIu64, i ? "," : "", uint64_t(v[i]));
    t.add("]");
}

// Reset first, then arm (0 or 1; other values leave the state).
void reset_arm(const char* line, void (*reset)(), void (*arm)(int)) {
    // The start values stand for absent keys: no reset, and -1, which fails the arm test below and
    // leaves the state alone.
    int reset_v = 0, arm_v = -1;
    json_get_int(line, "reset", &reset_v);
    json_get_int(line, "arm", &arm_v);
    if (reset_v) reset();
    if (arm_v == 0 || arm_v == 1) arm(arm_v);
}

// Two records belong to one run only if both are of kind 0 and the watched epc, the watched state
// and every watch value agree. A different pc or cycle does not end a run.
bool same_run(const ParityRecord& a, const ParityRecord& b) {
    if (a.kind != 0 || b.kind != 0 || a.watched_epc != b.watched_epc || a.watched_state != b.watched_state) return false;
    for (unsigned i = 0; i < kParityWatchSlots; ++i)
        if (a.watch_value[i] != b.watch_value[i]) return false;
    return true;
}

// The position in the table is the record's kind number. handle_record_reads_dump relies on 3
// being the MMIO read.
const char* rec_kind(uint8_t k) {
    static const char* const kNames[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
    return k < 5 ? kNames[k] : "?";
}

}  // namespace

void handle_parity_ctl(int id, const char* line) {
    reset_arm(line, parity_trace_reset, parity_trace_arm);
    // The state is read back after the change, so the reply shows what the request led to, also
    // when it carried neither key.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%" PRIu64 "}", id,
                          parity_trace_armed(), parity_trace_is_frozen(), parity_trace_total());
}

void handle_parity_dump(int id, const char* line) {
    const int count = request_count(line, "count", int(kParityRingSize), int(kParityRingSize));
    int transitions = 0;
    json_get_int(line, "transitions", &transitions);
    // The nothrow form yields null on failure, which becomes an "oom" reply; a plain new would
    // throw out of the handler.
    std::unique_ptr<ParityRecord[]> recs(new (std::nothrow) ParityRecord[size_t(count)]);
    ReplyText t(kDumpText);
    if (!recs || !t.ok()) return send_error(id, "oom");
    const uint32_t n = parity_trace_get(recs.get(), uint32_t(count));
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
          parity_trace_total(), parity_trace_armed(), parity_trace_is_frozen(), n);
    unsigned emitted = 0, reps = 1;
    for (uint32_t i = 0; i < n && t.size() <= kDumpText - 2048; ++i) {
        const ParityRecord& e = recs[i];
        // With transitions set, a record is dropped when its successor repeats it, so a run is
        // represented by its last record. For A A A B the first two A only raise reps, the third
        // is written with reps 3 and B with reps 1. The last record fetched has no successor to
        // compare with and is not dropped.
        if (transitions && i + 1 < n && same_run(e, recs[i + 1])) {
            ++reps;
            continue;
        }
        t.add("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"cycle\":%" PRIu64 ",\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
              "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
              "\"target\":\"0x%08X\"",
              emitted ? "," : "", e.seq, e.frame, e.cycle, transitions ? reps : 1u, parity_kind_str(e.kind),
              e.current_tcb, e.pc, e.ra, e.sp, e.watched_epc, e.watched_state, e.value);
        words6(t, "w", e.watch_value);
        words6(t, "wwpc", e.watch_pc);
        numbers6(t, "wwcy", e.watch_cycle);
        numbers6(t, "wwf", e.watch_frame);
        words6(t, "wwt", e.watch_tcb);
        t.add("}");
        ++emitted;
        // The next run starts counting at one again, since the record that ends it counts itself.
        reps = 1;
    }
    t.add("],\"emitted\":%u}", emitted);
    t.send();
}

void handle_devtrace_ctl(int id, const char* line) {
    reset_arm(line, device_trace_reset, device_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%" PRIu64 "}", id, device_trace_is_armed(),
                          device_trace_total());
}

void handle_devtrace_dump(int id, const char* line) {
    const int count = request_count(line, "count", 65536, int(kDeviceTraceRingSize));
    // The cycle range includes cyc_lo and excludes cyc_hi, and by default spans practically
    // everything. A negative src accepts every source.
    uint64_t lo = 0, hi = ~uint64_t(0);
    request_u64(line, "cyc_lo", &lo);
    request_u64(line, "cyc_hi", &hi);
    int src = -1;
    json_get_int(line, "src", &src);
    std::unique_ptr<DeviceEventRecord[]> ev(new (std::nothrow) DeviceEventRecord[size_t(count)]);
    ReplyText t(kDumpText);
    if (!ev || !t.ok()) return send_error(id, "oom");
    // The filters work on the records fetched here, so count limits how many are examined, not how
    // many match. A narrow cycle range may need a larger count to be reached.
    const uint32_t n = device_trace_get(ev.get(), uint32_t(count));
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"armed\":%d,\"count\":%u,\"events\":[", id, device_trace_total(),
          device_trace_is_armed(), n);
    unsigned emitted = 0;
    for (uint32_t i = 0; i < n && t.size() <= kDumpText - 256; ++i) {
        const DeviceEventRecord& e = ev[i];
        if (e.cycle < lo || e.cycle >= hi || (src >= 0 && e.source != uint32_t(src))) continue;
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
              emitted++ ? "," : "", e.seq, e.cycle, e.frame, e.source, device_source_str(e.source), e.detail);
    }
    t.add("],\"emitted\":%u}", emitted);
    t.send();
}

void handle_frame_fingerprint(int id, const char* line) {
    const int count = request_count(line, "count", 1024, int(kFingerprintRingSize));
    int lo = -1, hi = -1;
    json_get_int(line, "frame_lo", &lo);
    json_get_int(line, "frame_hi", &hi);
    ReplyText t(size_t(count) * 224 + 512);
    if (!t.ok()) return send_error(id, "oom");
    // Before the ring has wrapped, the entries start at slot 0 and s_fp_total says how many there
    // are. Afterwards the whole ring is valid and reading begins at s_fp_head, so the walk runs
    // from the oldest entry to the newest in both cases.
    const uint64_t avail = s_fp_total < kFingerprintRingSize ? s_fp_total : kFingerprintRingSize;
    const uint32_t first = s_fp_total < kFingerprintRingSize ? 0 : s_fp_head;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%u,\"entries\":[", id, s_fp_total, unsigned(avail));
    int written = 0;
    // Here count limits the entries written after filtering, so when more frames match, the oldest
    // ones are returned.
    for (uint64_t i = 0; i < avail && written < count; ++i) {
        const FrameFingerprint& f = s_fp_ring[(first + i) % kFingerprintRingSize];
        // Both frame bounds are inclusive and a negative one is off: frame_lo 100 with frame_hi
        // 102 gives up to three frames.
        if ((lo >= 0 && f.frame < uint32_t(lo)) || (hi >= 0 && f.frame > uint32_t(hi))) continue;
        t.add("%s{\"frame\":%u,\"wr\":\"0x%016" PRIx64 "\",\"pc\":\"0x%016" PRIx64 "\",\"wc\":%" PRIu64
              ",\"mmio\":\"0x%016" PRIx64 "\",\"mc\":%" PRIu64 ",\"sp\":\"0x%016" PRIx64 "\",\"sc\":%" PRIu64
              ",\"cyc\":%" PRIu64 "}",
              written++ ? "," : "", f.frame, f.wr_hash, f.pc_hash, f.write_count, f.mmio_hash, f.mmio_count, f.sp_hash,
              f.sp_count, f.cycle);
    }
    t.add("]}");
    t.send();
}

void handle_record_frame(int id, const char* line) {
    int frame = -1;
    json_get_int(line, "frame", &frame);
    // Count and overflow go back to zero before the new frame is set, so a new recording does not
    // follow on from the old one. The dumps stop at s_rec_count, which puts the earlier records
    // out of reach at once.
    s_rec_count = 0;
    s_rec_overflow = 0;
    // Every negative number, and an absent key, is stored as -1.
    s_rec_frame = frame < 0 ? -1 : frame;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%" PRId64 ",\"cur_frame\":%" PRIu64 "}", id, s_rec_frame,
                          s_frame_count);
}

// The offset is a position in the raw buffer, before the kind filter, and each entry carries that
// position as "i". To fetch the next page with the same kind, pass the last "i" plus one.
void handle_record_frame_dump(int id, const char* line) {
    int offset = 0, kind = -1;
    json_get_int(line, "offset", &offset);
    // A negative offset would turn into a huge index in the unsigned conversion below and give an
    // empty page.
    if (offset < 0) offset = 0;
    const int count = request_count(line, "count", 1500, 4000);
    json_get_int(line, "kind", &kind);
    ReplyText t(size_t(count) * 160 + 512);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%" PRId64 ",\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
          s_rec_frame, s_rec_count, s_rec_overflow, offset);
    int written = 0;
    for (uint32_t i = uint32_t(offset); i < s_rec_count && written < count; ++i) {
        const ReadRecord& r = s_rec_buf[i];
        if (kind >= 0 && r.kind != uint32_t(kind)) continue;
        t.add("%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
              "\"cyc\":%" PRIu64 "}",
              written++ ? "," : "", i, rec_kind(r.kind), r.addr, r.value, r.pc, r.ra, r.cycle);
    }
    t.add("]}");
    t.send();
}

// Lists only the MMIO reads, and its offset counts those reads rather than buffer positions,
// unlike the offset of handle_record_frame_dump.
void handle_record_reads_dump(int id, const char* line) {
    int offset = 0;
    json_get_int(line, "offset", &offset);
    if (offset < 0) offset = 0;
    const int count = request_count(line, "count", 1500, 4000);
    ReplyText t(size_t(count) * 112 + 512);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%" PRId64 ",\"total\":%u,\"offset\":%d,\"entries\":[", id, s_rec_frame,
          s_rec_count, offset);
    int seen = 0, written = 0;
    for (uint32_t i = 0; i < s_rec_count && written < count; ++i) {
        const ReadRecord& r = s_rec_buf[i];
        // The short circuit raises seen for reads only. With offset 2 and reads at positions 4, 9
        // and 11, the first two are passed over and 11 is the first one written.
        if (r.kind != 3 || seen++ < offset) continue;
        t.add("%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", written++ ? "," : "", i, r.addr,
              r.value, r.pc);
    }
    t.add("]}");
    t.send();
}

}  // namespace kv::debug
