// What the GPU and the GTE have been doing: opcode counts, the GP0 ring, VRAM transfer
// histories, the shaded-quad capture, the GTE registers and the GTE rings.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/core/debug_tap.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/gte_precision.h"

namespace kv::debug {

// Answers debug requests by formatting the runtime's GPU and GTE counters, rings and histories as
// JSON text. Most handlers build the text in a ReplyText of a chosen capacity and stop adding
// entries a margin short of it, so a reported count can exceed the number of entries listed. Three
// of the GTE dumps share gte_ring_reply, which wraps text produced by a dump function passed to
// it. The quad capture takes two requests: handle_capture_quads arms it, and handle_get_quads
// reads what it holds later.
void handle_gpu_opcodes(int id, const char*) {
    ReplyText t(4096);
    t.add("{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
    bool first = true;
    for (uint32_t op = 0; op < 256; ++op) {
        const uint32_t n = gpu_get_opcode_count(op);
        // Opcodes with a zero count are left out, so a missing key means zero. The comma therefore
        // follows `first` and not `op`, because the first printed opcode need not be 0.
        if (!n) continue;
        t.add("%s\"0x%02X\":%u", first ? "" : ",", op, n);
        first = false;
    }
    t.add("}}");
    t.send();
}

void handle_gpu_ring_stats(int id, const char*) {
    // Both start at zero, so the reply has defined values even if the call writes neither.
    uint32_t first = 0, last = 0;
    gpu_gp0_ring_frame_span(&first, &last);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"capacity\":%u,\"max_words\":%u,"
                          "\"oldest_frame\":%u,\"newest_frame\":%u}",
                          id, gpu_gp0_ring_total(), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), first, last);
}

void handle_gpu_frame_dump(int id, const char* line) {
    int frame = -1;
    if (!json_get_int(line, "frame", &frame) || frame < 0) return send_error(id, "missing frame");
    const int count = request_count(line, "count", 8192, 65536);
    std::vector<Gp0RingEntry> entries;
    // A large count can fail to allocate. The exception is turned into an error reply here so that
    // it does not leave the handler.
    try {
        entries.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        return send_error(id, "alloc failed");
    }
    const int n = gpu_gp0_ring_dump_frame(uint32_t(frame), entries.data(), count);
    // Budgets 400 bytes per entry; ten entries give a limit of 4000 and a buffer of 4256. A
    // negative n is taken as zero first, since converting it to size_t would give a huge size.
    const size_t limit = size_t(n > 0 ? n : 0) * 400;
    ReplyText t(limit + 256);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[", id, uint32_t(frame), n,
          GPU_GP0_RING_MAX_WORDS);
    // The limit is soft: an entry that begins just below it runs on into the 256 extra bytes, and
    // the inner loops stop at limit + 224 to leave space for the closing brackets.
    for (int i = 0; i < n && t.size() < limit; ++i) {
        const Gp0RingEntry& e = entries[size_t(i)];
        t.add("%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
              "\"ra\":\"0x%08X\",\"w\":[",
              i ? "," : "", e.seq, e.opcode, e.word_count, e.source_addr, e.ot_rank, e.last_store_pc, e.func_addr, e.ra);
        // An entry can report more words than the ring stores for it. Clamping keeps the loop
        // inside `words`, while "n" still shows the full count, so an "n" above the length of "w"
        // means the packet was cut.
        const unsigned nw = e.word_count < GPU_GP0_RING_MAX_WORDS ? e.word_count : GPU_GP0_RING_MAX_WORDS;
        for (unsigned w = 0; w < nw && t.size() < limit + 224; ++w) t.add("%s\"0x%08X\"", w ? "," : "", e.words[w]);
        t.add("]");
        // 0x80 is the GP0 copy from VRAM to VRAM. Only these entries get the "csp" and "bld"
        // members, so a client must treat both as optional.
        if (e.opcode == 0x80) {
            t.add(",\"csp\":\"0x%08X\",\"bld\":[", e.copy_sp);
            // The first zero return address ends the list, so "bld" holds zero to six addresses.
            for (unsigned b = 0; b < 6 && e.stack_ra[b] && t.size() < limit + 224; ++b)
                t.add("%s\"0x%08X\"", b ? "," : "", e.stack_ra[b]);
            t.add("]");
        }
        t.add("}");
    }
    t.add("]}");
    t.send();
}

void handle_a0_history(int id, const char*) {
    const int count = gpu_get_a0_count();
    ReplyText t(65536);
    if (!t.ok()) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
    // Stopping at 65036 leaves 500 bytes for the entry in progress and the closing brackets.
    for (int i = 0; i < count && t.size() < 65036; ++i) {
        // Declared inside the loop so that each entry starts from zeros and cannot show values
        // left from the one before. The three calls below take the same index and together fill
        // one entry.
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t fw0 = 0, fw1 = 0, words = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0;
        uint32_t stack[10] = {};
        gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words);
        gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stack);
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
              "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\",\"a0\":\"0x%08X\","
              "\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":",
              i ? "," : "", i, x, y, w, h, fw0, fw1, int(words), func, sp, ra, s1, s2, a0, a1, frame);
        t.add_words(stack, 10);
        t.add("}");
    }
    t.add("]}");
    t.send();
}

