// Idle skip on real guest loops: the interpreter runs a waiting loop and the interrupt check
// runs at its branch, as translated code does; a run with the skip on must end exactly as
// the run without it.
#include <initializer_list>

#include "runtime/core/code_guard.h"
#include "runtime/core/interp_boundary.h"
#include "tests/core/idle_fixture.h"

namespace {

constexpr uint32_t kLoop = 0x80020000u;
constexpr uint32_t kFlag = 0x80030000u;

struct Outcome {
    uint64_t cycles;
    uint32_t istat;
    uint32_t pc;
    uint32_t regs[32];
    uint64_t skips;
};

class IdleInterpTest : public IdleTest {
protected:
    void TearDown() override {
        g_overlay_region_floor = 0x98000u;
        IdleTest::TearDown();
    }
    static void put(uint32_t addr, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) {
            put_word(addr, w);
            addr += 4;
        }
    }
    // Runs the loop until the vertical blank is raised or the loop leaves.
    Outcome run(bool skip, std::initializer_list<uint32_t> code, uint32_t count) {
        boot();
        psx_bios_active = nullptr;
        psx_game_tables_install(nullptr, 0, nullptr, 0);
        g_overlay_region_floor = PSX_RAM_SIZE;
        g_idle_skip_enabled = skip ? 1 : 0;
        i_mask = 1;  // the vertical blank is enabled; the CPU keeps interrupts off
        put(kLoop, code);
        put(kLoop + 4 * static_cast<uint32_t>(code.size()), {0x1000FFFFu, 0});  // done: b .
        cpu.gpr[16] = kFlag;
        cpu.gpr[9] = count;
        uint32_t pc = kLoop;
        const uint32_t done = kLoop + 4 * static_cast<uint32_t>(code.size());
        // The guest sees the line only at an interrupt check: stop at the first check after it.
        for (int i = 0; i < 2000000 && pc != done; ++i) {
            uint32_t next = pc + 4;
            if (exec_one_fetched(&cpu, pc, fetch_word(pc & 0x1FFFFFFFu), &next)) {
                pc = cpu.pc;
                psx_check_interrupts_at(&cpu, pc);
                if (i_stat & 1u) break;
            } else {
                pc = next;
            }
        }
        Outcome o{psx_cycle_count, i_stat, pc, {}, g_idle_skip_count};
        for (int r = 0; r < 32; ++r) o.regs[r] = cpu.gpr[r];
        return o;
    }
};

}  // namespace

TEST_F(IdleInterpTest, SkippedGuestLoopEndsLikeTheSteppedOne) {
    const struct {
        const char* name;
        std::initializer_list<uint32_t> code;
        uint32_t count;
        bool leaves;
    } cases[] = {
        // lw t0,0(s0); nop; beq t0,zero,loop; nop
        {"flag poll until the vertical blank", {0x8E080000u, 0, 0x1100FFFDu, 0}, 0, false},
        // lw t0,0(s0); addiu t1,t1,-1; bne t1,zero,loop; nop
        {"countdown ending before the vertical blank", {0x8E080000u, 0x2529FFFFu, 0x1520FFFDu, 0}, 3000, true},
        {"countdown outlasting the vertical blank", {0x8E080000u, 0x2529FFFFu, 0x1520FFFDu, 0}, 200000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome stepped = run(false, c.code, c.count);
        const Outcome skipped = run(true, c.code, c.count);
        EXPECT_EQ(stepped.skips, 0u);
        EXPECT_GT(skipped.skips, 0u);
        EXPECT_EQ((stepped.istat & 1u) == 0, c.leaves);
        EXPECT_EQ(skipped.cycles, stepped.cycles);
        EXPECT_EQ(skipped.istat, stepped.istat);
        EXPECT_EQ(skipped.pc, stepped.pc);
        for (int r = 0; r < 32; ++r) EXPECT_EQ(skipped.regs[r], stepped.regs[r]) << "r" << r;
    }
}
