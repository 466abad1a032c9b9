// A view into the compiled-overlay loader and its switches; the dirty RAM page runs as files;
// the overlay capture and background compile (answered from what this program carries); and
// the device event ring.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "config/crc32.h"
#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/dump_file.h"
#include "debug/server/request.h"
#include "debug/traces/event_ring.h"
#include "overlays/loader/overlay_loader.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/memory.h"

namespace kv::debug {

using namespace kv::ovl;

namespace {

// A text for a JSON string: backslashes doubled (and quotes escaped), cut at `max`.
std::string escaped(const char* text, size_t max) { return json_text(text, max); }

// Reply shared by the on/off commands. It prints the value it is given, so the caller decides
// whether that is a constant or what the loader returned.
void flag_reply(int id, const char* key, int value) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%d}\n", id, key, value);
}

}  // namespace

// Gathers figures from several loader getters and the interrupt delivery counters, then builds one
// object in three parts. The parts must stay in order, because the first opens the object and the
// last closes it.
void handle_overlay_loader_status(int id, const char*) {
    int active = 0, valid = 0, nchecked = 0, ncheck_out = 0, found = 0;
    char root[768] = "", game[64] = "";
    uint32_t checked[8] = {}, last_crc = 0;
    // checked has room for 8 words, and that size is passed along. The number to print comes back
    // in ncheck_out, separate from the nchecked figure that is reported as regions_checked.
    overlay_loader_get_status(&active, &valid, &nchecked, root, sizeof root, game, sizeof game, checked, 8, &ncheck_out,
                              &last_crc, &found);
    int ndlls = 0, inval = 0, ndlls2 = 0, reval = 0;
    uint32_t no_manifest = 0, wpc = 0, waddr = 0, wsize = 0;
    uint64_t native = 0, interp = 0, stale = 0;
    overlay_loader_get_counters(&ndlls, &inval, &no_manifest, &native, &interp, &stale, &wpc, &waddr, &wsize, &ndlls2,
                                &reval);
    int rehashes = 0, rehash_miss = 0, selfmod = 0, cand_n = 0;
    overlay_loader_get_reload_debug(&rehashes, &rehash_miss, &selfmod, &cand_n);
    uint64_t irq[6] = {};
    // The six counters are printed in this same order at the end of the reply: defer, delivery,
    // none, sr, cooldown, nested.
    psx_interrupt_delivery_diag(&irq[0], &irq[1], &irq[2], &irq[3], &irq[4], &irq[5]);
    ReplyText t(4096);
    t.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
          "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
          id, active, valid, nchecked, last_crc, found, escaped(root, 766).c_str(), escaped(game, 63).c_str(),
          escaped(overlay_loader_last_msg(), 510).c_str());
    // The checked key is present only if at least one region was checked, so a reader of the reply
    // must allow for its absence.
    if (nchecked > 0) {
        t.add(",\"checked\":");
        t.add_words(checked, unsigned(ncheck_out));
    }
    // Some keys share one source: valid is sent as registered and r0_valid, and last_crc as
    // last_crc, r0_crc_live and last_reval_crc. Equal values under those keys therefore confirm
    // nothing about each other.
    t.add(",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
          "\"dispatch_native\":%" PRIu64 ",\"dispatch_interp_fallback\":%" PRIu64 ",\"stale_blocked\":%" PRIu64
          ",\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u,\"r0_valid\":%d,"
          "\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\",\"r0_crc_live\":\"0x%08X\","
          "\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\",\"gen_fastpath\":%" PRIu64 ","
          "\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,\"lazy_manifest_overflow\":%d,"
          "\"candidate_overflow\":%" PRIu64 ",\"pair_aliases\":%" PRIu64 ",",
          ndlls, unsigned(ndlls2), unsigned(inval), unsigned(reval), no_manifest, native, interp, stale, wpc, waddr, wsize,
          valid, unsigned(selfmod), uint32_t(cand_n), uint32_t(ndlls), last_crc, unsigned(rehashes),
          unsigned(rehash_miss), last_crc, overlay_loader_gen_fastpath(), overlay_loader_range_link_count(),
          overlay_loader_range_index_overflow(), overlay_loader_lazy_manifest_count(),
          overlay_loader_lazy_manifest_overflow(), overlay_loader_candidate_overflow(), overlay_loader_pair_aliases());
    // No warm-up thread maps modules in this program, so its two counters stay 0.
    t.add("\"irq_need_defer\":%" PRIu64 ",\"irq_need_delivery\":%" PRIu64 ",\"irq_skip_none\":%" PRIu64
          ",\"irq_skip_sr\":%" PRIu64 ",\"irq_skip_cooldown\":%" PRIu64 ",\"irq_skip_nested\":%" PRIu64
          ",\"image_warm_loaded\":0,\"image_warm_pending\":0}\n",
          irq[0], irq[1], irq[2], irq[3], irq[4], irq[5]);
    t.send();
}

