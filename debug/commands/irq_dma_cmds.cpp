// Interrupts, vertical blanks, root counters and the DMA controller with its two traces.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dma.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/timers.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio_services.h"

namespace kv::debug {

namespace {

// Answers debug requests by turning globals and runtime getters into one JSON reply each. The
// state handlers ignore the request text and report what the getters return at that moment. The
// two dump handlers take a count from the request and let a RingDump carry the reply from its
// opening to finish(). They walk a ring by sequence number, find each record at the number modulo
// the ring size, and pass over slots that hold another record. One handler asks the runtime to
// clear a trace; the others ask for nothing to be changed.
const char* dma_kind(uint32_t k) {
    switch (k) {
    case DMA_TRACE_DICR_WRITE: return "write";
    case DMA_TRACE_START: return "start";
    case DMA_TRACE_COMPLETE: return "complete";
    default: return "unknown";
    }
}

}  // namespace

// Register 12 of cop0 is the status register. Without a CPU it is reported as 0, and so are the
// three bits taken from it. For example, 0x00400401 gives IEc 1 (bit 0), IM2 1 (bit 10) and BEV 1
// (bit 22). The pending field keeps only the unmasked sources: i_stat 0x5 with i_mask 0x4 gives
// 0x4.
void handle_irq_state(int id, const char*) {
    const uint32_t sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
                          id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1, (sr >> 10) & 1, (sr >> 22) & 1,
                          dma_get_dpcr(), dma_get_dicr());
}

void handle_vblank_rate(int id, const char*) {
    // The status-poll workaround that would raise vertical blanks of its own is not part of
    // this GPU, so it never counts.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%" PRIu64 ",\"delivered\":%" PRIu64
                          ",\"pollhack_raise\":0,\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%d}",
                          id, g_vblank_raise_count, g_delivery_stats.vblank_deliver, g_doff_min_last, g_doff_max_last,
                          g_doff_cnt_last);
}

// Each device function is handed i_mask, so the four figures are answers for the current mask. The
// overall figure comes from its own call and is not worked out here from the other four, which
// makes the reply usable for comparing them.
void handle_cycles_to_next_event(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
                          "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          id, i_stat, i_mask, cycles_to_next_event(), timers_cycles_to_irq(i_mask),
                          cdrom_cycles_to_irq(i_mask), dma_cycles_to_irq(i_mask), sio_cycles_to_irq(i_mask));
}

void handle_timers_state(int id, const char*) {
    uint16_t counters[3], targets[3];
    uint32_t modes[3], lines[3], fracs[3];
    // One call fills all five arrays, indexed by counter number.
    timers_get_snapshot(counters, modes, targets, lines, fracs);
    ReplyText t(1024);
    t.add("{\"id\":%d,\"ok\":true,\"timers\":[", id);
    for (int i = 0; i < 3; ++i)
        t.add("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}", i ? "," : "", i,
              counters[i], modes[i], targets[i], int(lines[i]), fracs[i]);
    t.add("]}");
    t.send();
}

void handle_dma_state(int id, const char*) {
    DmaDebugState s{};
    dma_debug_get_state(&s);
    GpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    ReplyText t(4096);
    t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
    // The size limit sits 192 below the 4096 asked for above. It is tested before an entry is
    // added, so an entry may still carry the text past 3904.
    for (int c = 0; c < 7 && t.size() < 3904; ++c)
        t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
              "\"remaining_words\":%u,\"cycles_accum\":%u}",
              c ? "," : "", c, s.ch[c].madr, s.ch[c].bcr, s.ch[c].chcr, s.ch[c].busy, s.ch[c].words_left, s.ch[c].cycles);
    t.add("],\"gpu_ot\":{\"starts\":%" PRIu64 ",\"starts_dropped\":%" PRIu64 ",\"completes\":%" PRIu64
          ",\"cancels\":%" PRIu64 ",\"nodes_last\":%u,\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,"
          "\"cycles_last\":%" PRIu64 ",\"cycles_max\":%" PRIu64 ",\"active\":%u}",
          ot.walks_started, ot.starts_ignored, ot.walks_completed, ot.walks_cancelled, ot.last_nodes, ot.max_nodes,
          ot.last_steps, ot.max_steps, ot.last_cycles, ot.max_cycles, ot.active);
    t.add(",\"gpu_ot_chcr\":{\"reads_total\":%" PRIu64 ",\"reads_in_walk\":%" PRIu64
          ",\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
          ot.chcr_reads, ot.chcr_reads_during_walk, ot.cancel_next, ot.initiator_pc);
    // cancel_next counts on past the ring size and is reduced modulo 8 only on lookup. With 11
    // cancels, first is 3 and n runs from 3 to 10, reading slots 3 to 7 and then 0 to 2, oldest
    // first. With 5 cancels, first stays 0, which also keeps the unsigned subtraction from
    // wrapping.
    const uint32_t first = ot.cancel_next > 8 ? ot.cancel_next - 8 : 0;
    for (uint32_t n = first; n < ot.cancel_next && t.size() < 3904; ++n) {
        const GpuOtCancelRecord& r = ot.cancels[n % 8];
        // The comma test compares with first, not with 0, because the walk can begin at a later
        // number.
        t.add("%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
              n != first ? "," : "", r.last_store_pc, r.chcr, r.nodes, r.steps, r.cycles, r.polls);
    }
    t.add("]}");
    t.send();
}

