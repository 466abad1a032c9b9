// What the memory-card side of the serial port recorded (whole transactions, sector reads,
// the stores that carried card bytes, the hand-offs around the SIO interrupt mask bit), and
// the SIO interrupt ring, the interrupt-mask write trace and the BIOS event blocks.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/server/trace_rings.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/memory.h"
#include "runtime/sio/sio.h"
#include "runtime/sio/sio_services.h"

namespace kv::debug {

namespace {

// Reports the recorded traffic of the memory-card port, the SIO interrupts, the interrupt-mask
// writes and the BIOS event blocks as JSON. The ring dumps share one path: fetch the ring with its
// position and total, limit the count to what is held, then walk that window from oldest to
// newest, with filters skipping entries inside it. Many replies are streamed in pieces, so head,
// entries, commas and closing brackets must go out in exactly that order; the others are gathered
// in a ReplyText and sent at once.
const char* end_reason(uint8_t r) {
    static const char* const kNames[] = {"open",        "success",   "abort_reselect", "abort_reset",
                                         "abort_slot",  "abort_bad_cmd", "abort_other"};
    return r < 7 ? kNames[r] : "unknown";
}

// The bound 10 is the last index of the eleven names and has to grow with the table; larger codes
// give the same "?" as code 0.
const char* handoff_kind(uint8_t k) {
    static const char* const kNames[] = {"?",  "probe_abort", "b7_set", "b7_clear", "tx", "card_ack", "unstick",
                                         "select_flush_ack", "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
    return k <= 10 ? kNames[k] : "?";
}

const char* irq_src(uint8_t s) { return s == 1 ? "card" : s == 2 ? "pad" : "unknown"; }

// Writes one bare object for both interrupt dumps. The caller sends the comma before it. The
// control value is masked to 16 bits so that it fits its four hex digits.
void irq_entry(const SioIrqRecord& e) {
    debug_server_send_fmt("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                          "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
                          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
                          e.irq_seq, irq_src(e.source), e.slot, e.delay, e.byte_seq, e.mc_state, e.active_device,
                          e.ctrl & 0xFFFFu, e.func, e.guest_byte_7514, e.istat_before, e.istat_after);
}

// Builds the word little-endian from single byte reads, so the address needs no alignment: bytes
// 78 56 34 12 give 0x12345678.
uint32_t guest_word(uint32_t addr) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= uint32_t(psx_read_byte(addr + uint32_t(i))) << (8 * i);
    return w;
}

}  // namespace

// One memory-card transaction, each piece on its own line.
void emit_card_txn_json(const CardTxnRecord& r, int live) {
    // The sector is cut to 16 bits to fit four hex digits, so a value of -1 would show as 0xFFFF.
    debug_server_send_fmt("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
                          "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
                          "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
                          r.seq, r.slot, r.cmd, uint16_t(r.sector), r.byte_count, r.addr_acked, r.seq_open, r.seq_last,
                          r.func_open, r.func_close, end_reason(r.end_reason), r.state_close, live ? "true" : "false");
    // At most 256 bytes are listed in each direction, while "bytes" above still gives the full
    // number. A transaction of 300 bytes reports 300 and lists its first 256.
    const unsigned n = r.byte_count < 256 ? r.byte_count : 256;
    for (unsigned i = 0; i < n; ++i) {
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("\"0x%02X\"", r.sent[i]);
    }
    debug_server_send_line("],\"rx\":[");
    for (unsigned i = 0; i < n; ++i) {
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("\"0x%02X\"", r.recv[i]);
    }
    debug_server_send_line("]}");
}

// The reply always has an empty list. The count is echoed after the cap of 65536, and "filtered"
// only tells whether an address bound was present; its text is not used.
void handle_card_trace_dump(int id, const char* line) {
    int count = 200;
    json_get_int(line, "count", &count);
    if (count > 65536) count = 65536;
    char buf[32];
    const bool filtered = json_get_str(line, "addr_lo", buf, sizeof buf) || json_get_str(line, "addr_hi", buf, sizeof buf);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id, count,
                          filtered ? 1 : 0);
}

