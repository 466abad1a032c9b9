/*
 * Samples the running emulation about ten times a second on a detached thread and rewrites a
 * heartbeat file at each tick. A tick reads the core's counters, puts a sample in a ring, compares
 * it with one taken about two seconds earlier and asks the dump policy whether a larger dump file
 * is due. A fatal dump takes its own route past the policy but ends in the same writer. The
 * emulation thread has to call the start function itself, because the caller's handle decides
 * whose stack is captured. Sampling does not stop the emulation, so one sample's values may stem
 * from slightly different moments.
 */
#include "debug/freeze/freeze_watchdog.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "debug/traces/debug_hooks.h"
#include "debug/traces/frame_recorder.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/io.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/sio/sio.h"

namespace {

// At ten samples a second the ring holds a little over six seconds. It must stay larger than
// kWindow, or the older sample would be overwritten before it is compared.
constexpr uint32_t kRingSize = 64;
constexpr uint32_t kWindow = 19;  // samples between the two compared (about 1.9 s)
constexpr size_t kTextSize = 65536;

// Appears in the dump's file name and in both JSON files; a longer name is cut to 31 characters.
char s_backend[32] = "psx-runtime";
// Set only after the thread exists, so a start that failed can be tried again.
std::atomic<int> s_started{0};
// Handle of the thread that called the start function. It means nothing until s_have_main_thread
// is set.
uintptr_t s_main_thread = 0;
bool s_have_main_thread = false;
HeartbeatSample s_ring[kRingSize];
// Next slot to write, which in a full ring is also the oldest sample. s_ring_count stops growing
// at kRingSize.
uint32_t s_ring_head = 0;
uint32_t s_ring_count = 0;
// Set while the emulation thread stops on purpose (a menu, a session restart).
std::atomic<int> s_hold{0};
// Samples taken in a row while the emulation ran freely: a stall is judged only over those.
uint32_t s_free_run = 0;
// Frame number of the previous tick, kept to notice a counter that went backwards.
uint64_t s_last_frame = 0;
// Changed only by freeze_tick, through the policy functions, and by the test reset. It has no
// lock, so ticks must not overlap.
FreezeDumpPolicy s_dump_policy{};
// Hands the kind to write_dump, which does not take it as a parameter; it must be set before each
// call.
uint32_t s_last_wedge_kind = 0;
// Keeps dumps of the same second apart in their file names. An attempt that fails still uses up
// its number.
std::atomic<uint32_t> s_dump_sequence{0};
// Admits one dump at a time, since write_dump works in static buffers that two threads would
// otherwise share.
std::atomic<int> s_dump_in_progress{0};
// Latch that lets a single fatal dump through.
std::atomic<int> s_fatal_dumped{0};
// A copy of the caller's callbacks. Each one may be null, in which case a neutral value is
// reported.
FreezeSources s_sources{};
char s_text[kTextSize];

// The core's freeze and SIO diagnostics of one moment.
struct CoreDiag {
    uint64_t total_checks = 0, exc_entries = 0, reentry = 0;
    uint32_t dispatches = 0, in_exc = 0, cooldown = 0;
    int32_t sio_pending = 0, sio_countdown = 0, card_active = 0;
    uint32_t sio_stat = 0, sio_ctrl = 0;
    int32_t mc_max = 0;
    uint32_t tx_writes = 0;
};

// Read once per tick and passed on, so that the sample, the dump and the heartbeat file of one
// tick show the same figures.
CoreDiag read_diag() {
    CoreDiag d;
    psx_get_freeze_diag(&d.total_checks, &d.dispatches, &d.in_exc, &d.cooldown, &d.exc_entries, &d.reentry);
    sio_get_freeze_diag(&d.sio_pending, &d.sio_countdown, &d.sio_stat, &d.sio_ctrl, &d.card_active);
    d.mc_max = sio_get_mc_max_state();
    d.tx_writes = sio_get_tx_writes();
    return d;
}

// Null means that nothing fatal happened, and also that no source was set.
const char* fatal_reason() { return s_sources.fatal_reason ? s_sources.fatal_reason() : nullptr; }
uint64_t tcp_stall_ms() { return s_sources.tcp_stall_ms ? s_sources.tcp_stall_ms() : 0; }
uint32_t tcp_drops() { return s_sources.tcp_drops ? s_sources.tcp_drops() : 0; }

// A bounded text builder: output that does not fit is cut, never written past the end.
struct Text {
    char* buf;
    size_t size;
    size_t pos = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // pos stops at size - 1, the place of the terminator, and from then on every add returns
        // here.
        if (pos + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + pos, size - pos, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length the full text would have had. With size 10 and pos 7, a
        // text of 5 characters stores 2 and the terminator, and pos goes to 9 rather than 12.
        pos = (size_t(n) < size - pos) ? pos + size_t(n) : size - 1;
    }
};

// Combines the diagnostics already read with counters fetched now. The fields compared by
// freeze_classify are the frame, the reentry blocks, the function, the last store and the dirty
// instruction count; the rest is for the reader of the ring.
HeartbeatSample take_sample(const CoreDiag& d, int64_t wall) {
    HeartbeatSample s{};
    s.cycle = psx_get_cycle_count();
    s.frame = s_frame_count;
    s.cur_fn = g_debug_current_func_addr;
    s.store_pc = g_debug_last_store_pc;
    s.reentry_blocks = d.reentry;
    s.dirty_insns = g_dirty_ram_insns_run;
    s.istat = i_stat;
    // The SIO registers are kept as their low 16 bits, the width in which they are printed.
    s.sio_stat = uint16_t(d.sio_stat);
    s.sio_ctrl = uint16_t(d.sio_ctrl);
    s.in_exc = uint8_t(d.in_exc ? 1 : 0);
    s.mc_max = uint8_t(d.mc_max);
    s.wall = wall;
    s.tcp_ms = tcp_stall_ms();
    uint16_t count = 0;
    uint64_t fired = 0;
    // Timer 1 only; the null arguments are the target and the mode, which a sample does not hold.
    timers_get_debug(1, &count, nullptr, nullptr, &fired);
    s.t1_count = count;
    s.t1_irq_fired = fired;
    return s;
}

// The comma is left off the last line because JSON allows none before the closing bracket.
void ring_line(Text& t, const HeartbeatSample& s, bool last) {
    t.add("    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
          "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
          "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
          (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycle,
          (unsigned long long)s.reentry_blocks, (unsigned long long)s.dirty_insns, s.cur_fn, s.store_pc, s.istat,
          s.sio_stat, s.sio_ctrl, unsigned(s.in_exc), unsigned(s.mc_max), unsigned(s.t1_count),
          (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_ms, last ? "" : ",");
}

// The samples, oldest first; whole lines only.
void ring_lines(Text& t) {
    const uint32_t n = s_ring_count < kRingSize ? s_ring_count : kRingSize;
    // After 70 samples the head is at slot 6, so the walk starts there, wraps after slot 63 and
    // ends with the newest sample in slot 5. A ring that is not yet full starts at slot 0.
    const uint32_t start = s_ring_count < kRingSize ? 0 : s_ring_head;
    char line[640];
    for (uint32_t i = 0; i < n; ++i) {
        // Each line is built in its own buffer first, so its length is known before it is added. A
        // line that does not fit is left out whole instead of being cut inside a number or a
        // quote.
        Text l{line, sizeof line};
        ring_line(l, s_ring[(start + i) % kRingSize], i + 1 == n);
        if (t.pos + l.pos + 1 >= t.size) break;
        t.add("%s", line);
    }
}

// The fatal text for JSON: control characters become blanks, quotes and backslashes are
// escaped, and it stops before reaching 383 characters.
void escape_reason(char* out, size_t cap, const char* in) {
    // A quote becomes a backslash and a quote, and a newline becomes a blank. Bytes from 128 up
    // are copied unchanged.
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
        char piece[2];
        size_t len = 0;
        if (*p < 32) {
            piece[len++] = ' ';
        } else if (*p == '"' || *p == '\\') {
            piece[len++] = '\\';
            piece[len++] = char(*p);
        } else {
            piece[len++] = char(*p);
        }
        // The piece is tested as a unit, so a backslash is not separated from the character it
        // escapes. At most 382 characters are stored, which with the terminator fits the caller's
        // 384.
        if (n + len >= 383 || n + len + 1 > cap) break;
        std::memcpy(out + n, piece, len);
        n += len;
    }
    out[n] = '\0';
}

// Returns how many of the requested bytes can be read at the address and points src at the first.
// On 0 the address is neither scratchpad nor RAM, or its memory does not exist yet, and src stays
// as it was.
uint32_t peek_len(uint32_t address, uint32_t length, const uint8_t** src) {
    const uint32_t phys = address & 0x1FFFFFFFu;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) {
        const uint8_t* sp = memory_get_scratchpad_ptr();
        if (!sp) return 0;
        const uint32_t off = phys - 0x1F800000u;
        *src = sp + off;
        // The length is cut at the end of the 1 KiB scratchpad: 64 bytes asked for at 0x1F8003F0
        // give 16.
        return length < 0x400u - off ? length : 0x400u - off;
    }
    if (phys < 0x800000u) {
        const uint8_t* ram = memory_get_ram_ptr();
        if (!ram) return 0;
        // The 2 MiB of RAM repeat through the first 8 MiB, so 0x80200010 reads offset 0x10. A
        // range that reaches the end of RAM is shortened, not continued at the start.
        const uint32_t off = phys % 0x200000u;
        *src = ram + off;
        return length < 0x200000u - off ? length : 0x200000u - off;
    }
    return 0;
}

// Gives 0 if any of the four bytes is out of reach, which the caller cannot tell from a stored
// zero. The copy avoids an unaligned read.
uint32_t peek_word(uint32_t address) {
    const uint8_t* src = nullptr;
    if (peek_len(address, 4, &src) < 4) return 0;
    uint32_t w;
    std::memcpy(&w, src, 4);
    return w;
}

int64_t wall_now() { return int64_t(std::time(nullptr)); }

// A text safe inside JSON quotes: control characters, quotes and backslashes become '_'.
const char* json_plain(char* out, size_t cap, const char* in) {
    size_t k = 0;
    for (const char* p = in; *p && k + 1 < cap; ++p) {
        const unsigned char ch = (unsigned char)*p;
        out[k++] = (ch < 32 || ch == '"' || ch == '\\') ? '_' : char(ch);
    }
    out[k] = '\0';
    return out;
}

// Declared here because the fatal dump calls it ahead of its definition.
int write_dump(int64_t wall, uint64_t frame, uint64_t cycle, uint64_t reentry, uint32_t cur_fn, uint32_t store_pc,
               uint32_t istat, uint32_t imask, uint32_t in_exc, uint64_t total_checks, uint32_t dispatches,
               uint64_t exc_entries, uint32_t sio_stat, uint32_t sio_ctrl, int32_t card_active, int32_t mc_max,
               uint32_t tx_writes);

void heartbeat_write(const HeartbeatSample& s, const CoreDiag& d);

// Runs until the process ends. The sleep comes first, so the first sample is taken about 100 ms
// after the start, and the time a tick takes, a dump included, is added to the interval.
void heartbeat_thread() {
    for (;;) {
        platform_sleep_micros(100000);
        kv::debug::freeze_tick(wall_now());
    }
}

}  // namespace