void handle_dma_trace_dump(int id, const char* line) {
    const int count = request_count(line, "count", 256, int(DMA_TRACE_SIZE));
    const DmaTraceRecord* ring = nullptr;
    // The getter returns the running total and sets ring through its argument, so ring has its
    // value by the time the loop below tests it.
    RingDump d(id, dma_debug_get_trace(&ring), DMA_TRACE_SIZE, count, 512);
    if (!d.ok()) return;
    ReplyText& t = d.text();
    // A null ring yields no entries, but finish() still runs.
    for (uint64_t seq = d.newest_start(); ring && seq < d.total() && d.room(); ++seq) {
        const DmaTraceRecord& r = ring[seq % DMA_TRACE_SIZE];
        // Numbers that lie one ring size apart share a slot. The stored number shows whether the
        // slot still holds the record looked for; without this test another record could be
        // printed in its place.
        if (r.seq != seq) continue;
        // d.next() supplies the text in front of the entry, so it is called only once a record has
        // passed the check above.
        t.add("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
              "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
              "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\",\"func\":\"0x%08X\","
              "\"pc\":\"0x%08X\"}",
              d.next(), r.seq, r.frame, dma_kind(r.kind), r.channel, r.words, r.madr, r.bcr, r.chcr, r.dpcr,
              r.dicr_before, r.dicr_after, r.istat_before, r.istat_after, r.func, r.pc);
    }
    d.finish();
}

void handle_dma_trace_clear(int id, const char*) {
    dma_debug_clear_trace();
    send_ok(id);
}

// Lists transfers from the CD-ROM history, optionally limited to a range of starting frames. Both
// bounds are inclusive and look at frame_start alone: with frame_lo 100 and frame_hi 120, a
// transfer running from frame 99 to 101 is left out, and one starting at 120 is kept.
void handle_dma_cdrom_history(int id, const char* line) {
    const int count = request_count(line, "count", 256, int(CDROM_DMA_HISTORY_SIZE));
    // -1 means that the bound is not set. These values stay as they are when the request lacks the
    // keys.
    int frame_lo = -1, frame_hi = -1, newest = 0;
    json_get_int(line, "frame_lo", &frame_lo);
    json_get_int(line, "frame_hi", &frame_hi);
    json_get_int(line, "newest", &newest);
    const CdromDmaHistoryRecord* ring = nullptr;
    RingDump d(id, dma_debug_get_cdrom_history(&ring), CDROM_DMA_HISTORY_SIZE, count, 1152);
    if (!d.ok()) return;
    ReplyText& t = d.text();
    // The walk normally begins at the oldest record, since the frame filter may drop many before
    // count matches are found; the emitted() test then ends it. A nonzero newest begins at
    // newest_start() instead, and the filter applies from there on.
    for (uint64_t seq = newest ? d.newest_start() : d.oldest(); ring && seq < d.total() && d.emitted() < count && d.room();
         ++seq) {
        const CdromDmaHistoryRecord& r = ring[seq % CDROM_DMA_HISTORY_SIZE];
        if (r.seq != seq) continue;
        // The sign is tested before the cast, because -1 as unsigned is 0xFFFFFFFF and would
        // reject practically every record.
        if (frame_lo >= 0 && r.frame_start < uint32_t(frame_lo)) continue;
        if (frame_hi >= 0 && r.frame_start > uint32_t(frame_hi)) continue;
        t.add("%s{\"seq\":%" PRIu64 ",\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
              "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
              "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
              "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,"
              "\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\","
              "\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,\"first_words\":",
              d.next(), r.seq, r.frame_start, r.frame_end, r.start_addr, r.end_addr, r.requested_words,
              r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end, r.istat_start, r.istat_end, r.func, r.pc,
              r.lba, int(r.sector_size), r.sector_read_pos_start, r.sector_read_pos_end, r.mode, r.sector_available_start,
              r.sector_available_end, r.completed);
        // At most 16 words are printed for each end of the transfer, even if the stored count is
        // higher.
        t.add_words(r.first_words, r.first_count < 16 ? r.first_count : 16);
        t.add(",\"last_words\":");
        t.add_words(r.last_words, r.last_count < 16 ? r.last_count : 16);
        t.add("}");
    }
    d.finish();
}

}  // namespace kv::debug