// Lists the closed transactions first and then the one in progress, if there is one. "count" is
// the size of the closed window before the slot filter, while "emitted" is the number of objects
// actually written, including the live one.
void handle_card_txn_dump(int id, const char* line) {
    const int count = request_count(line, "count", 16, int(SIO_TXN_RING));
    int slot = -1;
    json_get_int(line, "slot", &slot);
    const CardTxnRecord* ring = nullptr;
    uint32_t index = 0;
    uint8_t open = 0;
    const uint32_t closed = sio_get_card_txns(&ring, &index, &open);
    const uint32_t n = closed < uint32_t(count) ? closed : uint32_t(count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%d,"
                          "\"entries\":[",
                          id, closed, open ? "true" : "false", slot, int(n));
    int emitted = 0;
    for (uint32_t k = 0; ring && k < n; ++k) {
        // The index is the slot after the newest record. Adding the ring size before the modulo
        // lets the window cross the start of the array: in a ring of 8 with index 2 and n 4, the
        // slots are 6, 7, 0 and 1.
        const CardTxnRecord& r = ring[(index - n + k + SIO_TXN_RING) % SIO_TXN_RING];
        if (slot >= 0 && r.slot != uint32_t(slot)) continue;
        // Sends a comma before every object but the first and counts the objects in the same step,
        // so skipped slots leave no stray comma.
        if (emitted++) debug_server_send_line(",");
        emit_card_txn_json(r, 0);
    }
    // The open transaction is not part of the ring window, so it comes on top of the requested
    // count. It still has to pass the slot filter.
    if (const CardTxnRecord* live = sio_get_card_txn_live(); live && (slot < 0 || live->slot == uint32_t(slot))) {
        if (emitted++) debug_server_send_line(",");
        emit_card_txn_json(*live, 1);
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// Takes a copy of the summaries into a local array, which must have the full CARD_READ_SUMMARY_MAX
// places because the getter is given no size.
void handle_card_read_summary(int id, const char*) {
    CardReadSummary recs[CARD_READ_SUMMARY_MAX];
    const uint32_t n = card_read_summary_get(recs);
    ReplyText t(16384);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, n, int(CARD_READ_SUMMARY_MAX));
    // An entry is started only with more than 512 of the 16384 bytes free. "count" in the head was
    // written earlier, so it can exceed the number of entries listed.
    for (uint32_t i = 0; i < n && i < CARD_READ_SUMMARY_MAX && t.size() <= 15871; ++i) {
        const CardReadSummary& r = recs[i];
        t.add("%s{\"seq\":%" PRIu64 ",\"cyc\":%" PRIu64 ",\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
              "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
              "\"data_peek\":\"%s\"}",
              i ? "," : "", r.seq, r.cycle, r.slot, r.cmd, unsigned(uint16_t(r.sector)), r.checksum, r.data_idx, r.func,
              r.store_pc, r.dest, hex_bytes(r.data, 16, true).c_str());
    }
    t.add("]}");
    t.send();
}

void handle_card_read_summary_reset(int id, const char*) {
    card_read_summary_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Lists the latest recorded stores, oldest first. "total_seq" is the recorder's running total,
// "avail" what it offers now, and "count" the window taken from that.
void handle_card_data_writes(int id, const char* line) {
    const int count = request_count(line, "count", 256, int(CARD_DATA_WRITES_RING));
    const CardDataWrite* ring = nullptr;
    uint64_t total = 0;
    uint32_t head = 0;
    const uint32_t avail = card_data_writes_get(&ring, &total, &head);
    const uint32_t n = avail < uint32_t(count) ? avail : uint32_t(count);
    ReplyText t(65536);
    t.add("{\"id\":%d,\"ok\":true,\"total_seq\":%" PRIu64 ",\"avail\":%u,\"count\":%d,\"entries\":[", id, total, avail, int(n));
    // Stops once fewer than 513 of the 65536 bytes are free. As the walk runs forward, the newest
    // stores are the ones left out.
    for (uint32_t k = 0; ring && k < n && t.size() < 65024; ++k) {
        const CardDataWrite& r = ring[(head - n + k + CARD_DATA_WRITES_RING) % CARD_DATA_WRITES_RING];
        t.add("%s{\"seq\":%" PRIu64 ",\"cyc\":%" PRIu64 ",\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,"
              "\"mc_state\":%u,\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              k ? "," : "", r.seq, r.cycle, r.addr, r.value, r.width, r.state, r.data_idx, r.slot, r.store_pc, r.func);
    }
    t.add("]}");
    t.send();
}

void handle_card_data_writes_reset(int id, const char*) {
    card_data_writes_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_card_handoff(int id, const char* line) {
    int count = 64;
    json_get_int(line, "count", &count);
    uint32_t index = 0, total = 0;
    const CardHandoffRecord* ring = sio_get_card_handoff(&index, &total);
    const uint32_t cap = sio_card_handoff_cap();
    const uint32_t held = total < cap ? total : cap;
    // A count of zero or less asks for the head alone. The sign is tested before the cast, since a
    // negative number would otherwise become a huge unsigned one and select the whole ring.
    const int n = count <= 0 ? 0 : (uint32_t(count) < held ? count : int(held));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
                          sio_card_handoff_armed(), int(total), n);
    for (int k = 0; ring && k < n; ++k) {
        // The capacity is added before n is taken away, so the sum stays above zero: with cap 8,
        // index 1 and n 3 the slots are 6, 7 and 0. A capacity of zero makes n zero, so the modulo
        // by cap is never reached.
        const CardHandoffRecord& r = ring[(cap + index - uint32_t(n) + uint32_t(k)) % cap];
        if (k) debug_server_send_line(",");
        debug_server_send_fmt("{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                              "\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%" PRIu64 "}",
                              handoff_kind(r.kind), r.detail, r.imask, r.store_pc, r.func, r.gate_word, r.wait_word,
                              r.block_word, r.cycle);
    }
    debug_server_send_line("]}\n");
}

// The source filter works inside the window already chosen, so "shown" is the window size and
// "emitted" the number that matched.
void handle_sio_irq_dump(int id, const char* line) {
    const int count = request_count(line, "count", 64, int(SIO_IRQ_RING));
    int src = -1;
    json_get_int(line, "src", &src);
    const SioIrqRecord* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &index);
    const uint32_t held = total < SIO_IRQ_RING ? total : SIO_IRQ_RING;
    const uint32_t shown = held < uint32_t(count) ? held : uint32_t(count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total,
                          int(shown), src);
    int emitted = 0;
    for (uint32_t k = 0; ring && k < shown; ++k) {
        const SioIrqRecord& e = ring[(index - shown + k) % SIO_IRQ_RING];
        if (src >= 0 && e.source != uint32_t(src)) continue;
        if (emitted++) debug_server_send_line(",");
        irq_entry(e);
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// Finds the interrupts around one serial byte. It scans everything the ring holds, because the
// window is measured in byte numbers and not in entries.
void handle_sio_irq_window(int id, const char* line) {
    int seq = -1, before = 0, after = 0, src = -1;
    json_get_int(line, "byte_seq", &seq);
    // The initial -1 stands for an absent field, so a negative number is refused with the same
    // error.
    if (seq < 0) return send_error(id, "missing byte_seq");
    json_get_int(line, "before", &before);
    json_get_int(line, "after", &after);
    json_get_int(line, "src", &src);
    // Zero cannot be asked for on either side: zero, negative and absent values all become 8 bytes
    // before and 16 after.
    if (before <= 0) before = 8;
    if (after <= 0) after = 16;
    const SioIrqRecord* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_irq_ring(&ring, &index);
    const uint32_t avail = total < SIO_IRQ_RING ? total : SIO_IRQ_RING;
    // The lower edge stops at zero instead of wrapping: byte 5 with 8 before and 16 after gives 0
    // to 21, both ends included. The upper sum cannot overflow, as two non-negative ints fit in 32
    // unsigned bits.
    const uint32_t lo = uint32_t(seq) > uint32_t(before) ? uint32_t(seq) - uint32_t(before) : 0;
    const uint32_t hi = uint32_t(seq) + uint32_t(after);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,"
                          "\"entries\":[",
                          id, total, avail, seq, src);
    int emitted = 0;
    for (uint32_t k = 0; ring && k < avail; ++k) {
        // The running total serves as the write position. In a ring of 8 after 10 interrupts, the
        // walk starts at 10 - 8 = 2 and ends at slot 1, which holds the newest.
        const SioIrqRecord& e = ring[(total - avail + k) % SIO_IRQ_RING];
        if (e.byte_seq < lo || e.byte_seq > hi || (src >= 0 && e.source != uint32_t(src))) continue;
        if (emitted++) debug_server_send_line(",");
        irq_entry(e);
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

// The two bit-7 counters in the head come from the memory layer and do not depend on the window or
// on only_b7c.
void handle_imask_trace(int id, const char* line) {
    const int count = request_count(line, "count", 64, 4096);
    int only_b7c = 0;
    json_get_int(line, "only_b7c", &only_b7c);
    int32_t index = 0, total = 0;
    const PsxImaskTraceEntry* ring = memory_get_imask_trace(&index, &total);
    int n = count < total ? count : total;
    if (n > 4096) n = 4096;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[",
                          id, memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, n);
    int emitted = 0;
    for (int k = 0; ring && k < n; ++k) {
        // These are signed numbers, and a negative left operand would give a negative remainder
        // and so a bad index. Adding 4096 prevents that, as n is at most 4096.
        const PsxImaskTraceEntry& e = ring[(index - n + k + 4096) % 4096];
        // Keeps only the writes that dropped bit 7. "count" was sent before this test, so the list
        // can be shorter than it says.
        if (only_b7c && !e.bit7_dropped) continue;
        if (emitted++) debug_server_send_line(",");
        debug_server_send_fmt("{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,"
                              "\"b7s\":%d,\"b7c\":%d,\"exc\":%d}",
                              e.prev_mask, e.new_mask, e.func_addr, e.store_pc, e.width, e.bit7_raised, e.bit7_dropped,
                              e.in_exception);
    }
    debug_server_send_line("]}\n");
}

// Reads the event blocks straight from guest memory at the moment of the request, together with a
// few registers, which is why it needs the CPU pointer.
void handle_evcb_snapshot(int id, const char*) {
    if (!debug_cpu_ptr) return send_error(id, "no cpu ptr");
    const uint32_t base = guest_word(0x120), size = guest_word(0x124);
    // Each block takes 28 bytes, and a part of a block is not counted: 448 bytes give 16 entries.
    // The cap of 32 bounds the reply when the guest's size word holds something large.
    uint32_t count = size / 28;
    if (count > 32) count = 32;
    const CPUState& c = *debug_cpu_ptr;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    // Both sequence fields are fixed at the largest unsigned 64-bit value, as this snapshot is
    // taken from live state and not from a recorded entry. Registers 4, 5 and 2 are a0, a1 and v0
    // in the MIPS convention.
    debug_server_send_fmt("{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,\"tag\":\"entry\","
                          "\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\","
                          "\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\","
                          "\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
                          base, size, count, c.gpr[4], c.gpr[5], c.gpr[2], guest_word(0x7514),
                          unsigned(psx_read_byte(0x755A)), guest_word(0x75C0), uint32_t(s_frame_count));
    bool stop = size < 28;
    for (uint32_t i = 0; i < count; ++i) {
        // Drops the segment bits and keeps the offset within 2 MiB of RAM, so a base of 0xA000E028
        // is read at 0x0000E028.
        const uint32_t at = (base & 0x1FFFFFu) + 28 * i;
        // 0x1FFFE4 is the last offset at which 28 bytes still fit below 0x200000. Once passed,
        // this entry and the later ones are sent as zeros without reading memory, so the list
        // keeps the length given in entry_count.
        if (at > 0x1FFFE4) stop = true;
        uint32_t w[5] = {};
        // Only the first five of the block's seven words are read and reported.
        for (int k = 0; k < 5 && !stop; ++k) w[k] = guest_word(at + 4 * uint32_t(k));
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                              "\"fhandler\":\"0x%08X\"}",
                              i, w[0], w[1], w[2], w[3], w[4]);
    }
    debug_server_send_line("]}");
    debug_server_send_line("}\n");
}

void handle_evcb_walk_dump(int id, const char*) {
    if (!trace_ring(TraceRingId::kEvcb).present()) return send_error(id, "evcb ring not allocated");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[",
                          id);
    debug_server_send_line("]}\n");
}

void handle_evcb_walk_stats(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
                          "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n",
                          id);
}

}  // namespace kv::debug