// Chooses among three listings: without pc, all candidates; with pc and a nonzero lazy, the lazy
// listing for that address; otherwise the candidates at that address. A lazy flag without pc has
// no effect.
void handle_overlay_candidates(int id, const char* line) {
    // Static, so 64 KiB stay off the stack. The contents are shared between calls and have to be
    // sent before the next request reuses the buffer.
    static char cbuf[65536];
    uint32_t pc = 0;
    int lazy = 0;
    json_get_int(line, "lazy", &lazy);
    int n;
    if (!request_addr(line, "pc", &pc))
        n = overlay_loader_dump_candidates(cbuf, sizeof cbuf);
    else
        n = lazy ? overlay_loader_dump_lazy_at(pc, cbuf, sizeof cbuf) : overlay_loader_dump_candidates_at(pc, cbuf, sizeof cbuf);
    // Accepts lengths from 1 to 65535. A zero, negative or too large result puts the terminator at
    // index 0 instead, which keeps the write inside the buffer and makes the reply an empty list.
    // The text goes out unquoted because it is already JSON.
    cbuf[n > 0 && size_t(n) < sizeof cbuf ? n : 0] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"candidates\":%s}\n", id, cbuf[0] ? cbuf : "[]");
}

void handle_overlay_native_ring(int id, const char*) {
    static char rbuf[2097152];
    const int n = overlay_loader_dump_native_ring(rbuf, sizeof rbuf);
    // The same length rule as for the candidates, with an empty object as the fallback.
    rbuf[n > 0 && size_t(n) < sizeof rbuf ? n : 0] = '\0';
    // Sized from the text just produced, plus 128 for the wrapper. A negative length must be
    // replaced by 0 before the cast, or it would become an enormous size.
    ReplyText t(size_t(n > 0 ? n : 0) + 128);
    if (!t.ok()) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}\n", id);
    t.add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, rbuf[0] ? rbuf : "{}");
    t.send();
}

void handle_overlay_irq_suppress_on(int id, const char*) {
    // The second argument is the rate, and 0 here means that none is given; the ratelimit command
    // uses the same switch with a nonzero rate.
    overlay_loader_set_irq_suppress(1, 0);
    flag_reply(id, "irq_suppress", 1);
}

void handle_overlay_irq_suppress_off(int id, const char*) {
    int on = 0;
    uint32_t rate = 0;
    uint64_t suppressed = 0;
    // The count is fetched before the switch is turned off, so the reply gives it as it stood up
    // to that point.
    overlay_loader_get_irq_suppress(&on, &rate, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%" PRIu64 "}\n", id, suppressed);
}

void handle_overlay_irq_ratelimit(int id, const char* line) {
    // The limit of 1 << 30 (1073741824) fits in an int, and so the cast to uint32_t below keeps
    // the value.
    const int n = request_count(line, "n", 1, 1 << 30);
    overlay_loader_set_irq_suppress(1, uint32_t(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}\n", id, n);
}

void handle_overlay_native_event_granularity(int id, const char* line) {
    char mode[32];
    if (!json_get_str(line, "mode", mode, sizeof mode)) return send_error(id, "missing mode (conservative|normal)");
    // Only the exact word "conservative" sets the flag; any other text clears it. The reply is
    // made from the flag, so it shows the mode now in force and not the word received.
    g_event_step_conservative = std::strcmp(mode, "conservative") == 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}\n", id,
                          g_event_step_conservative ? "conservative" : "normal");
}

// These two report what the setter returns, unlike the native switches below, which report the
// value they asked for.
void handle_overlay_diff_on(int id, const char*) { flag_reply(id, "diff_mode", overlay_loader_set_diff_mode(1)); }
void handle_overlay_diff_off(int id, const char*) { flag_reply(id, "diff_mode", overlay_loader_set_diff_mode(0)); }

