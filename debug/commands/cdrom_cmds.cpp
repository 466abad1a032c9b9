// The CD-ROM controller: its state, the last delivered sector and its three histories.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/cdrom/cdrom.h"

namespace kv::debug {

namespace {

// Answers requests about the CD-ROM controller: a snapshot of its state, a slice of the last
// sector, and the sector, command and trace histories, each with a request that clears it. The
// history dumps hand their ring's total to a RingDump, which tracks space and separators and
// closes the reply. They turn a sequence number into a slot by modulo and skip the slot if its
// record carries another number. Sectors and commands are listed newest first, the trace oldest
// first.
const char* trace_kind(uint8_t k) {
    switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

// A frame passes bounds of which a negative one is no bound.
bool in_frames(uint32_t frame, int lo, int hi) {
    // Both bounds are inclusive: lo 100 with hi -1 rejects frame 99 and passes 100 and everything
    // later. The sign must be tested before the cast, since -1 cast to unsigned is 4294967295 and
    // as a lower bound would reject nearly every frame.
    return !(lo >= 0 && frame < uint32_t(lo)) && !(hi >= 0 && frame > uint32_t(hi));
}

}  // namespace

void handle_cdrom_state(int id, const char*) {
    CdromDebugSnapshot s{};
    // Almost the whole reply comes from this one copy; only the disc flag is asked for separately.
    cdrom_debug_snapshot(&s);
    // Read holds are not part of this drive's pacing, so they never count.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"seq\":%" PRIu64 ",\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
        "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,\"response_read\":%d,"
        "\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,"
        "\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":0,\"read_hold_events\":0,"
        "\"int1_pended\":%" PRIu64 ",\"int1_lost\":%" PRIu64 ",\"int1_pending_now\":%u,\"accel_consumer_waits\":%" PRIu64
        ",\"accel_consumer_wait_cycles\":%" PRIu64 ",\"ring_starved\":%" PRIu64 ",\"ring_dropped\":%" PRIu64
        ",\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
        "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
        "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"i_stat\":\"0x%08X\"}",
        id, s.cdrom_trace_seq, cdrom_has_disc(), s.index_reg, s.stat_reg, s.request_reg, s.irq_enable, s.irq_flag,
        s.mode_reg, s.param_count, s.response_read, s.response_count, s.slot_unread, s.slot_read_pos, s.slot_length,
        s.reading, s.read_minute, s.read_second, s.read_sector, s.read_cmd, s.read_delay, s.int1_pended, s.int1_lost,
        s.pending_dataready, s.accel_consumer_waits, s.accel_consumer_wait_cycles, s.ring_starved, s.ring_dropped,
        s.filter_file, s.filter_channel, s.cd_muted, s.seek_minute, s.seek_second, s.seek_sector, s.second_response_cmd,
        s.second_response_active, s.second_response_cycles, s.second_response_extra, s.last_sector_lba,
        s.last_sector_size, s.last_sector_frame, s.last_sector_mode, s.last_sector_have_raw, s.interrupt_status);
}

// Lets a client fetch a sector in slices by raising the offset. The head carries both the current
// read position and the details of the last sector, taken by the same call as the bytes.
void handle_cdrom_sector_dump(int id, const char* line) {
    int offset = 0;
    json_get_int(line, "offset", &offset);
    // A negative offset would turn into a huge unsigned one in the cast below, so it is read as
    // the start of the sector.
    if (offset < 0) offset = 0;
    const int len = request_count(line, "len", 128, 2340);
    std::vector<uint8_t> copy(size_t(len), 0);
    CdLastSectorInfo info{};
    // The returned number is what was really copied and may be less than asked for. The reply's
    // length and hex text follow this number, so the zeros that fill the rest of the buffer are
    // never shown as data.
    const uint32_t n = cdrom_debug_copy_last_sector(uint32_t(offset), uint32_t(len), copy.data(), &info);
    // Two hex digits for each byte plus 512 for the head and the closing: a slice of 2340 bytes
    // gets a buffer of 5192.
    ReplyText t(size_t(n) * 2 + 512);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":{\"lba\":%d,"
          "\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,\"len\":%u,\"hex\":\"",
          id, info.slot_unread, info.slot_pos, info.slot_len, info.lba, info.size, info.frame, info.mode, info.have_raw,
          offset, n);
    t.add("%s\"}", hex_bytes(copy.data(), n).c_str());
    t.send();
}

void handle_cdrom_sector_history(int id, const char* line) {
    const int count = request_count(line, "count", 64, int(CD_SECTOR_HISTORY_SIZE));
    uint32_t lba = 0;
    // The address is optional; without it sectors of every position are listed.
    const bool by_lba = request_addr(line, "lba", &lba);
    const CdSectorRecord* ring = nullptr;
    RingDump d(id, cdrom_debug_get_sector_history(&ring), CD_SECTOR_HISTORY_SIZE, count, 760);
    if (!d.ok()) return;
    ReplyText& t = d.text();
    // Walks backwards from the newest record and ends at the oldest one held, at the requested
    // count, or when space runs out. The count applies to records written, so with an lba filter
    // the search goes on to older sectors until enough have matched.
    for (uint64_t seq = d.total(); ring && seq > d.oldest() && d.emitted() < count && d.room();) {
        // The total is one past the newest number, so it is lowered before use: with a total of
        // 1000 the first record looked at is 999.
        --seq;
        const CdSectorRecord& r = ring[seq % CD_SECTOR_HISTORY_SIZE];
        // A slot whose stored number differs does not hold the record being looked for, for
        // example because another one has taken its place, and must not be shown under this
        // number.
        if (r.seq != seq || (by_lba && uint32_t(r.lba) != lba)) continue;
        // The stored length is limited to the size of the preview array, so the hex conversion
        // cannot read past it.
        const unsigned bytes = r.preview_len < sizeof r.preview ? r.preview_len : sizeof r.preview;
        t.add("%s{\"seq\":%" PRIu64 ",\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
              "\"raw_mode\":%u,\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\",\"xa_coding\":\"0x%02X\","
              "\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,\"bytes_len\":%u,\"hex\":\"",
              d.next(), r.seq, r.lba, r.length, r.frame, r.mode_reg, r.have_raw, r.raw_mode, r.subheader[0],
              r.subheader[1], r.subheader[2], r.subheader[3], r.stored, r.played_xa, r.withheld_xa, bytes);
        t.add("%s\"}", hex_bytes(r.preview, bytes).c_str());
    }
    d.finish();
}

