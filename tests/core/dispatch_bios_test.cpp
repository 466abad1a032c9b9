// BIOS dispatcher loop (compiled from the shared header into a fixture unit, as generated
// units do), key canonicalisation, the vector-stub shortcut, bails, the last-resort path and
// the registry.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/bios_hle.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"
#include "tests/core/dispatch_fixture.h"

using namespace dispatch_test;

namespace {

constexpr uint32_t kSp = 0x801FFF00u;

// Fixture translated functions, in the contract's shape: entry raises the body count and
// resumes on pc; every exit lowers it and flushes the batch at the outermost level.
void fn_exit() {
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}

// ROM 0x1FC00000: calls 0xBFC01000 and, resumed at 0xBFC00010, ends with nowhere to go.
void fx_main(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    g_psx_last_fn_entry = 0xBFC00000u;
    const uint32_t r = cpu->pc;
    cpu->pc = 0;
    switch (r) {
        case 0xBFC00010u:
            goto resume_10;
        default:
            break;
    }
    trace().add("main@top");
    cpu->gpr[31] = 0xBFC00010u;
    cpu->pc = 0xBFC01000u;
    fn_exit();
    return;
resume_10:
    trace().add("main@10");
    cpu->pc = 0;
    fn_exit();
}
void fx_main_cont_10(CPUState* cpu) {
    cpu->pc = 0xBFC00010u;
    fx_main(cpu);
}

// ROM 0x1FC01000: returns to ra.
void fx_callee(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("callee");
    cpu->pc = cpu->gpr[31];
    fn_exit();
}

// ROM 0x1FC02000: out-of-image stub.
void fx_out_of_image(CPUState* cpu) { psx_unknown_dispatch(cpu, 0xBFC02000u, 0x1FC02000u); }

// ROM 0x1FC03000: pushes a frame and "returns" to ra with the deeper stack.
void fx_recurse(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("recurse");
    cpu->gpr[29] -= 16;
    cpu->pc = 0x80004000u;
    fn_exit();
}

// ROM 0x1FC04000: switches the stack to the scratchpad and returns to ra.
void fx_scratch(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("scratch");
    cpu->gpr[29] = 0x1F800100u;
    cpu->pc = cpu->gpr[31];
    fn_exit();
}

// ROM 0x1FC05000: a synchronous call to 0xBFC06000 returning to 0xBFC05100, then leaves.
void fx_sync_caller(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("sync_caller");
    psx_dispatch_call(cpu, 0xBFC06000u, 0xBFC05100u);
    if (!g_psx_call_bail)
        trace().add("sync_caller@after");
    fn_exit();
}

// ROM 0x1FC06000: leaves with pc 0 and ra elsewhere (a wild return).
void fx_wild(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("wild");
    cpu->gpr[31] = 0x80004000u;
    fn_exit();
}

// RAM 0x4000 (return point): pops the frame, returns to 0x80004000 again, or ends.
void fx_retpoint(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("retpoint");
    if (cpu->gpr[29] != kSp) {
        cpu->gpr[29] += 16;
        cpu->pc = 0x80004000u;
    }
    fn_exit();
}

// Kernel RAM 0x540 (copied from ROM 0x1FC10040) and the shell (ROM 0x1FC0A500).
void fx_kernel(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("kernel540");
    fn_exit();
}
void fx_shell(CPUState* cpu) {
    ++g_psx_cyc_bb_defer;
    cpu->pc = 0;
    trace().add("shell");
    fn_exit();
}

}  // namespace

// ---- The fixture BIOS dispatcher unit --------------------------------------------------

