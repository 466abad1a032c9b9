// Where a hung or misbehaving machine stands: one flat freeze snapshot and the small rings
// the core fills on hot paths (watched-word writes, interrupt deliveries, stack-domain
// changes, the dispatch tail, CD-ROM sector timing); and the cycle watch and PC probe.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/frame_recorder.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/sio/sio.h"
#include "runtime/sio/sio_services.h"

namespace kv::debug {

namespace {

// Handlers here copy counters and rings that the core maintains into JSON, and set up two small
// instruments, the cycle watch and the PC probe. The ring commands share one pattern: take the
// running total once, step back by the number of entries wanted, and walk forward, finding each
// slot as sequence modulo ring size. The instruments are armed by one command, which first wipes
// old results and sets the armed flag last, then read by a dump that leaves them running, and
// stopped by a clear. Only the arming, clearing and capture commands change state.
uint32_t s_capture_freeze_frame = 0;

// Returns the smallest of the three numbers. It never exceeds total, so total - n can't wrap, and
// never exceeds cap, so no slot is visited twice. A total of 1000 with count 64 and cap 32 gives
// 32; a total of 10 with the same limits gives 10.
uint64_t newest(uint64_t total, uint64_t count, uint64_t cap) {
    uint64_t n = total < count ? total : count;
    return n < cap ? n : cap;
}

}  // namespace

// Collects the snapshot from several sources: out-parameters of the core and the serial port, and
// globals read directly while the text is built. The window argument doesn't select anything here;
// it is only echoed in the reply.
void handle_freeze_check(int id, const char* line) {
    const int window = request_count(line, "window", 256, 65536);
    uint64_t total_checks = 0, exc_entries = 0, reentry = 0;
    uint32_t dispatches = 0, in_exc = 0, cooldown = 0;
    psx_get_freeze_diag(&total_checks, &dispatches, &in_exc, &cooldown, &exc_entries, &reentry);
    int32_t sio_pending = 0, sio_countdown = 0, card_busy = 0;
    uint32_t sio_stat = 0, sio_ctrl = 0;
    sio_get_freeze_diag(&sio_pending, &sio_countdown, &sio_stat, &sio_ctrl, &card_busy);
    const SioIrqRecord* ring = nullptr;
    uint32_t irq_index = 0;
    // Only the returned total is used. The ring pointer and the index are passed because the call
    // takes them.
    const uint32_t sio_irq_total = sio_get_irq_ring(&ring, &irq_index);
    ReplyText t(8192);
    // The object is built in several pieces, each ending in a comma except the last, which closes
    // it. A member added at the end of a piece must keep that comma. The serial status and control
    // words are cut to 16 bits to fit their four hex digits.
    t.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%" PRIu64
          ",\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%" PRIu64
          ",\"exception_reentry_blocks\":%" PRIu64 ",\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
          "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",",
          id, g_debug_current_func_addr, g_debug_last_store_pc, total_checks, dispatches, int(in_exc), int(cooldown),
          exc_entries, reentry, sio_pending, sio_countdown, sio_stat & 0xFFFFu, sio_ctrl & 0xFFFFu, card_busy, i_stat,
          i_mask);
    // The core counts the resumes it fires, not the ones it sets up.
    t.add("\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,\"async_rfe_fire\":%" PRIu64
          ",\"reach_dirty\":%" PRIu64 ",\"reach_traps\":%" PRIu64 ",\"reach_async\":\"0x%08X\",\"dirty_ram_blocks\":%" PRIu64
          ",\"dirty_ram_insns\":%" PRIu64 ",\"dirty_ram_aborts\":%" PRIu64 ",\"dirty_ram_guard_yields\":%" PRIu64 ",",
          g_async_rfe_resume_pc, g_dirty_safe_resume_pc, g_async_rfe_fire_count, g_sentinel_reach_dirty,
          g_sentinel_reach_traps, g_sentinel_reach_async, g_dirty_ram_blocks_run, g_dirty_ram_insns_run,
          g_dirty_ram_aborts, g_dirty_ram_guard_yields);
    // These fields describe one time slice at a time: apart from the two counters in front, they
    // are single globals and carry no history.
    t.add("\"slice_fired\":%" PRIu64 ",\"slice_irq_taken\":%" PRIu64 ",\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
          "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\",\"slice_imask\":\"0x%08X\","
          "\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,\"fn_entry_total\":0,",
          g_slice_fired, g_slice_irq_taken, g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn,
          g_slice_last_committed, g_slice_last_istat, g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable);
    // Live serial, memory card and clock values are mixed with constants here: the pause, step,
    // client and recent-function fields are literal zeros, whatever the machine is doing.
    t.add("\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,\"mc_read_done\":%d,\"tx_writes\":%d,"
          "\"psx_cycle_count\":%" PRIu64 ",\"frame_count\":%" PRIu64 ",\"paused\":0,\"step_count\":0,\"run_to\":0,"
          "\"client_connected\":0,\"window\":%d,\"recent_func_min\":\"0x00000000\",\"recent_func_max\":\"0x00000000\","
          "\"recent_total\":0,",
          sio_irq_total, sio_get_seq(), sio_get_mc_max_state(), sio_get_mc_abort_count(), sio_get_mc_read_done(),
          int(sio_get_tx_writes()), psx_get_cycle_count(), s_frame_count, window);
    // The core keeps no nesting gate, so its four counters read 0.
    t.add("\"pczero_count\":%" PRIu64 ",\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
          "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":0,\"nestgate_rfepend\":0,"
          "\"nestgate_escreason\":0,\"nestgate_iec\":0,\"hist\":[]}",
          g_pczero_count, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe, g_pczero_dirty_safe);
    t.send();
}

