// Load/store shadow: trace, bus hooks, overlay shadow ownership, block- and function-level
// comparisons against the interpreter; the interpreter/compiled boundary probe.
#include "runtime/core/ls_shadow.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "platform/fiber.h"
#include "runtime/core/ports.h"
#include "runtime/core/clock.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp.h"
#include "runtime/core/title.h"

extern "C" {
// Selects what the bus hooks do: 0 passes values through, 1 appends each operation to the trace, 2
// answers from the trace and checks against it.
int g_ls_mode = 0;
// Raised together with mode 2. The entry points test it as well, so no recording starts while a
// replay is running.
int g_ls_replay_active = 0;
int g_ls_suppress_record = 0;
// While non-zero, ls_at_leader still closes and replays an open block but starts no new one.
int g_ls_dirty_observe = 0;
}

namespace {

// Bounds the function replay. A guest loop that never arrives at the stop address ends here and is
// reported as "path-cap".
constexpr uint32_t kFuncStepCap = 250000;
constexpr uint32_t kBlockStepCap = 512;
constexpr uint32_t kCodeLo = 0x10000;  // code below 64 KiB is the kernel's
// Exclusive end of main RAM, 2 MiB.
constexpr uint32_t kCodeHi = 0x200000;

// Which half of the overlay shadow holds the hooks. Block recording starts only when this is
// kOwnerFree.
enum : int { kOwnerFree = 0, kOwnerRecord = 1, kOwnerReplay = 2 };

// First block-level divergence. Once found is set, ls_at_leader does no more work until
// ls_shadow_reset, so the values stay as latched. "expected" comes from the interpreter and
// "actual" from the compiled code.
struct BlockDiv {
    uint8_t found;
    uint32_t kind, frame, block, pc, addr, expected, actual;
    uint64_t blocks_checked;
};

// Block level: the operations recorded by compiled code, the replay's verdict, who owns the
// bus hooks, and the first divergence with the trace that led to it.
struct BlockShadow {
    // Number of valid entries in s_ls_trace. A replay leaves it alone and moves only trace_idx.
    uint32_t trace_n;
    // Next entry the replay has to match. The replay has consumed the whole recording when this
    // equals trace_n.
    uint32_t trace_idx;
    // Set when an operation did not fit. The trace is then only a prefix of what ran, so the
    // comparisons refuse it.
    uint8_t overflow;
    uint8_t mismatch;
    uint8_t m_kind;
    uint32_t m_pc, m_addr, m_exp, m_act;
    // The replay asked for an operation after the last recorded one.
    uint8_t replay_done;
    // Address of the instruction being replayed, set before each step so that a mismatch raised
    // inside a bus hook can name its origin.
    uint32_t cur_pc;
    int shadow_owner;  // kOwner*
    uint8_t shadow_saw_exception;
    // Inclusive frame window. frame_hi of 0 turns the block level off.
    uint32_t frame_lo, frame_hi;
    int record_only;
    // Registers at the block's leader, before its first instruction; the replay starts from a copy
    // of them.
    CPUState R0;
    uint32_t block;
    // A block recording is open and waits for the next leader to close it.
    uint8_t prev_valid;
    BlockDiv div;
    int div_idx;
    PsxLsEntry div_trace[PSX_LS_DIV_TRACE];
    uint32_t div_trace_n;
};

// First function-level divergence plus running counters. The skipped_* counters say why a dispatch
// gave no comparison, and segments_checked also counts segments that were only recorded.
struct FuncDiv {
    uint32_t found, kind;
    uint32_t frame, entry, pc, addr, expected, actual, reg;
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
    uint32_t trace_ops, replay_ops, steps;
};

// Function level: one guest function recorded from its dispatch and replayed whole.
struct FuncShadow {
    uint32_t frame_lo, frame_hi;
    int record_only;
    // active spans ls_func_enter to ls_func_exit. recording begins later, at the first leader
    // reached while active.
    uint8_t active, recording, saw_irq;
    // dispatch_entry is the pc that ls_func_exit must present again. entry starts equal to it but
    // is replaced by the first leader, where the replay begins.
    uint32_t dispatch_entry, entry, frame;
    CPUState R0;
    FuncDiv div;
    int div_idx;
    PsxLsEntry div_trace[PSX_LS_DIV_TRACE];
    uint32_t div_trace_n;
};

// Function level also uses the trace counts, cur_pc and mismatch verdict in here, which is why the
// two levels must not record at the same time.
BlockShadow s_ls;
FuncShadow s_lsf;
// The recorded operations, shared by both levels; only the counts in BlockShadow say what
// is valid, so a reset leaves the contents.
PsxLsEntry s_ls_trace[PSX_LS_TRACE_SIZE];

// Indexed by the kind numbers passed to latch_func, so the order is fixed: 1 is a register
// difference, 8 an exhausted trace, 10 the step cap.
const char* const kFuncKindNames[] = {"none",      "gpr",       "hi",         "lo",
                                      "pc",        "write-val", "read-addr",  "write-addr",
                                      "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
// Indexed by the kinds chosen in replay_block. The numbering differs from the function level:
// "read-addr" is 5 here and 6 there.
const char* const kBlockKindNames[] = {"none",       "reg",        "hi",
                                       "lo",         "write-val",  "read-addr",
                                       "write-addr", "trace-exhausted", "compiled-extra-ops",
                                       "path-cap"};

uint32_t current_frame() { return static_cast<uint32_t>(s_frame_count); }

// Rewinds the replay and forgets its verdict but keeps trace_n and overflow, which describe the
// recording itself.
void clear_verdict() {
    s_ls.trace_idx = 0;
    s_ls.mismatch = 0;
    s_ls.m_kind = 0;
    s_ls.m_pc = s_ls.m_addr = s_ls.m_exp = s_ls.m_act = 0;
    s_ls.replay_done = 0;
}

void start_trace() {
    s_ls.trace_n = 0;
    s_ls.overflow = 0;
}

// Keeps only the first mismatch. Whatever follows it may be a mere consequence, because the replay
// has already left the recorded path.
void latch_mismatch(uint8_t kind, uint32_t addr, uint32_t exp, uint32_t act) {
    if (s_ls.mismatch) return;
    s_ls.mismatch = 1;
    s_ls.m_kind = kind;
    s_ls.m_pc = s_ls.cur_pc;
    s_ls.m_addr = addr;
    s_ls.m_exp = exp;
    s_ls.m_act = act;
}

// Stops for good at the first operation that does not fit, so the stored entries are an unbroken
// run from the start.
void append(uint8_t kind, uint32_t size, uint32_t addr, uint32_t value) {
    if (s_ls.overflow) return;
    if (s_ls.trace_n >= PSX_LS_TRACE_SIZE) {
        s_ls.overflow = 1;
        return;
    }
    s_ls_trace[s_ls.trace_n++] = {kind, static_cast<uint8_t>(size), addr, value};
}

// Up to 48 trace entries around index idx.
uint32_t copy_trace_window(int idx, PsxLsEntry* out) {
    // Starts 24 entries early to show what led up to idx. With idx 100 and 500 entries it copies
    // 76 to 123; with 110 entries only 76 to 109; with idx 10 it starts at 0.
    uint32_t start = idx > 24 ? static_cast<uint32_t>(idx - 24) : 0;
    if (start > s_ls.trace_n) start = s_ls.trace_n;
    uint32_t n = s_ls.trace_n - start;
    if (n > PSX_LS_DIV_TRACE) n = PSX_LS_DIV_TRACE;
    std::memcpy(out, s_ls_trace + start, n * sizeof(PsxLsEntry));
    return n;
}

bool in_code_range(uint32_t pc) {
    // Drops the segment bits so that cached and uncached aliases compare alike: 0x80012340 and
    // 0xA0012340 both become 0x12340, which is in range.
    const uint32_t phys = pc & 0x1FFFFFFFu;
    return phys >= kCodeLo && phys < kCodeHi;
}

// State of the debugging tools that an interpreted replay must leave as it found it.
struct SavedReport {
    uint8_t seen;
    uint32_t pc, insn;
    const char* reason;
    uint32_t last_store_pc, current_func;
    SavedReport()
        : seen(g_unsupported_seen), pc(g_unsupported_pc), insn(g_unsupported_insn), reason(g_unsupported_reason),
          last_store_pc(g_debug_last_store_pc), current_func(g_debug_current_func_addr) {}
    // Must be called explicitly after the replay, as there is no destructor doing it. Otherwise
    // stores and unsupported instructions met by the replay would appear in the debugging tools as
    // real ones.
    void restore() const {
        g_unsupported_seen = seen;
        g_unsupported_pc = pc;
        g_unsupported_insn = insn;
        g_unsupported_reason = reason;
        g_debug_last_store_pc = last_store_pc;
        g_debug_current_func_addr = current_func;
    }
};

// Clears the old verdict before switching the hooks over, since a mismatch left set would end the
// new replay after one instruction.
void enter_replay_mode() {
    s_ls.trace_idx = 0;
    clear_verdict();
    g_ls_replay_active = 1;
    g_ls_mode = 2;
}

void leave_replay_mode() {
    g_ls_mode = 0;
    g_ls_replay_active = 0;
}

// ---- block level ----

void replay_block(uint32_t leader) {
    // Runs the interpreter on a copy of the registers taken at the leader, with the hooks feeding
    // it the recorded reads, up to the leader that closed the block. The live CPU state is not
    // touched.
    CPUState copy = s_ls.R0;
    const SavedReport saved;
    enter_replay_mode();
    uint32_t pc = s_ls.block | 0x80000000u;
    for (uint32_t steps = 0; steps < kBlockStepCap; ++steps) {
        // The test waits for the first instruction because a block that loops to itself has leader
        // equal to its own start, and would otherwise end before running anything.
        if (steps > 0 && (pc & 0x1FFFFFFFu) == (leader & 0x1FFFFFFFu)) break;
        s_ls.cur_pc = pc;
        uint32_t next = pc + 4;
        const int ended = exec_one_fetched(&copy, pc, fetch_word(pc & 0x1FFFFFFFu), &next);
        // An ended instruction also closes the block replay. Unlike the function replay, it does
        // not go on at copy.pc.
        if (s_ls.mismatch || s_ls.replay_done || ended) break;
        pc = next;
    }
    leave_replay_mode();
    saved.restore();
    ++s_ls.div.blocks_checked;
    if (!s_ls.mismatch && !s_ls.replay_done) return;
    // 7 is "trace-exhausted" and stands when no mismatch was latched. Otherwise the latched kind
    // is translated: 1 to 5, 2 to 6, and the rest to 4, the written value.
    uint32_t kind = 7;
    if (s_ls.mismatch) kind = s_ls.m_kind == 1 ? 5 : s_ls.m_kind == 2 ? 6 : 4;
    s_ls.div.found = 1;
    s_ls.div.kind = kind;
    s_ls.div.frame = current_frame();
    s_ls.div.block = s_ls.block | 0x80000000u;
    // m_pc is filled only by a mismatch. For an exhausted trace the instruction that asked for too
    // much is still in cur_pc.
    s_ls.div.pc = s_ls.mismatch ? s_ls.m_pc : s_ls.cur_pc;
    s_ls.div.addr = s_ls.m_addr;
    s_ls.div.expected = s_ls.m_exp;
    s_ls.div.actual = s_ls.m_act;
    // After a wrong written value the index has already moved on, so the offending entry is the
    // one before it; after an address mismatch it is the entry itself.
    s_ls.div_idx = static_cast<int>(s_ls.trace_idx);
    s_ls.div_trace_n = copy_trace_window(s_ls.div_idx, s_ls.div_trace);
}

// ---- function level ----

void latch_func(uint32_t kind, uint32_t frame, uint32_t entry, uint32_t pc, uint32_t addr, uint32_t expected,
                uint32_t actual, uint32_t reg, uint32_t steps) {
    // Runs at most once between resets, because ls_func_enter starts no segment after found is
    // set. The operation counts come from the shared trace in s_ls.
    s_lsf.div.found = 1;
    s_lsf.div.kind = kind;
    s_lsf.div.frame = frame;
    s_lsf.div.entry = entry;
    s_lsf.div.pc = pc;
    s_lsf.div.addr = addr;
    s_lsf.div.expected = expected;
    s_lsf.div.actual = actual;
    s_lsf.div.reg = reg;
    s_lsf.div.trace_ops = s_ls.trace_n;
    s_lsf.div.replay_ops = s_ls.trace_idx;
    s_lsf.div.steps = steps;
    s_lsf.div_idx = static_cast<int>(s_ls.trace_idx);
    s_lsf.div_trace_n = copy_trace_window(s_lsf.div_idx, s_lsf.div_trace);
}

// Interprets the recorded function from its first leader, then compares the end state with the
// compiled one. Differences in memory operations surface first, through the hooks; registers are
// looked at only when the whole trace matched.
void lsf_replay_and_compare(const CPUState* compiled, uint32_t frame, uint32_t entry) {
    CPUState copy = s_lsf.R0;
    const SavedReport saved;
    // Cleared so that a set flag after a step can only come from this replay. The earlier value
    // returns with saved.restore().
    g_unsupported_seen = 0;
    enter_replay_mode();
    // A compiled call that left no continuation returned to its caller.
    const uint32_t stop = (compiled->pc != 0 ? compiled->pc : s_lsf.R0.gpr[31]) & 0x1FFFFFFFu;
    uint32_t pc = entry;
    uint32_t steps = 0;
    bool reached = false, unsupported = false;
    while (steps < kFuncStepCap) {
        // Both conditions are needed. Code may pass the stop address in the middle, for example
        // when a recursive call returns there, and the segment is over only when every recorded
        // operation has been consumed too.
        if ((pc & 0x1FFFFFFFu) == stop && s_ls.trace_idx == s_ls.trace_n) {
            reached = true;
            break;
        }
        s_ls.cur_pc = pc;
        uint32_t next = pc + 4;
        const int ended = exec_one_fetched(&copy, pc, fetch_word(pc & 0x1FFFFFFFu), &next);
        ++steps;
        // Tested before the mismatch so the loop ends on the instruction the interpreter could not
        // run.
        if (g_unsupported_seen) {
            unsupported = true;
            break;
        }
        if (s_ls.mismatch || s_ls.replay_done) break;
        // When the step ended a run, the interpreter has left the target in copy.pc; otherwise
        // next holds the following address.
        pc = ended ? copy.pc : next;
    }
    leave_replay_mode();
    saved.restore();
    ++s_lsf.div.segments_checked;

    // The order decides which cause is reported when several hold. An operation mismatch wins over
    // an exhausted trace, and both win over an unsupported instruction or the step cap.
    if (s_ls.mismatch) {
        const uint32_t kind = s_ls.m_kind == 1 ? 6 : s_ls.m_kind == 2 ? 7 : s_ls.m_kind == 3 ? 5 : 8;
        latch_func(kind, frame, entry, s_ls.m_pc, s_ls.m_addr, s_ls.m_exp, s_ls.m_act, 0, steps);
    } else if (s_ls.replay_done) {
        latch_func(8, frame, entry, s_ls.cur_pc, 0, 0, 0, 0, steps);
    } else if (unsupported) {
        latch_func(11, frame, entry, s_ls.cur_pc, 0, 0, 0, 0, steps);
    } else if (!reached) {
        latch_func(10, frame, entry, pc, 0, 0, 0, 0, steps);
    } else if (s_ls.trace_idx != s_ls.trace_n) {
        latch_func(9, frame, entry, pc, 0, s_ls.trace_n, s_ls.trace_idx, 0, steps);
    } else if ((pc & 0x1FFFFFFFu) != stop) {
        latch_func(4, frame, entry, pc, 0, pc, compiled->pc, 0, steps);
    } else {
        // Register 0 is left out because it is hardwired to zero. Only the lowest-numbered
        // difference is reported.
        for (uint32_t r = 1; r < 32; ++r) {
            if (copy.gpr[r] != compiled->gpr[r]) {
                latch_func(1, frame, entry, pc, 0, copy.gpr[r], compiled->gpr[r], r, steps);
                return;
            }
        }
        // Reached only when all general registers agree; a difference in hi hides one in lo.
        if (copy.hi != compiled->hi)
            latch_func(2, frame, entry, pc, 0, copy.hi, compiled->hi, 0, steps);
        else if (copy.lo != compiled->lo)
            latch_func(3, frame, entry, pc, 0, copy.lo, compiled->lo, 0, steps);
    }
}

// ---- text output ----

struct Out {
    // Appends formatted text to a caller's fixed buffer. Text that does not fit is cut, and len
    // stays below size so the terminator has a place.
    char* buf;
    size_t size;
    size_t len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (size == 0 || len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        // vsnprintf returns the length it wanted, not what it wrote. With size 100, len 90 and a
        // 25-character text, len becomes 115 and is pulled back to 99, the terminator's position.
        len += static_cast<size_t>(n);
        if (len >= size) len = size - 1;
    }
    // size is tested first because the subtraction is unsigned: with size 40 and reserve 48 it
    // would wrap to a huge number and report room.
    bool room(size_t reserve) const { return size > reserve && len < size - reserve; }
};

// An entry with a one-digit size takes 22 characters, as in "R4:80012340=0000002A", plus a comma.
// Stopping at 48 free therefore leaves space for the closing brackets.
void add_trace(Out& o, const PsxLsEntry* entries, uint32_t n) {
    for (uint32_t i = 0; i < n && o.room(48); ++i) {
        const PsxLsEntry& e = entries[i];
        o.add("%s\"%c%d:%08X=%08X\"", i == 0 ? "" : ",", e.kind ? 'W' : 'R', e.size, e.addr, e.value);
    }
}

}  // namespace

extern "C" {

// ---- overlay shadow ----

int ls_shadow_record_begin(void) {
    // Refuses without changing anything when the hooks or the shared trace are in use, including
    // by an open block recording. On success the caller must finish with ls_shadow_record_end or
    // ls_shadow_abort.
    if (s_ls.shadow_owner != kOwnerFree || g_ls_mode != 0 || g_ls_replay_active || s_lsf.active || s_ls.prev_valid)
        return 0;
    start_trace();
    clear_verdict();
    s_ls.shadow_saw_exception = 0;
    s_ls.shadow_owner = kOwnerRecord;
    g_ls_mode = 1;
    return 1;
}

int ls_shadow_record_end(uint32_t* count, int* saw_exception) {
    if (s_ls.shadow_owner != kOwnerRecord) return 0;
    g_ls_mode = 0;
    s_ls.shadow_owner = kOwnerFree;
    if (count) *count = s_ls.trace_n;
    if (saw_exception) *saw_exception = s_ls.shadow_saw_exception;
    // The hooks are released and the outputs filled even on overflow; 0 then tells the caller that
    // the trace cannot be replayed.
    return s_ls.overflow ? 0 : 1;
}

int ls_shadow_replay_begin(void) {
    // Replays whatever recording is still in the trace, so nothing else may have recorded since.
    // An overflowed one is refused.
    if (s_ls.shadow_owner != kOwnerFree || g_ls_mode != 0 || g_ls_replay_active || s_ls.overflow) return 0;
    enter_replay_mode();
    s_ls.shadow_owner = kOwnerReplay;
    return 1;
}

int ls_shadow_replay_end(uint32_t* consumed, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual) {
    if (s_ls.shadow_owner != kOwnerReplay) return 0;
    leave_replay_mode();
    s_ls.shadow_owner = kOwnerFree;
    if (consumed) *consumed = s_ls.trace_idx;
    if (kind) *kind = s_ls.m_kind;
    if (pc) *pc = s_ls.m_pc;
    if (addr) *addr = s_ls.m_addr;
    if (expected) *expected = s_ls.m_exp;
    if (actual) *actual = s_ls.m_act;
    // Success needs an exact match: every recorded operation consumed, none requested beyond the
    // end, and no mismatch.
    return (s_ls.trace_idx == s_ls.trace_n && !s_ls.replay_done && !s_ls.mismatch) ? 1 : 0;
}

// Counts recorded operations outside main RAM and the scratchpad.
uint32_t ls_shadow_recorded_io(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < s_ls.trace_n; ++i) {
        const uint32_t p = s_ls_trace[i].addr & 0x1FFFFFFFu;
        // Addresses below 8 MiB count as RAM, and 0x1F800000 to 0x1F8003FF is the scratchpad. So
        // 0x80012340 and 0x1F800010 are skipped, while the I/O register at 0x1F801070 is counted.
        if (p >= 0x800000u && (p < 0x1F800000u || p >= 0x1F800400u)) ++n;
    }
    return n;
}

// Frees the hooks from either half of the overlay shadow. The trace and the last verdict stay
// readable.
void ls_shadow_abort(void) {
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    s_ls.shadow_owner = kOwnerFree;
    s_ls.shadow_saw_exception = 0;
}

// Marks the running recording as interrupted. For a function segment this means no comparison,
// since a replay from the entry does not take the exception.
void ls_note_exception_entry(void) {
    if (s_lsf.active) s_lsf.saw_irq = 1;
    if (s_ls.shadow_owner == kOwnerRecord) s_ls.shadow_saw_exception = 1;
}

// ---- bus hooks ----

uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value) {
    // Recording is transparent: the value just read goes back to the guest unchanged.
    if (g_ls_mode == 1) {
        append(0, size, addr, value);
        return value;
    }
    if (g_ls_mode != 2) return value;
    // The 0 is only a filler. The replay loops stop after the current instruction once replay_done
    // is set.
    if (s_ls.trace_idx >= s_ls.trace_n) {
        s_ls.replay_done = 1;
        return 0;
    }
    const PsxLsEntry& e = s_ls_trace[s_ls.trace_idx];
    // Kind, width and full address must all agree. Addresses are not masked, so two aliases of the
    // same location count as different.
    if (e.kind == 0 && e.size == size && e.addr == addr) {
        ++s_ls.trace_idx;
        return e.value;
    }
    // Expected is the address the replay used and actual the recorded one. When only the width or
    // direction differs, both show the same address.
    latch_mismatch(PSX_LS_MISMATCH_READ, addr, addr, e.addr);
    return 0;
}