extern "C" {

// A null pointer removes all callbacks. Call it before the start, as the tick thread reads the
// table without a lock.
void freeze_heartbeat_set_sources(const FreezeSources* sources) { s_sources = sources ? *sources : FreezeSources{}; }

int freeze_heartbeat_running(void) { return s_started.load(); }

// This is a flag and not a counter: one call with 0 ends the hold, however many calls set it.
void freeze_heartbeat_hold(int on) { s_hold.store(on ? 1 : 0); }

// Has to run on the emulation thread, whose handle is taken here. Once the watchdog runs, further
// calls change nothing, not even the backend name.
void freeze_heartbeat_start(const char* backend) {
    if (s_started.load()) return;
    if (backend && backend[0]) std::snprintf(s_backend, sizeof s_backend, "%s", backend);
    // Stored before the thread is created, so the first tick already finds it.
    s_main_thread = platform_thread_handle();
    s_have_main_thread = true;
    // The thread constructor throws when the system refuses a thread. The program then goes on
    // without a watchdog, and s_started stays 0.
    try {
        std::thread(heartbeat_thread).detach();
        s_started.store(1);
    } catch (...) {
        std::fprintf(stderr, "kelvaroth: the freeze watchdog thread could not be started\n");
    }
}

// Returns 1 when the caller has to write a dump now and then report the outcome to
// freeze_dump_policy_record_result. Wedged samples are grouped into episodes: the first opens one,
// the following ones stay silent, and 20 healthy samples in a row close it. That way a freeze
// lasting minutes does not produce a dump at every tick.
int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int fatal) {
    // After a fatal error no automatic dump is asked for, and the policy's state is left
    // untouched.
    if (fatal || !p) return 0;
    if (kind == kWedgeHealthy) {
        // Healthy samples count only while an episode is open, and any wedged sample sets the
        // streak back to zero. At ten ticks a second, 20 of them are about two seconds.
        if (p->episode_active && ++p->healthy_streak >= 20) {
            p->healthy_streak = 0;
            p->episode_kind = 0;
            p->episode_active = 0;
        }
        return 0;
    }
    if (kind != kWedgeHardFreeze && kind != kWedgeReentryStorm && kind != kWedgeSlowFrames && kind != kWedgeSpinFreeze)
        return 0;
    p->healthy_streak = 0;
    if (p->episode_active) {
        // Inside an open episode only a change to a hard freeze may ask again. Slow frames that
        // turn into a standstill can thus give two dumps, while the opposite order gives one.
        if (kind != kWedgeHardFreeze || p->episode_kind == kWedgeHardFreeze) return 0;
        p->episode_kind = kWedgeHardFreeze;  // escalation
    } else {
        p->episode_active = 1;
        p->episode_kind = kind;
        if (kind != kWedgeHardFreeze) {
            // The episode is already open at this point, so a suppressed wedge is counted once per
            // episode and not at every tick.
            if (p->other_disabled) {
                ++p->suppressed;
                return 0;
            }
            p->pending_kind = kind;
            return 1;
        }
    }
    // Reached both by a new hard freeze and by an escalation. Hard freezes have their own switch,
    // so an earlier dump of another kind does not use up theirs.
    if (p->hard_disabled) {
        ++p->suppressed;
        return 0;
    }
    p->pending_kind = kWedgeHardFreeze;
    return 1;
}