static const PsxBiosDispatchRow dispatch_table[] = {
    {0x00000540u, 0, fx_kernel},     {0x00004000u, 0, fx_retpoint},      {0x1FC00000u, 0, fx_main},
    {0x1FC00010u, 0, fx_main_cont_10}, {0x1FC01000u, 0, fx_callee},      {0x1FC02000u, 0, fx_out_of_image},
    {0x1FC03000u, 0, fx_recurse},    {0x1FC04000u, 0, fx_scratch},       {0x1FC05000u, 0, fx_sync_caller},
    {0x1FC06000u, 0, fx_wild},       {0x1FC0A500u, 0, fx_shell},
};
static constexpr PsxBiosDispatchConsts dispatch_consts = {
    0x30000u, 0x13D44u, 0x1FC0A500u, 0x1FC10000u, 0x8000u, 0x500u, 0x1000u,
};
#include "runtime/core/bios_dispatch_impl.h"
#include "tests/support/switch_env.h"
PSX_BIOS_DISPATCH_WRAPPERS(DispatchFixture)

namespace {

const PsxBiosImage kOpenImage = {0x500, 0x1000, 0x10000, 0x30000, 0, 0x80000, 0x1234, 0x5678, "ab", "OPENBIOS", 1};
const PsxBiosImage kRetailImage = {0x500, 0x8500, 0x10000, 0x30000, 0x80001720, 0x80000, 1, 2, "cd", "SCPH-1001", 0};
const PsxKernelBodyRow kBodies[] = {{0x540, 0x540, 0x600}};
const PsxBiosBackend kOpen = {&kOpenImage, DispatchFixture_psx_dispatch, DispatchFixture_psx_dispatch_call, kBodies, 1};
const PsxBiosBackend kRetail = {&kRetailImage, nullptr, nullptr, nullptr, 0};
const PsxBiosBackend kNoImage = {nullptr, DispatchFixture_psx_dispatch, DispatchFixture_psx_dispatch_call, nullptr, 0};

class Dispatch : public CoreFixture {
protected:
    std::vector<const PsxBiosBackend*> saved;
    void SetUp() override {
        CoreFixture::SetUp();
        for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) saved.push_back(psx_bios_registry_at(i));
        use_registry({&kOpen});
        ASSERT_EQ(psx_bios_activate(&kOpen), 1);
        g_fail_fast_unknown_dispatch = 1;
        cpu.gpr[29] = kSp;
    }
    void TearDown() override {
        use_registry(saved);
        g_fail_fast_unknown_dispatch = -1;
        CoreFixture::TearDown();
    }
    const std::vector<std::string>& ran() { return trace().log; }
    static void use_registry(const std::vector<const PsxBiosBackend*>& list) {
        psx_bios_registry_replace(list.data(), uint32_t(list.size()));
    }
    static std::vector<const PsxBiosBackend*> registry() {
        std::vector<const PsxBiosBackend*> v;
        for (uint32_t i = 0; i < psx_bios_registry_count(); ++i) v.push_back(psx_bios_registry_at(i));
        return v;
    }
};

using Log = std::vector<std::string>;

TEST(DispatchKey, CanonicalForms) {
    struct Case {
        uint32_t pc, key;
    } cases[] = {
        {0x80000540u, 0x540u},      // KSEG0 RAM
        {0x00200540u, 0x540u},      // RAM mirror folds to 2 MiB
        {0xA0600540u, 0x540u},      // KSEG1, last mirror
        {0xBFC10040u, 0x540u},      // kernel source in ROM keyed by its RAM address
        {0x1FC18000u, 0x1FC18000u},  // one past the kernel source window
        {0xBFC17FFCu, 0x84FCu},
        {0x80030010u, 0x1FC0A510u},  // shell RAM copy keyed by ROM address
        {0x80043D44u, 0x43D44u},     // one past the shell window
        {0xBFC00000u, 0x1FC00000u},  // plain ROM
        {0x9F801810u, 0x1F801810u},  // I/O space above 8 MiB keeps its physical address
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_dispatch_canonical_key(c.pc, dispatch_consts), c.key) << std::hex << c.pc;
}

