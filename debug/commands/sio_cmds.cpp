// The serial port, both memory-card slots and the SIO byte trace.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/sio/memcard.h"
#include "runtime/sio/sio.h"

namespace kv::debug {

namespace {

// Bounds card_buffer_dump twice: it is the highest offset accepted and the most bytes one dump can
// return, 128 KiB.
constexpr uint32_t kCardBytes = 131072;

// Keeps control bytes and bytes from 0x7F up out of the JSON text. A zero byte shows as '?', and
// the exact value is still in magic_hex.
char shown(uint8_t b) { return b >= 0x20 && b <= 0x7E ? char(b) : '?'; }

// Writes one bare JSON object with no comma or newline, so callers place the separators and close
// the array. Some reply keys differ from the fields behind them: irq_cd is legacy_countdown and
// ctr is guest_byte_7514. The arguments are matched to the format by position only, so a new field
// has to go into both lists at the same place.
void send_trace_entry(const SioTraceRecord& r) {
    debug_server_send_fmt("{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,"
                          "\"dev_post\":%d,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,"
                          "\"ctr\":%d,\"sr\":\"0x%08X\",\"slot0\":%d,\"slot1\":%d}",
                          r.seq, r.tx, r.rx, r.mc_state_before, r.mc_state_after, r.device_before, r.device_after, r.ctrl,
                          r.func, r.card_abort, r.legacy_countdown, r.in_exception, r.guest_byte_7514, r.sr,
                          r.slot0_state, r.slot1_state);
}

}  // namespace

// Reads each value through its own getter at the moment of the reply and keeps nothing here. The
// abort control value is cut to 16 bits so that it fits its four hex digits; a value of -1 would
// print as 0xFFFF.
void handle_sio_state(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
                          "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,"
                          "\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,"
                          "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,"
                          "\"last_ctrl_on_tx\":\"0x%04X\"}",
                          id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons(),
                          sio_get_mc_probe_count(), sio_get_mc_ack_count(), sio_get_mc_cmd_count(), sio_get_mc_read_count(),
                          sio_get_mc_read_done(), uint32_t(sio_get_mc_last_caller()), sio_get_mc_abort_count(),
                          sio_get_mc_abort_state(), uint32_t(sio_get_mc_abort_ctrl()) & 0xFFFF, sio_get_mc_max_state(),
                          int(sio_get_tx_writes()), int(sio_get_tx_gated()), sio_get_last_ctrl_on_tx());
}

// Builds the object of each slot first and then sends both in one reply. The defaults are set anew
// for each slot, so nothing from slot 0 can carry over into slot 1.
void handle_mc_status(int id, const char*) {
    std::string slot[2];
    for (uint32_t s = 0; s < 2; ++s) {
        const char* path = nullptr;
        uint8_t magic[2] = {0, 0};
        int32_t present = 0, dirty = 0;
        memcard_debug_info(s, &path, magic, &present, &dirty);
        char buf[1200];
        std::snprintf(buf, sizeof buf,
                      "{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\",\"magic_hex\":\"%02X%02X\"}",
                      present ? "true" : "false", dirty ? "true" : "false", json_text(path).c_str(), shown(magic[0]),
                      shown(magic[1]), magic[0], magic[1]);
        // The text is copied out because buf lives for one pass of the loop only.
        slot[s] = buf;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot0\":%s,\"slot1\":%s}", id, slot[0].c_str(), slot[1].c_str());
}

// Dumps part of a card's buffer as hex. Without arguments it reads 256 bytes from offset 0 of slot
// 0. A length that runs past the end of the card is shortened instead of refused, and the len in
// the reply is the number of bytes really read, so a client must use that and not its own request.
void handle_card_buffer_dump(int id, const char* line) {
    int slot = 0, offset = 0, len = 256;
    json_get_int(line, "slot", &slot);
    json_get_int(line, "offset", &offset);
    json_get_int(line, "len", &len);
    if (slot != 0 && slot != 1) return send_error(id, "bad slot");
    // The cast turns a negative offset into a huge one, so one comparison refuses both ends: -1
    // becomes 4294967295. An offset of exactly 131072 passes, leaves n at 0 and ends in the read
    // error below.
    if (uint32_t(offset) > kCardBytes) return send_error(id, "bad offset");
    if (len <= 0) return send_error(id, "bad len");
    // Two limits apply in turn, first the card size and then what is left after the offset. With
    // offset 131000 and len 256, n starts at 256 and drops to 72. The subtraction cannot wrap
    // because the offset was checked above.
    uint32_t n = uint32_t(len) < kCardBytes ? uint32_t(len) : kCardBytes;
    if (n > kCardBytes - uint32_t(offset)) n = kCardBytes - uint32_t(offset);
    std::vector<uint8_t> copy(n);
    // With n at 0 the read is skipped, and got stays 0 and takes the same error path as a failed
    // read.
    const uint32_t got = n ? memcard_debug_read_buffer(uint32_t(slot), uint32_t(offset), n, copy.data()) : 0;
    if (got < 1) return send_error(id, "slot empty or read failed");
    // Allows two hex digits for each byte plus 256 characters for the fields around them, so 256
    // bytes ask for 768.
    ReplyText t(size_t(got) * 2 + 256);
    if (!t.ok()) return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, slot, offset, int(got));
    t.add("%s\"}", hex_bytes(copy.data(), got).c_str());
    t.send();
}