// Completes a request made by the observer; with nothing pending it does nothing. A successful
// dump switches its class off for good, hard freezes or all other kinds, so at most one of each is
// written.
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int written) {
    if (!p || p->pending_kind == 0) return;
    const bool hard = p->pending_kind == kWedgeHardFreeze;
    if (written) {
        (hard ? p->hard_disabled : p->other_disabled) = 1;
        ++p->dumps_written;
    } else {
        ++p->dumps_failed;
        uint32_t& failures = hard ? p->hard_failures : p->other_failures;
        // On an unwritable disk, a lasting freeze is tried at three ticks in a row; the third
        // failure switches the class off, and the next tick counts one suppressed event.
        if (++failures >= 3) (hard ? p->hard_disabled : p->other_disabled) = 1;
        p->healthy_streak = 0;
        // Closing the episode is what allows the retry, because inside an open one the next sample
        // would be ignored.
        p->episode_kind = 0;
        p->episode_active = 0;
    }
    p->pending_kind = 0;
}

// Gives, for example, psx_freeze_dump_psx-runtime_1000_0.json. A name that does not fit is
// refused, because a cut one could lose the sequence number that keeps it unique.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch, uint32_t sequence) {
    if (!buf || size == 0 || !backend) return 0;
    const int n = std::snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch, sequence);
    return n > 0 && size_t(n) < size ? 1 : 0;
}

