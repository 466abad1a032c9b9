// The guest main loop, its non-local exits (thread switch, resume after a state load, return
// to the lobby), the fatal traps of translated code and the bail ledger.
#include "runtime/core/scheduler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"
#include "runtime/core/overlay_port.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/threads.h"
#include "runtime/core/title.h"

extern "C" {

jmp_buf g_scheduler_jmpbuf;
PsxSchedEscape g_sched_escape = {};
uint32_t g_sched_return_tcb = 0;
uint8_t g_in_scheduler_run = 0;
uint8_t g_return_to_lobby_req = 0;
uint8_t g_sched_top_level_resume = 0;
PsxThreadSwitchRecord g_sched_escape_ring[256];
uint64_t g_sched_escape_seq = 0;
uint32_t g_pc0_reason = 0;
uint64_t g_psx_stop_cycle = 0;

PsxBailSlot s_bail_ledger[1024];
uint32_t s_bail_unique = 0;
uint32_t g_bail_first_site_ra = 0, g_bail_first_wild_pc = 0, g_bail_first_site_sp = 0,
         g_bail_first_guest_sp = 0, g_bail_first_frame = 0, g_bail_first_in_exc = 0;

uint32_t g_ra_tw_site = 0, g_ra_tw_pc = 0, g_ra_tw_prev_ra = 0, g_ra_tw_frame = 0, g_ra_tw_in_exc = 0,
         g_ra_tw_sp = 0;
uint32_t g_ra_tw_latched = 0;

static bool s_bail_first_latched = false;

void psx_sched_ring_append(uint32_t from_tcb, uint32_t to_tcb, uint32_t pc, uint32_t ra, uint32_t sp) {
    const uint64_t seq = g_sched_escape_seq++;
    PsxThreadSwitchRecord& r = g_sched_escape_ring[seq & 0xFF];
    r = {static_cast<uint32_t>(seq), static_cast<uint32_t>(s_frame_count), 1, from_tcb, to_tcb, 0, pc, ra, sp};
}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }

// The loop keeps its CPU pointer outside the frame that setjmp saves.
static CPUState* volatile s_loop_cpu = nullptr;
// An exit to the loop asked for on a guest thread's fiber, waiting for the main fiber.
static uint8_t s_exit_pending = 0;

// The loop runs on the main thread's own stack: before the first fiber switch there is no
// fiber, afterwards the main thread is the main fiber.
static bool on_loop_fiber() { return s_main_fiber == nullptr || psx_fiber_current() == s_main_fiber; }

void psx_scheduler_longjmp(void) {
    if (!on_loop_fiber()) {
        // Jumping from this stack would leave the fiber layer on a fiber whose frames the jump
        // abandons; the main fiber takes the exit on its own stack.
        s_exit_pending = 1;
        psx_fiber_switch(s_main_fiber);
        trap_crash("scheduler: the main fiber did not take the exit to the main loop");
    }
    s_exit_pending = 0;
    longjmp(g_scheduler_jmpbuf, 1);
}

void psx_scheduler_reset(void) {
    g_sched_escape = {};
    g_sched_return_tcb = 0;
    g_in_scheduler_run = 0;
    g_return_to_lobby_req = 0;
    g_sched_top_level_resume = 0;
    g_sched_escape_seq = 0;
    std::memset(g_sched_escape_ring, 0, sizeof g_sched_escape_ring);
    g_pc0_reason = 0;
    g_psx_stop_cycle = 0;
    std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
    s_bail_unique = 0;
    g_bail_first_site_ra = g_bail_first_wild_pc = g_bail_first_site_sp = 0;
    g_bail_first_guest_sp = g_bail_first_frame = g_bail_first_in_exc = 0;
    s_bail_first_latched = false;
    g_ra_tw_site = g_ra_tw_pc = g_ra_tw_prev_ra = g_ra_tw_frame = g_ra_tw_in_exc = g_ra_tw_sp = 0;
    g_ra_tw_latched = 0;
    s_exit_pending = 0;
}

void psx_scheduler_take_pending_exit(void) {
    if (s_exit_pending && g_in_scheduler_run && on_loop_fiber()) {
        s_exit_pending = 0;
        longjmp(g_scheduler_jmpbuf, 1);
    }
}

void psx_scheduler_set_stop_cycle(uint64_t cycle) {
    g_psx_stop_cycle = cycle;
    psx_irq_gate_shut();
}