void handle_overlay_shadow_dump(int id, const char*) {
    static char sbuf[262144];
    const int n = overlay_loader_dump_shadow(sbuf, sizeof sbuf);
    // A length that is not positive or does not fit empties the buffer, and the reply then carries
    // an empty object.
    sbuf[n > 0 && size_t(n) < sizeof sbuf ? n : 0] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"shadow\":%s}\n", id, sbuf[0] ? sbuf : "{}");
}

void handle_overlay_shadow_detail(int id, const char*) {
    static char dbuf[8192];
    const int n = overlay_loader_dump_shadow_detail(dbuf, sizeof dbuf);
    dbuf[n > 0 && size_t(n) < sizeof dbuf ? n : 0] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"detail\":%s}\n", id, dbuf[0] ? dbuf : "{}");
}

// Writes the loader's table to a dump file named by path, or to overlay_fp.json if the key is
// missing. A file that cannot be opened still gets an ok reply, with entries set to -1, so callers
// have to look at that number.
void handle_overlay_fp_dump(int id, const char* line) {
    char name[512];
    if (!json_get_str(line, "path", name, sizeof name)) std::snprintf(name, sizeof name, "%s", "overlay_fp.json");
    std::string shown, why;
    std::FILE* f = dump_open(name, &shown, &why);
    const int n = f ? overlay_loader_write_fp(f) : -1;
    // dump_open may leave shown empty, in which case the requested name is printed.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id,
                          json_text(shown.empty() ? name : shown.c_str()).c_str(), n);
}

void handle_overlay_native_on(int id, const char*) {
    overlay_loader_set_native_exec(1);
    flag_reply(id, "native_exec", 1);
}
void handle_overlay_native_off(int id, const char*) {
    overlay_loader_set_native_exec(0);
    flag_reply(id, "native_exec", 0);
}

// Edits and lists the blocked addresses in one command. Clearing comes before adding, so a request
// with both leaves just the new address. With neither key it only lists.
void handle_overlay_native_block(int id, const char* line) {
    int clear = 0;
    if (json_get_int(line, "clear", &clear) && clear != 0) overlay_loader_native_block_clear();
    uint32_t addr = 0;
    // The mask drops the top three address bits, so the mirrors of one location are treated alike:
    // 0x80012340 and 0xA0012340 both become 0x00012340.
    if (request_addr(line, "addr", &addr)) overlay_loader_native_block_add(addr & 0x1FFFFFFFu);
    uint32_t list[64];
    const int n = overlay_loader_native_block_list(list, 64);
    ReplyText t(1200);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%" PRIu64 ",\"blocked\":", id, n, overlay_loader_native_block_hits());
    // A negative count is turned into 0 before the cast, since as unsigned it would run far past
    // the 64-word list.
    t.add_words(list, unsigned(n > 0 ? n : 0));
    t.add("}\n");
    t.send();
}

// Sets the probe address if the request has one, reduced with the same mask as blocked addresses,
// and then reports the probe. Leaving addr out polls the current probe without moving it.
void handle_overlay_cps_probe(int id, const char* line) {
    uint32_t addr = 0;
    if (request_addr(line, "addr", &addr)) overlay_loader_cps_probe_set(addr & 0x1FFFFFFFu);
    uint32_t pc = 0, count = 0;
    int found = 0, cand = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&pc, &count, &found, &cand, &nranges, &matched, &outcome, &in_range);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%u,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
                          "\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}\n",
                          id, pc, count, uint32_t(found), cand, nranges, in_range, matched, outcome);
}