// Takes the newer sample first. The order of the tests is the order of severity, and the first
// match wins.
uint32_t freeze_classify(const HeartbeatSample& n, const HeartbeatSample& o) {
    // Also guards the division below: past this line at least one frame has gone by.
    if (n.frame <= o.frame) return kWedgeHardFreeze;
    const uint64_t dframe = n.frame - o.frame;
    // A counter that went backwards counts as no change instead of wrapping to a huge difference.
    const uint64_t dre = n.reentry_blocks > o.reentry_blocks ? n.reentry_blocks - o.reentry_blocks : 0;
    // Integer division, so exactly 20000 blocks per frame still pass: 200000 over 10 frames is no
    // storm, 200010 is.
    if (dre / dframe > 20000) return kWedgeReentryStorm;
    // Fewer than 10 frames in almost two seconds, where a guest at 60 frames a second would show
    // more than 100.
    if (dframe < 10) return kWedgeSlowFrames;
    // Frames still advance, but the current function, the last store and the dirty instruction
    // count have all stayed the same across the window.
    if (n.cur_fn == o.cur_fn && n.store_pc == o.store_pc && n.dirty_insns == o.dirty_insns) return kWedgeSpinFreeze;
    return kWedgeHealthy;
}

const char* freeze_wedge_name(uint32_t kind) {
    switch (kind) {
    case kWedgeHardFreeze: return "hard_freeze";
    case kWedgeReentryStorm: return "reentry_storm";
    case kWedgeSlowFrames: return "slow_frames";
    case kWedgeFatal: return "fatal";
    case kWedgeSpinFreeze: return "spin_freeze";
    case kWedgeHealthy: return "";
    default: return "unknown";
    }
}

// Appends one JSON object and returns the new end position, or pos unchanged if there is no room
// to begin. The "len" written is the number of bytes that could be read; for an unreadable address
// the object is still complete, with an empty hex text.
int hb_append_ram_peek(char* buf, int pos, size_t size, uint32_t address, uint32_t length) {
    if (!buf || pos < 0 || size_t(pos) >= size) return pos;
    const uint8_t* src = nullptr;
    const uint32_t len = peek_len(address, length, &src);
    Text t{buf, size, size_t(pos)};
    t.add("{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", address, int(len));
    for (uint32_t i = 0; i < len; ++i) t.add("%02x", src[i]);
    t.add("\"}");
    return int(t.pos);
}