void handle_d44_ring(int id, const char*) {
    const uint64_t total = g_d44_seq;
    // The ring size serves as both count and cap, so this command takes no count and returns
    // everything the ring still holds.
    const uint64_t n = newest(total, PSX_WATCHED_WORD_RING_SIZE, PSX_WATCHED_WORD_RING_SIZE);
    ReplyText t(8192);
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", id, total);
    // Stopping above 7935 leaves 257 of the 8192 characters free. An entry needs at most 202 and
    // the closing brackets 2, so the reply stays well formed; what gets cut is the newest end.
    for (uint64_t s = total - n; s < total && t.size() <= 7935; ++s) {
        const PsxWatchedWordEntry& e = g_d44_ring[s % PSX_WATCHED_WORD_RING_SIZE];
        // With no filter in this loop, comparing against the starting sequence is enough to place
        // the commas.
        t.add("%s{\"seq\":%" PRIu64 ",\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
              "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
              s != total - n ? "," : "", e.seq, e.frame, e.old_value, e.new_value, e.store_pc, int(e.dma_depth),
              int(e.dma_channel), e.dma_madr, e.dma_bcr);
    }
    t.add("]}");
    t.send();
}

void handle_irqctx_ring(int id, const char* line) {
    int lo = -1, hi = -1;
    json_get_int(line, "frame_lo", &lo);
    json_get_int(line, "frame_hi", &hi);
    const int count = request_count(line, "count", 128, int(PSX_IRQCTX_RING_SIZE));
    const uint64_t total = g_irqctx_seq;
    // The window is the newest count entries, and the frame filter is applied inside it. With
    // count 128 and five of those in range, five are returned, even if older entries would match
    // too.
    const uint64_t n = newest(total, uint64_t(count), PSX_IRQCTX_RING_SIZE);
    ReplyText t(size_t(n) * 410 + 512);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", id, total);
    int emitted = 0;
    for (uint64_t s = total - n; s < total && t.size() < size_t(n) * 410 + 64; ++s) {
        const PsxIrqContextRecord& e = g_irqctx_ring[s % PSX_IRQCTX_RING_SIZE];
        // Both frame bounds are inclusive, and a negative bound, the default, is no limit on that
        // side.
        if ((lo >= 0 && e.frame < uint32_t(lo)) || (hi >= 0 && e.frame > uint32_t(hi))) continue;
        // Skipped entries would break a comma test on the sequence number, so the number emitted
        // so far decides it and is also reported at the end.
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
              "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
              "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
              "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
              "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\",\"pump_site\":%u}",
              emitted++ ? "," : "", e.seq, e.cycle, e.frame, e.vblank_pending, e.title_word, e.cd_dma_active,
              int(e.dma_depth), e.sr, e.istat, e.imask, e.candidate, e.epc, e.exit_pc, e.reason, e.same_thread,
              e.restored, e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved, e.ra_exit, e.ra_saved, e.restore_escapes, e.sp,
              e.pump_site);
    }
    t.add("],\"emitted\":%d}", emitted);
    t.send();
}

