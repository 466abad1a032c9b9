/*
 * Sets up, once at server start, the state that the trace commands read: ring memory, default
 * address windows, watch slots and the function filter. trace_rings_start drives it all. It first
 * passes the switches for the read watch, the recorded frame and the PC probe on to the globals
 * those recorders use, then allocates the rings and fills the settings. trace_ring and
 * trace_settings return references to this shared static state, not copies, so a change made
 * through them is seen by later callers. Until start-up has run, the ring pointers are null and
 * the window counts are zero.
 */
#include "debug/server/trace_rings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/frame_recorder.h"

namespace kv::debug {

namespace {

// Entries and bytes per entry of each ring, in TraceRingId order.
TraceRing s_rings[size_t(TraceRingId::kCount)] = {
    {262144, 104, nullptr},  {262144, 104, nullptr}, {4194304, 32, nullptr}, {1048576, 72, nullptr},
    {262144, 72, nullptr},   {262144, 40, nullptr},  {1048576, 208, nullptr}, {4096, 64, nullptr},
    {262144, 80, nullptr},   {524288, 80, nullptr},  {262144, 80, nullptr},
};

TraceSettings s_settings = {};

// This title's default write-trace windows and the CD-ROM and interrupt register windows.
constexpr TraceRange kDefaultWtrace[] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},   {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},     {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};
constexpr TraceRange kDefaultRtrace[] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};

// An unset switch and one set to an empty text both come back as null, so callers need a single
// pointer test.
const char* text_of(Switch s) {
    const char* t = switch_text(s);
    return t && *t ? t : nullptr;
}

void read_watch_switches() {
    if (const char* t = text_of(Switch::RecordFrame)) {
        // The number takes base detection, and a negative frame keeps the recorder off. Both
        // counters restart so that the new frame's records begin at slot 0.
        s_rec_frame = std::strtoll(t, nullptr, 0);
        s_rec_count = 0;
        s_rec_overflow = 0;
    }
    if (const char* t = text_of(Switch::ReadWatch)) {
        // The split writes a terminator over the comma, so it works on a copy; the switch text
        // stays whole for the message below.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", t);
        if (char* comma = std::strchr(buf, ',')) {
            *comma = '\0';
            s_rwatch_lo = uint32_t(std::strtoul(buf, nullptr, 0));
            s_rwatch_hi = uint32_t(std::strtoul(comma + 1, nullptr, 0));
            // The window is half open: "0x1000,0x1010" watches 0x1000 up to 0x100F. An empty or
            // reversed window does not raise the flag.
            if (s_rwatch_hi > s_rwatch_lo) g_ram_read_watch_active = 1;
        } else {
            std::fprintf(stderr, "kelvaroth: PSX_READ_WATCH needs lo,hi; got \"%s\" (read watch off)\n", t);
        }
    }
    const char* preset = text_of(Switch::QzIntroProbe);
    // Only the first character is tested, so "0" turns the preset off, and so does a text such as
    // "0x2".
    if (preset && preset[0] == '0') preset = nullptr;
    const char* list = text_of(Switch::PcProbe);
    if (!preset && !list) return;
    // Clearing comes first because the preset and the explicit list both add to the same table;
    // the list then takes the slots the preset left free.
    pc_probe_clear();
    s_pc_probe_sample_max = 48;
    if (preset) {
        switch (std::strtol(preset, nullptr, 0)) {
        case 2: pc_probe_arm_qz_intro_ot_defaults(); break;
        case 3: pc_probe_arm_qz_intro_wood_defaults(); break;
        case 4: pc_probe_arm_qz_intro_depth_defaults(); break;
        case 5: pc_probe_arm_qz_intro_wood_dl_defaults(); break;
        // "1", unlisted numbers and texts that are not numbers (strtol gives 0) all end here.
        default: pc_probe_arm_qz_intro_defaults(); break;
        }
    }
    if (list) pc_probe_parse_list(list);
    // Adding a probe does not arm the table. The count is tested after both sources, so a list
    // that yields no usable address leaves probing disarmed.
    if (s_pc_probe_n > 0) {
        s_pc_probe_armed = 1;
        std::printf("kelvaroth: pc_probe armed (%d pcs)\n", s_pc_probe_n);
    }
}