// Writes the members "cpu", "scratchpad" and "ram_peeks" without enclosing braces, so the caller
// has to place them inside an object. With no CPU or no scratchpad the layout is the same and the
// values are zero.
int hb_format_cpu_scratchpad(char* buf, size_t size) {
    if (!buf) return 0;
    if (size < 64) {
        if (size) buf[0] = '\0';
        return 0;
    }
    buf[0] = '\0';
    const CPUState* c = debug_cpu_ptr;
    Text t{buf, size};
    // Coprocessor 0 registers 12, 13 and 14 are the status, the cause and the exception address.
    // Bit 0 of the status is the interrupt enable, and bit 10 the mask of the hardware interrupt
    // line.
    const uint32_t sr = c ? c->cop0[12] : 0;
    t.add("  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
          "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
          c ? c->pc : 0, c ? c->hi : 0, c ? c->lo : 0, sr, c ? c->cop0[13] : 0, c ? c->cop0[14] : 0, sr & 1u,
          (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) t.add("%s\"0x%08X\"", i ? "," : "", c ? c->gpr[i] : 0);
    t.add("]},\n  \"scratchpad\":\"");
    const uint8_t* sp = memory_get_scratchpad_ptr();
    for (int i = 0; i < 1024; ++i) t.add("%02x", sp ? sp[i] : 0);
    t.add("\",\n  \"ram_peeks\":{\"ra\":");
    const uint32_t ra = c ? c->gpr[31] : 0, s0 = c ? c->gpr[16] : 0;
    // Shows 32 bytes on each side of the return address: for 0x80010018 the range from 0x8000FFF8
    // up to 0x80010038. Below 32 the subtraction would wrap, so the peek starts at the address
    // itself. The result goes back into t.pos, because the helper writes through its own builder.
    t.pos = size_t(hb_append_ram_peek(buf, int(t.pos), size, ra < 32 ? (ra & ~3u) : ((ra & ~3u) - 32), 64));
    t.add(",\"s0\":");
    t.pos = size_t(hb_append_ram_peek(buf, int(t.pos), size, s0 < 16 ? (s0 & ~3u) : ((s0 & ~3u) - 16), 48));
    t.add(",\"jal_target\":");
    uint32_t jal = 0, jal_len = 0;
    if (ra > 7) {
        // A MIPS call returns behind its delay slot, so the call instruction lies 8 bytes before
        // the return address.
        const uint32_t site = (ra & ~3u) - 8;
        const uint32_t insn = peek_word(site);
        // This range holds the jump opcodes 2 and 3. Word 0x0C008000 at 0x80010000 has index
        // 0x8000, which shifted by two gives 0x20000 and with the top four bits of the site
        // 0x80020000. A call through a register does not match, and the peek is then empty.
        if (insn >= 0x08000000u && insn <= 0x0FFFFFFFu) {
            jal = (site & 0xF0000000u) | ((insn & 0x03FFFFFFu) << 2);
            jal_len = 64;
        }
    }
    t.pos = size_t(hb_append_ram_peek(buf, int(t.pos), size, jal, jal_len));
    t.add(",\"overlay_80165000\":");
    t.pos = size_t(hb_append_ram_peek(buf, int(t.pos), size, 0x80165000u, memory_get_ram_ptr() ? 64 : 0));
    t.add("}");
    return int(t.pos);
}

// Writes the watched thread's stack as a JSON array, which is empty when no thread was registered
// or the capture yields nothing. A frame without a symbol still gets its depth and address.
void freeze_dump_main_stack_json(FILE* f) {
    if (!f) return;
    uintptr_t frames[128];
    const int n = s_have_main_thread ? platform_capture_thread_stack(s_main_thread, frames, 128) : 0;
    std::fputc('[', f);
    for (int i = 0; i < n && frames[i] != 0; ++i) {
        std::fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, (unsigned long long)frames[i]);
        PlatformSymbol sym;
        if (platform_symbolize(frames[i], &sym)) {
            // One buffer serves both names, as each is printed before the next is cleaned.
            char clean[511];
            if (sym.name[0])
                std::fprintf(f, ",\"symbol\":\"%s\",\"displacement\":%llu", json_plain(clean, sizeof clean, sym.name),
                             (unsigned long long)sym.displacement);
            if (sym.module[0])
                std::fprintf(f, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", json_plain(clean, sizeof clean, sym.module),
                             (unsigned long long)(frames[i] - sym.module_base));
        }
        std::fputc('}', f);
    }
    std::fputc(']', f);
}

// Writes the newest frames, at most cap of them, oldest first. A missing history gives an empty
// array, so the key before it still has a value.
void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t cap) {
    if (!f) return;
    const uint64_t count = s_history_count;
    if (!s_frame_history || cap == 0 || count == 0) {
        std::fputs("[]", f);
        return;
    }
    // With 5000 frames counted and a cap of 3600 the start is frame 1400. The next line moves it
    // further up if the ring no longer reaches back that far.
    uint64_t first = count > cap ? count - cap : 0;
    if (count > kFrameHistorySize && count - kFrameHistorySize > first) first = count - kFrameHistorySize;
    std::fputc('[', f);
    bool any = false;
    for (uint64_t fr = first; fr < count; ++fr) {
        const FrameHistoryRecord& r = s_frame_history[fr % kFrameHistorySize];
        // A slot is found by the frame number modulo the ring size and is skipped if it holds
        // another frame. The comma therefore depends on any and not on the loop index.
        if (r.frame != uint32_t(fr)) continue;
        std::fprintf(f,
                     "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                     "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                     "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,\"disp\":{\"x\":%u,"
                     "\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                     any ? "," : "", r.frame, r.verify, r.sr, r.cause, r.epc, r.istat, r.imask, r.pad, r.sio_stat,
                     r.sio_ctrl, r.dispatch_count, (unsigned long long)r.total_dispatches, r.disp_x, r.disp_y,
                     r.disp_w, r.disp_h, unsigned(r.disp_off), r.last_func);
        any = true;
    }
    std::fputc(']', f);
}

// This program keeps no dirty-RAM block log, so the section holds no entry.
void debug_server_freeze_dump_dirty_block_json(FILE* f, uint32_t) {
    if (f) std::fputs("[]", f);
}

