// The MDEC decoder and movie playback.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/host_info.h"
#include "debug/server/request.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"

namespace kv::debug {

namespace {

// Reports the decoder's state and recorded events, and combines decoder, CD, pad and host figures
// for movie playback. The host settings live in this one struct, which host_info_install fills and
// which the movie handler and host_info() read. It starts zeroed, so until something is installed
// there is no fmv_config callback and the movie handler falls back to zeros. Events are first
// copied into a temporary array and then printed, so formatting does not work on the decoder's own
// storage.
HostInfo s_host_info{};

// One recorded decoder event, as the decoder copies them out.
struct MdecEvent {
    // The decoder fills an array of these, so field order and widths must match what it writes.
    // One 64-bit number and twelve 32-bit fields make 56 bytes with no padding.
    uint64_t seq;
    uint32_t frame, kind, value, command, input_count, expected_halfwords, output_size, output_pos, macroblocks, blocks,
        stop_reason, underruns;
};

// Kinds count from 1, so 1 gives "reset" and 11 gives "read_underflow". The range test has to come
// before the lookup: for 0, k - 1 would wrap to a huge index.
const char* mdec_kind(uint32_t k) {
    static const char* const kNames[] = {"reset",         "ctrl_write",  "cmd_begin",      "cmd_done",
                                         "decode_done",   "dma_in_start", "dma_in_end",    "dma_out_start",
                                         "dma_out_end",   "output_drained", "read_underflow"};
    return k >= 1 && k <= 11 ? kNames[k - 1] : "unknown";
}

}  // namespace

// Copies the whole struct, so the caller's own object need not outlive the call. References handed
// out by host_info() refer to the stored copy and show a later install.
void host_info_install(const HostInfo& info) { s_host_info = info; }
const HostInfo& host_info() { return s_host_info; }

// Several keys are named differently from the fields behind them, such as output_size from
// output_length and dma_out_words from words_read. The event total comes from its own call and is
// cast to match PRIu64.
void handle_mdec_state(int id, const char*) {
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,\"output_size\":%u,"
        "\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,\"busy\":%u,\"input_full\":%u,"
        "\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\",\"decode_macroblocks\":%u,"
        "\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,\"decode_input_end\":%u,"
        "\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,\"trace_total\":%" PRIu64 "}",
        id, s.command, s.expected, s.received, s.output_length, s.output_position, s.depth, s.signed_flag, s.bit15_flag,
        s.busy, s.reserved, s.dma_in_enable, s.dma_out_enable, s.last_status, s.macroblocks, s.blocks, s.result,
        s.consumed, s.decode_size, s.dma_in_words, s.words_read, s.reads_past_end,
        uint64_t(mdec_debug_get_event_total()));
}

void handle_mdec_trace(int id, const char* line) {
    const uint64_t total = mdec_debug_get_event_total();
    // Without bounds in the request, the reported range covers the last 256 numbers: a total of
    // 1000 gives 744 to 1000. Totals up to 256 begin at 0, which avoids an unsigned wrap.
    uint64_t seq_lo = total > 256 ? total - 256 : 0, seq_hi = total;
    request_u64(line, "seq_lo", &seq_lo);
    if (request_u64(line, "seq_hi", &seq_hi) && seq_hi > total) seq_hi = total;
    // Only the last 4096 numbers count as present. With a total of 5000 the oldest is 904, and a
    // requested seq_lo of 100 is raised to that.
    const uint64_t oldest = total > 4096 ? total - 4096 : 0;
    if (seq_lo < oldest) seq_lo = oldest;
    const int count = request_count(line, "count", 256, 4096);
    // At the limit of 4096 events this takes 229376 bytes, so it is allocated on the heap. The
    // nothrow form returns null on failure, which becomes an error reply.
    std::unique_ptr<MdecEvent[]> ev(new (std::nothrow) MdecEvent[size_t(count)]);
    if (!ev) return send_error(id, "oom");
    // The decoder keeps no event log of its own yet: nothing is copied while its total is 0.
    const uint32_t c = total ? mdec_debug_copy_events(ev.get(), uint32_t(count)) : 0;
    // Allows 384 characters per event and 256 for the surrounding text. Two events give 1024, and
    // the loop below starts an entry only while the text is shorter than 896.
    ReplyText t(size_t(c) * 384 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"oldest\":%" PRIu64 ",\"seq_lo\":%" PRIu64 ",\"seq_hi\":%" PRIu64
          ",\"entries\":[",
          id, total, oldest, seq_lo, seq_hi);
    for (uint32_t i = 0; i < c && t.size() + 128 < size_t(c) * 384 + 256; ++i) {
        const MdecEvent& e = ev[i];
        t.add("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
              "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,"
              "\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
              i ? "," : "", e.seq, e.frame, mdec_kind(e.kind), e.value, e.command, e.input_count, e.expected_halfwords,
              e.output_size, e.output_pos, e.macroblocks, e.blocks, e.stop_reason, e.underruns);
    }
    t.add("],\"emitted\":%u}", c);
    t.send();
}

void handle_mdec_trace_clear(int id, const char*) {
    mdec_debug_clear();
    send_ok(id);
}

void handle_fmv_state(int id, const char*) {
    int32_t auto_skip = 0, total_table = 0, movie_id = 0, no_xa_hold = 0;
    const char* path = nullptr;
    // The callback is optional. Without it the settings stay 0 and the path stays null, which is
    // printed as "(null)".
    if (s_host_info.fmv_config) s_host_info.fmv_config(&auto_skip, &total_table, &movie_id, &no_xa_hold, &path);
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    // The temporary string behind c_str() lives until this whole call has ended, so the pointer is
    // good while the text is being formatted. The pad value is masked to 16 bits for its
    // four-digit field.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
                          "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
                          "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
                          "\"cd_dataready_fires\":%" PRIu64 ",\"cd_irq_delivered\":%" PRIu64 ",\"pad1\":\"0x%04X\"}",
                          id, (path ? json_text(path) : std::string("(null)")).c_str(), auto_skip, no_xa_hold, uint32_t(total_table),
                          uint32_t(movie_id), mdec_get_decode_count(), s.macroblocks, s.words_read,
                          cdrom_xa_stream_active(), cdrom_get_dataready_fires(), g_delivery_stats.cdrom_deliver,
                          sio_get_pad_buttons() & 0xFFFFu);
}

}  // namespace kv::debug