void handle_sp_ring(int id, const char* line) {
    const int count = request_count(line, "count", 64, 1 << 30);
    const uint64_t total = g_spdom_seq;
    // The count may be as large as 1 << 30, but it is clipped to the ring size before the buffer
    // is sized, so a huge request doesn't lead to a huge allocation.
    const uint64_t n = newest(total, uint64_t(count), kStackDomainRingSize);
    // An entry takes at most 181 characters, so 200 for each, with 256 extra for the head and the
    // closing brackets, holds the whole window.
    ReplyText t(size_t(n) * 200 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", id, total);
    for (uint64_t s = total - n; s < total && t.size() < size_t(n) * 200 + 64; ++s) {
        const StackDomainEntry& e = g_spdom_ring[s % kStackDomainRingSize];
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
              "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
              s != total - n ? "," : "", e.seq, e.cycle, e.frame, e.prev_sp, e.new_sp, e.target, e.ra, e.thread);
    }
    t.add("]}");
    t.send();
}

void handle_disp_ring(int id, const char* line) {
    const int count = request_count(line, "count", 64, 1 << 30);
    const uint64_t total = g_disp_tail_seq;
    const uint64_t n = newest(total, uint64_t(count), kDispatchTailSize);
    // The same scheme as the stack ring, with shorter entries: five fields come to at most 116
    // characters against the 130 reserved.
    ReplyText t(size_t(n) * 130 + 256);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", id, total);
    for (uint64_t s = total - n; s < total && t.size() < size_t(n) * 130 + 120; ++s) {
        const DispatchTailEntry& e = g_disp_tail[s % kDispatchTailSize];
        // The sequence printed is the loop's own number, not a field stored in the entry.
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
              s != total - n ? "," : "", s, e.cycle, e.target, e.ra, e.sp);
    }
    t.add("]}");
    t.send();
}

// Sends each record as it goes instead of building one buffer, so the reply has no size to
// reserve. The tail picks the newest records first and the sector range then filters them, so the
// range never reaches further back than the tail.
void handle_cdrom_timing_dump(int id, const char* line) {
    const int tail = request_count(line, "tail", 1024, 4096);
    int lo = -1, hi = -1;
    json_get_int(line, "lba_lo", &lo);
    json_get_int(line, "lba_hi", &hi);
    const uint64_t total = cdrom_timing_total();
    const uint64_t n = total < uint64_t(tail) ? total : uint64_t(tail);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"entries\":[", id, total);
    bool first = true;
    for (uint64_t s = total - n; s < total; ++s) {
        CdTimingRecord r{};
        // A sequence number that no longer yields a record is skipped, which is why commas depend
        // on the first flag.
        if (!cdrom_timing_record(s, &r)) continue;
        // The sector bounds are inclusive, and a negative one is ignored.
        if ((lo >= 0 && r.lba < lo) || (hi >= 0 && r.lba > hi)) continue;
        // The last six fields are bits 0 to 5 of the flags, lowest first. Flags of 0x13 give data
        // 1, dma 1, pended 0, lost 0, irq_armed 1 and intc_seen 0.
        debug_server_send_fmt("%s{\"seq\":%" PRIu64 ",\"lba\":%d,\"frame\":%u,\"due\":%" PRIu64 ",\"buffer\":%" PRIu64
                              ",\"irq_arm\":%" PRIu64 ",\"intc\":%" PRIu64 ",\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,"
                              "\"irq_armed\":%u,\"intc_seen\":%u}",
                              first ? "" : ",", r.seq, r.lba, r.frame, r.scheduled, r.actual, r.armed, r.presented,
                              r.flags & 1u, (r.flags >> 1) & 1u, (r.flags >> 2) & 1u, (r.flags >> 3) & 1u,
                              (r.flags >> 4) & 1u, (r.flags >> 5) & 1u);
        first = false;
    }
    debug_server_send_line("]}\n");
}

