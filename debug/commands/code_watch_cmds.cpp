// Watches over guest code that runs outside the static translation: the freeze of the
// dirty-RAM instruction log after the n-th pass of an address, the call/return recorder's
// window, and stored watch settings whose hit records this core does not fill.
#include <cinttypes>
#include <cstdio>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/interp_boundary.h"

namespace kv::debug {

namespace {

// Parses watch requests, stores their settings and answers with one JSON object. Settings go two
// ways: the instruction-log freeze and the call/return window are written straight into the core's
// globals, while the gate, target, s3 and ra values stay in s_watch and are echoed back beside hit
// fields that are literal zeros. A request without parameters mostly acts as a query, because
// stored values are kept. The two freeze setters are the exceptions: they clear the frozen flag on
// every request. The names below follow MIPS register numbers, which sets the order of the zeroed
// register list.
const char* const RN[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                            "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                            "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Settings kept for the commands that have no recorder in this core.
struct WatchSettings {
    uint32_t gate_lo = 0, gate_hi = 0;
    uint32_t freeze_on_target = 0;
    uint32_t s3_lo = 0, s3_hi = 0, s3_excl = 0;
    uint32_t ra_watch = 0;
};
WatchSettings s_watch;

// Writes the tail of a reply, not just the register object: the last add closes both "regs" and
// the enclosing object. The caller must therefore have an open object with at least one member,
// since the text starts with a comma, and must add nothing afterwards.
void zero_regs(ReplyText& t) {
    t.add(",\"regs\":{");
    for (int i = 0; i < 32; ++i) t.add("%s\"%s\":\"0x00000000\"", i ? "," : "", RN[i]);
    t.add("}}\n");
}

}  // namespace

// Each bound is updated on its own, so a request with only "hi" keeps the earlier "lo", and one
// with neither just reads the pair back.
void handle_dirty_insn_gate(int id, const char* line) {
    request_addr(line, "lo", &s_watch.gate_lo);
    request_addr(line, "hi", &s_watch.gate_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}\n", id, s_watch.gate_lo,
                          s_watch.gate_hi);
}

void handle_insn_freeze(int id, const char* line) {
    uint32_t addr = 0;
    // The mask drops the top three address bits, so the cached, uncached and physical spellings of
    // an address compare equal: 0x80012340 and 0xA0012340 both become 0x00012340. Without "addr"
    // the earlier address stays.
    if (request_addr(line, "addr", &addr)) g_insn_freeze_addr = addr & 0x1FFFFFFFu;
    int nth = 1;
    json_get_int(line, "nth", &nth);
    g_insn_freeze_nth = uint32_t(nth);
    // The count and the frozen flag restart even when only "nth" was sent, so passes counted
    // before this request do not count toward the new number. An omitted "nth" goes back to 1
    // rather than keeping its old value.
    g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}\n", id, g_insn_freeze_addr,
                          g_insn_freeze_nth);
}

void handle_insn_freeze_status(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                          "\"insn_log_seq\":%" PRIu64 "}\n",
                          id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen,
                          g_dirty_ram_insn_log_seq);
}

void handle_insn_freeze_target(int id, const char* line) {
    request_addr(line, "target", &s_watch.freeze_on_target);
    // Only the frozen flag is cleared here; the freeze address, its pass number and the count so
    // far stay as handle_insn_freeze left them.
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}\n", id, s_watch.freeze_on_target);
}

void handle_insn_freeze_snapshot(int id, const char*) {
    ReplyText t(2048);
    t.add("{\"id\":%d,\"ok\":true,\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"tcb\":\"0x00000000\","
          "\"target\":\"0x%08X\"",
          id, s_watch.freeze_on_target);
    zero_regs(t);
    t.send();
}

void handle_s3_smear_watch(int id, const char* line) {
    uint32_t lo = 0;
    // "lo" decides whether this is a new setting or a query. With it, "hi" and "excl" are zeroed
    // before they are read, so an omitted one cannot be inherited from the previous window. With
    // "lo" alone, hi is 0 and the reply says armed false.
    if (request_addr(line, "lo", &lo)) {
        s_watch.s3_lo = lo;
        s_watch.s3_hi = 0;
        s_watch.s3_excl = 0;
        request_addr(line, "hi", &s_watch.s3_hi);
        request_addr(line, "excl", &s_watch.s3_excl);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":0,"
                          "\"pc\":\"0x00000000\",\"insn\":\"0x00000000\",\"s3_old\":\"0x00000000\",\"s3_new\":\"0x00000000\","
                          "\"call_target\":\"0x00000000\",\"frame\":0}\n",
                          id, s_watch.s3_lo < s_watch.s3_hi ? "true" : "false", s_watch.s3_lo, s_watch.s3_hi, s_watch.s3_excl);
}