void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value) {
    if (g_ls_mode == 1) {
        append(1, size, addr, value);
        return;
    }
    if (g_ls_mode != 2) return;
    if (s_ls.trace_idx >= s_ls.trace_n) {
        s_ls.replay_done = 1;
        return;
    }
    const PsxLsEntry& e = s_ls_trace[s_ls.trace_idx];
    if (e.kind == 1 && e.size == size && e.addr == addr) {
        // The operation itself matched, so it is consumed before its value is judged; a wrong
        // value is then latched with the replay's value as expected.
        ++s_ls.trace_idx;
        if (e.value != value) latch_mismatch(PSX_LS_MISMATCH_WRITE_VALUE, addr, value, e.value);
        return;
    }
    latch_mismatch(PSX_LS_MISMATCH_WRITE_ADDR, addr, addr, e.addr);
}

void ls_suppress_begin(void) { ++g_ls_suppress_record; }
void ls_suppress_end(void) {
    // An unmatched end is ignored, which keeps the nesting count from going negative.
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

// ---- comparisons ----

void ls_at_leader(uint32_t pc, CPUState* cpu) {
    // An active function segment takes the hooks for itself. Its first leader takes the register
    // snapshot and starts the trace; later leaders inside it change nothing, and block comparison
    // pauses.
    if (s_lsf.active) {
        if (!s_lsf.recording && cpu != nullptr) {
            s_lsf.R0 = *cpu;
            s_lsf.entry = pc | 0x80000000u;
            start_trace();
            s_lsf.recording = 1;
            g_ls_mode = 1;
        }
        return;
    }
    if (s_ls.frame_hi == 0 || g_ls_replay_active || s_ls.div.found || s_ls.shadow_owner != kOwnerFree) return;
    const uint32_t frame = current_frame();
    if (frame < s_ls.frame_lo || frame > s_ls.frame_hi) {
        // Leaving the frame window drops the open block without replaying it.
        if (s_ls.prev_valid) {
            s_ls.prev_valid = 0;
            g_ls_mode = 0;
        }
        return;
    }
    if (s_ls.prev_valid) {
        // The recording is closed before the replay, as replay_block needs the hooks for itself
        // and returns with the mode at 0.
        s_ls.prev_valid = 0;
        g_ls_mode = 0;
        if (!s_ls.record_only && !s_ls.overflow) replay_block(pc);
    }
    // found is tested again because the replay just above may have set it.
    if (in_code_range(pc) && !g_ls_dirty_observe && !s_ls.div.found && cpu != nullptr) {
        s_ls.R0 = *cpu;
        s_ls.block = pc;
        start_trace();
        s_ls.prev_valid = 1;
        g_ls_mode = 1;
    }
}

void ls_func_enter(uint32_t pc, int have_cpu) {
    // A disabled level or an already found divergence returns without touching the skip counters.
    if (!have_cpu || s_lsf.frame_hi == 0 || s_lsf.div.found) return;
    // A dispatch made while another segment is active lands here. It is counted as a conflict and
    // the outer segment keeps running for now.
    if (g_ls_replay_active || g_ls_mode != 0 || s_lsf.active) {
        ++s_lsf.div.skipped_conflict;
        return;
    }
    if (psx_get_in_exception()) {
        ++s_lsf.div.skipped_irq;
        return;
    }
    const uint32_t frame = current_frame();
    if (frame < s_lsf.frame_lo || frame > s_lsf.frame_hi) {
        ++s_lsf.div.skipped_disabled;
        return;
    }
    if (!in_code_range(pc)) return;
    // Only arms the segment. The hooks stay off until ls_at_leader supplies the register snapshot.
    s_lsf.dispatch_entry = s_lsf.entry = pc;
    s_lsf.frame = frame;
    s_lsf.saw_irq = 0;
    s_lsf.recording = 0;
    s_lsf.active = 1;
}

void ls_func_exit(uint32_t pc, CPUState* cpu, int handled) {
    if (!s_lsf.active) return;
    g_ls_mode = 0;
    s_lsf.active = 0;
    // An exit for another pc ends the segment uncompared. If 0x80012000 dispatches 0x80013000, the
    // inner exit comes first and gives up the outer segment.
    if (s_lsf.dispatch_entry != pc) {
        s_lsf.recording = 0;
        ++s_lsf.div.skipped_conflict;
        return;
    }
    const bool recorded = s_lsf.recording != 0;
    s_lsf.recording = 0;
    // No leader was reached, the dispatch was not handled, or there is no state to compare. The
    // tests run in order, so each segment raises one counter.
    if (!recorded || !handled || cpu == nullptr) {
        ++s_lsf.div.skipped_unhandled;
    } else if (s_lsf.saw_irq) {
        ++s_lsf.div.skipped_irq;
    } else if (s_ls.overflow) {
        ++s_lsf.div.skipped_overflow;
    } else if (s_lsf.record_only) {
        ++s_lsf.div.segments_checked;
    } else {
        lsf_replay_and_compare(cpu, s_lsf.frame, s_lsf.entry);
    }
}

// Both bounds are inclusive: lo and hi of 300 select frame 300 alone. A hi of 0 switches the block
// level off.
void ls_set_window(uint32_t lo, uint32_t hi) {
    s_ls.frame_lo = lo;
    s_ls.frame_hi = hi;
}
void ls_set_record_only(int flag) { s_ls.record_only = flag; }
// Same rules as ls_set_window, for the function level.
void ls_func_set_window(uint32_t lo, uint32_t hi) {
    s_lsf.frame_lo = lo;
    s_lsf.frame_hi = hi;
}
void ls_func_set_record_only(int flag) { s_lsf.record_only = flag; }

int ls_get_diverge_json(char* buf, size_t size) {
    Out o{buf, size};
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    // A kind outside the table falls back to "none" so the lookup stays within bounds.
    const uint32_t kind = s_ls.div.kind < sizeof kBlockKindNames / sizeof *kBlockKindNames ? s_ls.div.kind : 0;
    o.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
          "\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
          s_ls.div.found, kBlockKindNames[kind], s_ls.div.frame, s_ls.div.block, s_ls.div.pc, s_ls.div.addr,
          s_ls.div.expected, s_ls.div.actual, 0, (unsigned long long)s_ls.div.blocks_checked, s_ls.frame_lo,
          s_ls.frame_hi, s_ls.div_idx);
    add_trace(o, s_ls.div_trace, s_ls.div_trace_n);
    o.add("]}");
    return static_cast<int>(o.len);
}

