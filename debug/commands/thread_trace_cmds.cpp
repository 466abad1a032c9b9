// The guest thread-context ring, and the traces that have no recorder in this program: their
// commands check their required arguments and answer in their trace's shape, always empty.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/core/threads.h"

namespace kv::debug {

namespace {

// Only reported by sreg_trace_stats; no buffer of this size is set up here.
constexpr unsigned kSregCapacity = 262144;

// The window commands need the byte sequence number they centre on.
bool byte_seq(int id, const char* line, int* seq) {
    *seq = -1;
    // A missing key leaves -1 in place, so absent and negative numbers fail the same test. The
    // error reply is already sent when this returns false, and the caller must not send another.
    json_get_int(line, "byte_seq", seq);
    if (*seq >= 0) return true;
    send_error(id, "missing byte_seq");
    return false;
}

// The opening and the closing bracket are sent separately, and the two texts form one JSON object
// ending in a newline.
void empty_two_pieces(int id) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
    debug_server_send_line("]}\n");
}

// Repeats the requested byte_seq so that the client can match the empty answer to its request.
void empty_window(int id, int seq) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[", id, seq);
    debug_server_send_line("],\"emitted\":0}\n");
}

}  // namespace

// Sends the newest thread-context records, oldest first, from a ring of 256. A count outside 0 to
// 256 is moved to the nearer limit, and before the first record the entries are empty.
void handle_thread_ctx_ring(int id, const char* line) {
    int count = 64;
    json_get_int(line, "count", &count);
    if (count < 0) count = 0;
    if (count > 256) count = 256;
    // The sequence counter is read once, so the bounds of the loop and the totals in the reply
    // agree with each other.
    const uint64_t total = g_thread_ctx_ring_seq;
    const uint64_t available = total < 256 ? total : 256;
    // Since count is at most 256, the loop cannot visit a slot twice. With total 1000 and count 64
    // it runs from 936 to 999, which are slots 168 to 231.
    const uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
    ReplyText t(size_t(n) * 240 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%" PRIu64 ",\"entries\":[", id, total, available);
    for (uint64_t s = total - n; s < total; ++s) {
        const PsxThreadCtxRecord& r = g_thread_ctx_ring[s % 256];
        // Any kind other than 0 is shown as a restore, and 0 as a save.
        t.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
              "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
              s != total - n ? "," : "", r.seq, r.frame, r.kind ? "restore" : "save", r.tcb, r.resume_pc, r.sp, r.ra, r.sr,
              r.epc);
    }
    t.add("]}\n");
    t.send();
}

// Answers in a single piece, unlike the traces that use empty_two_pieces.
void handle_chain_trace(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_sio_pc_trace(int id, const char*) { empty_two_pieces(id); }
void handle_sio_ctrl_reg_trace(int id, const char*) { empty_two_pieces(id); }
void handle_probe_trace(int id, const char*) { empty_two_pieces(id); }

void handle_sio_pc_window(int id, const char* line) {
    int seq = 0;
    if (byte_seq(id, line, &seq)) empty_window(id, seq);
}

void handle_sio_ctrl_reg_window(int id, const char* line) {
    int seq = 0;
    if (byte_seq(id, line, &seq)) empty_window(id, seq);
}

// Checks byte_seq like the other window commands but builds its reply in one send, without the
// trailing newline.
void handle_restore_trace_window(int id, const char* line) {
    int seq = 0;
    if (!byte_seq(id, line, &seq)) return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],"
                          "\"emitted\":0}",
                          id, seq);
}

void handle_restore_trace(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_thread_trace(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,"
                          "\"oldest_seq\":0}",
                          id);
}

void handle_sreg_trace_dump(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],"
                          "\"emitted\":0}",
                          id);
}

// Ignores its arguments and always reports that nothing was found.
void handle_sreg_trace_find(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}

void handle_sreg_trace_stats(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":%u}", id, kSregCapacity);
}

// The clear commands of the inactive traces have nothing to clear.
void handle_trace_clear_ok(int id, const char*) { send_ok(id); }

}  // namespace kv::debug
