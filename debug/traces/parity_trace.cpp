/*
 * Records two optional traces into fixed rings: control-flow events with watched guest words, and
 * device events. Store notifications update the last writer of each watched word, and the next
 * recorded event copies those details beside the word's current value; reads of watched words go
 * to a ring of their own. An event whose value equals the trigger freezes the parity trace until
 * it is reset. Running sequence numbers pick the ring slots and tell the readers how much is
 * valid, so a reset only has to rewind them.
 */
#include "debug/traces/parity_trace.h"

#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"

namespace {

// The parity trace.
struct ParityState {
    int armed;
    // Set by the trigger and cleared by parity_trace_reset; arming again does not lift it.
    uint8_t frozen;
    uint32_t watched_tcb, trigger, epc_off = 136, state_off;
    int watch_count;
    // An address of 0 marks an unused slot, so guest address 0 itself cannot be watched.
    uint32_t watch[kParityWatchSlots];
    uint32_t wpc[kParityWatchSlots];
    uint64_t wcycle[kParityWatchSlots];
    uint32_t wframe[kParityWatchSlots];
    uint32_t wtcb[kParityWatchSlots];
    // The thread seen at the latest event. Store notifications carry no context to read it from,
    // so they credit the store to this thread.
    uint32_t last_current_tcb;
    uint64_t seq, rseq;
};
ParityState s_parity;
ParityRecord s_ring[kParityRingSize];
ParityRecord s_rring[kParityRingSize];

// The device-event trace.
int s_dev_armed = 0;
uint64_t s_dev_seq = 0;
DeviceEventRecord s_dev_ring[kDeviceTraceRingSize];

inline uint32_t parity_host_frame() { return uint32_t(s_frame_count); }
inline uint64_t parity_host_cycle() { return psx_get_cycle_count(); }

// Compares physical half-open ranges, so mirrors match. A 2-byte store at 0x80001002 touches a
// watched word at 0x1000, while a byte at 0x1004 does not.
inline bool overlaps(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen) {
    const uint32_t pa = a & 0x1FFFFFFFu, pb = b & 0x1FFFFFFFu;
    return pa < pb + blen && pb < pa + alen;
}

// Copies the newest records, oldest of them first, and returns how many. With 10 written, a
// capacity of 8 and 3 requested, it takes records 7, 8 and 9 from slots 7, 0 and 1.
template <typename T>
uint32_t copy_last(T* out, uint32_t n, const T* ring, uint64_t total, uint32_t cap) {
    if (!out || n == 0) return 0;
    uint64_t count = n;
    if (count > total) count = total;
    if (count > cap) count = cap;
    for (uint64_t i = 0; i < count; ++i) out[i] = ring[(total - count + i) % cap];
    return uint32_t(count);
}

// The bus reports RAM stores only while the trace is armed and the debugger's tap is in.
void sync_store_watch() {
    // The tap is tested at this moment, so it has to be installed before the trace is armed for
    // stores to be reported.
    memory_arm_store_watch(kStoreWatchParity, s_parity.armed && g_debug_tap.parity_trace_note_write != nullptr);
}

}  // namespace