void psx_scheduler_stop(void) {
    if (!g_in_scheduler_run)
        return;
    g_sched_escape = {PSX_SCHED_STOP, 0, 0};
    psx_scheduler_longjmp();
}

void psx_scheduler_run(CPUState* cpu) {
    s_loop_cpu = cpu;
    g_in_scheduler_run = 1;
    s_exit_pending = 0;
    // Guest threads of an earlier session have no fiber worth resuming.
    psx_threads_reset_fibers();
    // A resume requested while no loop ran (no anchor to jump to) is taken at the start.
    if (g_sched_escape.state != PSX_SCHED_RESUME)
        g_sched_escape.state = PSX_SCHED_RUN;

    for (;;) {
        if (setjmp(g_scheduler_jmpbuf) != 0) {
            // Repair what the non-local exit cut short; the open batch is dropped.
            overlay_loader_shadow_scheduler_escape_fixup();
            g_psx_dispatch_depth = 0;
            g_psx_call_bail = 0;
            psx_in_device_service = 0;
            g_call_unit_depth = 0;
            g_psx_cyc_bb_defer = 0;
            psx_irq_gate_shut();
            g_psx_cyc_batch = 0;
            // An interpreter's interrupt check cut short cannot put back the site it published;
            // left set, it would hold off every deferred thread switch from now on.
            g_cosim_dirty_pump_site = 0;
            g_dirty_safe_resume_pc = 0;
            // The exit abandoned every frame below the loop: open deliveries and the guest
            // threads' fibers (whose frames a switch back would resume) are gone with them.
            psx_exception_delivery_abandon();
            psx_threads_reset_fibers();
        }
        CPUState* c = s_loop_cpu;

        const uint32_t state = g_sched_escape.state;
        if (state == PSX_SCHED_STOP || state == PSX_SCHED_LOBBY) {
            g_in_scheduler_run = 0;
            g_psx_stop_cycle = 0;
            return;
        }

        uint32_t resume;
        if (state == PSX_SCHED_RESUME && g_sched_escape.resume_pc != 0) {
            resume = g_sched_escape.resume_pc;
            c->pc = resume;
            g_sched_escape.state = PSX_SCHED_RUN;
            psx_irq_arm_compiled_resume_pc(resume);
        } else {
            const uint32_t tcb = psx_sched_current_tcb(c);
            if (psx_tcb_valid(c, tcb)) {
                resume = psx_restore_context_from_tcb(c, tcb);
                if (!psx_is_dispatchable(resume))
                    trap_crashf("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, resume);
            } else {
                resume = c->pc;
            }
            c->pc = resume;
            g_sched_escape.state = PSX_SCHED_RUN;
        }

        psx_dispatch(c, resume);

        // The guest has nowhere further to go.
        const uint32_t back = g_sched_return_tcb;
        const uint32_t cur = psx_sched_current_tcb(c);
        if (back != 0 && psx_tcb_valid(c, back) && back != cur) {
            g_sched_return_tcb = 0;
            psx_sched_set_current_tcb(c, back);
            g_sched_escape.state = PSX_SCHED_SWITCH;
            psx_sched_ring_append(cur, back, c->pc, c->gpr[31], c->gpr[29]);
            continue;
        }
        uint32_t recovered = 0;
        if (psx_netplay_rb_recover_null_pc(c, &recovered) && recovered != 0) {
            g_sched_escape = {PSX_SCHED_RESUME, 0, recovered};
            continue;
        }
        g_sched_escape.state = PSX_SCHED_STOP;
        g_in_scheduler_run = 0;
        g_psx_stop_cycle = 0;
        return;
    }
}

void psx_scheduler_resume_at(uint32_t pc) {
    if (!psx_is_dispatchable(pc))
        trap_crashf("savestate restore: non-dispatchable resume PC 0x%08X", pc);
    g_sched_escape = {PSX_SCHED_RESUME, 0, pc};
    g_sched_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    // Without a running loop there is no anchor to jump to: the next run resumes there.
    if (g_in_scheduler_run)
        psx_scheduler_longjmp();
}

int psx_scheduler_top_level_resume_active(void) { return g_sched_top_level_resume; }
void psx_scheduler_top_level_resume_clear(void) { g_sched_top_level_resume = 0; }

void psx_request_return_to_lobby(void) {
    g_return_to_lobby_req = 1;
    if (g_in_scheduler_run) {
        g_sched_escape = {PSX_SCHED_LOBBY, 0, 0};
        psx_scheduler_longjmp();
    }
}

int psx_return_to_lobby_requested(void) { return g_return_to_lobby_req; }
void psx_clear_return_to_lobby(void) { g_return_to_lobby_req = 0; }

// ---- Fatal traps -------------------------------------------------------------------------

void trap_crash(const char* text) {
    if (!text)
        text = "(fatal)";
    // Best effort: the halt below reports the text either way.
    platform_replace_file("psx_crash.txt", std::string(text) + "\n");
    psx_fatal_halt(text);
}

void trap_crashf(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    trap_crash(text);
}

void psx_break(CPUState*, uint32_t code, uint32_t pc) {
    trap_crashf("BREAK @ PC=0x%08X, code=0x%05X", pc, code & 0xFFFFFu);
}

void psx_arith_overflow(CPUState* cpu) { trap_crashf("OVERFLOW @ PC=0x%08X", cpu->pc); }

void psx_unaligned_access(CPUState* cpu, uint32_t addr, uint32_t pc) {
    char text[1024];
    size_t n = 0;
    auto add = [&](const char* fmt, auto... args) {
        if (n < sizeof(text)) {
            const int k = std::snprintf(text + n, sizeof(text) - n, fmt, args...);
            if (k > 0)
                n = std::min(n + static_cast<size_t>(k), sizeof(text) - 1);
        }
    };
    const uint32_t* g = cpu->gpr;
    const uint32_t table = kv::title::kUnalignedReportTable;
    add("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
        "  Callback table at 0x%08X:",
        addr, pc, g[31], g[2], g[4], g[25], 1, table);
    for (uint32_t i = 0; i < kv::title::kUnalignedReportWords; ++i)
        add(" [%u]=0x%08X", i, cpu->read_word(table + 4u * i));
    add("\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", cpu->read_word(kv::title::kUnalignedReportMask), g[16], g[17],
        g[18]);
    trap_crash(text);
}

// ---- Bail ledger -------------------------------------------------------------------------

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (!s_bail_first_latched) {
        s_bail_first_latched = true;
        g_bail_first_site_ra = site_ra;
        g_bail_first_wild_pc = wild_pc;
        g_bail_first_site_sp = site_sp;
        g_bail_first_guest_sp = guest_sp;
        g_bail_first_frame = frame;
        g_bail_first_in_exc = psx_get_in_exception();
    }
    const uint32_t h = (site_ra * 433u) ^ (wild_pc * 567u);
    for (uint32_t i = 0; i < 16; ++i) {
        PsxBailSlot& s = s_bail_ledger[(h + i) & 1023u];
        if (s.used && s.site_ra == site_ra && s.wild_pc == wild_pc) {
            ++s.count;
            return;
        }
        if (!s.used) {
            s = {site_ra, wild_pc, site_sp, guest_sp, 1, frame, 1};
            ++s_bail_unique;
            return;
        }
    }
    ++s_bail_ledger[h & 1023u].count;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique) {
    const PsxBailSlot* best = nullptr;
    for (const PsxBailSlot& s : s_bail_ledger)
        if (s.used && (!best || s.count > best->count))
            best = &s;
    if (site_ra) *site_ra = best ? best->site_ra : 0;
    if (wild_pc) *wild_pc = best ? best->wild_pc : 0;
    if (site_sp) *site_sp = best ? best->site_sp : 0;
    if (guest_sp) *guest_sp = best ? best->guest_sp : 0;
    if (count) *count = best ? best->count : 0;
    if (unique) *unique = s_bail_unique;
}

void psx_ra_tripwire(CPUState* cpu, uint32_t prev_ra, uint32_t pc, uint32_t site) {
    if (g_ra_tw_latched || prev_ra == 1 || cpu->gpr[31] != 1)
        return;
    g_ra_tw_site = site;
    g_ra_tw_pc = pc;
    g_ra_tw_prev_ra = prev_ra;
    g_ra_tw_frame = static_cast<uint32_t>(s_frame_count);
    g_ra_tw_in_exc = psx_get_in_exception();
    g_ra_tw_sp = cpu->gpr[29];
    g_ra_tw_latched = 1;
}

}  // extern "C"