void handle_ra_load_watch(int id, const char* line) {
    request_addr(line, "value", &s_watch.ra_watch);
    ReplyText t(2048);
    t.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":0,\"load_pc\":\"0x00000000\",\"insn\":\"0x00000000\","
          "\"before_ra\":\"0x00000000\",\"src_addr\":\"0x00000000\"",
          id, s_watch.ra_watch);
    zero_regs(t);
    t.send();
}

// Serves four requests, tested in this order: disarm, arm with both bounds, refuse "lo" alone, and
// otherwise dump the ring. A request with only "hi" falls through to the dump.
void handle_callret_watch(int id, const char* line) {
    int disarm = 0;
    uint32_t lo = 0, hi = 0;
    const bool has_disarm = json_get_int(line, "disarm", &disarm) && disarm != 0;
    const bool has_lo = request_addr(line, "lo", &lo), has_hi = request_addr(line, "hi", &hi);
    // Taken before anything changes, so it is valid just for the replies that leave the window
    // alone. The arming branch has to ask callret_armed() again.
    const char* armed = callret_armed() ? "true" : "false";
    if (has_disarm || (has_lo && !has_hi && lo == 0)) {
        g_callret_lo = g_callret_hi = 0;
        // Resetting the sequence also drops the history: a dump sent after disarming or re-arming
        // no longer lists earlier records, so fetch them first.
        g_callret_seq = 0;
        if (has_disarm)
            return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                                     "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
                                     id);
    }
    if (has_lo && has_hi) {
        g_callret_lo = lo;
        g_callret_hi = hi;
        g_callret_seq = 0;
        const bool on = callret_armed() != 0;
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}\n", id, lo, hi,
                                     on ? "true" : "false",
                                     on ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    }
    if (has_lo)
        return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                                     "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to "
                                     "stop; window left unchanged\"}\n",
                                     id, armed, g_callret_lo, g_callret_hi);
    // The ring holds 64 records and the sequence counts all of them since the last reset. With seq
    // 100, n is 64 and the loop runs from 36 to 99, oldest first, reading slots 36 to 63 and then
    // 0 to 35. With seq 0 the list is empty.
    const uint64_t seq = g_callret_seq, n = seq < 64 ? seq : 64;
    // Budgets 512 bytes for each record plus 512 for the header and closing text. For 64 records
    // that is 33280 bytes, and the loop below starts no new record once the text reaches 33192.
    ReplyText t(size_t(n) * 512 + 512);
    if (!t.ok()) return send_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%" PRIu64 ",\"entries\":[", id,
          armed, g_callret_lo, g_callret_hi, seq);
    for (uint64_t s = seq - n; s < seq && t.size() < size_t(n) * 512 + 424; ++s) {
        const PsxCallRetRecord& e = g_callret_ring[s % 64];
        // Keys ending in _b take the values recorded at the call and those ending in _a the ret_
        // values. r16, r19 and r2 appear under their MIPS names s0, s3 and v0.
        t.add("%s{\"cyc\":%" PRIu64 ",\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\",\"ra_b\":\"0x%08X\","
              "\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\",\"sp_a\":\"0x%08X\","
              "\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,\"esc\":%u,\"in_exc\":%u,"
              "\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
              s != seq - n ? "," : "", e.cycle, e.frame, e.call_pc, e.target, e.outcome, e.sp, e.ra, e.r16, e.r19,
              e.ret_pc, e.ret_ra, e.ret_sp, e.ret_r16, e.ret_r19, e.ret_r2, e.bail, e.rfe_pending, e.escape_reason,
              e.in_exception, e.static_hits, e.blocks_run, e.exception_entries, e.current_func);
    }
    t.add("]}");
    t.send();
}

}  // namespace kv::debug