// A failed allocation is reported and leaves data null, which present() shows; start-up goes on
// with the other rings. The largest request is kCallFocus: 1,048,576 entries of 208 bytes, or 208
// MiB.
void alloc(TraceRingId id) {
    TraceRing& r = s_rings[size_t(id)];
    // Untouched pages of a zero-filled block cost nothing until written.
    if (!r.data) r.data = static_cast<uint8_t*>(std::calloc(r.entries, r.entry_bytes));
    if (!r.data) std::fprintf(stderr, "kelvaroth: debug trace ring of %u entries could not be allocated\n", r.entries);
}

}  // namespace

void TraceRing::clear() {
    // Nothing writes entries into these rings, so a ring that exists is already all zero;
    // zeroing it again would only make its untouched pages resident.
}

TraceRing& trace_ring(TraceRingId id) { return s_rings[size_t(id)]; }

TraceSettings& trace_settings() { return s_settings; }

// For "0x1000-0x2000" the first strtoul stops at the dash, the second starts after it, and the
// result is lo 0x1000, hi 0x2000. Text after the second number is ignored. The outputs are written
// only once all checks have passed, so a failure leaves the caller's values alone.
bool parse_fn_filter(const char* text, uint32_t* lo, uint32_t* hi) {
    if (!text) return false;
    char* end = nullptr;
    const unsigned long a = std::strtoul(text, &end, 0);
    if (end == text) return false;
    const char* p = end;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ',' && *p != '-' && *p != ':' && *p != ';') return false;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const unsigned long b = std::strtoul(p, &end, 0);
    if (end == p || b <= a) return false;
    *lo = uint32_t(a);
    *hi = uint32_t(b);
    return true;
}

void trace_rings_start() {
    read_watch_switches();
    frame_history_alloc();
    for (TraceRingId id : {TraceRingId::kWtrace, TraceRingId::kWtraceBoot, TraceRingId::kWtraceAll,
                           TraceRingId::kWtraceTrans})
        alloc(id);
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    alloc(TraceRingId::kFnEntry);
    alloc(TraceRingId::kFnExit);
    // The full range goes in before the switch is parsed: a rejected filter text does not touch
    // the bounds, so they stay at these defaults with the filter off.
    s_settings.fn_trace_active = 0;
    s_settings.fn_filter_lo = 0;
    s_settings.fn_filter_hi = 0xFFFFFFFFu;
    if (const char* t = text_of(Switch::FnFilter)) {
        if (parse_fn_filter(t, &s_settings.fn_filter_lo, &s_settings.fn_filter_hi))
            s_settings.fn_trace_active = 1;
        else
            std::fprintf(stderr, "kelvaroth: PSX_FN_FILTER needs lo,hi with hi above lo; got \"%s\" (filter off)\n", t);
    }
    alloc(TraceRingId::kCallFocus);
    alloc(TraceRingId::kEvcb);
    std::memcpy(s_settings.wtrace, kDefaultWtrace, sizeof kDefaultWtrace);
    // 22 of the 64 slots are filled. Readers must stop at the count, since the copy leaves the
    // slots behind it as they were.
    s_settings.wtrace_count = int(sizeof kDefaultWtrace / sizeof kDefaultWtrace[0]);
    s_settings.wtrace_boot_count = 1;
    s_settings.wtrace_trans_count = 1;
    alloc(TraceRingId::kMmio);
    alloc(TraceRingId::kGp1);
    alloc(TraceRingId::kMmioRead);
    std::memcpy(s_settings.rtrace, kDefaultRtrace, sizeof kDefaultRtrace);
    s_settings.rtrace_count = 2;
    std::memset(s_settings.watch, 0, sizeof s_settings.watch);
    std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
    std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
}

}  // namespace kv::debug
