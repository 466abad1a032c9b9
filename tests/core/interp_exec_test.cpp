// Instruction semantics of the interpreter: ALU, shifts, multiply/divide, branches, jumps,
// loads and stores, COP0, unsupported instructions and the executed-code bitmaps.
#include "tests/core/interp_fixture.h"

#include <cstring>

#include "runtime/gpu/gpu_services.h"

namespace interp_test {
namespace {

// Each test assembles a few MIPS words into emulated RAM, seeds registers in the fixture's CPU,
// executes them and compares the state left behind. A step that returns 0 falls through and leaves
// the following address in next_, while 1 means the block ended and cpu.pc says where to go on.
// Table-driven tests reuse one CPU for all their rows, so a row must seed what it reads and reset
// what an earlier row could have left looking right. Faults and refused words are checked both for
// what they record and for what they must leave untouched.
constexpr uint32_t kCode = 0x80020000u;  // game RAM: loads are visible at once

// Both operands are loaded for every row, but constant shifts use only b, and immediate forms take
// a plus the constant inside insn. LUI uses neither.
struct AluCase {
    const char* name;
    uint32_t insn;  // reads r8 (rs) and r9 (rt), writes r10
    uint32_t a, b, want;
};

TEST_F(InterpTest, AluShiftAndImmediateResults) {
    // Signedness is where these rows bite. SLTIU extends 0xFFFF to 0xFFFFFFFF before the unsigned
    // compare, so 5 is below it and the result is 1; ADDIU adds the same immediate as -1, giving
    // 4. Variable shifts keep five bits of the count: 33 shifts by 1 and 36 by 4.
    const AluCase cases[] = {
        {"ADD overflow does not trap", R(0x20, 8, 9, 10), 0x7FFFFFFFu, 1, 0x80000000u},
        {"ADDU", R(0x21, 8, 9, 10), 5, 7, 12},
        {"SUB overflow does not trap", R(0x22, 8, 9, 10), 0x80000000u, 1, 0x7FFFFFFFu},
        {"SUBU", R(0x23, 8, 9, 10), 5, 7, 0xFFFFFFFEu},
        {"AND", R(0x24, 8, 9, 10), 0xF0F0u, 0xFF00u, 0xF000u},
        {"OR", R(0x25, 8, 9, 10), 0xF0F0u, 0xFF00u, 0xFFF0u},
        {"XOR", R(0x26, 8, 9, 10), 0xF0F0u, 0xFF00u, 0x0FF0u},
        {"NOR", R(0x27, 8, 9, 10), 0xF0F0u, 0xFF00u, 0xFFFF000Fu},
        {"SLT signed", R(0x2A, 8, 9, 10), 0xFFFFFFFFu, 1, 1},
        {"SLTU unsigned", R(0x2B, 8, 9, 10), 0xFFFFFFFFu, 1, 0},
        {"SLL", R(0, 0, 9, 10, 4), 0, 0x80000001u, 0x10u},
        {"SRL", R(2, 0, 9, 10, 4), 0, 0x80000000u, 0x08000000u},
        {"SRA", R(3, 0, 9, 10, 4), 0, 0x80000000u, 0xF8000000u},
        {"SLLV uses rs & 31", R(4, 8, 9, 10), 33, 1, 2},
        {"SRLV", R(6, 8, 9, 10), 4, 0x80000000u, 0x08000000u},
        {"SRAV", R(7, 8, 9, 10), 36, 0x80000000u, 0xF8000000u},
        {"ADDI overflow does not trap", I(8, 8, 10, 1), 0x7FFFFFFFu, 0, 0x80000000u},
        {"ADDIU sign-extends", I(9, 8, 10, 0xFFFF), 5, 0, 4},
        {"SLTI", I(10, 8, 10, 0xFFFF), 0xFFFFFFFEu, 0, 1},
        {"SLTIU compares the sign-extended immediate unsigned", I(11, 8, 10, 0xFFFF), 5, 0, 1},
        {"ANDI zero-extends", I(12, 8, 10, 0xFFFF), 0xFFFFFFFFu, 0, 0xFFFFu},
        {"ORI zero-extends", I(13, 8, 10, 0x8000), 1, 0, 0x8001u},
        {"XORI zero-extends", I(14, 8, 10, 0xFFFF), 0xFFFF0000u, 0, 0xFFFFFFFFu},
        {"LUI", I(15, 0, 10, 0x1234), 0, 0, 0x12340000u},
    };
    for (const AluCase& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.gpr[8] = c.a;
        cpu.gpr[9] = c.b;
        // A filler that no row expects, so an instruction that writes nothing cannot pass on the
        // previous row's result.
        cpu.gpr[10] = 0xDEADBEEFu;
        put(kCode, {c.insn});
        // An overflow trap would overwrite EPC and end the block; comparing it before and after,
        // with the 0 from step, shows that ADD, SUB and ADDI simply wrap.
        const uint32_t epc = cpu.cop0[PSX_COP0_EPC];
        EXPECT_EQ(step(kCode), 0);
        EXPECT_EQ(next_, kCode + 4);
        EXPECT_EQ(cpu.gpr[10], c.want);
        EXPECT_EQ(cpu.cop0[PSX_COP0_EPC], epc);
    }
}

// Two different encodings aim at r0, ADDIU and LUI, so discarding the write cannot be a special
// case of one of them.
TEST_F(InterpTest, WritesToRegisterZeroAreUndone) {
    put(kCode, {addiu(0, 0, 5), I(15, 0, 0, 0x1234)});
    run(kCode, 2);
    EXPECT_EQ(cpu.gpr[0], 0u);
}

struct MulDivCase {
    const char* name;
    uint32_t fn;
    uint32_t a, b, lo, hi;
};

TEST_F(InterpTest, MultiplyAndDivideEdgeCases) {
    // Division never traps. By zero, HI keeps the dividend and LO becomes -1 for a dividend of
    // zero or more in DIV, 1 for a negative one, and all ones in DIVU. Otherwise the remainder
    // takes the dividend's sign: -7 / 2 gives LO = -3 and HI = -1. INT_MIN / -1 would overflow in
    // C++, so it needs its own path to yield INT_MIN and 0.
    const MulDivCase cases[] = {
        {"DIV INT_MIN / -1", 0x1A, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},
        {"DIV by zero, positive dividend", 0x1A, 7, 0, 0xFFFFFFFFu, 7},
        {"DIV by zero, negative dividend", 0x1A, 0xFFFFFFF9u, 0, 1, 0xFFFFFFF9u},
        {"DIV truncates toward zero", 0x1A, 0xFFFFFFF9u, 2, 0xFFFFFFFDu, 0xFFFFFFFFu},
        {"DIVU by zero", 0x1B, 0x80000005u, 0, 0xFFFFFFFFu, 0x80000005u},
        {"DIVU", 0x1B, 0xFFFFFFFFu, 0x10u, 0x0FFFFFFFu, 0xFu},
        {"MULT signed", 0x18, 0xFFFFFFFEu, 3, 0xFFFFFFFAu, 0xFFFFFFFFu},
        {"MULTU unsigned", 0x19, 0xFFFFFFFFu, 2, 0xFFFFFFFEu, 1},
    };
    for (const MulDivCase& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.gpr[8] = c.a;
        cpu.gpr[9] = c.b;
        // MFLO into r10 and MFHI into r11 follow the operation. The fields are also checked
        // directly below, which tells a wrong result from a wrong move.
        put(kCode, {R(c.fn, 8, 9, 0), R(0x12, 0, 0, 10), R(0x10, 0, 0, 11)});
        run(kCode, 3);
        EXPECT_EQ(cpu.gpr[10], c.lo);
        EXPECT_EQ(cpu.gpr[11], c.hi);
        EXPECT_EQ(cpu.lo, c.lo);
        EXPECT_EQ(cpu.hi, c.hi);
    }
}

TEST_F(InterpTest, MfhiWaitsForTheDivideUnit) {
    cpu.gpr[8] = 100;
    cpu.gpr[9] = 7;
    put(kCode, {R(0x1A, 8, 9, 0), R(0x10, 0, 0, 10)});
    // The difference also contains the two instructions' own cycles, which is why the check is a
    // lower bound and not an equality.
    const uint64_t before = psx_get_cycle_count();
    run(kCode, 2);
    // The divide's 37 busy cycles are waited out by MFHI.
    EXPECT_GE(psx_get_cycle_count() - before, 37u);
    EXPECT_EQ(cpu.gpr[10], 2u);
}

struct BranchCase {
    const char* name;
    uint32_t insn;  // compares r8 (and r9), offset +4 words
    uint32_t a, b;
    bool taken;
    bool links;
};

TEST_F(InterpTest, BranchesRunTheirDelaySlotAndEndTheBlock) {
    // BLTZ, BGEZ and their linking forms share opcode 1 and are told apart by the rt field: 0, 1,
    // 16 and 17. Linking does not depend on the condition, so BLTZAL with r8 = 5 falls through and
    // still writes r31.
    const BranchCase cases[] = {
        {"BEQ equal", I(4, 8, 9, 4), 3, 3, true, false},
        {"BEQ differ", I(4, 8, 9, 4), 3, 4, false, false},
        {"BNE differ", I(5, 8, 9, 4), 3, 4, true, false},
        {"BNE equal", I(5, 8, 9, 4), 3, 3, false, false},
        {"BLEZ zero", I(6, 8, 0, 4), 0, 0, true, false},
        {"BLEZ positive", I(6, 8, 0, 4), 1, 0, false, false},
        {"BGTZ positive", I(7, 8, 0, 4), 1, 0, true, false},
        {"BGTZ negative", I(7, 8, 0, 4), 0x80000000u, 0, false, false},
        {"BLTZ negative", I(1, 8, 0, 4), 0xFFFFFFFFu, 0, true, false},
        {"BLTZ zero", I(1, 8, 0, 4), 0, 0, false, false},
        {"BGEZ zero", I(1, 8, 1, 4), 0, 0, true, false},
        {"BGEZ negative", I(1, 8, 1, 4), 0xFFFFFFFFu, 0, false, false},
        {"BLTZAL not taken still links", I(1, 8, 16, 4), 5, 0, false, true},
        {"BGEZAL taken links", I(1, 8, 17, 4), 5, 0, true, true},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.gpr[8] = c.a;
        cpu.gpr[9] = c.b;
        // Cleared per row, so a link address found afterwards was written by this branch.
        cpu.gpr[31] = 0;
        cpu.gpr[12] = 0;
        // The delay slot overwrites r8: the condition must use the value read before it.
        put(kCode, {c.insn, addiu(8, 0, 77)});
        // One step covers the branch and its delay slot, and returns 1 even when the branch is not
        // taken.
        EXPECT_EQ(step(kCode), 1);
        // The offset counts from the delay slot: 4 words give kCode + 4 + 16. Not taken, execution
        // goes on after the slot, at kCode + 8.
        EXPECT_EQ(cpu.pc, c.taken ? kCode + 4 + 16 : kCode + 8);
        EXPECT_EQ(cpu.gpr[8], 77u);
        EXPECT_EQ(cpu.gpr[31], c.links ? kCode + 8 : 0u);
    }
}

TEST_F(InterpTest, JumpInDelaySlotIsReportedAndTheBranchStillCompletes) {
    cpu.gpr[8] = 1;
    // r8 equals itself, so the branch is taken, 8 words (32 bytes) past the slot. The J in the
    // slot is refused and its target must not show up in cpu.pc.
    put(kCode, {beq(8, 8, 8), j(0x80030000u)});
    const uint64_t aborts = g_dirty_ram_aborts;
    EXPECT_EQ(step(kCode), 1);
    EXPECT_EQ(cpu.pc, kCode + 4 + 32);
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    // The report names the slot's address, not that of the branch.
    EXPECT_EQ(g_unsupported_pc, kCode + 4);
    EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
}

TEST_F(InterpTest, JumpTargetsAndLinks) {
    // J encodes only bits 2 to 27 of the target; the top four come from the program counter. The
    // full address is reached here because kCode lies in the same 256 MB region.
    put(kCode, {j(0x80031234u & ~3u), kNop});
    EXPECT_EQ(step(kCode), 1);
    EXPECT_EQ(cpu.pc, 0x80031234u & ~3u);

    cpu.gpr[8] = 0x80040000u;
    // The slot overwrites r8 with 1, so landing on 0x80040000 proves that the target was latched
    // before the slot ran.
    put(kCode, {jr(8), addiu(8, 0, 1)});
    EXPECT_EQ(step(kCode), 1);
    EXPECT_EQ(cpu.pc, 0x80040000u);
}

// A call that comes back is finished inside the step: the result is 0 and next_ is the word after
// the delay slot, so the caller just carries on. The bail flag must stay 0, as nothing interrupted
// the return.
TEST_F(InterpTest, CallsThatReturnContinueAtTheLinkAddress) {
    // No translation, no overlay and clean RAM: the callee runs through the dispatcher,
    // which (with no BIOS active) returns at once.
    struct Case {
        const char* name;
        uint32_t insn;
        uint32_t link_reg;
    } cases[] = {
        {"JAL links r31", jal(0x80050000u), 31},
        {"JALR rd=0 links r31", jalr(0, 8), 31},
        {"JALR rd=31", jalr(31, 8), 31},
        {"JALR rd=5", jalr(5, 8), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the link registers of earlier rows, so the address found in link_reg belongs to
        // this call.
        std::memset(cpu.gpr, 0, sizeof cpu.gpr);
        cpu.gpr[8] = 0x80050000u;
        cpu.gpr[29] = 0x801FFF00u;
        put(kCode, {c.insn, kNop});
        EXPECT_EQ(step(kCode), 0);
        EXPECT_EQ(next_, kCode + 8);
        EXPECT_EQ(cpu.gpr[c.link_reg], kCode + 8);
        EXPECT_EQ(g_nl_exit_code, 13);
        EXPECT_EQ(g_psx_call_bail, 0);
    }
}

// Here the same JAL ends the block with cpu.pc at the callee and the link already written, leaving
// it to the caller to run the callee.
TEST_F(InterpTest, PreciseModeHandsCallsBackInsteadOfRunningThem) {
    g_precise_mode = 1;
    put(kCode, {jal(0x80050000u), kNop});
    EXPECT_EQ(step(kCode), 1);
    EXPECT_EQ(cpu.pc, 0x80050000u);
    EXPECT_EQ(cpu.gpr[31], kCode + 8);
    g_precise_mode = 0;
}

TEST_F(InterpTest, LoadsStoresAndPartialWords) {
    // Stored little-endian, so the bytes at offsets 0 to 7 read 11, 22 and so on up to 88, and an
    // expected value shows which offsets it came from.
    put(0x80030000u, {0x44332211u, 0x88776655u});
    cpu.gpr[8] = 0x80030000u;
    cpu.gpr[9] = 0xAABBCCDDu;
    // LWL at offset 1 puts bytes 1 and 0 in the upper half and keeps the lower half of r10, giving
    // 0x2211CCDD. LWR at offset 1 puts bytes 3 to 1 in the lower three bytes and keeps the top
    // one, giving 0xAA443322. The other loads replace the whole register.
    struct Case {
        const char* name;
        uint32_t insn;
        uint32_t rt_before;
        uint32_t want;  // r10 after
    } loads[] = {
        {"LB sign-extends", I(0x20, 8, 10, 7), 0, 0xFFFFFF88u},
        {"LBU", I(0x24, 8, 10, 7), 0, 0x88u},
        {"LH sign-extends", I(0x21, 8, 10, 6), 0, 0xFFFF8877u},
        {"LHU", I(0x25, 8, 10, 6), 0, 0x8877u},
        {"LW", I(0x23, 8, 10, 4), 0, 0x88776655u},
        {"LWL at 1", lwl(10, 1, 8), 0xAABBCCDDu, 0x2211CCDDu},
        {"LWR at 1", lwr(10, 1, 8), 0xAABBCCDDu, 0xAA443322u},
    };
    for (const Case& c : loads) {
        SCOPED_TRACE(c.name);
        cpu.gpr[10] = c.rt_before;
        put(kCode, {c.insn});
        EXPECT_EQ(step(kCode), 0);
        EXPECT_EQ(cpu.gpr[10], c.want);
    }

    // Both words are compared, so a store that spills into its neighbour is caught. SWL at 1
    // writes the top two bytes of r9 to offsets 0 and 1; SWR at 1 writes the low three to offsets
    // 1 to 3.
    struct Store {
        const char* name;
        uint32_t insn;
        uint32_t word0, word1;
    } stores[] = {
        {"SB", I(0x28, 8, 9, 1), 0x4433DD11u, 0x88776655u},
        {"SH", I(0x29, 8, 9, 6), 0x44332211u, 0xCCDD6655u},
        {"SW", I(0x2B, 8, 9, 4), 0x44332211u, 0xAABBCCDDu},
        {"SWL at 1", I(0x2A, 8, 9, 1), 0x4433AABBu, 0x88776655u},
        {"SWR at 1", I(0x2E, 8, 9, 1), 0xBBCCDD11u, 0x88776655u},
    };
    for (const Store& s : stores) {
        SCOPED_TRACE(s.name);
        put(0x80030000u, {0x44332211u, 0x88776655u});
        put(kCode, {s.insn});
        // Every row stores from kCode, so without this reset the previous row's value would
        // satisfy the check.
        g_debug_last_store_pc = 0;
        EXPECT_EQ(step(kCode), 0);
        EXPECT_EQ(ram_word(0x80030000u), s.word0);
        EXPECT_EQ(ram_word(0x80030004u), s.word1);
        EXPECT_EQ(g_debug_last_store_pc, kCode);
    }
}

// bad is the address expected in BADVADDR and code the exception code: 4 for a load or jump
// target, 5 for a store.
struct FaultCase {
    const char* name;
    uint32_t insn;  // base r8
    uint32_t base;
    uint32_t bad;
    uint32_t code;
};

TEST_F(InterpTest, MisalignedAccessesEnterTheAddressErrorVector) {
    const FaultCase cases[] = {
        {"LH odd", lh(10, 1, 8), 0x80030000u, 0x80030001u, 4},
        {"LHU odd", I(0x25, 8, 10, 3), 0x80030000u, 0x80030003u, 4},
        {"LW misaligned", lw(10, 2, 8), 0x80030000u, 0x80030002u, 4},
        {"SH odd", I(0x29, 8, 10, 1), 0x80030000u, 0x80030001u, 5},
        {"SW misaligned", sw(10, 1, 8), 0x80030000u, 0x80030001u, 5},
        {"LWC2 misaligned", I(0x32, 8, 3, 2), 0x801FFFFCu, 0x801FFFFEu, 4},
        {"SWC2 misaligned", I(0x3A, 8, 3, 3), 0x801FFFFCu, 0x801FFFFFu, 5},
        {"JR misaligned target", jr(8), 0x80030002u, 0x80030002u, 4},
        {"JALR misaligned target", jalr(31, 8), 0x80030001u, 0x80030001u, 4},
    };
    for (const bool bev : {false, true}) {
        for (const FaultCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bev ? " BEV" : ""));
            cpu.gpr[8] = c.base;
            cpu.gpr[10] = 0x5555u;
            // The low six SR bits are three pairs of mode and interrupt-enable flags, and an
            // exception shifts them up by one pair: 0x0D becomes 0x34. Bit 22 (BEV) selects the
            // ROM vector and must survive.
            cpu.cop0[PSX_COP0_SR] = (bev ? 0x00400000u : 0) | 0x0Du;
            // Starts with the delay-slot bit and all code bits set, so the handler has to clear
            // them rather than OR in its own: code 4 must end as 0x310. The two software interrupt
            // bits are kept, and stay masked because SR bits 8 and 9 are clear.
            cpu.cop0[PSX_COP0_CAUSE] = 0x8000007Cu | 0x300u;
            put(kCode, {c.insn, kNop});
            // The coprocessor rows address the last word of the 2 MB RAM; the faulting SWC2 must
            // not change it.
            const uint32_t tail = ram_word(0x801FFFFCu);
            EXPECT_EQ(step(kCode), 1);
            EXPECT_EQ(cpu.pc, bev ? 0xBFC00180u : 0x80000080u);
            EXPECT_EQ(cpu.cop0[PSX_COP0_EPC], kCode);
            EXPECT_EQ(cpu.cop0[PSX_COP0_BADVADDR], c.bad);
            EXPECT_EQ(cpu.cop0[PSX_COP0_CAUSE], (c.code << 2) | 0x300u);
            EXPECT_EQ(cpu.cop0[PSX_COP0_SR], (bev ? 0x00400000u : 0) | 0x34u);
            // r10 is the destination of the LH, LHU and LW rows, so a load that faults must not
            // write it.
            EXPECT_EQ(cpu.gpr[10], 0x5555u);
            EXPECT_EQ(ram_word(0x801FFFFCu), tail);
        }
    }
}

// EPC holds the branch, not the slot at kCode + 4, so that returning runs the branch again. Bit 31
// of CAUSE marks this case; with code 4 shifted left by 2, the masked value is 0x80000010.
TEST_F(InterpTest, AddressErrorInADelaySlotIsKeptWithTheBranchAsEpc) {
    cpu.gpr[8] = 0x80030001u;
    put(kCode, {beq(0, 0, 8), lh(10, 0, 8)});
    EXPECT_EQ(step(kCode), 1);
    EXPECT_EQ(cpu.pc, 0x80000080u);
    EXPECT_EQ(cpu.cop0[PSX_COP0_EPC], kCode);
    EXPECT_EQ(cpu.cop0[PSX_COP0_CAUSE] & 0x8000007Cu, 0x80000010u);
}

TEST_F(InterpTest, Cop0MovesAndRfe) {
    cpu.cop0[PSX_COP0_CAUSE] = 0x0000041Cu;
    cpu.gpr[9] = 0xFFFFFFFFu;
    put(kCode, {mfc0(8, PSX_COP0_CAUSE), mtc0(9, PSX_COP0_CAUSE), mtc0(0, PSX_COP0_CAUSE)});
    EXPECT_EQ(step(kCode), 0);
    EXPECT_EQ(cpu.gpr[8], 0x41Cu);
    EXPECT_EQ(step(kCode + 4), 0);
    // 0x41C with bits 8 and 9 added. Writing zero afterwards clears just those two and returns to
    // 0x41C.
    EXPECT_EQ(cpu.cop0[PSX_COP0_CAUSE], 0x71Cu);  // only bits 8 and 9 were written
    EXPECT_EQ(step(kCode + 8), 0);
    EXPECT_EQ(cpu.cop0[PSX_COP0_CAUSE], 0x41Cu);

    // RFE copies bits 2 to 5 down to bits 0 to 3 and leaves bits 4 and 5 alone: 0x3C becomes 0x3F,
    // with BEV untouched.
    cpu.cop0[PSX_COP0_SR] = 0x0040003Cu;
    put(kCode, {kRfe});
    EXPECT_EQ(step(kCode), 0);
    EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x0040003Fu);
}

