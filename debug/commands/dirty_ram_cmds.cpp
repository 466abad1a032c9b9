// How the core runs code from RAM outside the translated image: run counters, the entry-point
// table, the page bitmaps, the last unsupported exit and the one-record logs.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/request.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"

namespace kv::debug {

namespace {

// Turns the core's counters, tables and logs about code run from RAM into JSON, sent as replies or
// written to a file. The handlers only read core state. Log requests share bounds() for their
// address filter, and the instruction record passes through insn_log() and insn_fields() whether
// it is replied or dumped. The large statistics reply is limited by checks on the text size, such
// as the one here, so a long table or bitmap is cut short without a marker.
void bitmap(ReplyText& t, uint32_t (*word)(uint32_t)) {
    const uint32_t n = dirty_ram_get_bitmap_word_count();
    for (uint32_t i = 0; i < n && t.size() < 65472; ++i) t.add("%s\"0x%08X\"", i ? "," : "", word(i));
}

// Bounds of a log filter: lower default 0, upper default 0xFFFFFFFF.
void bounds(const char* line, const char* lo_key, const char* hi_key, uint32_t* lo, uint32_t* hi) {
    *lo = 0;
    *hi = 0xFFFFFFFFu;
    // The defaults are stored first because they must survive when a key is absent; request_addr
    // is expected to overwrite them only for a key it finds.
    request_addr(line, lo_key, lo);
    request_addr(line, hi_key, hi);
}

// The block and flow logs have no writer in this core: their replies are always empty.
void empty_target_log(int id, const char* line) {
    uint32_t lo, hi;
    bounds(line, "target_lo", "target_hi", &lo, &hi);
    // The bounds are echoed even though nothing is filtered, so a client can see how its
    // parameters were read.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x%08X\","
                          "\"target_hi\":\"0x%08X\",\"entries\":[],\"emitted\":0}\n",
                          id, lo, hi);
}

// The sequence number doubles as the presence test: at 0 nothing has been logged and the result is
// null. Otherwise it points at the core's live record, not a copy, so callers use it at once and
// do not keep it.
const PsxInsnLogRecord* insn_log() { return g_dirty_ram_insn_log_seq > 0 ? &g_dirty_ram_insn_log : nullptr; }

// Writes one complete JSON object. The full form adds seven more keys and is used by the log
// reply, while the file dump uses the short form. Changing a key here changes both outputs.
void insn_fields(ReplyText& t, const PsxInsnLogRecord& r, bool full) {
    // The core's log keeps pc, instruction, ra, sp and the frame; the other registers read 0.
    t.add("{\"seq\":%" PRIu64 ",\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x00000000\",\"target\":\"0x00000000\","
          "\"before_s0\":\"0x00000000\",\"after_s0\":\"0x00000000\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\"",
          r.seq, r.pc, r.insn, r.sp, r.ra);
    for (const char* k : {"v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2"}) t.add(",\"%s\":\"0x00000000\"", k);
    if (full)
        for (const char* k : {"at", "k0", "k1", "current_tcb", "task_ptr", "task_mode", "task_submode"})
            t.add(",\"%s\":\"0x00000000\"", k);
    t.add(",\"frame\":%u,\"transferred\":0}", r.frame);
}

// Writes a log array file; the entries written, or -1 when the file cannot be made.
int dump_log(const char* line, const char* def, std::string* shown, bool insn) {
    char name[512];
    if (!json_get_str(line, "path", name, sizeof name)) std::snprintf(name, sizeof name, "%s", def);
    std::string why;
    std::FILE* f = dump_open(name, shown, &why);
    // The reason given by dump_open is not passed on; the caller sees just -1.
    if (!f) return -1;
    ReplyText t(4096);
    t.add("[");
    int n = 0;
    // With insn false, or before anything was logged, the file still gets a valid empty array and
    // the result is 0, which is not a failure.
    if (insn && insn_log()) {
        insn_fields(t, *insn_log(), false);
        n = 1;
    }
    t.add("]\n");
    const bool ok = std::fwrite(t.text().data(), 1, t.size(), f) == t.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result matters too, because buffered data may fail to reach the disk only at that point.
    return std::fclose(f) == 0 && ok ? n : -1;
}

void dump_file_reply(int id, const char* line, const char* def, bool insn) {
    std::string shown;
    const int n = dump_log(line, def, &shown, insn);
    // A failed write or close also arrives here as -1, so "open failed" covers those cases as
    // well.
    if (n < 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
    // The path may hold characters such as backslashes that would break the JSON string, hence
    // json_text.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, json_text(shown.c_str()).c_str(),
                          n);
}

}  // namespace

