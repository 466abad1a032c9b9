// What the dispatcher and the BIOS layer saw: guest addresses no path could run, recorded
// BIOS calls, the active BIOS image against the loaded file, and the BIOS emulation's ring.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/commands/commands.h"
#include "debug/commands/reply_text.h"
#include "debug/server/debug_server.h"
#include "debug/server/request.h"
#include "debug/traces/debug_hooks.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"

namespace kv::debug {

namespace {

// Answers debug requests by turning recorded rings, counters and BIOS data into JSON replies. For
// dispatch misses and BIOS calls, a tail of 1 or more lists the latest ring entries, while a
// smaller one gives counts per address or per call; the HLE request gives a short status instead
// of counts. Sequence numbers keep growing and map to ring slots by modulo, so a reply can reach
// back only as far as the ring size. The count form of the dispatch report also clears and refills
// the table it reads, so asking for it changes the next answer.
constexpr size_t kScratch = 2097152;

// Counts a lookup address in the unique table by the recorder's probing rule.
void unique_count(uint32_t lookup) {
    // Zero marks a free slot in the table, so a zero address could not be told from an empty
    // place.
    if (lookup == 0) return;
    // Linear probing from the word index of the address: 0x80 starts at slot 32, modulo the table
    // size, and each collision moves on by one, wrapping at the end. If other addresses hold every
    // slot, the loop runs out and this address stays uncounted.
    for (uint32_t k = 0; k < kDispatchMissUniqueSlots; ++k) {
        DispatchMissUnique& u = s_unknown_unique[(lookup / 4 + k) % kDispatchMissUniqueSlots];
        if (u.lookup == lookup) {
            ++u.count;
            return;
        }
        if (u.lookup == 0) {
            u.lookup = lookup;
            u.count = 1;
            ++s_unknown_unique_count;
            return;
        }
    }
}

}  // namespace

// With a tail this only reads the ring. Without one it reports the 200 most frequent addresses at
// most, using up the counts as it goes, and then rebuilds the table from the ring.
void handle_unknown_dispatch_log(int id, const char* line) {
    int tail = 0;
    json_get_int(line, "tail", &tail);
    ReplyText t(kScratch);
    if (!t.ok()) return send_error(id, "oom");
    const uint64_t total = s_unknown_seq;
    if (tail >= 1) {
        uint64_t n = uint64_t(tail);
        // Both limits are needed: the ring holds no more than its size, and early on fewer misses
        // than that may have happened. Without the second, total - n below would wrap around.
        if (n > kDispatchMissRingSize) n = kDispatchMissRingSize;
        if (n > total) n = total;
        t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"unique\":%d,\"tail\":%d,\"entries\":[", id, total,
              int(s_unknown_unique_count), int(n));
        // Runs oldest to newest; with total 10 and n 3 it visits 7, 8 and 9. An entry starts only
        // while 256 bytes of the buffer are left, so a full buffer cuts off the newest entries
        // although the head still states n.
        for (uint64_t s = total - n; s < total && t.size() <= 2096896; ++s) {
            const DispatchMissEntry& e = s_unknown_ring[s % kDispatchMissRingSize];
            t.add("%s{\"seq\":%" PRIu64 ",\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"frame\":%u}",
                  s != total - n ? "," : "", e.seq, e.target, e.lookup, e.ra, e.a0, e.a1, e.frame);
        }
        t.add("]}\n");
        return t.send();
    }
    const int unique = int(s_unknown_unique_count);
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"unique\":%d,\"summary\":[", id, total, unique);
    // Selection by repeated maximum: each pass scans the whole table for the largest count left.
    // The strict comparison lets the lower slot win a tie.
    for (int item = 0; item < 200 && t.size() <= 2097024; ++item) {
        int best = -1;
        for (uint32_t i = 0; i < kDispatchMissUniqueSlots; ++i) {
            const DispatchMissUnique& u = s_unknown_unique[i];
            if (u.lookup && u.count && (best < 0 || u.count > s_unknown_unique[best].count)) best = int(i);
        }
        // No nonzero count is left, so every address has been listed.
        if (best < 0) break;
        t.add("%s{\"phys\":\"0x%08X\",\"count\":%" PRIu64 "}", item ? "," : "", s_unknown_unique[best].lookup,
              s_unknown_unique[best].count);
        // Zeroing the count marks the address as reported, so the next pass finds the runner-up.
        // This destroys the counts and is why the table is rebuilt below.
        s_unknown_unique[best].count = 0;
    }
    t.add("]}\n");
    // The table starts again from what the ring still holds.
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    // Must be zero before the refill, since unique_count raises it again for each new address.
    s_unknown_unique_count = 0;
    // Only misses still in the ring are counted again. An address seen 5000 times with 10 entries
    // left in the ring starts from 10 in the next summary.
    const uint64_t held = total < kDispatchMissRingSize ? total : kDispatchMissRingSize;
    for (uint64_t s = total - held; s < total; ++s) unique_count(s_unknown_ring[s % kDispatchMissRingSize].lookup);
    t.send();
}