TEST_F(InterpTest, SoftwareInterruptMadeDeliverableByMtc0IsChecked) {
    // Interrupts are enabled and the mask for CAUSE bit 8 is open, so the MTC0 alone makes the
    // interrupt deliverable. The check has to happen within that step, not at some later one.
    cpu.cop0[PSX_COP0_SR] = 0x101u;
    cpu.gpr[9] = 0x100u;
    put(kCode, {mtc0(9, PSX_COP0_CAUSE)});
    const uint64_t checks = s_irq_path_entry;
    step(kCode);
    EXPECT_EQ(s_irq_path_entry, checks + 1);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
}

struct UnsupportedCase {
    uint32_t insn;
    const char* reason;
};

TEST_F(InterpTest, UnsupportedInstructionsAreReportedNotExecuted) {
    // The reason names the decoding level that gave up. A COP0 word with bit 25 set is accepted
    // here as RFE (low bits 0x10), so the same form ending in 1 is refused, as is a COP2 word with
    // operation 1 and no command bit.
    const UnsupportedCase cases[] = {
        {R(1, 8, 9, 10), "SPECIAL funct"},     {R(0x28, 8, 9, 10), "SPECIAL funct"},
        {I(1, 8, 2, 4), "REGIMM rt"},          {(0x10u << 26) | (1u << 21), "COP0 op"},
        {(0x10u << 26) | (0x10u << 21) | 1u, "COP0 op"},
        {(0x12u << 26) | (1u << 21), "COP2 op"}, {I(0x27, 8, 10, 0), "primary opcode"},
        {I(0x11, 0, 0, 0), "primary opcode"},  {0xFFFFFFFFu, "primary opcode"},
    };
    for (const UnsupportedCase& c : cases) {
        SCOPED_TRACE(c.insn);
        // Cleared per row, so that the 1 expected below comes from this word. The abort counter
        // keeps running and is compared as a difference instead.
        g_unsupported_seen = 0;
        cpu.gpr[10] = 0x1234u;
        put(kCode, {c.insn});
        const uint64_t aborts = g_dirty_ram_aborts;
        EXPECT_EQ(step(kCode), 1);
        EXPECT_EQ(g_unsupported_seen, 1);
        EXPECT_STREQ(g_unsupported_reason, c.reason);
        EXPECT_EQ(g_unsupported_pc, kCode);
        EXPECT_EQ(g_unsupported_insn, c.insn);
        EXPECT_EQ(g_dirty_ram_aborts, aborts + 1);
        EXPECT_EQ(cpu.gpr[10], 0x1234u);
    }
}