void freeze_heartbeat_fatal_dump(const char*) {
    int expected = 0;
    // The exchange lets only the first of several callers through, even at the same moment. The
    // latch is set before the writing, so a failed fatal dump is not repeated.
    if (!s_fatal_dumped.compare_exchange_strong(expected, 1)) return;
    const CoreDiag d = read_diag();
    s_last_wedge_kind = kWedgeFatal;
    write_dump(wall_now(), s_frame_count, psx_get_cycle_count(), d.reentry, g_debug_current_func_addr,
               g_debug_last_store_pc, i_stat, i_mask, d.in_exc, d.total_checks, d.dispatches, d.exc_entries,
               d.sio_stat, d.sio_ctrl, d.card_active, d.mc_max, d.tx_writes);
}

}  // extern "C"

namespace {

// Whether the calling thread is the one the watchdog watches.
bool on_main_thread() { return s_have_main_thread && platform_thread_handle() == s_main_thread; }

// Returns 1 only when the whole file was written and closed. Runs on the watchdog thread or on the
// thread that reported the fatal error.
int write_dump(int64_t wall, uint64_t frame, uint64_t cycle, uint64_t reentry, uint32_t cur_fn, uint32_t store_pc,
               uint32_t istat, uint32_t imask, uint32_t in_exc, uint64_t total_checks, uint32_t dispatches,
               uint64_t exc_entries, uint32_t sio_stat, uint32_t sio_ctrl, int32_t card_active, int32_t mc_max,
               uint32_t tx_writes) {
    int expected = 0;
    if (!s_dump_in_progress.compare_exchange_strong(expected, 1)) return 0;
    // Gives the flag back on every return path, after the file has been closed.
    struct Release {
        ~Release() { s_dump_in_progress.exchange(0); }
    } release;
    const uint32_t sequence = s_dump_sequence.fetch_add(1);
    char path[128];
    if (!freeze_dump_format_path(path, sizeof path, s_backend, (long long)wall, sequence)) return 0;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: cannot create the freeze dump %s\n", path);
        return 0;
    }
    // The stream uses this buffer until fclose, so it must outlive every write. Being static, it
    // also stays off the stack of a thread that may be in trouble.
    static char s_iobuf[65536];
    std::setvbuf(f, s_iobuf, _IOFBF, sizeof s_iobuf);
    const uint32_t kind = s_last_wedge_kind;
    std::fprintf(
        f,
        "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n"
        "  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n  \"total_checks\":%llu,\n"
        "  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"exception_entries\":%llu,\n"
        "  \"exception_reentry_blocks\":%llu,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n"
        "  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n"
        "  \"tx_writes\":%d,\n  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n"
        "  \"dirty_pump_max_gap_insns\":%llu,\n  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n"
        "  \"tcp_clients_dropped\":%u,\n  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
        "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
        "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n  \"caps\":{\"wtrace_all\":%u,\"wtrace\":%u,\"frames\":%u,"
        "\"sio_pc\":%u,\"thread\":%u,\"restore\":%u,\"fn_entry\":%u,\"dirty_block\":%u},\n",
        s_backend, (long long)wall, (unsigned long long)frame, (unsigned long long)cycle, cur_fn, store_pc,
        (unsigned long long)total_checks, dispatches, int(in_exc), (unsigned long long)exc_entries,
        (unsigned long long)reentry, sio_stat & 0xFFFFu, sio_ctrl & 0xFFFFu, int(card_active), istat, imask,
        int(mc_max), int(tx_writes), (unsigned long long)g_dirty_ram_blocks_run,
        (unsigned long long)g_dirty_ram_insns_run, (unsigned long long)g_dirty_pump_max_gap_insns,
        (unsigned long long)g_dirty_pump_count, (unsigned long long)tcp_stall_ms(), tcp_drops(),
        (unsigned long long)g_psx_bail_first, (unsigned long long)g_psx_bail_resolved,
        (unsigned long long)g_psx_bail_flattened, (unsigned long long)g_delivery_stats.bail_anomaly,
        s_sources.present_slow_count ? s_sources.present_slow_count() : 0u,
        s_sources.present_vsync_disabled ? s_sources.present_vsync_disabled() : 0, kind, freeze_wedge_name(kind),
        262144u, 65536u, 3600u, 65536u, 65536u, 65536u, 65536u, 262144u);
    std::fputs("  \"heartbeat_ring\":[\n", f);
    {
        static char s_ring_text[kTextSize];
        Text t{s_ring_text, sizeof s_ring_text};
        ring_lines(t);
        std::fwrite(s_ring_text, 1, t.pos, f);
    }
    std::fputs("  ],\n", f);
    // The caps repeat the figures of the "caps" member written above; change both together. Each
    // section ends with a comma because "main_stack" always follows.
    static const struct {
        const char* key;
        uint32_t cap;
    } kSections[] = {{"wtrace_all", 262144}, {"wtrace", 65536},        {"frame_history", 3600},
                     {"sio_pc_trace", 65536}, {"thread_trace", 65536}, {"restore_trace", 65536},
                     {"fn_entry", 65536},     {"dirty_block", 262144}};
    for (const auto& s : kSections) {
        std::fprintf(f, "  \"%s\":", s.key);
        // A string_view compares characters, where comparing two const char pointers would compare
        // addresses.
        const std::string_view key = s.key;
        if (key == "frame_history")
            debug_server_freeze_dump_frame_history_json(f, s.cap);
        else if (key == "dirty_block")
            debug_server_freeze_dump_dirty_block_json(f, s.cap);
        else
            std::fputs("[]", f);  // the server keeps none of these traces in this program
        std::fputs(",\n", f);
    }
    std::fputs("  \"main_stack\":", f);
    const bool other_thread = !on_main_thread();
    // A hard freeze gets a single stack. The other wedges still move, so eight stacks about 2 ms
    // apart show where the time goes. On the watched thread itself the samples would only repeat
    // this function, and a fatal dump leaves both arrays empty.
    if (kind == kWedgeHardFreeze) {
        freeze_dump_main_stack_json(f);
        std::fputs(",\n  \"main_stack_samples\":[]", f);
    } else {
        std::fputs("[],\n  \"main_stack_samples\":", f);
        if ((kind == kWedgeReentryStorm || kind == kWedgeSlowFrames || kind == kWedgeSpinFreeze) && other_thread) {
            std::fputc('[', f);
            for (int i = 0; i < 8; ++i) {
                if (i) std::fputc(',', f);
                freeze_dump_main_stack_json(f);
                platform_sleep_micros(2000);
            }
            std::fputc(']', f);
        } else {
            std::fputs("[]", f);
        }
    }
    static char s_cpu_text[6144];
    hb_format_cpu_scratchpad(s_cpu_text, sizeof s_cpu_text);
    // The comma separates the stack samples from the CPU members, which bring no braces of their
    // own.
    std::fprintf(f, "\n,\n%s\n}\n", s_cpu_text);
    // The error flag has to be read while the stream is still open. fclose stands first in the
    // condition below so that it runs in either case, and it can itself fail on the last flush.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
        // An incomplete file is removed, so that the policy's retry does not leave broken JSON
        // behind.
        std::remove(path);
        std::fprintf(stderr, "kelvaroth: could not write the freeze dump %s\n", path);
        return 0;
    }
    return 1;
}