void handle_overlay_rescan(int id, const char*) {
    overlay_loader_rescan();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

// Writes each unbroken run of dirty pages to its own file, named after the CRC of its bytes, and
// lists the runs in the reply. The walk goes up through the dirty bitmap from a chosen first page.
void handle_overlay_dump(int id, const char* line) {
    // The default start is page 152, the one at 0x98000.
    uint32_t first_page = 0x98000 / 4096;
    char lo[32];
    // Base 0 lets lo be given in decimal or with a 0x prefix. The division rounds down to a page,
    // so 0x98FFF also starts at page 152. Text that is no number gives 0 and starts at the bottom
    // of RAM.
    if (json_get_str(line, "lo", lo, sizeof lo) && lo[0]) first_page = uint32_t(std::strtoul(lo, nullptr, 0)) / 4096;
    char dir[512];
    if (!json_get_str(line, "dir", dir, sizeof dir)) std::snprintf(dir, sizeof dir, "%s", "overlays");
    std::string folder;
    dump_make_folder(dir, &folder);
    // Each bitmap word covers 32 pages.
    const uint32_t pages = 32 * dirty_ram_get_bitmap_word_count();
    // Page 152 is found in word 4 (152 / 32) at bit 24 (152 % 32).
    auto dirty = [](uint32_t p) { return (dirty_ram_get_bitmap_word(p / 32) >> (p % 32)) & 1u; };
    const uint8_t* ram = memory_get_ram_ptr();
    ReplyText t(65536);
    t.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
    bool first = true;
    // Without a RAM pointer the loop does not run and the list stays empty.
    for (uint32_t p = first_page; ram && p < pages; ++p) {
        if (!dirty(p)) continue;
        // Keeps the first page while the loop after this line moves p to the last page of the run.
        // If pages 152 to 154 are dirty and 155 is not, addr becomes 0x98000 and size 0x3000, and
        // the outer loop goes on at 155.
        const uint32_t start = p;
        while (p + 1 < pages && dirty(p + 1)) ++p;
        const uint32_t addr = start * 4096, size = (p - start + 1) * 4096;
        const uint32_t crc = crc32_compute(ram + addr, size);
        char name[16];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        std::string rel = std::string(dir) + "/" + name, shown, why;
        // The same bytes make the same name: a file already there holds them.
        if (std::FILE* f = dump_open(rel.c_str(), &shown, &why)) {
            std::fwrite(ram + addr, 1, size, f);
            std::fclose(f);
        }
        // The run is listed whether or not a file was opened for it. The file key holds the bare
        // name without the folder.
        t.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", first ? "" : ",", addr, size, crc,
              name);
        first = false;
    }
    t.add("]}\n");
    t.send();
}

// This program has no overlay capture store yet: nothing is written, and the reply says so.
void handle_overlay_capture_dump(int id, const char*) {
    send_error(id, "no overlay capture store in this program (captures are not kept)");
}

// Every figure here is a constant and only the id varies, so the reply tells nothing about
// activity in the running program.
void handle_autocompile_status(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":0,\"triggers\":0,\"futile_skips\":0,\"backoff_mult\":1,"
                          "\"last_pressure\":0,\"last_insns_pressure\":0,\"autocapture\":{\"wedged\":0,\"gate\":\"none\","
                          "\"ms_since_sample\":0,\"capture_active\":0,\"write_state\":0,\"write_job_pending\":0,"
                          "\"write_job_attempts\":0,\"provider_pending\":0,\"provider_attempts\":0},\"compile\":{"
                          "\"provider\":\"none\",\"running\":0}}\n",
                          id);
}

void handle_autocompile_run(int id, const char*) {
    // Without a code provider no compile run can start.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":0,\"backend\":\"none\"}\n", id);
}

void handle_event_ring_dump(int id, const char* line) {
    char name[256];
    if (!json_get_str(line, "path", name, sizeof name)) std::snprintf(name, sizeof name, "%s", "event_ring.json");
    std::string shown, why;
    std::FILE* f = dump_open(name, &shown, &why);
    // A file that could not be opened and a writer that returns a negative number both end as -1
    // or below, and get the same error reply.
    const int n = f ? event_ring_write(f) : -1;
    if (n < 0) return send_error(id, "event_ring file open failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}\n", id, json_text(shown.c_str()).c_str(), n);
}

void handle_event_ring_tail(int id, const char* line) {
    const int n = request_count(line, "n", 64, 4000);
    // Allows 256 characters per event and 512 extra: 64 events give 16896. The limit of 4000
    // events gives 1024512, so the cast to int below does not overflow.
    const size_t size = size_t(n) * 256 + 512;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) return send_error(id, "alloc failed");
    const int len = event_ring_dump_json(buf.get(), int(size), n);
    // Ends the text at the reported length, or at the start if that length is not positive or
    // would not fit, which leads to an empty object in the reply.
    buf[len > 0 && size_t(len) < size ? size_t(len) : 0] = '\0';
    // The wrapper adds at most 36 characters, even with the longest id, so 64 extra are enough.
    ReplyText t(size + 64);
    t.add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, buf[0] ? buf.get() : "{}");
    t.send();
}

void handle_event_ring_clear(int id, const char*) {
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

}  // namespace kv::debug