void handle_cdrom_sector_history_clear(int id, const char*) {
    cdrom_debug_clear_sector_history();
    send_ok(id);
}

// Works like the sector history, but filters by frame. As only matching commands count towards the
// limit, a range of old frames can still fill the reply if the ring reaches back that far.
void handle_cdrom_command_history(int id, const char* line) {
    const int count = request_count(line, "count", 128, int(CD_COMMAND_HISTORY_SIZE));
    int frame_lo = -1, frame_hi = -1;
    json_get_int(line, "frame_lo", &frame_lo);
    json_get_int(line, "frame_hi", &frame_hi);
    const CdCommandRecord* ring = nullptr;
    RingDump d(id, cdrom_debug_get_command_history(&ring), CD_COMMAND_HISTORY_SIZE, count, 640);
    if (!d.ok()) return;
    ReplyText& t = d.text();
    for (uint64_t seq = d.total(); ring && seq > d.oldest() && d.emitted() < count && d.room();) {
        --seq;
        const CdCommandRecord& r = ring[seq % CD_COMMAND_HISTORY_SIZE];
        if (r.seq != seq || !in_frames(r.frame, frame_lo, frame_hi)) continue;
        // The kind tells an executed command from a queued one, so one command may appear in both
        // forms.
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\","
              "\"param_count\":%u,\"params\":[",
              d.next(), r.seq, r.cycle, r.frame, r.kind == 'C' ? "exec" : r.kind == 'Q' ? "queued" : "unknown",
              r.cmd, r.param_count);
        // At most 16 parameters are listed, while "param_count" above gives the stored number
        // unchanged.
        const unsigned np = r.param_count < 16 ? r.param_count : 16;
        for (unsigned i = 0; i < np; ++i) t.add("%s\"0x%02X\"", i ? "," : "", r.params[i]);
        // The registers printed here are those saved in the record, not the controller's present
        // state, which handle_cdrom_state gives.
        t.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
              "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
              "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,"
              "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
              r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag, r.mode_reg, r.seek[0], r.seek[1], r.seek[2], r.read[0],
              r.read[1], r.read[2], r.read_cmd, r.reading, r.pending_cmd, r.pending_active, r.queued_cmd, r.queued,
              r.func, r.store_pc, r.istat);
    }
    d.finish();
}

void handle_cdrom_command_history_clear(int id, const char*) {
    cdrom_debug_clear_command_history();
    send_ok(id);
}

// Unlike the other two histories this one reads forward in time, so the events can be followed in
// the order they happened.
void handle_cdrom_trace_dump(int id, const char* line) {
    const int count = request_count(line, "count", 256, int(CD_TRACE_SIZE));
    int frame_lo = -1, frame_hi = -1;
    json_get_int(line, "frame_lo", &frame_lo);
    json_get_int(line, "frame_hi", &frame_hi);
    const CdTraceRecord* ring = nullptr;
    RingDump d(id, cdrom_debug_get_trace(&ring), CD_TRACE_SIZE, count, 360);
    if (!d.ok()) return;
    ReplyText& t = d.text();
    // The starting point is set before the frame filter, and nothing here counts the matches.
    // Records outside the range therefore shorten the list instead of being replaced by older
    // ones; to reach old frames a client has to ask for a larger count.
    for (uint64_t seq = d.newest_start(); ring && seq < d.total() && d.room(); ++seq) {
        const CdTraceRecord& r = ring[seq % CD_TRACE_SIZE];
        if (r.seq != seq || !in_frames(r.frame, frame_lo, frame_hi)) continue;
        // The argument and the value are cast to unsigned 32 bits for the hex format, so a
        // negative one such as -1 prints as 0xFFFFFFFF. Their meaning depends on the kind of
        // event, which trace_kind turns from its letter into a word.
        t.add("%s{\"seq\":%" PRIu64 ",\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
              "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
              "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,"
              "\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,\"sector_size\":%d,\"pending_cmd\":\"0x%02X\","
              "\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
              d.next(), r.seq, trace_kind(r.kind), uint32_t(r.arg), uint32_t(r.value), r.extra, r.func,
              r.store_pc, r.frame, r.istat, r.index_reg, r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag, r.mode_reg,
              r.param_count, r.response_read, r.response_count, r.slot_unread, r.slot_pos, r.slot_len, r.pending_cmd,
              r.pending_active, r.pending_cycles, r.reading, r.read_cmd, r.read_delay);
    }
    d.finish();
}

void handle_cdrom_trace_clear(int id, const char*) {
    cdrom_debug_clear_trace();
    send_ok(id);
}

}  // namespace kv::debug