// Builds the whole file in memory and then replaces the previous one. The figures come from the
// tick's sample and diagnostics where those hold them, and otherwise from the globals as they
// stand now.
void heartbeat_write(const HeartbeatSample& s, const CoreDiag& d) {
    Text t{s_text, sizeof s_text};
    uint32_t b_ra = 0, b_wild = 0, b_ssp = 0, b_gsp = 0, b_unique = 0;
    uint64_t b_count = 0;
    psx_bail_ledger_top(&b_ra, &b_wild, &b_ssp, &b_gsp, &b_count, &b_unique);
    uint16_t t1_count = 0, t1_target = 0;
    uint32_t t1_mode = 0;
    uint64_t t1_fired = 0;
    // Read again because the sample lacks the target and the mode; the count may therefore differ
    // a little from the one in the ring.
    timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
    t.add("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n"
          "  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n  \"total_checks\":%llu,\n"
          "  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"post_exception_cooldown\":%d,\n"
          "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n  \"sio_irq_pending\":%d,\n"
          "  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n"
          "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
          s_backend, (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycle, s.cur_fn, s.store_pc,
          (unsigned long long)d.total_checks, d.dispatches, int(d.in_exc), int(d.cooldown),
          (unsigned long long)d.exc_entries, (unsigned long long)d.reentry, int(d.sio_pending), int(d.sio_countdown),
          d.sio_stat & 0xFFFFu, d.sio_ctrl & 0xFFFFu, int(d.card_active), s.istat, i_mask, int(d.mc_max),
          int(d.tx_writes));
    // The clock source is bits 8 and 9 of the timer mode, and the interrupt on target is bit 4:
    // mode 0x0110 gives 1 for both.
    t.add("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
          "  \"dirty_pump_count\":%llu,\n  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n"
          "  \"t1_clock_src\":%u,\n  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n",
          (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
          (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count, unsigned(t1_count),
          unsigned(t1_target), t1_mode & 0xFFFFu, (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u,
          (unsigned long long)t1_fired);
    t.add("  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
          "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n"
          "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n"
          "  \"bail_first_in_exc\":%u,\n  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n"
          "  \"ra_tw_prev_ra\":\"0x%08X\",\n  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n",
          b_ra, b_wild, b_ssp, b_gsp, (unsigned long long)b_count, b_unique, g_bail_first_site_ra,
          g_bail_first_wild_pc, g_bail_first_frame, g_bail_first_in_exc, g_ra_tw_latched, g_ra_tw_site, g_ra_tw_pc,
          g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc, g_ra_tw_sp);
    // The fixed limit of 2 matches the dump policy, one hard freeze and one dump of any other
    // kind; it changes only if the policy does.
    t.add("  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
          "  \"irq_deliver_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n"
          "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n"
          "  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n  \"suppressed_freeze_events\":%u,\n"
          "  \"automatic_freeze_dump_limit\":%u,\n",
          (unsigned long long)g_vblank_raise_count, (unsigned long long)g_delivery_stats.vblank_deliver,
          (unsigned long long)g_vblank_ack_count, (unsigned long long)g_delivery_stats.irq_deliver,
          (unsigned long long)s.tcp_ms, tcp_drops(), (unsigned long long)g_psx_bail_first,
          (unsigned long long)g_psx_bail_resolved, (unsigned long long)g_psx_bail_flattened,
          (unsigned long long)g_delivery_stats.bail_anomaly, s_dump_policy.dumps_written, s_dump_policy.dumps_failed,
          s_dump_policy.suppressed, 2u);
    if (const char* reason = fatal_reason()) {
        char esc[384];
        escape_reason(esc, sizeof esc, reason);
        t.add("  \"fatal\":\"%s\"", esc);
    } else {
        t.add("  \"fatal\":null");
    }
    t.add(",\n  \"ring\":[\n");
    ring_lines(t);
    t.add("  ],\n");
    static char s_cpu_text[6144];
    hb_format_cpu_scratchpad(s_cpu_text, sizeof s_cpu_text);
    t.add("%s\n}\n", s_cpu_text);
    // The text goes to a temporary name first and is then renamed, so a reader does not meet a
    // half-written file. If the write fails, the previous heartbeat stays in place.
    if (!platform_write_file_now("psx_freeze_heartbeat.json.tmp", s_text, t.pos)) return;
    (void)std::rename("psx_freeze_heartbeat.json.tmp", "psx_freeze_heartbeat.json");
}

}  // namespace

namespace kv::debug {

// One step of the watchdog; the order matters. The sample enters the ring before the comparison,
// the verdict goes through the policy before any dump, and the heartbeat comes last so that it
// already counts this tick's dump.
void freeze_tick(int64_t wall_clock) {
    const CoreDiag d = read_diag();
    const HeartbeatSample s = take_sample(d, wall_clock);
    s_ring[s_ring_head] = s;
    s_ring_head = (s_ring_head + 1) % kRingSize;
    uint32_t kind = kWedgeHealthy;
    // The count before this sample, which tells the very first tick, when there is no earlier
    // frame number to compare with.
    const uint32_t before = s_ring_count;
    if (s_ring_count < kRingSize) ++s_ring_count;
    // A pause the program chose, or a frame counter that started again (a new session), is no
    // freeze: the window starts afresh once the emulation runs again.
    if (s_hold.load() != 0 || (before > 0 && s.frame < s_last_frame))
        s_free_run = 0;
    else
        ++s_free_run;
    // Updated during a hold as well, so the first free tick is compared with the latest frame and
    // not with one from before the pause.
    s_last_frame = s.frame;
    // More than 19 free samples in a row are needed, so the older sample too was taken while the
    // emulation ran.
    if (before >= kWindow && s_free_run > kWindow) {
        // The head already points past the new sample. With the head at 20 the newest is in slot
        // 19 and the older one in slot 1, 18 intervals back. Adding kRingSize keeps the unsigned
        // subtraction from going below zero.
        const HeartbeatSample& older = s_ring[(s_ring_head + kRingSize - kWindow) % kRingSize];
        kind = freeze_classify(s, older);
    }
    // Held ticks and ticks of the warm-up are passed on as healthy. One held tick and the 19 free
    // ones after it make 20, which closes an open episode.
    if (freeze_dump_policy_observe(&s_dump_policy, kind, fatal_reason() != nullptr)) {
        s_last_wedge_kind = kind;
        const int ok = write_dump(s.wall, s.frame, s.cycle, s.reentry_blocks, s.cur_fn, s.store_pc, i_stat, i_mask,
                                  d.in_exc, d.total_checks, d.dispatches, d.exc_entries, d.sio_stat, d.sio_ctrl,
                                  d.card_active, d.mc_max, d.tx_writes);
        // Must follow every request from the observer, because the switches, the counters and the
        // pending kind are settled only here.
        freeze_dump_policy_record_result(&s_dump_policy, ok);
    }
    heartbeat_write(s, d);
}

// Makes the calling thread the watched one and clears the ring, the policy and the fatal latch.
// The callbacks and the started flag are kept, so tests drive freeze_tick directly with their own
// clock values.
void freeze_reset_for_tests() {
    std::memset(s_ring, 0, sizeof s_ring);
    s_ring_head = s_ring_count = 0;
    s_free_run = 0;
    s_last_frame = 0;
    s_hold.store(0);
    s_dump_policy = FreezeDumpPolicy{};
    s_last_wedge_kind = 0;
    s_dump_sequence.store(0);
    s_fatal_dumped.store(0);
    std::snprintf(s_backend, sizeof s_backend, "%s", "psx-runtime");
    s_have_main_thread = true;
    s_main_thread = platform_thread_handle();
}

}  // namespace kv::debug