void handle_c0_history(int id, const char*) {
    const int count = gpu_get_c0_count();
    ReplyText t(8192);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"reads\":[", id, count);
    // Same scheme as the A0 list, with a margin of 300 bytes in an 8192-byte reply.
    for (int i = 0; i < count && t.size() < 7892; ++i) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0, reads = 0;
        gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
        t.add("%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"s1\":\"0x%08X\","
              "\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
              i ? "," : "", i, x, y, w, h, func, sp, s1, fw0, fw1, int(reads));
    }
    t.add("]}");
    t.send();
}

void handle_capture_quads(int id, const char*) {
    // The reply confirms only that the capture is armed; the quads have to be fetched by a later
    // request.
    gpu_arm_shaded_quad_capture();
    send_ok(id);
}

void handle_get_quads(int id, const char*) {
    const GpuShadedQuad* quads = nullptr;
    const int count = gpu_get_shaded_quad_capture(&quads);
    ReplyText t(8192);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, count);
    // The pointer is tested as well as the count, so a capture that supplies no array gives an
    // empty list.
    for (int i = 0; quads && i < count && t.size() < 7936; ++i) {
        const GpuShadedQuad& q = quads[i];
        // "v" lists x and y pairs in vertex order. The colours are masked because %06X sets a
        // minimum width and would print a set top byte as well: 0x38FF8040 comes out as 0xFF8040.
        t.add("%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}", i ? "," : "",
              q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3], q.color[0] & 0xFFFFFF,
              q.color[1] & 0xFFFFFF, q.color[2] & 0xFFFFFF, q.color[3] & 0xFFFFFF);
    }
    t.add("]}");
    t.send();
}

void handle_gte_state(int id, const char*) {
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) return send_error(id, "no cpu");
    ReplyText t(2048);
    t.add("{\"id\":%d,\"ok\":true,\"gte_exec\":%" PRIu64 ",\"gte_ctrl\":", id, gte_get_exec_count());
    t.add_words(cpu->cop2_ctrl, 32);
    t.add(",\"gte_data\":");
    t.add_words(cpu->cop2_data, 32);
    t.add("}");
    t.send();
}

namespace {

// The GTE rings: the dump function fills the entries text and answers how many it wrote.
void gte_ring_reply(int id, const char* members, size_t text_size, int (*dump)(char*, size_t), const char* array) {
    // The nothrow form returns null on failure, so lack of memory becomes an error reply and not
    // an exception.
    std::unique_ptr<char[]> entries(new (std::nothrow) char[text_size]);
    if (!entries) return send_error(id, "oom");
    // The new array is uninitialised. Ending it at the first byte makes it an empty string if the
    // dump writes nothing.
    entries[0] = '\0';
    int emitted = dump(entries.get(), text_size);
    // Guarantees a terminator for the %s below even if the dump used the whole buffer.
    entries[text_size - 1] = '\0';
    if (emitted < 0) emitted = 0;
    ReplyText t(text_size + 256);
    if (!t.ok()) return send_error(id, "oom");
    // `members` is pasted in directly after "true", so it must be empty or a JSON fragment that
    // begins with a comma.
    t.add("{\"id\":%d,\"ok\":true%s,\"emitted\":%d", id, members, emitted);
    t.add(",\"%s\":[%s]}", array, entries.get());
    t.send();
}

}  // namespace

void handle_gte_ring_dump(int id, const char* line) {
    const int count = request_count(line, "count", 64, 512);
    char members[64];
    std::snprintf(members, sizeof members, ",\"total\":%" PRIu64, gte_rtp_ring_total());
    // The dump function receives no count, only a buffer size, so the request's count acts through
    // the size: 64 entries give 64 * 720 + 256 = 46336 bytes.
    gte_ring_reply(id, members, size_t(count) * 720 + 256, gte_rtp_ring_dump_json, "entries");
}

void handle_gte_intpl_dump(int id, const char* line) {
    const int count = request_count(line, "count", 64, 512);
    int offset = 0;
    json_get_int(line, "offset", &offset);
    if (offset < 0) offset = 0;
    char members[96];
    std::snprintf(members, sizeof members, ",\"total\":%" PRIu64, gte_intpl_ring_total());
    // "offset" follows "emitted" in this reply.
    std::unique_ptr<char[]> entries(new (std::nothrow) char[size_t(count) * 420 + 256]);
    if (!entries) return send_error(id, "oom");
    entries[0] = '\0';
    // The size passed here must equal the allocation above; both are count * 420 + 256, or 27136
    // bytes for 64 entries.
    int emitted = gte_intpl_ring_dump_json(entries.get(), size_t(count) * 420 + 256);
    if (emitted < 0) emitted = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id, members, emitted,
                          offset, entries.get());
}

void handle_gte_frame_stats(int id, const char* line) {
    const int frames = request_count(line, "frames", 120, 512);
    // Nothing is added before "emitted", hence the empty fragment. At 96 bytes per frame, 120
    // frames give a text buffer of 11776 bytes.
    gte_ring_reply(id, "", size_t(frames) * 96 + 256, gte_fstat_dump_json, "frames");
}

void handle_gte_latch_dump(int id, const char* line) {
    const int count = request_count(line, "count", 64, 256);
    char members[64];
    // The total is sent as "latch_total" here, unlike the "total" of the other GTE rings.
    std::snprintf(members, sizeof members, ",\"latch_total\":%" PRIu64, gte_latch_total());
    gte_ring_reply(id, members, size_t(count) * 720 + 256, gte_latch_dump_json, "entries");
}

}  // namespace kv::debug