// A resume point after a state load is entered from the top level: only what the loop would
// run there counts, never an address that would end in the last resort.
TEST_F(Dispatch, EnterableAddressesAreThoseTheLoopRuns) {
    std::memcpy(memory_get_ram_ptr() + 0x540, memory_get_bios_rom_ptr() + 0x10040, 0xC0);
    psx_kernel_bless_reset_for_boot();
    struct Case {
        uint32_t pc;
        int enter;
    } cases[] = {
        {0xBFC00000u, 1}, {0xBFC00010u, 1},  // a function and a resume point of the table
        {0xBFC00004u, 0}, {0xBFC005BCu, 0},  // inside a ROM function: no row
        {0xBFC10040u, 1}, {0x80000540u, 1},  // the kernel, its RAM copy intact
        {0x800000A0u, 1}, {0x800000B0u, 1},  // call vectors
        {0x80175000u, 1}, {0x801B87FCu, 1},  // the game's text: the interpreter takes it
        {0x80010000u, 0},                    // unchanged RAM outside every table
        {0x80000048u, 0}, {0u, 0},           {0xBFC00002u, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(psx_dispatch_can_enter(c.pc), c.enter) << std::hex << c.pc;
    // A BIOS unit that cannot look up its table says nothing against an address.
    ASSERT_EQ(psx_bios_activate(&kRetail), 1);
    EXPECT_EQ(psx_dispatch_can_enter(0xBFC00004u), 1);
}

TEST_F(Dispatch, CallAndReturnResumeTheCallerThroughItsContinuation) {
    psx_dispatch(&cpu, 0xBFC00000u);
    EXPECT_EQ(ran(), (Log{"main@top", "callee", "main@10"}));
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_debug_current_func_addr, 0x1FC00010u);
}

TEST_F(Dispatch, ResumeAddressOfNoResumePointRunsFromTheTop) {
    cpu.pc = 0xBFC00999u;
    fx_main(&cpu);
    EXPECT_EQ(ran(), (Log{"main@top"}));
    EXPECT_EQ(cpu.pc, 0xBFC01000u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_F(Dispatch, KernelSourceAndShellAddressesReachTheirKeyedFunctions) {
    // The kernel copy in RAM must match its ROM source for its translation to run.
    std::memcpy(memory_get_ram_ptr() + 0x540, memory_get_bios_rom_ptr() + 0x10040, 0xC0);
    psx_kernel_bless_reset_for_boot();
    psx_dispatch(&cpu, 0xBFC10040u);
    psx_dispatch(&cpu, 0x80000540u);
    psx_dispatch(&cpu, 0x80030000u);
    EXPECT_EQ(ran(), (Log{"kernel540", "kernel540", "shell"}));
}

TEST_F(Dispatch, CallFinishesAtItsReturnAddress) {
    cpu.gpr[31] = 0x80009000u;
    psx_dispatch_call(&cpu, 0xBFC01000u, 0x80009000u);
    EXPECT_EQ(ran(), (Log{"callee"}));
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(Dispatch, ReturnWithAnotherStackRunsOnUntilTheStackComesBack) {
    cpu.gpr[31] = 0x80001110u;
    psx_dispatch_call(&cpu, 0xBFC03000u, 0x80004000u);
    EXPECT_EQ(ran(), (Log{"recurse", "retpoint"}));
    EXPECT_EQ(cpu.gpr[29], kSp);
    EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Dispatch, ReturnAcrossAScratchpadStackSwitchFinishes) {
    cpu.gpr[31] = 0x80009000u;
    psx_dispatch_call(&cpu, 0xBFC04000u, 0x80009000u);
    EXPECT_EQ(ran(), (Log{"scratch"}));
    EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Dispatch, WildReturnOfANestedCallIsResolvedByTheMatchingActivation) {
    // The inner call's callee leaves pc 0 with ra = 0x80004000, which is the outer return.
    const uint64_t first = g_psx_bail_first, resolved = g_psx_bail_resolved;
    cpu.gpr[31] = 0x80004000u;
    psx_dispatch_call(&cpu, 0xBFC05000u, 0x80004000u);
    EXPECT_EQ(ran(), (Log{"sync_caller", "wild"}));
    EXPECT_EQ(g_psx_bail_first, first + 1);
    EXPECT_EQ(g_psx_bail_resolved, resolved + 1);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Dispatch, WildReturnIsFlattenedAtTheOutermostLevel) {
    const uint64_t first = g_psx_bail_first, flat = g_psx_bail_flattened;
    psx_dispatch(&cpu, 0xBFC05000u);
    // The outermost plain dispatch continues at ra: the return point, which ends the run.
    EXPECT_EQ(ran(), (Log{"sync_caller", "wild", "retpoint"}));
    EXPECT_EQ(g_psx_bail_first, first + 1);
    EXPECT_EQ(g_psx_bail_flattened, flat + 1);
    EXPECT_EQ(g_psx_call_bail, 0);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
}

TEST_F(Dispatch, VectorStubRunsWithoutTranslatedCode) {
    const uint32_t stub[] = {0x3C08BFC0u, 0x25081000u, 0x01000008u, 0};
    for (uint32_t base : {0xA0u, 0xB0u, 0xC0u})
        for (int i = 0; i < 4; ++i)
            ww(base + 4 * i, stub[i]);
    struct Case {
        uint32_t pc;
        int taken;
    } cases[] = {{0x000000A0u, 1}, {0x800000B0u, 1}, {0xA00000C0u, 1}, {0x002000A0u, 0}, {0x800000A4u, 0}};
    for (const Case& c : cases) {
        cpu.pc = 0;
        cpu.gpr[8] = 0;
        EXPECT_EQ(psx_dispatch_vector_stub(&cpu, c.pc), c.taken) << std::hex << c.pc;
        EXPECT_EQ(cpu.pc, c.taken ? 0xBFC01000u : 0u);
        EXPECT_EQ(cpu.gpr[8], c.taken ? 0xBFC01000u : 0u);
    }
    ww(0xAC, 0x00000021u);  // not a nop in the delay slot
    EXPECT_EQ(psx_dispatch_vector_stub(&cpu, 0xA0u), 0);

    // Through the dispatcher the stub continues at its target.
    cpu.gpr[31] = 0;
    psx_dispatch(&cpu, 0x800000B0u);
    EXPECT_EQ(ran(), (Log{"callee"}));
}

TEST_F(Dispatch, VectorStubWithSignExtendedLowHalf) {
    const uint32_t stub[] = {0x3C088001u, 0x2508F000u, 0x01000008u, 0};
    for (int i = 0; i < 4; ++i)
        ww(0xA0 + 4 * i, stub[i]);
    ASSERT_EQ(psx_dispatch_vector_stub(&cpu, 0x800000A0u), 1);
    EXPECT_EQ(cpu.pc, 0x8000F000u);
}

uint32_t s_hle_seen = 0;
int hle_takes_callee(CPUState*, uint32_t phys) {
    s_hle_seen = phys;
    return phys == 0x1FC01000u;
}

TEST_F(Dispatch, EmulatedBiosCallContinuesAtRa) {
    g_psx_bios_hle_hook = hle_takes_callee;
    cpu.gpr[31] = 0x80004000u;
    psx_dispatch(&cpu, 0xBFC01000u);
    g_psx_bios_hle_hook = nullptr;
    // The emulated call skipped the table and went on at ra (the return point ends the run).
    EXPECT_EQ(ran(), (Log{"retpoint"}));
    EXPECT_EQ(s_hle_seen, 0x4000u);  // the hook is offered physical addresses
}

TEST_F(Dispatch, MissOnZeroSetsReasonFourAndStopsQuietly) {
    psx_dispatch(&cpu, 0);
    EXPECT_EQ(g_pc0_reason, 4u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(kv_test::fake::count("psx_fatal_halt"), 0u);
}

TEST_F(Dispatch, MissOnTheRetailResumeKeyStopsWithoutRecord) {
    psx_dispatch(&cpu, 0x80000E10u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(kv_test::fake::count("psx_unknown_dispatch_record"), 0u);
    EXPECT_EQ(kv_test::fake::count("psx_fatal_halt"), 0u);
}

TEST_F(Dispatch, MisalignedTargetIsFatalEvenWithFailFastOff) {
    g_fail_fast_unknown_dispatch = 0;
    ww(0x80000100u, 0x80001002u);
    cpu.gpr[31] = 0x80001234u;
    const std::string msg = fatal_of([&] { psx_dispatch(&cpu, 0x80001002u); });
    EXPECT_EQ(msg.rfind("DISPATCH FATAL: misaligned target 0x80001002\n  aligned form: 0x80001000\n"
                        "  physical:     0x00001002\n  cpu->pc:      0x00000000\n  $ra:          0x80001234\n",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find("\n  dispatch_tail (last 0 of 0):\n"), std::string::npos);
    EXPECT_NE(msg.find("\n  RAM scan for 0x80001002:\n    RAM[0x80000100] = 0x80001002\n"), std::string::npos);
    EXPECT_NE(msg.find("\n  RAM scan for 0x80001000:\n    (not found in 2MB PSX RAM)\n"), std::string::npos);
    EXPECT_EQ(crash_text(), msg + "\n");
    g_psx_dispatch_depth = 0;
}

TEST_F(Dispatch, RamScanStopsAtSixteenLines) {
    for (uint32_t i = 0; i < 20; ++i)
        ww(0x80000100u + 4 * i, 0x80001002u);
    const std::string msg = fatal_of([&] { psx_unknown_dispatch(&cpu, 0x80001002u, 0x1002u); });
    size_t lines = 0;
    for (size_t p = msg.find("    RAM["); p != std::string::npos; p = msg.find("    RAM[", p + 1))
        ++lines;
    EXPECT_EQ(lines, 16u);
}

TEST_F(Dispatch, UnknownAddressFailsFastWithTheRunReport) {
    cpu.gpr[31] = 0x80000111u;
    cpu.gpr[4] = 4;
    cpu.gpr[5] = 5;
    const std::string msg = fatal_of([&] { psx_dispatch(&cpu, 0xBFC02000u); });
    EXPECT_EQ(msg,
              "FAIL-FAST unknown dispatch: addr=0xBFC02000 phys=0x1FC02000 ra=0x80000111 a0=0x00000004 a1=0x00000005"
              " \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it"
              " \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to"
              " survive-and-log instead)\n");
    EXPECT_EQ(kv_test::fake::names({"psx_unknown_dispatch_record", "psx_crash_trace_dump", "psx_fatal_halt"}),
              (std::vector<std::string>{"psx_unknown_dispatch_record", "psx_crash_trace_dump", "psx_fatal_halt"}));
    const auto dump = kv_test::fake::calls_named("psx_crash_trace_dump");
    EXPECT_STREQ(reinterpret_cast<const char*>(dump.at(0).arg(0)), "fail_fast_unknown_dispatch");
    EXPECT_EQ(dump.at(0).arg(1), 0u);
    g_psx_dispatch_depth = 0;
}

TEST_F(Dispatch, UnknownAddressSurvivesWithFailFastOff) {
    g_fail_fast_unknown_dispatch = 0;
    cpu.gpr[31] = 0x80000111u;
    psx_dispatch(&cpu, 0xBFC02000u);
    EXPECT_EQ(g_pc0_reason, 4u);
    EXPECT_EQ(cpu.pc, 0u);
    const auto rec = kv_test::fake::calls_named("psx_unknown_dispatch_record");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].args, (std::vector<uint64_t>{0xBFC02000u, 0x1FC02000u, 0x80000111u, 0, 0}));
}

TEST_F(Dispatch, FailFastSwitchIsReadFromTheEnvironment) {
    struct Case {
        const char* value;
        int on;
    } cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"0x", 0}, {"1", 1}, {"no", 1}};
    for (const Case& c : cases) {
        if (c.value)
            kv_test::set_switch("PSX_FAIL_FAST_UNKNOWN_DISPATCH", c.value);
        else
            kv_test::set_switch("PSX_FAIL_FAST_UNKNOWN_DISPATCH", nullptr);
        g_fail_fast_unknown_dispatch = -1;
        kv_test::fake::reset();
        if (c.on)
            fatal_of([&] { psx_unknown_dispatch(&cpu, 0x80009000u, 0x9000u); });
        else
            psx_unknown_dispatch(&cpu, 0x80009000u, 0x9000u);
        EXPECT_EQ(kv_test::fake::count("psx_fatal_halt"), c.on ? 1u : 0u) << (c.value ? c.value : "(unset)");
    }
    kv_test::set_switch("PSX_FAIL_FAST_UNKNOWN_DISPATCH", nullptr);
}

TEST_F(Dispatch, ShortJumpStubsResolve) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t expect_pc;
    } cases[] = {
        {"jr t1", {0x01200008u, 0}, 0x80001111u},
        {"j", {0x08000400u, 0}, 0x80001000u},
        {"addiu+jr", {0x24081234u, 0x01000008u, 0x2404FFFFu}, 0x1234u},
        {"lui+ori+jr", {0x3C088001u, 0x35082345u, 0x01000008u}, 0x80012345u},
        {"lui+addiu+jr", {0x3C088001u, 0x25088000u, 0x01000008u}, 0x80008000u},
        {"table jump with nop", {0x3C088000u, 0x25085000u, 0x00044880u, 0x01094021u, 0x8D080008u, 0, 0x01000008u},
         0x80006000u},
        {"table jump", {0x3C088000u, 0x25085000u, 0x00044880u, 0x01094020u, 0x8D080008u, 0x01000008u}, 0x80006000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mem() = GuestMemory();
        for (size_t i = 0; i < c.words.size(); ++i)
            ww(0x80003000u + 4 * static_cast<uint32_t>(i), c.words[i]);
        ww(0x80005010u, 0x80006000u);  // table entry 2, offset 8
        cpu.gpr[9] = 0x80001111u;
        cpu.gpr[4] = 2;
        cpu.pc = 0;
        psx_unknown_dispatch(&cpu, 0x80003000u, 0x3000u);
        EXPECT_EQ(cpu.pc, c.expect_pc);
    }
    EXPECT_EQ(kv_test::fake::count("psx_fatal_halt"), 0u);
}

TEST_F(Dispatch, StubDelaySlotSetsItsRegister) {
    ww(0x80003000u, 0x24081234u);
    ww(0x80003004u, 0x01000008u);
    ww(0x80003008u, 0x2404FFFFu);
    psx_unknown_dispatch(&cpu, 0x80003000u, 0x3000u);
    EXPECT_EQ(cpu.pc, 0x1234u);
    EXPECT_EQ(cpu.gpr[4], 0xFFFFFFFFu);
}

TEST_F(Dispatch, SentinelOutsideAnExceptionTakesTheAsynchronousResume) {
    const uint64_t traps = g_sentinel_reach_traps;
    g_async_rfe_resume_pc = 0x80001230u;
    psx_unknown_dispatch(&cpu, 0x80000048u, 0x48u);
    EXPECT_EQ(cpu.pc, 0x80001230u);
    EXPECT_EQ(g_sentinel_reach_traps, traps + 1);
    EXPECT_EQ(g_async_rfe_resume_pc, 0u);
}

// ---- Registry --------------------------------------------------------------------------

TEST_F(Dispatch, RegistryFindsByExactLabel) {
    use_registry({&kOpen, &kRetail});
    EXPECT_EQ(psx_bios_find("OPENBIOS"), &kOpen);
    EXPECT_EQ(psx_bios_find("SCPH-1001"), &kRetail);
    EXPECT_EQ(psx_bios_find("openbios"), nullptr);
    EXPECT_EQ(psx_bios_find("OPENBIOS "), nullptr);
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);
}

TEST_F(Dispatch, RegistryBundledAndSelectableFollowTheLinkedBackends) {
    struct Case {
        std::vector<const PsxBiosBackend*> linked;
        const PsxBiosBackend* bundled;
        int selectable;
    } cases[] = {
        {{&kOpen}, &kOpen, 0},
        {{&kOpen, &kRetail}, &kOpen, 1},
        {{&kRetail}, nullptr, 1},
        {{}, nullptr, 0},
    };
    for (const Case& c : cases) {
        use_registry(c.linked);
        EXPECT_EQ(psx_bios_bundled(), c.bundled);
        EXPECT_EQ(psx_bios_has_selectable(), c.selectable);
    }
}

// The generated units register from their constructors, in whatever order the program
// starts them: the registry keeps built-in images first, then by label, and each once.
TEST_F(Dispatch, RegistrationOrderDoesNotMatterAndRefusesWhatCannotRun) {
    const PsxBiosImage other = {0x500, 0x1000, 0x10000, 0x30000, 0, 0x80000, 3, 4, "ef", "ALPHA", 0};
    const PsxBiosBackend kOther = {&other, nullptr, nullptr, nullptr, 0};
    const std::vector<const PsxBiosBackend*> want = {&kOpen, &kOther, &kRetail};
    const std::vector<std::vector<const PsxBiosBackend*>> orders = {
        {&kOpen, &kOther, &kRetail}, {&kRetail, &kOther, &kOpen}, {&kOther, &kRetail, &kOpen}};
    for (const auto& order : orders) {
        use_registry({});
        for (const PsxBiosBackend* b : order) EXPECT_EQ(psx_bios_register(b), 1);
        EXPECT_EQ(registry(), want);
    }
    EXPECT_EQ(psx_bios_register(&kRetail), 0) << "already registered";
    EXPECT_EQ(psx_bios_register(&kNoImage), 0);
    EXPECT_EQ(psx_bios_register(nullptr), 0);
    EXPECT_EQ(registry(), want);
    EXPECT_EQ(psx_bios_registry_at(3), nullptr);

    std::vector<PsxBiosBackend> many(PSX_BIOS_REGISTRY_MAX + 1, kRetail);
    use_registry({});
    for (uint32_t i = 0; i < PSX_BIOS_REGISTRY_MAX; ++i) EXPECT_EQ(psx_bios_register(&many[i]), 1);
    EXPECT_EQ(psx_bios_register(&many.back()), 0) << "full";
    EXPECT_EQ(psx_bios_registry_count(), PSX_BIOS_REGISTRY_MAX);
}

TEST_F(Dispatch, ActivationCopiesTheImageAndRefusesBackendsWithoutOne) {
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    EXPECT_EQ(psx_bios_activate(&kNoImage), 0);
    EXPECT_EQ(psx_bios_active, &kOpen);

    ASSERT_EQ(psx_bios_activate(&kRetail), 1);
    EXPECT_EQ(psx_bios_active, &kRetail);
    EXPECT_STREQ(psx_bios_image.label, "SCPH-1001");
    EXPECT_EQ(psx_bios_image.event_return_pc, 0x80001720u);
    EXPECT_EQ(psx_bios_kernel_bodies, nullptr);
    EXPECT_EQ(psx_bios_kernel_body_count, 0u);
    // A backend without dispatchers does nothing.
    psx_dispatch(&cpu, 0xBFC00000u);
    psx_dispatch_call(&cpu, 0xBFC00000u, 0x80001000u);
    EXPECT_TRUE(ran().empty());

    ASSERT_EQ(psx_bios_activate(&kOpen), 1);
    EXPECT_EQ(psx_bios_kernel_bodies, kBodies);
    EXPECT_EQ(psx_bios_kernel_body_count, 1u);
    EXPECT_EQ(psx_bios_image.rom_crc32, 0x1234u);
}

}  // namespace