// Returns the length written without the terminator, or 0 for a null or empty buffer. The trace is
// the window copied at the divergence, not the live one.
int ls_get_func_json(char* buf, size_t size) {
    Out o{buf, size};
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    const FuncDiv& d = s_lsf.div;
    const uint32_t kind = d.kind < sizeof kFuncKindNames / sizeof *kFuncKindNames ? d.kind : 0;
    o.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
          "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
          "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
          "\"div_idx\":%d,\"trace\":[",
          static_cast<int>(d.found), kFuncKindNames[kind], d.frame, d.entry, d.pc, d.addr, d.expected, d.actual,
          static_cast<int>(d.reg), (unsigned long long)d.segments_checked, (unsigned long long)d.skipped_irq,
          (unsigned long long)d.skipped_overflow, (unsigned long long)d.skipped_unhandled,
          (unsigned long long)d.skipped_conflict, (unsigned long long)d.skipped_disabled, s_lsf.frame_lo,
          s_lsf.frame_hi, d.trace_ops, d.replay_ops, d.steps, s_lsf.div_idx);
    add_trace(o, s_lsf.div_trace, s_lsf.div_trace_n);
    o.add("]}");
    return static_cast<int>(o.len);
}

void ls_shadow_reset(void) {
    g_ls_mode = 0;
    g_ls_replay_active = 0;
    g_ls_suppress_record = 0;
    g_ls_dirty_observe = 0;
    // Also clears both frame windows and the record-only flags, so the two levels are off until
    // they are configured again.
    s_ls = BlockShadow{};
    s_lsf = FuncShadow{};
}

}  // extern "C"