TEST_F(InterpTest, ExecutedWordsAreMarkedInTheBitmaps) {
    const uint32_t pc = 0x80123454u;
    // One bit stands for each word and one for each 4 KB page, 32 to an entry. Physical 0x123454
    // gives entry 0x2468, bit 21 in the first map, and page 0x123, so entry 9, bit 3, in the
    // second.
    const uint32_t phys = pc & 0x1FFFFFu;
    // Other code may have marked these bits already, so they are cleared to make the step
    // responsible for setting them.
    g_dirty_ram_exec_pc_bitmap[phys >> 7] = 0;
    g_dirty_ram_exec_page_bitmap[(phys >> 12) >> 5] = 0;
    put(pc, {kNop});
    step(pc);
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((pc >> 2) & 31)), 0u);
    EXPECT_NE(g_dirty_ram_exec_page_bitmap[(phys >> 12) >> 5] & (1u << ((phys >> 12) & 31)), 0u);
}

// Words are decoded once per address; a word written over one already run, and two addresses
// that share a slot of the decoded table, each run as what they are now.
TEST_F(InterpTest, RewrittenWordsRunAsWritten) {
    constexpr uint32_t kAlias = kCode + 0x8000u;  // the decoded table's slot of kCode
    put(kCode, {addiu(8, 0, 5)});
    put(kAlias, {addiu(8, 0, 7)});
    // In the second round kCode comes back after kAlias has used the shared slot; a lookup that
    // did not notice would leave 7 in r8 instead of 5.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(step(kCode), 0);
        EXPECT_EQ(cpu.gpr[8], 5u);
        EXPECT_EQ(step(kAlias), 0);
        EXPECT_EQ(cpu.gpr[8], 7u);
    }
    // The scoreboard slots an instruction clears are those of its own registers.
    put(kCode, {addu(9, 0, 0)});
    cpu.load_scoreboard[9] = 2;
    cpu.load_scoreboard[10] = 2;
    step(kCode);
    EXPECT_EQ(cpu.load_scoreboard[9], 0u);
    EXPECT_EQ(cpu.load_scoreboard[10], 2u);
    put(kCode, {addu(10, 0, 0)});
    // Armed again because the first ADDU cleared it. The word at kCode now writes r10, so a
    // register set remembered from the old word would clear slot 9 and leave 10.
    cpu.load_scoreboard[9] = 2;
    step(kCode);
    EXPECT_EQ(cpu.load_scoreboard[9], 2u);
    EXPECT_EQ(cpu.load_scoreboard[10], 0u);
    // An ALU word rewritten as a load takes the load's timing, as the same load run fresh does.
    cpu.gpr[4] = 0x80030000u;
    put(0x80030000u, {0x1234u});
    // Runs an ALU word, overwrites or follows it with a load, and returns the cycles of the load
    // alone. Pending load state is wiped first, so both calls start from the same timing
    // conditions.
    auto load_cycles = [&](uint32_t alu_pc, uint32_t load_pc) {
        std::memset(cpu.load_scoreboard, 0, sizeof cpu.load_scoreboard);
        cpu.load_inflight_reg = 0;
        // Register numbers end at 31, so 32 matches none of them.
        cpu.load_dest = cpu.load_prev_dest = 32;
        cpu.load_latency = 0;
        put(alu_pc, {addu(10, 0, 0)});
        step(alu_pc);
        put(load_pc, {lw(10, 0, 4)});
        const uint64_t before = psx_get_cycle_count();
        step(load_pc);
        EXPECT_EQ(cpu.gpr[10], 0x1234u);
        return psx_get_cycle_count() - before;
    };
    const uint64_t fresh = load_cycles(kCode + 8, kCode + 12);
    // Guards the comparison below: if a fresh load cost only one cycle, like an ALU instruction,
    // equal counts would prove nothing about stale timing.
    EXPECT_GT(fresh, 1u);
    EXPECT_EQ(load_cycles(kCode, kCode), fresh);
}

