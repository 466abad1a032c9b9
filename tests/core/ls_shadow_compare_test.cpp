// Function- and block-level comparisons: a "compiled" run (host code going through the bus)
// recorded at its leader, then the same guest code interpreted against the record.
#include <functional>
#include <initializer_list>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/ls_shadow.h"
#include "tests/core/idle_fixture.h"

namespace {

// Host functions play the compiled guest code: they go through the bus while a recording is open,
// and once it closes the interpreter runs the guest words in RAM against that record. A whole
// function is compared by calling ls_func_enter, ls_at_leader and ls_func_exit in that order; a
// block is compared by ls_at_leader alone, from one leader to the next. The tests find the
// outcome, either a divergence or the counter of a skipped or checked run, by searching the JSON
// reports for text.
constexpr uint32_t kFunc = 0x80010000u;
constexpr uint32_t kData = 0x80040000u;
constexpr uint32_t kCaller = 0x80031000u;

// lw t0,0(a0); addiu t0,t0,1; sw t0,4(a0); jr ra; nop
constexpr uint32_t kCode[] = {0x8C880000u, 0x25080001u, 0xAC880004u, 0x03E00008u, 0x00000000u};

class LsCompareTest : public IdleTest {
protected:
    // Table tests call this again for each case, so it has to rebuild everything a case may have
    // changed: the shadow state, guest memory, registers, frame counter and window.
    void SetUp() override {
        IdleTest::SetUp();
        ls_shadow_reset();
        for (uint32_t i = 0; i < 5; ++i) put_word(kFunc + 4 * i, kCode[i]);
        // The caller waits in a loop: j kCaller; nop
        put_word(kCaller, 0x08000000u | ((kCaller >> 2) & 0x03FFFFFFu));
        // Delay slot of the jump. The loop makes no load or store, so an interpreter that runs on
        // past the return meets no further recorded access.
        put_word(kCaller + 4, 0);
        // With 41 here the faithful code stores 42, which is the 0x0000002A expected in the
        // reports.
        put_word(kData, 41);
        cpu.gpr[4] = kData;
        // jr ra ends at kCaller, which is why a register difference is reported at pc 0x80031000
        // and not inside kFunc.
        cpu.gpr[31] = kCaller;
        // Inside the window 1 to 10 set below, and the value the reports show as "frame":3.
        s_frame_count = 3;
        ls_func_set_window(1, 10);
    }
    void TearDown() override {
        ls_shadow_reset();
        IdleTest::TearDown();
    }
    // The faithful compiled form of kCode.
    static void compiled(CPUState& c) {
        // One read, then one write, in the order of the lw and sw of kCode; the replay is matched
        // access by access, so swapping them would diverge.
        c.gpr[8] = psx_read_word(c.gpr[4]) + 1;
        psx_write_word(c.gpr[4] + 4, c.gpr[8]);
        // The value for a plain return. The "continues elsewhere" case leaves 0x80010010 here
        // instead and no longer matches the interpreted path.
        c.pc = 0;
    }
    // The leader call has to come between enter and fn: without it the call is counted as
    // skipped_unhandled. With handled at 0 the exit counts the run the same way and compares
    // nothing.
    void run_compiled(const std::function<void(CPUState&)>& fn, int handled = 1) {
        ls_func_enter(kFunc, 1);
        ls_at_leader(kFunc, &cpu);
        fn(cpu);
        ls_func_exit(kFunc, &cpu, handled);
    }
    static std::string func_json() {
        char buf[8192];
        ls_get_func_json(buf, sizeof buf);
        return buf;
    }
    static bool has(const std::string& text, const std::string& member) {
        return text.find(member) != std::string::npos;
    }
};

}  // namespace

TEST_F(LsCompareTest, FaithfulCompiledFunctionShowsNoDivergence) {
    run_compiled(compiled);
    const std::string j = func_json();
    EXPECT_TRUE(has(j, "{\"found\":0,\"kind\":\"none\",")) << j;
    EXPECT_TRUE(has(j, "\"segments_checked\":1,")) << j;
    EXPECT_EQ(ram_word(kData + 4), 42u);  // the replay wrote nothing twice, the compiled run once
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
}