void handle_capture_freeze(int id, const char* line) {
    int frame = -1;
    json_get_int(line, "frame", &frame);
    // A missing or negative frame leaves the stored one, which makes the command a query. Storing
    // 0 turns the freeze off.
    if (frame >= 0) s_capture_freeze_frame = uint32_t(frame);
    const uint32_t cur = uint32_t(s_frame_count);
    // The unsigned subtraction handles the off state: 0 - 1 wraps to 0xFFFFFFFF, which is never
    // below the current frame, so frozen is 0. With a freeze frame of 100 the test is 99 < cur, so
    // frame 99 reports 0 and frame 100 reports 1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id,
                          s_capture_freeze_frame, cur, s_capture_freeze_frame - 1u < cur ? 1 : 0);
}

void handle_cyc_watch(int id, const char* line) {
    uint32_t anchor = 0, end = 0;
    // The address is checked before anything is written, so a request without pc leaves a running
    // watch as it was.
    if (!request_addr(line, "pc", &anchor)) return send_error(id, "cyc_watch requires pc");
    request_addr(line, "end", &end);
    const int n = request_count(line, "n", 16, int(kCycWatchRingSize));
    // The watch is disarmed before its fields change and armed again as the last step, so the flag
    // is never set over a mixture of old and new settings.
    s_cyc_watch_armed = 0;
    s_cyc_watch_anchor_raw = anchor;
    // Dropping the top three bits turns the cached and uncached views of an address into one:
    // 0x80012340 and 0xA0012340 both become 0x00012340.
    s_cyc_watch_anchor_phys = anchor & 0x1FFFFFFFu;
    s_cyc_watch_end_raw = end;
    // A zero end means no region is watched, just the anchor; the replies derive their region flag
    // from this field.
    s_cyc_watch_end_phys = end & 0x1FFFFFFFu;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_region_start = 0;
    s_cyc_watch_max_hits = uint32_t(n);
    s_cyc_watch_hits = 0;
    // The mask above can't produce 0xFFFFFFFF, so this value stands for no previous address and
    // can't equal a real one.
    s_cyc_watch_last_phys = 0xFFFFFFFFu;
    s_cyc_watch_last_cycle = ~uint64_t(0);
    std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
    s_cyc_watch_armed = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, anchor, s_cyc_watch_anchor_phys, end, s_cyc_watch_end_phys, s_cyc_watch_end_phys ? 1 : 0,
                          s_cyc_watch_max_hits);
}

void handle_cyc_watch_dump(int id, const char*) {
    // Reports settings and hits without disarming, so a watch can be polled while it is still
    // collecting.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                          id, s_cyc_watch_anchor_raw, s_cyc_watch_anchor_phys, s_cyc_watch_end_raw, s_cyc_watch_end_phys,
                          s_cyc_watch_end_phys ? 1 : 0, s_cyc_watch_armed ? 1 : 0, s_cyc_watch_max_hits, s_cyc_watch_hits);
    // The second bound keeps the index inside the array if the hit counter is larger than the
    // ring.
    for (uint32_t i = 0; i < s_cyc_watch_hits && i < kCycWatchRingSize; ++i) {
        const CycWatchHit& h = s_cyc_watch_ring[i];
        debug_server_send_fmt("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%" PRIu64 "}", i ? "," : "", h.index, h.addr,
                              h.cycles);
    }
    debug_server_send_line("]}");
}