// ---- boundary probe ----

extern "C" {
// Trip thresholds for one frame's crossings and for host stack in KiB. Zero or below disables the
// respective trip.
int g_xprobe_frame_trip = 0;
int g_xprobe_stk_kb = 0;
// No trip happens before this frame number.
int g_xprobe_warmup = 0;
// Rings indexed by sequence number & (size - 1), which requires a power-of-two size. The sequence
// numbers count all records ever pushed, so they also tell which ones have been overwritten.
PsxXprobeSummary g_xsum[PSX_XSUM_RING];
uint64_t g_xsum_seq = 0;
PsxXprobeDetail g_xdet[PSX_XDET_RING];
uint64_t g_xdet_seq = 0;
}

namespace {

constexpr uint32_t kMaxWatch = 32;
// Marks "no frame yet", for the current frame as well as for the first one with nesting.
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kCountedTarget = kv::title::kReenteredRoutine;
// Index of "RES" in op_name; the two must change together.
constexpr uint8_t kOpResolve = 6;
// How many records from before the current frame the report's detail list shows.
constexpr uint32_t kDetailLead = 24;

// The boundary probe: its watch list (read once from the environment) and the counts of the
// frame under way.
struct Xprobe {
    uint32_t watch[kMaxWatch];
    uint32_t watch_n;
    // Also set by dirty_ram_xprobe_watch_set, so an explicitly set list is not replaced by the one
    // from the switch.
    bool watch_loaded;
    bool env_read;
    // Latches the first trip; cleared by arming or resetting.
    uint8_t tripped;
};
struct XprobeFrame {
    uint32_t frame = kNoFrame;
    uint32_t crossings, a954, stk_max_kb;
    int32_t depth_max;
    uint64_t cyc_start;
    // Latched at the first crossing with a positive nesting depth and kept across frames until the
    // reset.
    uint32_t first_depth_frame = kNoFrame;
    uint64_t first_depth_cycle;
    uint64_t first_det_seq;  // first detail record of the current frame window
};
Xprobe s_xprobe;
XprobeFrame s_xf;

// Replaces the whole list. A null text gives an empty list that still counts as loaded.
void parse_watch(const char* text) {
    s_xprobe.watch_n = 0;
    s_xprobe.watch_loaded = true;
    if (text == nullptr) return;
    const char* p = text;
    while (*p != '\0') {
        if (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') {
            ++p;
            continue;
        }
        char* end = nullptr;
        // Base 0 accepts several notations: "0x80012340, 65536" yields 0x12340 and 0x10000 after
        // masking. A leading 0 means octal.
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) {
            // Skipping one character guarantees progress; without it a stray letter would loop
            // forever.
            ++p;  // not a number: ignored
            continue;
        }
        // Entries beyond kMaxWatch are parsed but dropped.
        if (s_xprobe.watch_n < kMaxWatch) s_xprobe.watch[s_xprobe.watch_n++] = static_cast<uint32_t>(v) & 0x1FFFFFFFu;
        p = end;
    }
}