// In the reports interp_expected is the interpreter's value and compiled_actual the host's. For
// "store value differs" the host stores 41 + 2 = 0x2B where the guest code gives 41 + 1 = 0x2A,
// reported at the sw, the third word of kFunc (0x80010008). Register, hi and lo differences need
// matching accesses first, so those cases call compiled() before changing the state.
TEST_F(LsCompareTest, DivergenceKinds) {
    const struct {
        const char* name;
        std::function<void(CPUState&)> fn;
        const char* expect;
    } cases[] = {
        {"stores another value",
         [](CPUState& c) { compiled(c); psx_write_word(c.gpr[4] + 4, 7); c.gpr[8] = 7; },
         "\"kind\":\"path-cap\""},  // the replay never consumes the extra store
        {"store value differs",
         [](CPUState& c) { c.gpr[8] = psx_read_word(c.gpr[4]) + 2; psx_write_word(c.gpr[4] + 4, c.gpr[8]); c.pc = 0; },
         "\"kind\":\"write-val\",\"frame\":3,\"entry\":\"0x80010000\",\"pc\":\"0x80010008\",\"addr\":\"0x80040004\","
         "\"interp_expected\":\"0x0000002A\",\"compiled_actual\":\"0x0000002B\""},
        {"store elsewhere",
         [](CPUState& c) { c.gpr[8] = psx_read_word(c.gpr[4]) + 1; psx_write_word(c.gpr[4] + 8, c.gpr[8]); c.pc = 0; },
         "\"kind\":\"write-addr\""},
        {"reads elsewhere",
         [](CPUState& c) { c.gpr[8] = psx_read_word(c.gpr[4] + 8) + 1; psx_write_word(c.gpr[4] + 4, c.gpr[8]); c.pc = 0; },
         "\"kind\":\"read-addr\""},
        {"store missing", [](CPUState& c) { c.gpr[8] = psx_read_word(c.gpr[4]) + 1; c.pc = 0; },
         "\"kind\":\"trace-exhausted\""},
        {"register differs", [](CPUState& c) { compiled(c); c.gpr[9] = 5; },
         "\"kind\":\"gpr\",\"frame\":3,\"entry\":\"0x80010000\",\"pc\":\"0x80031000\",\"addr\":\"0x00000000\","
         "\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000005\",\"reg\":9,"},
        {"hi differs", [](CPUState& c) { compiled(c); c.hi = 1; }, "\"kind\":\"hi\""},
        {"lo differs", [](CPUState& c) { compiled(c); c.lo = 1; }, "\"kind\":\"lo\""},
        {"continues elsewhere", [](CPUState& c) { compiled(c); c.pc = 0x80010010u; }, "\"kind\":\"path-cap\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the divergence latched by the previous case, which would otherwise keep this one
        // from being compared.
        SetUp();
        run_compiled(c.fn);
        const std::string j = func_json();
        EXPECT_TRUE(has(j, "{\"found\":1,")) << j;
        EXPECT_TRUE(has(j, c.expect)) << j;
        // A latched divergence stays; later calls are not compared.
        run_compiled(compiled);
        // The whole text must be equal, so the counters in the report may not move either.
        EXPECT_EQ(func_json(), j);
    }
}

// A skipped call must raise its own counter without being reported as a divergence. Frame 11 lies
// past the window's upper bound of 10. The last case is no skip: a record-only run still counts as
// a checked segment.
TEST_F(LsCompareTest, SkippedCallsAreCountedByReason) {
    const struct {
        const char* name;
        std::function<void()> run;
        const char* counter;
    } cases[] = {
        {"frame outside the window", [this] { s_frame_count = 11; run_compiled(compiled); },
         "\"skipped_disabled\":1,"},
        {"not handled", [this] { run_compiled(compiled, 0); }, "\"skipped_unhandled\":1,"},
        {"never reached a leader",
         [this] { ls_func_enter(kFunc, 1); compiled(cpu); ls_func_exit(kFunc, &cpu, 1); },
         "\"skipped_unhandled\":1,"},
        {"interrupt entered",
         [this] { run_compiled([](CPUState& c) { ls_note_exception_entry(); compiled(c); }); },
         "\"skipped_irq\":1,"},
        {"another entry closes", [this] {
             // Opened for kFunc but closed under kFunc + 0x100: the mismatched exit is counted as
             // a conflict and must still release the recording.
             ls_func_enter(kFunc, 1);
             ls_at_leader(kFunc, &cpu);
             ls_func_exit(kFunc + 0x100, &cpu, 1);
         }, "\"skipped_conflict\":1,"},
        {"shadow busy", [this] { ls_shadow_record_begin(); ls_func_enter(kFunc, 1); ls_shadow_abort(); },
         "\"skipped_conflict\":1,"},
        {"record only", [this] { ls_func_set_record_only(1); run_compiled(compiled); },
         "\"segments_checked\":1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.run();
        const std::string j = func_json();
        EXPECT_TRUE(has(j, "{\"found\":0,")) << j;
        EXPECT_TRUE(has(j, c.counter)) << j;
        // A skip may not leave a recording open, or later bus accesses would go on being recorded.
        EXPECT_EQ(g_ls_mode, 0);
    }
}

// The host stores either 42, which the interpreted block also computes, or 43, which must show up
// as a write-val divergence of the block at kFunc.
TEST_F(LsCompareTest, BlockComparisonReplaysTheBlockBetweenLeaders) {
    ls_func_set_window(0, 0);
    ls_set_window(1, 10);
    // Block: lw t0,0(a0); addiu; sw t0,4(a0) then the next leader at kFunc + 12.
    const struct {
        const char* name;
        uint32_t stored;
        const char* expect;
    } cases[] = {{"same store", 42, "{\"found\":0,\"kind\":\"none\","},
                 {"other value", 43, "{\"found\":1,\"kind\":\"write-val\",\"frame\":3,\"block\":\"0x80010000\","}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp has just opened the function window again, so it is closed here to leave the
        // shadow to the block comparison.
        ls_func_set_window(0, 0);
        ls_set_window(1, 10);
        ls_at_leader(kFunc, &cpu);
        // Reaching a leader inside the block window starts the recording at once, before the host
        // code below runs.
        EXPECT_EQ(g_ls_mode, 1);
        cpu.gpr[8] = psx_read_word(kData) + 1;
        psx_write_word(kData + 4, c.stored);
        // Three instructions of 4 bytes put the next leader at the jr ra. Reaching it closes the
        // block and has it compared.
        ls_at_leader(kFunc + 12, &cpu);
        char buf[4096];
        ls_get_diverge_json(buf, sizeof buf);
        EXPECT_TRUE(has(buf, c.expect)) << buf;
        EXPECT_TRUE(has(buf, "\"blocks_checked\":1,")) << buf;
        ls_set_window(0, 0);
        ls_at_leader(kFunc + 16, &cpu);
    }
}

TEST_F(LsCompareTest, ReportsStayInsideTheirBuffer) {
    run_compiled([](CPUState& c) { compiled(c); c.gpr[9] = 5; });
    const std::string full = func_json();
    for (size_t size : {1u, 2u, 40u, 300u}) {
        // Eight guard characters follow the part the report may use; any write past size would
        // change them.
        std::string buf(size + 8, '#');
        const int n = ls_get_func_json(buf.data(), size);
        EXPECT_LT(static_cast<size_t>(n), size);
        EXPECT_EQ(buf.substr(size), std::string(8, '#'));
        // A shortened report is an exact prefix of the full one, and its terminator sits at the
        // returned length. For size 1 that means length 0 and an empty string.
        EXPECT_EQ(full.substr(0, static_cast<size_t>(n)), std::string(buf.c_str()));
    }
}
