/*
 * Carries out selected BIOS calls in host code and logs the calls it sees.
 * psx_bios_hle_configure() installs bios_hle_dispatch() as the hook when event calls or the boot
 * skip are on; the hook answers 1 when the call is done and 0 to let the BIOS code run. Event
 * calls work directly on the control blocks in guest memory, so both sides can take turns on the
 * same table. The shell is skipped at most once per configuration. Calls land in a ring that is
 * read by sequence number.
 */
#include "runtime/core/bios_hle.h"

#include <algorithm>

#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exceptions.h"

extern "C" {

// Null while both features are off.
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;

}  // extern "C"

namespace {

int s_call_hle_on = 0;
int s_boot_skip_on = 0;
uint8_t s_shell_skipped = 0;
uint32_t s_shell_key = 0;  // shell_ram_base of the image configured for

// Number of the next record. Record n lives at n & (PSX_HLE_RING_SIZE - 1), which needs a ring
// size that is a power of two.
uint64_t s_ring_seq = 0;
PsxHleRingEntry s_ring[PSX_HLE_RING_SIZE];

// MIPS register numbers: the result, the first argument, the function number at the A0, B0 and C0
// vectors, and the return address.
constexpr uint32_t kR2 = 2, kA0 = 4, kT1 = 9, kRa = 31;
// A table size outside these bounds leaves the call to the BIOS.
constexpr uint32_t kEvcbTableMin = PSX_EVCB_SIZE;
constexpr uint32_t kEvcbTableMax = 0x1C01Bu;

// Registers of the call as it was made (a handler run by DeliverEvent may change them).
struct CallArgs {
    uint32_t a[4];
    uint32_t ra;
};

CallArgs args_of(const CPUState* cpu) {
    return {{cpu->gpr[kA0], cpu->gpr[kA0 + 1], cpu->gpr[kA0 + 2], cpu->gpr[kA0 + 3]}, cpu->gpr[kRa]};
}

// First word of the process control block, or 0 when the pointer is null or beyond 2 MB of RAM.
// The read goes through the uncached segment: 0x8000E000 becomes 0xA000E000.
uint32_t current_thread(CPUState* cpu) {
    const uint32_t pcb = cpu->read_word(PSX_KERNEL_PCB_PTR);
    if (pcb == 0 || (pcb & 0x1FFFFFFFu) >= 0x200000u)
        return 0;
    return cpu->read_word((pcb & 0x1FFFFFFFu) | 0xA0000000u);
}

void hle_record(uint32_t vector, uint32_t function, CPUState* cpu, const CallArgs& args, uint32_t result,
                uint8_t mode) {
    const uint32_t thread = current_thread(cpu);
    const uint8_t in_exc = psx_get_in_exception() ? 1 : 0;
    const uint64_t now = psx_get_cycle_count();
    // Looks back over at most eight records, and fewer while the ring holds fewer. A game that
    // polls a few events in a loop thus raises repeat counts instead of flushing the ring.
    const uint64_t look = std::min<uint64_t>(s_ring_seq, 8);
    for (uint64_t back = 1; back <= look; ++back) {
        PsxHleRingEntry& e = s_ring[(s_ring_seq - back) & (PSX_HLE_RING_SIZE - 1)];
        if (e.vector == vector && e.function == function && e.mode == mode && e.a0 == args.a[0] &&
            e.a1 == args.a[1] && e.a2 == args.a[2] && e.a3 == args.a[3] && e.ra == args.ra && e.result == result &&
            e.thread == thread && e.in_exception == in_exc) {
            // The record keeps its place, so the ring is ordered by first occurrence and not by
            // last_cycle.
            ++e.repeat;
            e.last_cycle = now;
            return;
        }
    }
    PsxHleRingEntry& e = s_ring[s_ring_seq & (PSX_HLE_RING_SIZE - 1)];
    e.seq = s_ring_seq;
    e.first_cycle = now;
    e.last_cycle = now;
    e.vector = vector;
    e.function = function;
    e.a0 = args.a[0];
    e.a1 = args.a[1];
    e.a2 = args.a[2];
    e.a3 = args.a[3];
    e.ra = args.ra;
    e.result = result;
    e.repeat = 1;
    e.thread = thread;
    e.mode = mode;
    e.in_exception = in_exc;
    ++s_ring_seq;
}

// Must list the same numbers as the cases of run_event_call(). One without a case there would be
// reported as done with no effect and no cost.
bool emulated_event_call(uint32_t f) {
    return f == 7 || f == 8 || f == 9 || f == 0xB || f == 0xC || f == 0xD;
}

// The event control block table as the kernel describes it.
struct EventTable {
    CPUState* cpu;
    uint32_t base;
    uint32_t count;