void ensure_watch() {
    if (!s_xprobe.watch_loaded) parse_watch(kv::switch_text(kv::Switch::XprobeWatch));
}

// Passes the present value as the fallback, so a threshold armed earlier survives an unset switch.
void env_threshold(kv::Switch s, int* out) { *out = int(kv::switch_int_or(s, *out)); }

void push_summary() {
    PsxXprobeSummary& s = g_xsum[g_xsum_seq++ & (PSX_XSUM_RING - 1)];
    s.frame = s_xf.frame;
    s.crossings = s_xf.crossings;
    s.crossings_a954 = s_xf.a954;
    s.depth_max = s_xf.depth_max;
    s.stack_kb = s_xf.stk_max_kb;
    // Runs from the frame's first crossing to this push, which normally comes with the first
    // crossing of a later frame, so it can span more than the frame itself.
    s.cycles = psx_get_cycle_count() - s_xf.cyc_start;
}

// Host stack in use by the running code (a fiber's or the thread's), in KiB.
uint32_t host_stack_kb() {
    // The address of a local stands in for the stack pointer; volatile keeps the variable in
    // memory.
    volatile char here = 0;
    const uintptr_t pos = reinterpret_cast<uintptr_t>(&here);
    uintptr_t lo = 0, hi = 0;
    if (!platform_stack_bounds(&lo, &hi) || pos < lo || pos >= hi) return 0;
    // The stack grows downwards, so the used part lies between here and the upper bound: 20480
    // bytes give 20.
    return static_cast<uint32_t>((hi - pos) / 1024);
}