extern "C" {

// Restarts the read trace, whose records belong to the old watch list, but leaves the event count,
// the frozen state and the last-writer details alone. A null list or a negative count means no
// watches, and entries past six are dropped.
void parity_trace_config(uint32_t tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off, const uint32_t* watch,
                         int count) {
    s_parity.watched_tcb = tcb;
    s_parity.trigger = trigger;
    s_parity.epc_off = epc_off;
    s_parity.state_off = state_off;
    if (!watch || count < 0) count = 0;
    if (count > int(kParityWatchSlots)) count = int(kParityWatchSlots);
    s_parity.watch_count = count;
    for (int i = 0; i < int(kParityWatchSlots); ++i) s_parity.watch[i] = i < count ? watch[i] : 0;
    s_parity.rseq = 0;
}

void parity_trace_arm(int on) {
    s_parity.armed = on != 0;
    sync_store_watch();
}

int parity_trace_armed(void) { return s_parity.armed; }
int parity_trace_is_frozen(void) { return s_parity.frozen; }
uint64_t parity_trace_total(void) { return s_parity.seq; }

// Keeps the configuration and the armed state, so an armed trace starts recording again at once.
void parity_trace_reset(void) {
    s_parity.seq = 0;
    s_parity.frozen = 0;
    s_parity.rseq = 0;
    // The rings are read by sequence number only, so the old records need no erasing.
    std::memset(s_parity.wpc, 0, sizeof s_parity.wpc);
    std::memset(s_parity.wcycle, 0, sizeof s_parity.wcycle);
    std::memset(s_parity.wframe, 0, sizeof s_parity.wframe);
    std::memset(s_parity.wtcb, 0, sizeof s_parity.wtcb);
    s_parity.last_current_tcb = 0;
}

void parity_trace_record_event(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                               ParityCtxReadFn reader, CPUState* ctx) {
    if (!reader || !s_parity.armed || s_parity.frozen) return;
    // Follows two guest pointers: the word at 0x108 gives a block, and that block's first word is
    // the current thread. A null block gives thread 0.
    const uint32_t pcb = reader(ctx, 0x108);
    const uint32_t current = pcb ? reader(ctx, pcb) : 0;
    // Stored before the thread filter, so that stores made under threads that are filtered out are
    // still credited to the right one.
    s_parity.last_current_tcb = current;
    if (s_parity.watched_tcb != 0 && s_parity.watched_tcb != current) return;

    ParityRecord& r = s_ring[s_parity.seq % kParityRingSize];
    r.seq = s_parity.seq;
    r.frame = parity_host_frame();
    r.kind = kind;
    r.cycle = parity_host_cycle();
    r.current_tcb = current;
    r.pc = pc;
    r.ra = ra;
    r.sp = sp;
    r.value = value;
    if (s_parity.watched_tcb != 0) {
        r.watched_epc = reader(ctx, s_parity.watched_tcb + s_parity.epc_off);
        r.watched_state = reader(ctx, s_parity.watched_tcb + s_parity.state_off);
    } else {
        r.watched_epc = r.watched_state = 0;
    }
    // The value is read now, while the writer details date from the last store noted; a word never
    // seen written shows zeros there.
    for (uint32_t i = 0; i < kParityWatchSlots; ++i) {
        const bool live = int(i) < s_parity.watch_count && s_parity.watch[i] != 0;
        r.watch_value[i] = live ? reader(ctx, s_parity.watch[i]) : 0;
        r.watch_pc[i] = s_parity.wpc[i];
        r.watch_cycle[i] = s_parity.wcycle[i];
        r.watch_frame[i] = s_parity.wframe[i];
        r.watch_tcb[i] = s_parity.wtcb[i];
    }
    ++s_parity.seq;
    // The triggering event stays in the ring as its last record, with its kind replaced by 6.
    // Events dropped by the thread filter never get this far, and a trigger of 0 turns the check
    // off.
    if (s_parity.trigger != 0 && value == s_parity.trigger) {
        r.kind = 6;
        s_parity.frozen = 1;
    }
}

void parity_trace_note_ram_write(uint32_t address, uint32_t width, uint32_t pc) {
    if (!s_parity.armed || s_parity.frozen) return;
    if (width == 0) width = 1;
    // No early exit, because one store can touch several watched words and each needs its own
    // writer.
    for (int i = 0; i < s_parity.watch_count; ++i) {
        if (s_parity.watch[i] == 0 || !overlaps(address, width, s_parity.watch[i], 4)) continue;
        s_parity.wpc[i] = pc;
        s_parity.wcycle[i] = parity_host_cycle();
        s_parity.wframe[i] = parity_host_frame();
        s_parity.wtcb[i] = s_parity.last_current_tcb;
    }
}

// Treats each read as 4 bytes wide and logs it once, under the first slot that overlaps, even if
// others do too.
void parity_trace_note_read(uint32_t address, uint32_t value, uint32_t pc) {
    if (!s_parity.armed || s_parity.frozen) return;
    for (int i = 0; i < s_parity.watch_count; ++i) {
        if (s_parity.watch[i] == 0 || !overlaps(address, 4, s_parity.watch[i], 4)) continue;
        ParityRecord& r = s_rring[s_parity.rseq % kParityRingSize];
        // Clears what an earlier lap left in the slot, since only the matching watch slot is
        // filled below.
        r = ParityRecord{};
        r.seq = s_parity.rseq;
        r.frame = parity_host_frame();
        r.cycle = parity_host_cycle();
        r.pc = pc;
        // In read records this field holds the address that was read, not a saved program counter.
        r.watched_epc = address;
        r.value = value;
        r.watch_value[i] = value;
        r.watch_pc[i] = s_parity.wpc[i];
        r.watch_cycle[i] = s_parity.wcycle[i];
        r.watch_frame[i] = s_parity.wframe[i];
        r.watch_tcb[i] = s_parity.wtcb[i];
        ++s_parity.rseq;
        return;
    }
}

uint64_t parity_trace_reads_total(void) { return s_parity.rseq; }

uint32_t parity_trace_get(ParityRecord* out, uint32_t n) {
    return copy_last(out, n, s_ring, s_parity.seq, kParityRingSize);
}

uint32_t parity_trace_reads_get(ParityRecord* out, uint32_t n) {
    return copy_last(out, n, s_rring, s_parity.rseq, kParityRingSize);
}

const char* parity_kind_str(uint32_t kind) {
    // The position is the kind number; the last name must stay at 6, the value the trigger writes.
    static const char* const kNames[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
    return kind < 7 ? kNames[kind] : "?";
}

void device_trace_arm(int on) { s_dev_armed = on != 0; }
int device_trace_is_armed(void) { return s_dev_armed; }
uint64_t device_trace_total(void) { return s_dev_seq; }

// Rewinding the count is enough, as device_trace_get never copies past it.
void device_trace_reset(void) { s_dev_seq = 0; }

void device_trace_record(uint32_t source, uint32_t detail) {
    if (!s_dev_armed) return;
    s_dev_ring[s_dev_seq % kDeviceTraceRingSize] =
        DeviceEventRecord{s_dev_seq, parity_host_cycle(), parity_host_frame(), source, detail};
    ++s_dev_seq;
}

uint32_t device_trace_get(DeviceEventRecord* out, uint32_t n) {
    return copy_last(out, n, s_dev_ring, s_dev_seq, kDeviceTraceRingSize);
}

const char* device_source_str(uint32_t source) {
    static const char* const kNames[] = {"vblank", "gpu",    "cdrom",  "dma",  "timer0", "timer1",
                                         "timer2", "sio0",   "sio1",   "spu",  "pio"};
    return source < 11 ? kNames[source] : "?";
}

}  // extern "C"

namespace kv::debug {

// The order matters: the watch list and filters are set before arming, so the first recorded event
// already follows them.
void arm_traces_from_switches() {
    uint32_t watch[kParityWatchSlots] = {};
    int count = 0;
    if (const char* text = switch_text(Switch::ParityWatch)) {
        const char* p = text;
        while (*p && count < int(kParityWatchSlots)) {
            char* end = nullptr;
            // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Where no number
            // starts, one character is skipped, so "0x1000,0x2000" gives two addresses, with the
            // comma passed over between them.
            const unsigned long v = std::strtoul(p, &end, 0);
            if (end == p) {
                ++p;
                continue;
            }
            watch[count++] = uint32_t(v);
            p = end;
        }
    }
    parity_trace_config(uint32_t(switch_int(Switch::ParityTcb)), uint32_t(switch_int(Switch::ParityTrigger)), 136, 0,
                        watch, count);
    const bool parity = switch_on(Switch::ParityTrace);
    parity_trace_arm(parity ? 1 : 0);
    // The parity switch also arms the device trace, so its events can be set beside the parity
    // records by cycle and frame.
    device_trace_arm((parity || switch_on(Switch::Devtrace)) ? 1 : 0);
}

}  // namespace kv::debug