void handle_cyc_watch_clear(int id, const char*) {
    // Disarming comes first here as well. The hit limit and the two last-seen fields are not
    // reset; the next cyc_watch sets them, and until then a dump still shows the old limit.
    s_cyc_watch_armed = 0;
    s_cyc_watch_hits = 0;
    s_cyc_watch_anchor_raw = s_cyc_watch_anchor_phys = 0;
    s_cyc_watch_end_raw = s_cyc_watch_end_phys = 0;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_region_start = 0;
    std::memset(s_cyc_watch_ring, 0, sizeof s_cyc_watch_ring);
    send_ok(id);
}

void handle_pc_probe_arm(int id, const char* line) {
    const int n = request_count(line, "n", 32, 64);
    // The old table is cleared before the new request is examined, so a request that ends in the
    // error below has cleared it too.
    pc_probe_clear();
    s_pc_probe_sample_max = n;
    int preset = 0;
    const bool has_preset = json_get_int(line, "qz_intro", &preset);
    if (has_preset && preset != 0) {
        // Values 2 to 5 each choose their own preset; 1 and any other nonzero value choose the
        // general one. Zero counts as no preset.
        switch (preset) {
        case 2: pc_probe_arm_qz_intro_ot_defaults(); break;
        case 3: pc_probe_arm_qz_intro_wood_defaults(); break;
        case 4: pc_probe_arm_qz_intro_depth_defaults(); break;
        case 5: pc_probe_arm_qz_intro_wood_dl_defaults(); break;
        default: pc_probe_arm_qz_intro_defaults(); break;
        }
    }
    char pcs[512];
    // An explicit list is parsed after the preset has been armed, so one request may use both.
    if (json_get_str(line, "pcs", pcs, sizeof pcs)) pc_probe_parse_list(pcs);
    // The number of probed addresses, not the presence of the arguments, decides success: a list
    // that yields no address is refused, and the armed flag below is not set.
    if (s_pc_probe_n == 0) return send_error(id, "pc_probe_arm needs pcs=... and/or qz_intro=1..5");
    s_pc_probe_armed = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qz_intro\":%d}", id,
                          s_pc_probe_n, unsigned(s_pc_probe_sample_max), has_preset ? preset : 0);
}

void handle_pc_probe_dump(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":0,\"slots\":[", id,
                          s_pc_probe_armed, s_pc_probe_n, unsigned(s_pc_probe_sample_max));
    // The probe hook counts hits; the other sample fields have no recorder and read 0.
    for (int i = 0; i < s_pc_probe_n && i < int(kPcProbeSlots); ++i) {
        const PcProbeEntry& p = s_pc_probe[i];
        debug_server_send_fmt("%s{\"pc\":\"0x%08X\",\"count\":%u,\"t0_zero\":0,\"t0_nonzero\":0,\"last_t0\":\"0x00000000\","
                              "\"last_fp\":\"0x00000000\",\"last_v0\":\"0x00000000\",\"last_mode\":\"0x00000000\","
                              "\"last_depth\":\"0x00000000\",\"last_ot_base\":\"0x00000000\",\"last_ot_index\":\"0x00000000\","
                              "\"last_frame\":0}",
                              i ? "," : "", p.pc, p.hits);
    }
    // Closes the slot array and opens the sample array within the same object; that array is
    // always empty.
    debug_server_send_line("],\"samples\":[");
    debug_server_send_line("]}");
}

void handle_pc_probe_clear(int id, const char*) {
    // The table is emptied by the same call that begins every arm request.
    pc_probe_clear();
    send_ok(id);
}

}  // namespace kv::debug