TEST_F(InterpTest, GteMovesAndCommands) {
    cpu.gpr[9] = 0x12345678u;
    cpu.cop2_data[7] = 0xCAFEu;
    // In order: MTC2 from r9 to data register 5, MFC2 from data register 7 to r10, and a command,
    // marked by bit 25.
    put(kCode, {(0x12u << 26) | (4u << 21) | (9u << 16) | (5u << 11), (0x12u << 26) | (0u << 21) | (10u << 16) | (7u << 11),
                (0x12u << 26) | (1u << 25) | 0x0180001u});
    run(kCode, 3);
    // Asserted rather than expected, since the next lines index the first recorded call.
    ASSERT_EQ(kv_test::fake::calls_named("gte_write_data").size(), 1u);
    EXPECT_EQ(kv_test::fake::calls_named("gte_write_data")[0].arg(1), 5u);
    EXPECT_EQ(kv_test::fake::calls_named("gte_write_data")[0].arg(2), 0x12345678u);
    EXPECT_EQ(cpu.gpr[10], 0xCAFEu);
    ASSERT_EQ(kv_test::fake::calls_named("gte_execute").size(), 1u);
    // The command reaches the GTE without its opcode and marker bits.
    EXPECT_EQ(kv_test::fake::calls_named("gte_execute")[0].arg(1), 0x0180001u);
}

}  // namespace
}  // namespace interp_test
