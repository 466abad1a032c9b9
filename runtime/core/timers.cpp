#include "runtime/core/timers.h"

#include <cstring>

#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/le_bytes.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
constexpr uint32_t kEnd = 0x1F80112F;

// Mode register bits.
constexpr uint32_t kResetAtTarget = 1u << 3;
constexpr uint32_t kIrqAtTarget = 1u << 4;
constexpr uint32_t kIrqAtWrap = 1u << 5;
constexpr uint32_t kIrqRepeat = 1u << 6;
constexpr uint32_t kIrqToggle = 1u << 7;
constexpr uint32_t kNoRequest = 1u << 10;
constexpr uint32_t kReachedTarget = 1u << 11;
constexpr uint32_t kReachedWrap = 1u << 12;
constexpr uint32_t kModeStoredBits = 0x1FFF;

constexpr uint16_t kEvWrite = 9;
constexpr uint16_t kEvFire = 10;

struct Timer {
    uint16_t counter;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;
};

Timer timers[3];
uint32_t timer_frac[3];

// Guest cycles per count when the counter's divided clock is selected, else 0.
inline uint32_t divider_rate(int n, uint32_t mode) {
    switch (n) {
        case 0: return (mode & 0x100) ? 5 : 0;      // dot clock
        case 1: return (mode & 0x100) ? 2146 : 0;   // horizontal blank
        default: return (mode & 0x200) ? 8 : 0;     // system clock / 8
    }
}

constexpr uint32_t kMaxRate[3] = {5, 2146, 8};

inline uint32_t distance_to_target(const Timer& t) {
    uint32_t d = (uint32_t(t.target) - t.counter) & 0xFFFF;
    return d ? d : 0x10000;
}

void fire(int n) {
    Timer& t = timers[n];
    ++g_timer_irq_fired[n];
    if (!(t.mode & kIrqToggle)) {
        t.mode &= ~(kNoRequest | kIrqToggle);
        psx_irq_raise(4 + n, uint32_t(n));
        t.mode |= kNoRequest;
    } else {
        t.toggle ^= 1;
        if (t.toggle) {
            t.mode &= ~kNoRequest;
            psx_irq_raise(4 + n, uint32_t(n));
        } else {
            t.mode |= kNoRequest | kReachedTarget;
        }
    }
    if (!(t.mode & kIrqRepeat)) t.mode &= ~(kIrqAtTarget | kIrqAtWrap | kIrqRepeat);
}

// Applies counts in steps that stop at every target and wrap crossing.
void apply_counts(int n, uint32_t counts) {
    Timer& t = timers[n];
    while (counts) {
        uint32_t to_target = distance_to_target(t);
        uint32_t to_wrap = 0x10000u - t.counter;
        uint32_t step = counts;
        if (to_target < step) step = to_target;
        if (to_wrap < step) step = to_wrap;
        t.counter = uint16_t(t.counter + step);
        counts -= step;
        if (step == to_target) {
            t.mode |= kReachedTarget;
            if (t.mode & kIrqAtTarget) {
                fire(n);
                event_ring_record_aux(kEvFire, uint8_t(0x18 + n), t.counter);
            }
            if (t.mode & kResetAtTarget) t.counter = 0;
        }
        if (step == to_wrap) {
            t.mode |= kReachedWrap;
            if (t.mode & kIrqAtWrap) {
                fire(n);
                event_ring_record_aux(kEvFire, uint8_t(0x18 + n), t.counter);
            }
        }
    }
}

// Counts `cycles` guest cycles into the counters, firing every interrupt on the way.
void apply_cycles(uint32_t cycles) {
    for (int n = 0; n < 3; ++n) {
        Timer& t = timers[n];
        const uint32_t rate = divider_rate(n, t.mode);
        uint32_t counts = cycles;
        if (rate) {
            const uint64_t acc = uint64_t(timer_frac[n]) + cycles;
            // Most catch-up spans are shorter than one count: no division then.
            if (acc < rate) {
                timer_frac[n] = uint32_t(acc);
                continue;
            }
            counts = uint32_t(acc / rate);
            timer_frac[n] = uint32_t(acc % rate);
        }
        // Short of the target and the wrap nothing but the counter moves.
        if (counts < distance_to_target(t) && counts < 0x10000u - t.counter) {
            t.counter = uint16_t(t.counter + counts);
            continue;
        }
        apply_counts(n, counts);
    }
}

