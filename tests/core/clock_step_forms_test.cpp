// The instruction step in its forms: expanded at an instruction with the mask known, the
// unit's shared copy with the mask passed in, the runtime's out-of-line entry point, and a
// straight run of instructions charged at once (whole, or cut where translated code cuts it).
// Whatever mode the clock is in, all of them leave the same clock, batch and scoreboard.
#include "runtime/core/hot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/mem_timing.h"
#include "tests/core/core_reset.h"

extern "C" void psx_cyc_step_outline(CPUState* cpu, uint32_t mask) __asm__("psx_cyc_step");

namespace {

enum class Form { Full, Shared, OutOfLine, Runs, WholeRun };

// A run as translated code charges it: at once when nothing is in flight, else step by step.
void charge_run(CPUState* cpu, const uint32_t* masks, uint32_t n) {
    if (kv::hot::run_plain(cpu, n)) {
        uint32_t named = 0;
        for (uint32_t i = 0; i < n; ++i) named |= masks[i];
        kv::hot::clear_named(cpu, named & ~1u);
    } else {
        psx_cyc_steps(cpu, masks, n);
    }
}

// A run that translated code starts right after a load into rt.
void charge_run_after_load(CPUState* cpu, const uint32_t* masks, uint32_t n, uint32_t rt) {
    uint32_t later = 0, avail = n - 1;
    bool named = false;
    for (uint32_t i = 1; i < n; ++i) {
        later |= masks[i];
        if (!named && ((masks[i] >> rt) & 1u)) {
            named = true;
            avail = i;
        }
    }
    if (kv::hot::run_after_load(cpu, n, rt, avail, named))
        kv::hot::clear_named(cpu, ((masks[0] & ~(1u << rt)) | later) & ~1u);
    else
        charge_run(cpu, masks, n);
}

struct Mode {
    const char* name;
    int defer;
    int conservative;
    int replay;
    int in_service;
    uint32_t batch;       // open batch before the run
    uint32_t ahead;       // service deadline this far ahead of the clock
};

struct Outcome {
    uint64_t clock;
    uint32_t batch;
    uint64_t synced;
    CPUState cpu;
};

class ClockStepForms : public ::testing::Test {
protected:
    void SetUp() override { core_test::reset_core_modules(); }
    void TearDown() override { core_test::reset_core_modules(); }

    Outcome run(const Mode& m, Form form) {
        core_test::reset_core_modules();
        psx_cycles_reset_for_boot();
        interrupts_init();
        g_psx_load_delay = 1;
        g_psx_poll_proof = 0;
        psx_devices_service_to_now();
        psx_next_service_cycle = psx_cycle_count + m.ahead;
        CPUState cpu;
        std::memset(&cpu, 0, sizeof cpu);
        cpu.load_dest = 32;
        cpu.load_prev_dest = 32;
        cpu.load_latency = 5;
        // A word load into r2 leaves credit for the steps after it.
        psx_cyc_load_word_slow(&cpu, 0x80004000, 2, 1u << 29);
        g_psx_cyc_bb_defer = m.defer;
        g_event_step_conservative = m.conservative;
        g_ls_replay_active = m.replay;
        psx_in_device_service = m.in_service;
        g_psx_cyc_batch = m.batch;
        g_psx_cyc_batch_limit = m.batch != 0 && m.defer == 0 ? m.batch + 1 : 0;
        static const uint32_t masks[] = {0x00000004u, 0x00000030u, 0x00000000u, 0x80000001u,
                                         0x00000006u, 0x20000100u, 0x00000000u, 0xFFFFFFFFu,
                                         0x00000010u, 0x00000000u, 0x00000000u, 0x0000000Cu};
        constexpr uint32_t kMasks = sizeof masks / sizeof masks[0];
        for (int rep = 0; rep < 3; ++rep) {
            if (form == Form::WholeRun) {
                psx_cyc_steps(&cpu, masks, kMasks);
            } else if (form == Form::Runs) {
                // Runs of 1 to 4 instructions, so that some start with the load's credit left.
                const uint32_t cuts[] = {2, 1, 4, 3, 2};
                uint32_t at = 0;
                for (uint32_t i = 0; at < kMasks; ++i) {
                    // The first run of the first round names the loaded register late in it.
                    const uint32_t n = std::min(i == 0 && rep == 0 ? 5u : cuts[i % 5], kMasks - at);
                    if (i == 0)
                        charge_run_after_load(&cpu, masks + at, n, rep == 0 ? 2 : 6);
                    else
                        charge_run(&cpu, masks + at, n);
                    at += n;
                }
            }
            for (uint32_t mask : masks) {
                if (form == Form::Runs || form == Form::WholeRun) break;
                volatile uint32_t passed = mask;  // keeps the shared copy from seeing a constant
                switch (form) {
                case Form::Full: kv::hot::step_full(&cpu, mask); break;
                case Form::Shared: psx_cyc_step(&cpu, passed); break;
                case Form::OutOfLine: psx_cyc_step_outline(&cpu, passed); break;
                case Form::Runs:
                case Form::WholeRun: break;
                }
            }
            if (rep == 0) psx_cyc_load_word_slow(&cpu, 0x80004004, 6, 1u << 2);
        }
        Outcome o{psx_cycle_count, g_psx_cyc_batch, s_devices_synced_cycle, cpu};
        g_psx_cyc_bb_defer = 0;
        g_event_step_conservative = 0;
        g_ls_replay_active = 0;
        psx_in_device_service = 0;
        return o;
    }
};

TEST_F(ClockStepForms, EveryFormLeavesTheSameClockAndScoreboard) {
    const Mode modes[] = {
        {"inside a translated function", 1, 0, 0, 0, 0, 0x4000},
        {"outside, deadline 10 ahead", 0, 0, 0, 0, 0, 10},
        {"outside, deadline passed", 0, 0, 0, 0, 0, 0},
        {"inside the device service", 1, 0, 0, 1, 0, 0x4000},
        {"conservative stepping", 1, 1, 0, 0, 0, 0x4000},
        {"shadow replay", 1, 0, 1, 0, 0, 0x4000},
        {"batch about to wrap", 1, 0, 0, 0, 0xFFFFFFFEu, 0x4000},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        const Outcome ref = run(m, Form::Full);
        for (Form f : {Form::Shared, Form::OutOfLine, Form::Runs, Form::WholeRun}) {
            SCOPED_TRACE(f == Form::Shared ? "shared copy" : f == Form::OutOfLine ? "out of line" : f == Form::Runs ? "runs" : "one run");
            const Outcome o = run(m, f);
            EXPECT_EQ(o.clock, ref.clock);
            EXPECT_EQ(o.batch, ref.batch);
            EXPECT_EQ(o.synced, ref.synced);
            EXPECT_EQ(std::memcmp(o.cpu.load_scoreboard, ref.cpu.load_scoreboard, 33), 0);
            EXPECT_EQ(o.cpu.load_inflight_reg, ref.cpu.load_inflight_reg);
            EXPECT_EQ(o.cpu.load_prev_dest, ref.cpu.load_prev_dest);
            EXPECT_EQ(o.cpu.load_dest, ref.cpu.load_dest);
        }
    }
}

}  // namespace