const char* op_name(uint8_t op) {
    static const char* const names[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
    return op < sizeof names / sizeof *names ? names[op] : "?";
}

}  // namespace

extern "C" {

// Arming again permits a new trip. The first noted crossing may still override these values from
// the switches.
void dirty_ram_xprobe_arm(int frame_trip, int stk_kb_trip, int warmup) {
    g_xprobe_frame_trip = frame_trip;
    g_xprobe_stk_kb = stk_kb_trip;
    g_xprobe_warmup = warmup;
    s_xprobe.tripped = 0;
}

void dirty_ram_xprobe_watch_set(const char* text) { parse_watch(text); }

int dirty_ram_xprobe_watch_get(int index, uint32_t* pc) {
    ensure_watch();
    if (index < 0 || static_cast<uint32_t>(index) >= s_xprobe.watch_n) return 0;
    if (pc) *pc = s_xprobe.watch[index];
    return 1;
}

int dirty_ram_xprobe_watch_count(void) {
    ensure_watch();
    return static_cast<int>(s_xprobe.watch_n);
}

int g_xprobe_watch(uint32_t pc) {
    ensure_watch();
    // The list holds masked addresses, so the target is masked too and matches in whichever
    // segment it is called.
    const uint32_t p = pc & 0x1FFFFFFFu;
    for (uint32_t i = 0; i < s_xprobe.watch_n; ++i)
        if (s_xprobe.watch[i] == p) return 1;
    return 0;
}

// Records one crossing to a watched target, folds it into the running frame's counts and halts
// when an armed threshold is exceeded. Returns 0 without recording when the target is not watched.
int dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t source, uint32_t site) {
    if (!g_xprobe_watch(target)) return 0;
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    const uint64_t now = psx_get_cycle_count();
    // Frames are closed lazily: the old summary is pushed when a crossing arrives in a different
    // frame, so a frame without crossings gets no summary.
    if (frame != s_xf.frame) {
        if (s_xf.frame != kNoFrame) push_summary();
        s_xf.frame = frame;
        s_xf.crossings = 1;
        s_xf.a954 = 0;
        s_xf.depth_max = 0;
        s_xf.stk_max_kb = 0;
        s_xf.cyc_start = now;
        // Taken before this crossing's own record is pushed, so it points at the first record of
        // the frame.
        s_xf.first_det_seq = g_xdet_seq;
        // Nesting is counted afresh in each frame, so depth_max does not carry over from earlier
        // ones.
        g_mixed_depth = 0;
    } else {
        ++s_xf.crossings;
    }
    if (target == kCountedTarget) ++s_xf.a954;
    if (g_mixed_depth > s_xf.depth_max) s_xf.depth_max = g_mixed_depth;
    if (g_mixed_depth > 0 && s_xf.first_depth_frame == kNoFrame) {
        s_xf.first_depth_frame = frame;
        s_xf.first_depth_cycle = now;
    }
    const uint32_t stk = host_stack_kb();
    if (stk > s_xf.stk_max_kb) s_xf.stk_max_kb = stk;

    PsxXprobeDetail& d = g_xdet[g_xdet_seq++ & (PSX_XDET_RING - 1)];
    d.frame = frame;
    d.cycle = now;
    d.source = source;
    d.target = target;
    // Site 0 keeps the first argument register, a0; other sites keep v0.
    d.arg = cpu ? (site == 0 ? cpu->gpr[4] : cpu->gpr[2]) : 0;
    d.sp = cpu ? cpu->gpr[29] : 0;
    d.ra = cpu ? cpu->gpr[31] : 0;
    d.stack_kb = stk;
    d.istat = i_stat;
    d.imask = i_mask;
    // Clamped to fit 16 bits, with negative depths shown as 0.
    d.depth = static_cast<uint16_t>(g_mixed_depth < 0 ? 0 : g_mixed_depth > 0xFFFF ? 0xFFFF : g_mixed_depth);
    d.op = kOpResolve;
    d.site = static_cast<uint8_t>(site + 20);

    // The switches are read once, at the first watched crossing and before the trip test, so they
    // already apply to it.
    if (!s_xprobe.env_read) {
        s_xprobe.env_read = true;
        env_threshold(kv::Switch::XprobeFrameTrip, &g_xprobe_frame_trip);
        env_threshold(kv::Switch::XprobeStkKb, &g_xprobe_stk_kb);
        env_threshold(kv::Switch::XprobeWarmup, &g_xprobe_warmup);
    }
    if (!s_xprobe.tripped && static_cast<int64_t>(frame) >= g_xprobe_warmup) {
        // Strictly greater: a threshold of 100 trips on the 101st crossing of the frame.
        const bool crossings = g_xprobe_frame_trip > 0 && s_xf.crossings > static_cast<uint32_t>(g_xprobe_frame_trip);
        const bool stack = g_xprobe_stk_kb > 0 && stk > static_cast<uint32_t>(g_xprobe_stk_kb);
        if (crossings || stack) {
            // Set before the halt so that a later crossing does not trip again.
            s_xprobe.tripped = 1;
            psx_fatal_halt(
                "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                "threshold \xE2\x80\x94 see xprobe rings)");
        }
    }
    return 1;
}