// Both forms share the same optional table and index filters, and neither changes the recorded
// data.
void handle_bioscall_dump(int id, const char* line) {
    int tail = 0, index = -1;
    json_get_int(line, "tail", &tail);
    json_get_int(line, "index", &index);
    uint64_t table = 0;
    const bool by_table = request_u64(line, "table", &table);
    // A negative index or an absent table matches everything. The table is compared by its low 32
    // bits.
    auto pass = [&](uint32_t tb, uint32_t ix) {
        return (index < 0 || ix == uint32_t(index)) && (!by_table || tb == uint32_t(table));
    };
    ReplyText t(kScratch);
    if (!t.ok()) return send_error(id, "oom");
    const uint64_t total = s_bioscall_seq;
    if (tail >= 1) {
        uint64_t n = uint64_t(tail);
        if (n > kBiosCallRingSize) n = kBiosCallRingSize;
        if (n > total) n = total;
        t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"tail\":%d,\"entries\":[", id, total, int(n));
        bool first = true;
        // The window is chosen before filtering, so a tail of 100 with a filter can list fewer
        // than 100 calls; older matches are not fetched to make up for it.
        for (uint64_t s = total - n; s < total && t.size() <= 2096640; ++s) {
            const BiosCallEntry& e = s_bioscall_ring[s % kBiosCallRingSize];
            if (!pass(e.table, e.index)) continue;
            t.add("%s{\"seq\":%" PRIu64 ",\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                  "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                  "\"in_exc\":%u,\"frame\":%u}",
                  first ? "" : ",", e.seq, e.table, e.index, e.function, e.a0, e.a1, e.a2, e.a3, e.ra, e.func,
                  unsigned(e.in_exception), e.frame);
            // Filtering may skip the first entries of the window, so the comma depends on what was
            // written and not on the position.
            first = false;
        }
        t.add("]}\n");
        return t.send();
    }
    // Here "unique" is the count for the whole table, whatever the filters leave in the list.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"unique\":%d,\"counts\":[", id, total, int(s_bioscall_unique_count));
    bool first = true;
    for (uint32_t i = 0; i < kBiosCallUniqueSlots && t.size() <= 2096896; ++i) {
        const BiosCallUnique& u = s_bioscall_unique[i];
        if (!u.count || !pass(u.table, u.index)) continue;
        t.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%" PRIu64 "}", first ? "" : ",", u.table, u.index, u.count);
        first = false;
    }
    t.add("]}\n");
    t.send();
}

// Compares two word sums: the one stored with the active image description and the one of the BIOS
// in memory; "match" is 1 when they are equal. A null label or hash is sent as an empty string.
void handle_bios_info(int id, const char*) {
    const PsxBiosImage& b = psx_bios_image;
    const uint32_t loaded = memory_get_bios_checksum();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                          "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                          "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                          "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                          id, json_text(b.label ? b.label : "").c_str(), json_text(b.sha256_hex ? b.sha256_hex : "").c_str(),
                          b.rom_crc32, b.rom_size, int(b.builtin), b.kernel_ram_start, b.kernel_ram_end,
                          b.kernel_rom_offset, b.shell_ram_base, b.event_return_pc, b.rom_word_sum, loaded,
                          b.rom_word_sum == loaded ? 1 : 0);
}

void handle_hle_dump(int id, const char* line) {
    int tail = 0, fn = -1, route = -1, since = -1;
    json_get_int(line, "tail", &tail);
    json_get_int(line, "fn", &fn);
    json_get_int(line, "route", &route);
    json_get_int(line, "since", &since);
    const uint64_t total = psx_hle_ring_seq();
    // The tail also selects the form of the reply: "since" has no effect unless a tail of at least
    // 1 comes with it.
    if (tail < 1) {
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                                     "\"total\":%" PRIu64 "}\n",
                                     id, json_text(psx_bios_hle_backend_name()).c_str(), psx_bios_hle_boot_skip_enabled(),
                                     psx_bios_hle_boot_turbo_active(), total);
    }
    ReplyText t(8388608);
    if (!t.ok()) return send_error(id, "oom");
    uint64_t start;
    if (since >= 0) {
        start = uint64_t(since);
        // Moves a start that has already left the ring up to the oldest entry held. A start at or
        // past total is kept and yields an empty list.
        if (start + PSX_HLE_RING_SIZE < total) start = total - PSX_HLE_RING_SIZE;
    } else {
        uint64_t n = uint64_t(tail);
        if (n > PSX_HLE_RING_SIZE) n = PSX_HLE_RING_SIZE;
        if (n > total) n = total;
        start = total - n;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%" PRIu64 ",\"start\":%" PRIu64 ",\"entries\":[", id, total, start);
    int truncated = 0;
    bool first = true;
    for (uint64_t s = start; s < total; ++s) {
        const PsxHleRingEntry* e = psx_hle_ring_entry(s);
        // Filters run before the space check, so "truncated" is set only when an entry that
        // belongs in the reply had to be left out.
        if (!e || (fn >= 0 && e->function != uint32_t(fn)) || (route >= 0 && e->mode != uint32_t(route))) continue;
        if (t.size() > 8388096) {
            truncated = 1;
            break;
        }
        t.add("%s{\"seq\":%" PRIu64 ",\"cycle\":%" PRIu64 ",\"cycle_last\":%" PRIu64 ",\"vec\":\"0x%X\",\"fn\":\"0x%02X\","
              "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","
              "\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
              first ? "" : ",", e->seq, e->first_cycle, e->last_cycle, e->vector, e->function, e->a0, e->a1, e->a2,
              e->a3, e->ra, e->result, e->repeat, e->thread, unsigned(e->in_exception), unsigned(e->mode));
        first = false;
    }
    t.add("],\"truncated\":%d}\n", truncated);
    t.send();
}

}  // namespace kv::debug
