/*
 * Holds the debugger's recorders and the tap table through which the core calls them. The
 * recorders write to fixed global arrays and allocate nothing. The two call rings are indexed by a
 * rising sequence number modulo their size, so old entries are overwritten, while a companion hash
 * table counts distinct keys and keeps them until a reset. The read-watch recorder instead stops
 * when its buffer is full. The PC-probe functions fill a small table of physical addresses, which
 * their caller clears beforehand and arms afterwards.
 */
#include "debug/traces/debug_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "debug/traces/event_ring.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/parity_trace.h"
#include "runtime/core/clock.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exceptions.h"

namespace {

inline uint32_t frame32() { return uint32_t(s_frame_count); }

// The core hands the parity trace a plain word reader; the trace reads through a context.
ParityReadFn s_tap_reader = nullptr;
uint32_t tap_reader_adapter(CPUState*, uint32_t address) { return s_tap_reader ? s_tap_reader(address) : 0; }

// The parity trace passes its reader a context, but the core supplies one that takes just an
// address. The core's reader is therefore parked in s_tap_reader before the call, where the
// adapter finds it. An event without a reader is dropped.
void tap_parity_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value, ParityReadFn read_fn,
                       CPUState* cpu) {
    if (!read_fn) return;
    s_tap_reader = read_fn;
    parity_trace_record_event(kind, pc, ra, sp, value, tap_reader_adapter, cpu);
}

const DebugTap kTracesTap = [] {
    // Value initialisation makes the slots not assigned below null, which is how the core sees
    // them as empty.
    DebugTap t{};
    t.trace_ram_read_watch = debug_server_trace_ram_read_watch_record;
    t.device_trace_note = device_trace_record;
    t.event_ring_record = event_ring_add;
    t.event_ring_record_aux = event_ring_add_aux;
    t.fntrace_maybe_mark_game_started = fntrace_detect_game_start;
    t.fntrace_record = fntrace_record_dispatch;
    t.parity_trace_is_armed = parity_trace_armed;
    t.parity_trace_record = tap_parity_record;
    t.parity_trace_note_write = parity_trace_note_ram_write;
    t.unknown_dispatch_record = psx_unknown_dispatch_record_miss;
    return t;
}();

// Addresses are reduced to physical form, so 0x80044580 and 0x44580 are the same probe. Zero,
// duplicates and additions to a full table are dropped without a message.
void probe_add(uint32_t value) {
    const uint32_t phys = value & 0x1FFFFFFFu;
    if (phys == 0) return;
    for (int i = 0; i < s_pc_probe_n; ++i)
        if (s_pc_probe[i].pc == phys) return;
    if (s_pc_probe_n >= int(kPcProbeSlots)) return;
    s_pc_probe[s_pc_probe_n++] = PcProbeEntry{phys, 0, 0, 0};
}

template <size_t N>
void probe_add_all(const uint32_t (&pcs)[N]) {
    for (uint32_t pc : pcs) probe_add(pc);
}

}  // namespace

namespace kv::debug {

const DebugTap* traces_tap() { return &kTracesTap; }

bool traces_wanted(bool server_requested) {
    // The arm switch is tested for being set, not for being on, because its value is a list of
    // targets.
    return server_requested || switch_on(Switch::DebugTraces) || switch_on(Switch::FntraceAll) ||
           switch_is_set(Switch::FntraceArm) || switch_on(Switch::ParityTrace) || switch_on(Switch::Devtrace);
}

}  // namespace kv::debug