    uint32_t block(uint32_t index) const { return base + index * PSX_EVCB_SIZE; }
    // The low 16 bits of a descriptor are the block's index: a low half of 3 means the fourth
    // block.
    uint32_t of(uint32_t descriptor) const { return block(descriptor & 0xFFFFu); }
    uint32_t rd(uint32_t blk, uint32_t field) const { return cpu->read_word(blk + field); }
    void wr(uint32_t blk, uint32_t field, uint32_t v) const { cpu->write_word(blk + field, v); }
};

// Runs an event handler as the kernel would, returning to its event-return address.
void call_handler(CPUState* cpu, uint32_t handler, uint32_t return_pc) {
    const uint32_t saved_ra = cpu->gpr[kRa];
    const int saved_phase = g_exec_phase;
    cpu->gpr[kRa] = return_pc;
    g_exec_phase = 3;
    psx_dispatch_call(cpu, handler, return_pc);
    g_exec_phase = saved_phase;
    cpu->gpr[kRa] = saved_ra;
}

// Carries out B0 function f on the table; returns the cycles it costs.
uint32_t run_event_call(const EventTable& t, uint32_t f, const CallArgs& args) {
    CPUState* cpu = t.cpu;
    uint32_t& r2 = cpu->gpr[kR2];
    switch (f) {
        case 7: {  // DeliverEvent (class, spec)
            const uint32_t return_pc = psx_bios_image.event_return_pc;
            for (uint32_t i = 0; i < t.count; ++i) {
                // Blocks are read afresh in each round, so changes made by an earlier handler
                // count for the later blocks.
                const uint32_t b = t.block(i);
                if (t.rd(b, PSX_EVCB_STATUS) != PSX_EVENT_ENABLED || t.rd(b, PSX_EVCB_CLASS) != args.a[0] ||
                    t.rd(b, PSX_EVCB_SPEC) != args.a[1])
                    continue;
                const uint32_t mode = t.rd(b, PSX_EVCB_MODE);
                if (mode == PSX_EVENT_MODE_CALL) {
                    const uint32_t handler = t.rd(b, PSX_EVCB_HANDLER);
                    if (handler != 0 && return_pc != 0)
                        call_handler(cpu, handler, return_pc);
                } else if (mode == PSX_EVENT_MODE_MARK) {
                    // A marked block is no longer enabled, so further deliveries pass it by until
                    // TestEvent enables it again.
                    t.wr(b, PSX_EVCB_STATUS, PSX_EVENT_OCCURRED);
                }
            }
            r2 = 0;
            // A table of 16 blocks costs 12 x 16 + 36 = 228 cycles.
            return 12 * t.count + 36;
        }
        case 8: {  // OpenEvent (class, spec, mode, handler)
            for (uint32_t i = 0; i < t.count; ++i) {
                const uint32_t b = t.block(i);
                // The lowest free block is taken.
                if (t.rd(b, PSX_EVCB_STATUS) != PSX_EVENT_FREE)
                    continue;
                t.wr(b, PSX_EVCB_CLASS, args.a[0]);
                t.wr(b, PSX_EVCB_SPEC, args.a[1]);
                t.wr(b, PSX_EVCB_MODE, args.a[2]);
                t.wr(b, PSX_EVCB_HANDLER, args.a[3]);
                // A new event starts disabled and receives nothing until EnableEvent.
                t.wr(b, PSX_EVCB_STATUS, PSX_EVENT_DISABLED);
                r2 = PSX_EVENT_DESCRIPTOR | i;
                // The cost grows with the blocks searched: finding index 2 costs 6 x 3 + 40 = 58.
                return 6 * (i + 1) + 40;
            }
            r2 = 0xFFFFFFFFu;
            return 6 * t.count + 40;
        }
        case 9: {  // CloseEvent (descriptor)
            t.wr(t.of(args.a[0]), PSX_EVCB_STATUS, PSX_EVENT_FREE);
            r2 = 1;
            return 36;
        }
        case 0xB: {  // TestEvent (descriptor)
            const uint32_t b = t.of(args.a[0]);
            if (t.rd(b, PSX_EVCB_STATUS) == PSX_EVENT_OCCURRED) {
                // Testing consumes the event, so each marked delivery is reported once.
                t.wr(b, PSX_EVCB_STATUS, PSX_EVENT_ENABLED);
                r2 = 1;
            } else {
                r2 = 0;
            }
            return 40;
        }
        case 0xC:    // EnableEvent (descriptor)
        case 0xD: {  // DisableEvent (descriptor)
            const uint32_t b = t.of(args.a[0]);
            // A free block must stay free, or enabling a closed event would bring it back. The
            // answer is 1 either way.
            if (t.rd(b, PSX_EVCB_STATUS) != PSX_EVENT_FREE)
                t.wr(b, PSX_EVCB_STATUS, f == 0xC ? PSX_EVENT_ENABLED : PSX_EVENT_DISABLED);
            r2 = 1;
            return 40;
        }
        default:
            return 0;
    }
}

// A descriptor whose block lies past the table's end is the kernel's to refuse: writing the
// block would change whatever kernel memory follows the table.
bool descriptor_in_table(const EventTable& t, uint32_t f, const CallArgs& args) {
    // These two take a class as their first argument, not a descriptor.
    if (f == 7 || f == 8)
        return true;
    return (args.a[0] & 0xFFFFu) < t.count;
}

int b0_call(CPUState* cpu) {
    const uint32_t f = cpu->gpr[kT1];
    const CallArgs args = args_of(cpu);
    if (s_call_hle_on && emulated_event_call(f)) {
        const uint32_t base = cpu->read_word(PSX_KERNEL_EVCB_TABLE);
        const uint32_t size = cpu->read_word(PSX_KERNEL_EVCB_TABLE_SIZE);
        // The division drops an incomplete block at the end.
        const EventTable t{cpu, base, size / PSX_EVCB_SIZE};
        if (base != 0 && size >= kEvcbTableMin && size <= kEvcbTableMax && descriptor_in_table(t, f, args)) {
            // Cycles are charged before recording, so the record's time includes the call's cost.
            psx_advance_cycles(run_event_call(t, f, args));
            hle_record(0xB0, f, cpu, args, cpu->gpr[kR2], PSX_HLE_MODE_EMULATED);
            return 1;
        }
    }
    // The BIOS has yet to run the call, so its result is unknown and recorded as 0.
    hle_record(0xB0, f, cpu, args, 0, PSX_HLE_MODE_BIOS);
    return 0;
}

}  // namespace

