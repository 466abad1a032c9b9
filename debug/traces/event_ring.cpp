/*
 * Keeps the latest 65,536 device events in a fixed ring and turns them into JSON.
 * event_ring_add_aux takes the next sequence number, picks the slot by modulo and stamps it with
 * the clock, the code position and the interrupt registers. Both dump functions work out the
 * oldest sequence number still held, walk forward from there and share format_event, so a file and
 * a buffer show an event in the same form. The overlay query is optional and affects just the ovl
 * and mode fields.
 */
#include "debug/traces/event_ring.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"

namespace {

uint32_t (*s_overlay_inprogress)(void) = nullptr;

int format_event(char* out, size_t size, const EventRecord& e) {
    return std::snprintf(out, size,
                         "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":"
                         "\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,"
                         "\"aux\":\"0x%08X\"}",
                         (unsigned long long)e.seq, (unsigned long long)e.cycle, event_kind_str(e.kind),
                         event_mode_str(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask, unsigned(e.detail), e.aux);
}

}  // namespace

extern "C" {

EventRecord s_event_ring[kEventRingSize];
uint64_t s_event_seq = 0;

void event_ring_set_overlay_query(uint32_t (*inprogress)(void)) { s_overlay_inprogress = inprogress; }

void event_ring_add_aux(uint16_t kind, uint8_t detail, uint32_t aux) {
    const uint64_t seq = s_event_seq++;
    EventRecord& e = s_event_ring[seq % kEventRingSize];
    e.seq = seq;
    e.cycle = psx_get_cycle_count();
    e.pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    // Without a registered query the field is 0, which the mode choice below takes as "no overlay
    // running".
    e.ovl = s_overlay_inprogress ? s_overlay_inprogress() : 0;
    e.istat = i_stat;
    e.imask = i_mask;
    e.aux = aux;
    e.kind = kind;
    // A running overlay takes precedence over the interpreter flag; with neither, the event counts
    // as translated code.
    e.mode = e.ovl != 0 ? 2 : dirty_ram_interp_is_active() ? 3 : 1;
    e.detail = detail;
}

void event_ring_add(uint16_t kind, uint8_t detail) { event_ring_add_aux(kind, detail, 0); }

void event_ring_clear(void) {
    s_event_seq = 0;
    std::memset(s_event_ring, 0, sizeof s_event_ring);
}

const char* event_kind_str(uint32_t kind) {
    static const char* const kNames[] = {"NONE",      "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                         "DMA_DONE",  "MODE",        "DMA_SCHED", "ENQ",        "DEQ"};
    // Numbers above 10 share the name of kind 0, so the text alone does not tell them apart.
    return kind <= 10 ? kNames[kind] : "NONE";
}

const char* event_mode_str(uint32_t mode) {
    switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
    }
}

int event_ring_dump_file(const char* path) { return event_ring_write(std::fopen(path ? path : "event_ring.json", "w")); }

// Takes over the open file and closes it on success and on failure. A null file gives -1, so
// event_ring_dump_file can pass on the result of fopen unchecked.
int event_ring_write(std::FILE* f) {
    const uint64_t total = s_event_seq;
    if (!f) return -1;
    // After 70,000 events the first 4,464 have been overwritten, so the walk starts at sequence
    // 4464 and writes 65,536 entries.
    const uint64_t first = total > kEventRingSize ? total - kEventRingSize : 0;
    std::fputs("[", f);
    char line[512];
    for (uint64_t s = first; s < total; ++s) {
        format_event(line, sizeof line, s_event_ring[s % kEventRingSize]);
        if (s != first) std::fputs(",\n", f);
        std::fputs(line, f);
    }
    std::fputs("]\n", f);
    // The error flag must be read before fclose, which ends the stream's life. fclose also flushes
    // buffered text, so its own failure counts as a failed write.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) return -1;
    return int(total - first);
}

int event_ring_dump_json(char* buf, int size, int n) {
    if (!buf || size <= 0) return 0;
    if (n <= 0) n = 256;
    const uint64_t total = s_event_seq;
    int pos = std::snprintf(buf, size_t(size), "{\"total\":%llu,\"events\":[", (unsigned long long)total);
    if (pos >= size) return size - 1;
    const uint64_t first = total > uint64_t(n) ? total - uint64_t(n) : 0;
    // A request may ask for more than the ring holds. With 70,000 events and n = 100,000, first is
    // 0 but the walk starts at 4464.
    const uint64_t oldest = total > kEventRingSize ? total - kEventRingSize : 0;
    char line[512];
    bool any = false;
    // The 600 bytes held back leave room for one more record (its line buffer is 512 bytes), a
    // comma and the closing brackets. Events go in oldest first, so a small buffer ends the list
    // early, while "total" still gives the full number.
    for (uint64_t s = first < oldest ? oldest : first; s < total && pos < size - 600; ++s) {
        const int len = format_event(line, sizeof line, s_event_ring[s % kEventRingSize]);
        pos += std::snprintf(buf + pos, size_t(size - pos), "%s%.*s", any ? "," : "", len, line);
        any = true;
    }
    if (pos < size) pos += std::snprintf(buf + pos, size_t(size - pos), "]}");
    return pos < size ? pos : size - 1;
}

void starvation_ring_record(uint32_t, uint32_t, uint32_t, uint32_t) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_ring_dump(void) {}
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
// Nothing is recorded by the functions above, so the total is 0 and a lookup finds no entry.
uint64_t starvation_ring_total(void) { return 0; }
int starvation_ring_get(uint64_t, void*) { return 0; }

}  // extern "C"