extern "C" {

CPUState* s_cpu = nullptr;
int s_fmv_quiet = 0;
uint32_t s_rwatch_lo = 0, s_rwatch_hi = 0;
int64_t s_rec_frame = -1;
uint32_t s_rec_count = 0, s_rec_overflow = 0;
ReadRecord s_rec_buf[kReadRecordCap];

DispatchMissEntry s_unknown_ring[kDispatchMissRingSize];
uint64_t s_unknown_seq = 0;
DispatchMissUnique s_unknown_unique[kDispatchMissUniqueSlots];
uint32_t s_unknown_unique_count = 0;

BiosCallEntry s_bioscall_ring[kBiosCallRingSize];
uint64_t s_bioscall_seq = 0;
BiosCallUnique s_bioscall_unique[kBiosCallUniqueSlots];
uint32_t s_bioscall_unique_count = 0;

PcProbeEntry s_pc_probe[kPcProbeSlots];
int s_pc_probe_n = 0;
int s_pc_probe_armed = 0;
int s_pc_probe_sample_max = 32;

// Both pointers change together, so the debugger and the core refer to the same context.
void debug_server_set_cpu(CPUState* cpu) {
    s_cpu = cpu;
    debug_cpu_ptr = cpu;
}

// The switch is read on the first call and cached for the rest of the process. Without it a
// request for quiet mode has no effect, and the returned state is 0.
int debug_server_set_fmv_quiet(int on) {
    static int enabled = -1;
    if (enabled < 0) enabled = kv::switch_on(kv::Switch::DebugFmvQuiet) ? 1 : 0;
    s_fmv_quiet = on && enabled;
    return s_fmv_quiet;
}

int debug_server_fmv_quiet(void) { return s_fmv_quiet ? 1 : 0; }
// Compares no watchpoint; the result is the movie-quiet flag.
int debug_server_check_watchpoints(void) { return s_fmv_quiet; }

void debug_server_trace_ram_read_watch_record(uint32_t address, uint32_t value) {
    if (address < s_rwatch_lo || address >= s_rwatch_hi) return;
    // The sign test has to come before the cast: as an unsigned number, -1 would become the
    // largest frame number instead of "off".
    if (s_rec_frame < 0 || s_frame_count != uint64_t(s_rec_frame)) return;
    // A full buffer keeps its first 400,000 reads and counts the later ones, so a reader can tell
    // how many were left out.
    if (s_rec_count >= kReadRecordCap) {
        ++s_rec_overflow;
        return;
    }
    // Kind 4 is a RAM read. The two zeros are pc and ra, which this tap does not receive.
    s_rec_buf[s_rec_count++] = ReadRecord{4, address, value, 0, 0, psx_get_cycle_count()};
}

// Each miss goes into the ring and is then counted under its lookup address in the table of
// distinct misses.
void psx_unknown_dispatch_record_miss(uint32_t target, uint32_t lookup, uint32_t ra, uint32_t a0, uint32_t a1) {
    const uint64_t seq = s_unknown_seq++;
    s_unknown_ring[seq % kDispatchMissRingSize] = DispatchMissEntry{seq, target, lookup, ra, a0, a1, frame32()};
    // Dividing by 4 puts neighbouring instruction words in neighbouring slots. 0x80001000 and
    // 0x80002000 both start at slot 0, so the second one to arrive moves on to the next free slot.
    uint32_t slot = (lookup / 4) % kDispatchMissUniqueSlots;
    for (uint32_t probe = 0; probe < kDispatchMissUniqueSlots; ++probe, slot = (slot + 1) % kDispatchMissUniqueSlots) {
        DispatchMissUnique& u = s_unknown_unique[slot];
        // A nonzero count marks a slot as taken, so lookup address 0 can be stored like any other.
        // Single entries are never removed, so the first free slot proves that the address is new.
        // Once all 1,024 slots are taken, further new addresses appear in the ring alone.
        if (u.lookup == lookup && u.count != 0) {
            ++u.count;
            return;
        }
        if (u.count == 0) {
            u.lookup = lookup;
            u.count = 1;
            ++s_unknown_unique_count;
            return;
        }
    }
}

uint64_t crash_trace_unknown_seq_get(void) { return s_unknown_seq; }

void crash_trace_unknown_get(DispatchMissEntry* out, uint32_t index) {
    // The index wraps, and because the ring size divides 2^32, a sequence number cut to 32 bits
    // still finds its slot. Compare the entry's seq to learn whether it has been overwritten.
    if (out) *out = s_unknown_ring[index % kDispatchMissRingSize];
}

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra) {
    const uint64_t seq = s_bioscall_seq++;
    s_bioscall_ring[seq % kBiosCallRingSize] =
        BiosCallEntry{seq,  table, index, function, a0, a1, a2, a3, ra, g_debug_current_func_addr, frame32(),
                      uint8_t(psx_get_in_exception() ? 1 : 0)};
    // The factor 433 is odd, so indexes below 2,048 of one table start at different slots. Table
    // 0xA0 with index 60 gives 40 ^ 25980 = 25940, which is slot 1364.
    const uint32_t h = ((table / 4) ^ (index * 433u)) & 0xFFFFu;
    for (uint32_t probe = 0; probe < kBiosCallUniqueSlots; ++probe) {
        BiosCallUnique& u = s_bioscall_unique[(h + probe) % kBiosCallUniqueSlots];
        // Entries are not removed one by one, so a free slot ends the search: the pair cannot lie
        // further along.
        if (u.count == 0) {
            u = BiosCallUnique{table, index, 1};
            ++s_bioscall_unique_count;
            return;
        }
        if (u.table == table && u.index == index) {
            ++u.count;
            return;
        }
    }
}