int dirty_ram_xprobe_json(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    // The running frame's summary is part of the report.
    if (s_xf.frame != kNoFrame) push_summary();
    Out o{buf, size};
    o.add("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
          "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
          s_xprobe.tripped, s_xf.frame, g_mixed_depth, s_xf.first_depth_frame,
          (unsigned long long)s_xf.first_depth_cycle, g_xprobe_frame_trip, g_xprobe_stk_kb, g_xprobe_warmup);

    const uint64_t det_end = g_xdet_seq;
    // Oldest sequence number still held. When 10 more records than the ring holds were pushed, it
    // is 10, because 0 to 9 are overwritten.
    const uint64_t det_begin = det_end > PSX_XDET_RING ? det_end - PSX_XDET_RING : 0;
    o.add("    \"watched\": [");
    for (uint64_t s = det_begin; s < det_end && o.room(240); ++s) {
        const PsxXprobeDetail& d = g_xdet[s & (PSX_XDET_RING - 1)];
        o.add("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":"
              "\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u}",
              s == det_begin ? "" : ",", d.frame, (unsigned long long)d.cycle, op_name(d.op), d.site, d.source,
              d.target, d.arg, d.sp, d.ra, d.depth, d.stack_kb);
    }
    o.add("],\n");

    const uint64_t sum_end = g_xsum_seq;
    const uint64_t sum_begin = sum_end > PSX_XSUM_RING ? sum_end - PSX_XSUM_RING : 0;
    o.add("    \"summary\": [");
    for (uint64_t s = sum_begin; s < sum_end && o.room(160); ++s) {
        const PsxXprobeSummary& r = g_xsum[s & (PSX_XSUM_RING - 1)];
        o.add("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", s == sum_begin ? "" : ",",
              r.frame, r.crossings, r.crossings_a954, r.depth_max, r.stack_kb, (unsigned long long)r.cycles);
    }
    o.add("],\n");

    uint64_t from;
    // Starts a little before the frame's first record to show the approach: first_det_seq 1000
    // gives 976, and below 24 it starts at 0. Without records from a current frame it takes the
    // last 24.
    if (s_xf.frame != kNoFrame && s_xf.first_det_seq < det_end)
        from = s_xf.first_det_seq > kDetailLead ? s_xf.first_det_seq - kDetailLead : 0;
    else
        from = det_end > kDetailLead ? det_end - kDetailLead : 0;
    // In a busy frame the wanted start may already be overwritten, so it moves up to the oldest
    // record held.
    if (from < det_begin) from = det_begin;
    o.add("    \"detail\": [");
    for (uint64_t s = from; s < det_end && o.room(240); ++s) {
        const PsxXprobeDetail& d = g_xdet[s & (PSX_XDET_RING - 1)];
        o.add("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":"
              "\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u,\"ist\":\"0x%X\",\"imk\":\"0x%X\"}",
              s == from ? "" : ",", d.frame, (unsigned long long)d.cycle, op_name(d.op), d.site, d.source, d.target,
              d.arg, d.sp, d.ra, d.depth, d.stack_kb, d.istat, d.imask);
    }
    o.add("]\n  }");
    return static_cast<int>(o.len);
}

void dirty_ram_xprobe_reset(void) {
    // Forgets the watch list and the loaded flags too, so the switches are read again at the next
    // use.
    s_xprobe = Xprobe{};
    s_xf = XprobeFrame{};
    g_xprobe_frame_trip = g_xprobe_stk_kb = g_xprobe_warmup = 0;
    // Zeroing the sequence numbers empties the rings for the report; the old records stay in
    // memory until overwritten.
    g_xsum_seq = 0;
    g_xdet_seq = 0;
}

}  // extern "C"