extern "C" {

// Only computes and changes no settings. A null request gives an all-zero plan, and `out` may be
// null.
PsxBiosHlePlan psx_bios_hle_plan(PsxBiosHlePlan* out, const PsxBiosHleRequest* request) {
    PsxBiosHlePlan plan{0, 0, 0, 0};
    if (request) {
        const PsxBiosHleRequest& r = *request;
        if (r.kernel_call_requested) {
            plan.kernel_call_on = r.has_event_anchor ? 1 : 0;
            plan.kernel_call_unavailable = r.has_event_anchor ? 0 : 1;
        }
        // Asking for kernel calls also asks for the boot skip unless the intro is kept; an
        // explicit skip request overrides that. Both need boot_skip_allowed.
        const bool wanted = (r.kernel_call_requested && !r.keep_intro) || r.boot_skip_requested;
        if (wanted && r.boot_skip_allowed) {
            plan.boot_skip_on = r.has_shell_anchor ? 1 : 0;
            plan.boot_skip_unavailable = r.has_shell_anchor ? 0 : 1;
        }
    }
    if (out)
        *out = plan;
    return plan;
}

// psx_bios_image must be filled in first: an address of 0 there turns its feature off whatever was
// asked.
void psx_bios_hle_configure(int kernel_call, int boot_skip) {
    s_call_hle_on = kernel_call && psx_bios_image.event_return_pc != 0;
    s_boot_skip_on = boot_skip && psx_bios_image.shell_ram_base != 0;
    s_shell_key = psx_bios_image.shell_ram_base;
    s_shell_skipped = 0;
    g_psx_bios_hle_hook = (s_call_hle_on || s_boot_skip_on) ? bios_hle_dispatch : nullptr;
}

void psx_bios_hle_reset(void) {
    psx_bios_hle_configure(0, 0);
    g_psx_bios_hle_hook = nullptr;
    s_shell_key = 0;
    // Makes the old records unreachable, since psx_hle_ring_entry() refuses numbers not yet given
    // out.
    s_ring_seq = 0;
}

int bios_hle_dispatch(CPUState* cpu, uint32_t key) {
    if (key == 0xB0)
        return b0_call(cpu);
    if (key == 0xA0 || key == 0xC0) {
        hle_record(key, cpu->gpr[kT1], cpu, args_of(cpu), 0, PSX_HLE_MODE_BIOS);
        return 0;
    }
    if (key == s_shell_key && key != 0) {
        // Later entries into the shell, or entries after the game has started, run the BIOS code.
        if (!s_boot_skip_on || s_shell_skipped || fntrace_is_game_started())
            return 0;
        s_shell_skipped = 1;
        cpu->gpr[kR2] = 0;
        hle_record(key, 0, cpu, args_of(cpu), 0, PSX_HLE_MODE_BOOT_SKIP);
        return 1;
    }
    return 0;
}

int psx_bios_hle_enabled(void) { return s_call_hle_on; }

int psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip_on; }

// Stays 1 after the shell was skipped, until the game starts.
int psx_bios_hle_boot_turbo_active(void) { return s_boot_skip_on && !fntrace_is_game_started(); }

const char* psx_bios_hle_backend_name(void) {
    return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq(void) { return s_ring_seq; }

const PsxHleRingEntry* psx_hle_ring_entry(uint64_t seq) {
    // Older records have been overwritten. With PSX_HLE_RING_SIZE + 5 records made, number 5 is
    // the oldest available and 4 gives null.
    if (seq >= s_ring_seq || s_ring_seq - seq > PSX_HLE_RING_SIZE)
        return nullptr;
    return &s_ring[seq & (PSX_HLE_RING_SIZE - 1)];
}

}  // extern "C"