void debug_server_log_call_entry_fn(uint32_t address) { g_psx_last_fn_entry = address; }

// The length of the full text is returned even when the buffer is null or too small, so a caller
// can measure first and allocate after.
int ce_profile_json(char* buf, int size) {
    char head[512];
    const int n1 = std::snprintf(head, sizeof head,
                                 "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
                                 "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[",
                                 4294967295u, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
    static const char kTail[] = "]}";
    const int n2 = int(sizeof kTail - 1);
    if (buf && size > 0) {
        // One byte is held back for the terminator. With size 1 there is no room for text, and the
        // result is an empty string.
        const int room = size - 1;
        const int c1 = n1 < room ? n1 : room;
        std::memcpy(buf, head, size_t(c1));
        const int c2 = n2 < room - c1 ? n2 : room - c1;
        if (c2 > 0) std::memcpy(buf + c1, kTail, size_t(c2));
        buf[c1 + (c2 > 0 ? c2 : 0)] = '\0';
    }
    return n1 + n2;
}

void pc_probe_parse_list(const char* text) {
    if (!text || !*text) return;
    // strtok_r writes into its input, so the list is split in a copy, which holds at most 511
    // characters. A token that is not a number reads as 0, and probe_add drops it.
    char copy[512];
    std::snprintf(copy, sizeof copy, "%s", text);
    char* save = nullptr;
    for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
        probe_add(uint32_t(std::strtoul(tok, nullptr, 0)));
}

void pc_probe_clear(void) {
    std::memset(s_pc_probe, 0, sizeof s_pc_probe);
    s_pc_probe_n = 0;
    s_pc_probe_armed = 0;
}

// Like the other presets, this adds addresses without clearing or arming the table. A preset has 8
// or 9 addresses, which leaves 8 or 7 of the 16 slots for an explicit list.
void pc_probe_arm_qz_intro_defaults(void) {
    static const uint32_t k[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
    probe_add_all(k);
}
// Two addresses, 0x44580 and 0x44DA4, are also in the default preset, so adding both presets to an
// empty table gives 15 entries, not 17.
void pc_probe_arm_qz_intro_ot_defaults(void) {
    static const uint32_t k[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
    probe_add_all(k);
}
void pc_probe_arm_qz_intro_wood_defaults(void) {
    static const uint32_t k[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
    probe_add_all(k);
}
void pc_probe_arm_qz_intro_depth_defaults(void) {
    static const uint32_t k[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
    probe_add_all(k);
}
void pc_probe_arm_qz_intro_wood_dl_defaults(void) {
    static const uint32_t k[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};
    probe_add_all(k);
}

// The tables of distinct keys must be zeroed because a leftover count would mark a slot as taken.
// For the rings it is the sequence numbers that restart.
void debug_hooks_reset_for_tests(void) {
    std::memset(s_unknown_unique, 0, sizeof s_unknown_unique);
    s_unknown_seq = 0;
    s_unknown_unique_count = 0;
    std::memset(s_bioscall_unique, 0, sizeof s_bioscall_unique);
    s_bioscall_seq = 0;
    s_bioscall_unique_count = 0;
    s_rwatch_lo = s_rwatch_hi = 0;
    s_rec_frame = -1;
    s_rec_count = s_rec_overflow = 0;
    pc_probe_clear();
    s_pc_probe_sample_max = 32;
    s_fmv_quiet = 0;
    s_cpu = nullptr;
}

}  // extern "C"