uint32_t cycles_to_irq(uint32_t mask) {
    uint32_t best = 0xFFFFFFFFu;
    for (int n = 0; n < 3; ++n) {
        if (!(mask & (1u << (4 + n)))) continue;
        const Timer& t = timers[n];
        const uint32_t to_target = distance_to_target(t);
        const uint32_t to_wrap = 0x10000u - t.counter;
        const bool at_target = (t.mode & kIrqAtTarget) != 0;
        // A counter reset at a target it meets first never wraps: no wrap interrupt comes.
        const bool at_wrap = (t.mode & kIrqAtWrap) != 0 && !((t.mode & kResetAtTarget) && to_target < to_wrap);
        if (!at_target && !at_wrap) continue;
        uint32_t counts = at_target ? to_target : to_wrap;
        if (at_wrap && to_wrap < counts) counts = to_wrap;
        uint32_t rate = divider_rate(n, t.mode);
        uint64_t cycles = uint64_t(counts) * (rate ? rate : 1);
        uint64_t left = cycles > timer_frac[n] ? cycles - timer_frac[n] : 0;
        if (left < best) best = uint32_t(left);
    }
    return best;
}

// Spans that end short of the next interrupt are only added up here (counting is exact over
// any split of a span) and counted when something looks at the counters or the interrupt
// comes due: most device steps then cost one test. The remembered distance is always the one
// a fresh look would find, so the horizon does not depend on when it was last worked out: a
// loaded state, which finds it afresh, steps the devices as the running machine does.
constexpr uint32_t kAllLines = 0x70u;
constexpr uint32_t kNoIrq = 0xFFFFFFFFu;
uint32_t s_owed = 0;
uint32_t s_to_irq = 0;  // from the owed point; an interrupt fires exactly when a span reaches it
bool s_to_irq_known = false;

void settle() {
    if (s_owed == 0) return;
    const uint32_t k = s_owed;
    s_owed = 0;
    apply_cycles(k);
}

void forget_owed() {
    s_owed = 0;
    s_to_irq_known = false;
}


}  // namespace