// Sends the reply in pieces that must join into one JSON object, and only the last piece carries
// the newline. An early return between them would leave the object open.
void handle_sio_arm_audit(int id, const char*) {
    SioArmAudit a{};
    sio_get_card_arm_audit(&a);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                          int(sio_get_card_arm_countdown_after()));
    // The order is that of the rows in a.cls: row 0 is card, 1 is pad and 2 is none.
    static const char* const kNames[3] = {"card", "pad", "none"};
    for (int d = 0; d < 3; ++d) {
        if (d) debug_server_send_line(",");
        const uint32_t* v = a.cls[d];
        debug_server_send_fmt("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
                              "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                              kNames[d], v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    }
    debug_server_send_line("}}\n");
}

// The counters are an unnamed array, so the order of v[0] to v[7] gives them their meaning in the
// reply. The last_break_reason key is the fixed text "n/a" and is not measured.
void handle_sio_burst_stats(int id, const char*) {
    SioBurstStats b{};
    sio_get_burst_stats(&b);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%" PRIu64 ",\"iters_total\":%" PRIu64 ",\"iter_max\":%" PRIu64
                          ",\"break_idle\":%" PRIu64 ",\"break_mode_clear\":%" PRIu64 ",\"break_capped\":%" PRIu64
                          ",\"fires_in_burst\":%" PRIu64 ",\"last_iters\":%" PRIu64 ",\"last_break_reason\":\"n/a\"}\n",
                          id, b.v[0], b.v[1], b.v[2], b.v[3], b.v[4], b.v[5], b.v[6], b.v[7]);
}

// Reports the pacing state from an array read by position. Two slots become words, v[0] for the
// model and v[7] for the bus owner; timing_active comes from a separate call and not from the
// array.
void handle_pace_state(int id, const char*) {
    SioPaceState p{};
    sio_get_pace_state(&p);
    const uint64_t* v = p.v;
    const char* owner = v[7] == 0 ? "none" : v[7] == 1 ? "card" : v[7] == 2 ? "pad" : "unknown";
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%" PRIu64 ",\"timing_active\":%d,"
        "\"shift_active\":%" PRIu64 ",\"shift_remaining\":%" PRIu64 ",\"tx_buffered\":%" PRIu64 ",\"ack_active\":%" PRIu64
        ",\"ack_remaining\":%" PRIu64 ",\"bus_owner\":\"%s\",\"bus_byte_index\":%" PRIu64 ",\"tx_writes_buffered\":%" PRIu64
        ",\"tx_writes_dropped_busy\":%" PRIu64 ",\"tx_writes_dropped_cross_device\":%" PRIu64
        ",\"tx_buffer_promoted\":%" PRIu64 ",\"tx_buffer_promoted_during_card\":%" PRIu64
        ",\"pad_byte_processed_in_card_data\":%" PRIu64 ",\"cross_device_pad_during_card\":%" PRIu64 "}\n",
        id, v[0] ? "cycle_paced" : "access_legacy", v[1], sio_timing_active(), v[2], v[3], v[4], v[5], v[6], owner, v[8],
        v[9], v[10], v[11], v[12], v[13], v[14], v[15]);
}

// Sends the newest records, oldest first. The count is limited by the request, by the ring size
// and by how many records were ever written.
void handle_sio_trace(int id, const char* line) {
    const int count = request_count(line, "count", 64, int(SIO_TRACE_RING));
    const SioTraceRecord* ring = nullptr;
    uint32_t write_index = 0;
    const uint32_t total = sio_get_trace(&ring, &write_index);
    const uint32_t n = ring ? (total < uint32_t(count) ? total : uint32_t(count)) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int(n));
    // Steps back n slots from the write position, and adding the ring size undoes the unsigned
    // wrap when that crosses slot 0. In a ring of 1000 slots with write_index 10 and n 64, start
    // is 946, and the loop reads 946 to 999 and then 0 to 9.
    const uint32_t start = (write_index - n + SIO_TRACE_RING) % SIO_TRACE_RING;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) debug_server_send_line(",");
        send_trace_entry(ring[(start + i) % SIO_TRACE_RING]);
    }
    debug_server_send_line("]}\n");
}

// Sends the records around one sequence number, cut to what the ring can still hold. The total and
// oldest fields let a client see whether its seq has been overwritten or not yet written.
void handle_sio_trace_window(int id, const char* line) {
    int seq = -1, before = 8, after = 16;
    json_get_int(line, "seq", &seq);
    if (seq < 0) return send_error(id, "missing seq");
    json_get_int(line, "before", &before);
    json_get_int(line, "after", &after);
    const SioTraceRecord* ring = nullptr;
    uint32_t write_index = 0;
    const uint32_t total = sio_get_trace(&ring, &write_index);
    const uint32_t oldest = total > SIO_TRACE_RING ? total - SIO_TRACE_RING : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total, oldest,
                          seq);
    // The 64-bit sums can go below zero without wrapping: seq 5 with before 8 gives -3, which is
    // then raised to oldest. A negative before or after counts as zero.
    int64_t lo = int64_t(seq) - (before > 0 ? before : 0);
    if (lo < int64_t(oldest)) lo = oldest;
    int64_t hi = int64_t(seq) + (after > 0 ? after : 0);
    // With an empty trace this makes hi -1, so the loop does not run.
    if (hi > int64_t(total) - 1) hi = int64_t(total) - 1;
    int emitted = 0;
    for (int64_t s = lo; ring && s <= hi; ++s) {
        const SioTraceRecord& r = ring[uint64_t(s) % SIO_TRACE_RING];
        // A slot is used only if it holds the very record asked for. Skipped slots are why the
        // comma below depends on emitted and not on s.
        if (r.seq != uint32_t(s)) continue;
        if (emitted) debug_server_send_line(",");
        send_trace_entry(r);
        ++emitted;
    }
    // The number of entries is known only after the loop, so it follows the array.
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

}  // namespace kv::debug