void handle_dirty_ram_stats(int id, const char*) {
    ReplyText t(65536 + 1024);
    // "dirty_bitmap" carries just word 0; the list of words follows later as "dirty_bitmap_words".
    t.add("{\"id\":%d,\"ok\":true,\"blocks\":%" PRIu64 ",\"insns\":%" PRIu64 ",\"aborts\":%" PRIu64 ",\"guard_yields\":%" PRIu64
          ",\"native_handoffs\":%" PRIu64 ",\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
          id, g_dirty_ram_blocks_run, g_dirty_ram_insns_run, g_dirty_ram_aborts, g_dirty_ram_guard_yields,
          g_dirty_ram_native_handoffs, dirty_ram_get_bitmap_word(0));
    bool first = true;
    // Stops adding entries once the text reaches 63488 bytes, 2048 short of 65536, so that a full
    // table still leaves space for the bitmaps and counters after it.
    for (uint32_t i = 0; i < PSX_DIRTY_PC_TABLE_SIZE && t.size() <= 63487; ++i) {
        const PsxDirtyPcRecord& r = g_dirty_ram_pc_table[i];
        // A slot with no address or no hits is skipped. That is why the comma depends on "first"
        // and not on the index: if slots 0 to 4 are skipped, slot 5 must still be written without
        // a leading comma.
        if (!r.pc || !r.hits) continue;
        t.add("%s{\"pc\":\"0x%08X\",\"hits\":%" PRIu64 ",\"insns\":%" PRIu64 ",\"entries\":%" PRIu64
              ",\"occ_crc\":\"0x%08X\",\"occ_ok\":%u,\"ext_ra\":\"0x%08X\"}",
              first ? "" : ",", r.pc, r.hits, r.insns, r.entries, r.occ_crc, unsigned(r.occ_ok), r.ext_ra);
        first = false;
    }
    t.add("],\"dirty_bitmap_words\":[");
    bitmap(t, dirty_ram_get_bitmap_word);
    uint64_t mismatches = 0;
    PsxTextExactMismatch last{};
    dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
    t.add("],\"text_native_blocked\":%" PRIu64 ",\"text_diverged_pages\":%u,\"text_exact_mismatches\":%" PRIu64
          ",\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
          "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
          dirty_ram_text_native_blocked(), dirty_ram_text_diverged_pages(), mismatches, last.range_lo, last.range_len,
          last.mismatch, last.live, last.ref);
    // Both text bitmaps are walked with the same word count as the dirty bitmap, so the three
    // lists line up word for word unless the size limit cuts one off.
    bitmap(t, dirty_ram_text_modified_bitmap_word);
    t.add("],\"text_diverged_bitmap_words\":[");
    bitmap(t, dirty_ram_text_diverged_bitmap_word);
    t.add("]}\n");
    t.send();
}

void handle_dirty_ram_unsupported(int id, const char*) {
    // The reason may be null, in which case the reply carries an empty string.
    const char* reason = g_dirty_ram_last_unsupported_reason;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"aborts\":%" PRIu64 ",\"midblock\":%" PRIu64 ",\"entry\":\"0x%08X\","
                          "\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\","
                          "\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}\n",
                          id, g_dirty_ram_aborts, g_dirty_ram_unsupported_midblock, g_dirty_ram_last_unsupported_entry,
                          g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
                          g_dirty_ram_last_unsupported_insns, g_dirty_ram_last_unsupported_pc,
                          g_dirty_ram_last_unsupported_insn, json_text(reason ? reason : "").c_str());
}

void handle_dirty_block_log(int id, const char* line) { empty_target_log(id, line); }
void handle_dirty_flow_log(int id, const char* line) { empty_target_log(id, line); }

void handle_dirty_insn_log(int id, const char* line) {
    uint32_t lo, hi;
    bounds(line, "pc_lo", "pc_hi", &lo, &hi);
    int changed_only = 0, count = 0;
    json_get_int(line, "changed_only", &changed_only);
    json_get_int(line, "count", &count);
    const uint64_t total = g_dirty_ram_insn_log_seq;
    ReplyText t(4096);
    // "available" tells whether a record exists at all, before filtering, and is at most 1 however
    // large "total" grows. A reply can thus show available 1 and emitted 0.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"available\":%d,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"changed_only\":%d,\"entries\":[",
          id, total, total > 0 ? 1 : 0, lo, hi, changed_only);
    int emitted = 0;
    // s0 is not kept by the core's log, so a record never shows a change of it.
    if (const PsxInsnLogRecord* r = insn_log(); r && r->pc >= lo && r->pc < hi && !changed_only) {
        // The range includes pc_lo and excludes pc_hi: a record at 0x1000 passes 0x1000 to 0x1004
        // but not 0x0 to 0x1000. A non-zero changed_only rejects it in either case.
        insn_fields(t, *r, true);
        emitted = 1;
    }
    t.add("],\"emitted\":%d}\n", emitted);
    t.send();
}

void handle_dirty_insn_dump_file(int id, const char* line) { dump_file_reply(id, line, "dirty_insn_log.json", true); }
void handle_dirty_block_dump_file(int id, const char* line) {
    // Passing false makes dump_log write an empty array, so a successful reply here reports 0
    // entries.
    dump_file_reply(id, line, "dirty_block_log.json", false);
}

}  // namespace kv::debug