extern "C" {

uint64_t g_timer_irq_fired[3];

void timers_init(void) {
    std::memset(timers, 0, sizeof timers);
    std::memset(timer_frac, 0, sizeof timer_frac);
    std::memset(g_timer_irq_fired, 0, sizeof g_timer_irq_fired);
    forget_owed();
}

void timers_advance(uint32_t cycles) {
    if (!cycles) return;
    if (!s_to_irq_known) {
        settle();
        s_to_irq = cycles_to_irq(kAllLines);
        s_to_irq_known = true;
    }
    if (cycles < s_to_irq) {
        if (cycles > 0xFFFFFFFFu - s_owed) settle();  // no interrupt ahead: the sum must not wrap
        s_owed += cycles;
        if (s_to_irq != kNoIrq) s_to_irq -= cycles;
        return;
    }
    settle();
    apply_cycles(cycles);
    s_to_irq_known = false;
}

uint32_t timers_cycles_to_irq(uint32_t mask) {
    if ((mask & kAllLines) == kAllLines && s_to_irq_known) return s_to_irq;
    settle();
    return cycles_to_irq(mask);
}

uint32_t timers_read(uint32_t addr) {
    if (addr < kBase || addr > kEnd) return 0;
    settle();
    uint32_t off = addr - kBase;
    Timer& t = timers[off >> 4];
    switch (off & 0xF) {
        case 0: return t.counter;
        case 4: {
            uint32_t v = t.mode;
            t.mode &= ~(kReachedTarget | kReachedWrap);
            return v;
        }
        case 8: return t.target;
        default: return 0;
    }
}

void timers_write(uint32_t addr, uint32_t value) {
    if (addr < kBase || addr > kEnd) return;
    settle();
    s_to_irq_known = false;
    uint32_t off = addr - kBase;
    int n = int(off >> 4);
    Timer& t = timers[n];
    switch (off & 0xF) {
        case 0: t.counter = uint16_t(value); break;
        case 4:
            t.mode = (value & 0x3FF) | kNoRequest;
            t.counter = 0;
            t.toggle = 0;
            timer_frac[n] = 0;
            event_ring_record_aux(kEvWrite, uint8_t(0x18 + n), t.target);
            break;
        case 8: t.target = uint16_t(value); break;
        default: break;
    }
}

void timers_get_snapshot(uint16_t counters[3], uint32_t modes[3], uint16_t targets[3],
                         uint32_t toggles[3], uint32_t remainders[3]) {
    settle();
    for (int n = 0; n < 3; ++n) {
        if (counters) counters[n] = timers[n].counter;
        if (modes) modes[n] = timers[n].mode;
        if (targets) targets[n] = timers[n].target;
        if (toggles) toggles[n] = timers[n].toggle;
        if (remainders) remainders[n] = timer_frac[n];
    }
}

int timers_set_snapshot(const uint16_t counters[3], const uint32_t modes[3], const uint16_t targets[3],
                        const uint32_t toggles[3], const uint32_t remainders[3]) {
    if (!counters || !modes || !targets || !toggles || !remainders) return 0;
    for (int n = 0; n < 3; ++n) {
        if (modes[n] & ~kModeStoredBits) return 0;
        if (toggles[n] > 1) return 0;
        if (remainders[n] >= kMaxRate[n]) return 0;
    }
    forget_owed();
    for (int n = 0; n < 3; ++n) {
        timers[n].counter = counters[n];
        timers[n].mode = modes[n];
        timers[n].target = targets[n];
        timers[n].toggle = toggles[n];
        timer_frac[n] = remainders[n];
    }
    return 1;
}

void timers_snapshot_write(uint8_t out[TIMERS_SNAPSHOT_BYTES]) {
    if (!out) return;
    settle();
    for (int n = 0; n < 3; ++n) {
        le::put16(out + 2 * n, timers[n].counter);
        le::put32(out + 6 + 4 * n, timers[n].mode);
        le::put16(out + 18 + 2 * n, timers[n].target);
        le::put32(out + 24 + 4 * n, timers[n].toggle);
        le::put32(out + 36 + 4 * n, timer_frac[n]);
    }
}

int timers_snapshot_read(const uint8_t* buf, size_t len) {
    if (!buf || len != TIMERS_SNAPSHOT_BYTES) return 0;
    uint16_t counters[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    for (int n = 0; n < 3; ++n) {
        counters[n] = le::get16(buf + 2 * n);
        modes[n] = le::get32(buf + 6 + 4 * n);
        targets[n] = le::get16(buf + 18 + 2 * n);
        toggles[n] = le::get32(buf + 24 + 4 * n);
        fracs[n] = le::get32(buf + 36 + 4 * n);
    }
    return timers_set_snapshot(counters, modes, targets, toggles, fracs);
}

void timers_get_debug(uint32_t index, uint16_t* counter, uint16_t* target, uint32_t* mode,
                      uint64_t* irqs_fired) {
    if (index > 2) return;
    settle();
    if (counter) *counter = timers[index].counter;
    if (target) *target = timers[index].target;
    if (mode) *mode = timers[index].mode;
    if (irqs_fired) *irqs_fired = g_timer_irq_fired[index];
}

void timers_tick(int32_t cycles) {
    uint32_t n = cycles > 0 ? uint32_t(cycles) : 0;
    settle();
    s_to_irq_known = false;
    if (timers[1].mode & 0x100) apply_counts(1, 263);  // one frame of lines
    apply_counts(2, (timers[2].mode & 0x200) ? n / 8 : n);
    if (!(timers[0].mode & 0x100)) apply_counts(0, n);
    if (!(timers[1].mode & 0x100)) apply_counts(1, n);
}

}  // extern "C"
