// Game dispatcher over a fixture game table, and the save-state CPU section.
#include <cstring>

#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_section.h"
#include "runtime/core/memory.h"
#include "tests/core/dispatch_fixture.h"

using namespace dispatch_test;

namespace {

// A translated game function with one resume point at 0x80176EA0.
void g_func(CPUState* cpu) {
    // The counter is a nesting depth, raised on entry and lowered before returning, so batched
    // cycles are flushed just when the depth falls back to zero. LookupComparesTheLow29Bits checks
    // at its end that the pairs balanced.
    ++g_psx_cyc_bb_defer;
    // pc holds the resume address, or 0 for a normal entry, so it must be read before it is
    // cleared.
    const uint32_t r = cpu->pc;
    cpu->pc = 0;
    if (r == 0x80176EA0u) {
        trace().add("g@EA0");
    } else {
        g_psx_last_fn_entry = 0x80176E90u;
        trace().add("g@top");
    }
    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0)
        psx_cyc_batch_flush();
}
void g_other(CPUState*) { trace().add("other"); }

// Each range is a start address and a byte length; the first covers 0x80176E90 through 0x80176F8F.
const PsxGameCodeRange kRanges[] = {{0x80176E90u, 0x100u}, {0x80177000u, 0x10u}};
// Columns are the address, the pc to resume at (0 for a plain entry), the index of the first code
// range, the number of ranges and the function. The last row uses range 1 although its own address
// lies outside it.
const PsxGameDispatchRow kRows[] = {
    {0x80176E90u, 0, 0, 1, g_func},
    {0x80176EA0u, 0x80176EA0u, 0, 1, g_func},
    {0x80177000u, 0, 1, 0, g_other},  // no code ranges: never runs
    {0x80177010u, 0, 5, 1, g_other},  // ranges outside the table: never runs
    {0x80178000u, 0, 1, 1, g_other},
};

class GameDispatch : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The counts must match the arrays. With 2 ranges installed, the range index 5 in the
        // fourth row points past the table.
        psx_game_tables_install(kRows, 5, kRanges, 2);
        // Translated game code runs only over pristine text, so register RAM as it stands.
        std::memcpy(text_, memory_get_ram_ptr() + kTextLo, sizeof text_);
        // The image was copied from RAM just above, so text and RAM agree when a test begins. The
        // copy is a member because it has to outlive SetUp; TearDown clears the reference before
        // the array goes away.
        dirty_ram_register_text_image(kTextLo, text_, sizeof text_);
        saved_lo_ = g_text_image_lo;
        saved_floor_ = g_overlay_region_floor;
        g_text_image_lo = kTextLo;
        // 0x176000 + 0xB000 gives 0x181000, which also takes in the rows at 0x80180000 that a
        // later test installs.
        g_overlay_region_floor = kTextLo + sizeof text_;
    }
    void TearDown() override {
        psx_game_tables_install(nullptr, 0, nullptr, 0);
        text_ref_image = nullptr;
        text_ref_lo = text_ref_hi = 0;
        g_text_image_lo = saved_lo_;
        g_overlay_region_floor = saved_floor_;
        CoreFixture::TearDown();
    }
    static constexpr uint32_t kTextLo = 0x176000u;
    uint8_t text_[0xB000] = {};
    uint32_t saved_lo_ = 0, saved_floor_ = 0;
};

using Log = std::vector<std::string>;

TEST_F(GameDispatch, LookupComparesTheLow29Bits) {
    struct Case {
        uint32_t pc;
        int ran;
        const char* log;
        uint32_t entered_pc;
    } cases[] = {
        {0x80176E90u, 1, "g@top", 0},
        {0x00176E90u, 1, "g@top", 0},
        {0xA0176E90u, 1, "g@top", 0},
        {0x80176EA0u, 1, "g@EA0", 0},
        {0x00176EA0u, 1, "g@EA0", 0},
        {0x80176E94u, 0, nullptr, 0},
        {0x80177000u, 0, nullptr, 0},
        {0x80177010u, 0, nullptr, 0},
        {0x80178000u, 1, "other", 0},
        {0x80000000u, 0, nullptr, 0},
        {0xFFFFFFFCu, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        // Clearing the trace for each case lets a refused address be checked as an empty log, not
        // just as a zero return.
        trace().log.clear();
        EXPECT_EQ(psx_dispatch_game_compiled(&cpu, c.pc), c.ran) << std::hex << c.pc;
        EXPECT_EQ(trace().log, c.log ? Log{c.log} : Log{}) << std::hex << c.pc;
    }
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_F(GameDispatch, EntryAndResumeRowsSetPcBeforeTheCall) {
    uint32_t seen = 0xFFFFFFFFu;
    // The row functions are plain function pointers, so their lambdas cannot capture; a static
    // pointer carries the address of the local instead.
    static uint32_t* s_seen;
    s_seen = &seen;
    const PsxGameDispatchRow rows[] = {
        {0x80180000u, 0, 0, 1, [](CPUState* c) { *s_seen = c->pc; }},
        {0x80180008u, 0x80180008u, 0, 1, [](CPUState* c) { *s_seen = c->pc; }},
    };
    const PsxGameCodeRange ranges[] = {{0x80180000u, 0x20u}};
    psx_game_tables_install(rows, 2, ranges, 1);
    ASSERT_EQ(psx_dispatch_game_compiled(&cpu, 0x00180000u), 1);
    EXPECT_EQ(seen, 0u);
    ASSERT_EQ(psx_dispatch_game_compiled(&cpu, 0x00180008u), 1);
    // The call used the physical address 0x00180008, yet the function sees the full resume address
    // from the row.
    EXPECT_EQ(seen, 0x80180008u);
}

TEST_F(GameDispatch, TableQueries) {
    struct Case {
        uint32_t pc;
        int entry, native_ok;
    } cases[] = {
        {0x80176E90u, 1, 1}, {0x00176EA0u, 1, 1}, {0x80177000u, 1, 0},
        {0x80177010u, 1, 0}, {0x80176E98u, 0, 0}, {0x80178000u, 1, 1},
    };
    for (const Case& c : cases) {
        // Being an entry depends on the address alone, while running natively also needs valid
        // ranges with unchanged text. So 0x80177000 is an entry that is not native, and 0x80176E98
        // is neither, though it lies inside a range.
        EXPECT_EQ(psx_game_is_function_entry(c.pc), c.entry) << std::hex << c.pc;
        EXPECT_EQ(psx_game_text_native_ok(c.pc), c.native_ok) << std::hex << c.pc;
        EXPECT_EQ(psx_game_text_native_ok_full(c.pc), c.native_ok) << std::hex << c.pc;
    }
}

// A passed text check is remembered; every way the code can change makes the next check look
// again, and data written beside the code does not.
TEST_F(GameDispatch, ChangedTextIsSeenRightAfterAPassedCheck) {
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t code = 0x176EF0u;  // inside the range of 0x80176E90
    uint32_t word = 0;
    std::memcpy(&word, ram + code, 4);
    struct Step {
        const char* what;
        void (*apply)(uint8_t* ram, uint32_t code, uint32_t word);
        int native_ok;
    };
    // The steps build on each other and must keep this order. The first writes at 0x176FA0, 0x10
    // bytes past the end of the range at 0x176F90; the last puts back the word that the fourth
    // changed.
    const Step steps[] = {
        {"data written beside the code", [](uint8_t*, uint32_t, uint32_t w) { psx_write_word(0x80176FA0u, ~w); }, 1},
        {"a store into the code", [](uint8_t*, uint32_t c, uint32_t w) { psx_write_word(0x80000000u | c, w ^ 1u); }, 0},
        {"the store undone", [](uint8_t*, uint32_t c, uint32_t w) { psx_write_word(0x80000000u | c, w); }, 1},
        {"RAM restored wholesale", [](uint8_t* r, uint32_t c, uint32_t w) {
             const uint32_t v = w ^ 0x100u;
             std::memcpy(r + c, &v, 4);
             // The memcpy bypasses psx_write_word, so the change has to be announced separately,
             // here for the whole of RAM.
             psx_kernel_bless_note_range(0, PSX_RAM_SIZE);
         }, 0},
        {"code loaded over it", [](uint8_t* r, uint32_t c, uint32_t w) {
             std::memcpy(r + c, &w, 4);
             dirty_ram_mark_executable_range(c, 4);
         }, 1},
    };
    EXPECT_EQ(psx_game_text_native_ok(0x80176E90u), 1);
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // Asking twice before the change makes sure a remembered answer exists for the next step
        // to overturn.
        EXPECT_EQ(psx_game_text_native_ok(0x80176E90u), psx_game_text_native_ok(0x80176E90u)) << "remembered";
        st.apply(ram, code, word);
        EXPECT_EQ(psx_game_text_native_ok(0x80176E90u), st.native_ok);
    }
}

TEST_F(GameDispatch, EmptyTableFindsNothing) {
    psx_game_tables_install(nullptr, 0, nullptr, 0);
    EXPECT_EQ(psx_game_is_function_entry(0x80176E90u), 0);
    EXPECT_EQ(psx_dispatch_game_compiled(&cpu, 0x80176E90u), 0);
}

TEST(GameText, WindowIsTheRunOfPagesFrom0x175000) {
    struct Case {
        uint32_t addr;
        int in;
    } cases[] = {
        {0x80175000u, 1}, {0x00175000u, 1}, {0xA0175000u, 1}, {0x801B87FFu, 1}, {0x801B8800u, 0},
        {0x80174FFFu, 0}, {0x80176E90u, 1}, {0x00000000u, 0}, {0x803B5000u, 0},
    };
    // The window runs from 0x175000 up to, not including, 0x1B8800 after the segment bits are
    // dropped. 0x803B5000 is 0x1B5000 plus 2 MB and is refused, so RAM mirrors are not folded in.
    for (const Case& c : cases)
        EXPECT_EQ(psx_game_address_in_text(c.addr), c.in) << std::hex << c.addr;
}

// ---- CPU state section ---------------------------------------------------------------

class CpuSection : public CoreFixture {};

TEST_F(CpuSection, RoundTripCarriesTheRegisterFileOnly) {
    CPUState a{};
    // Each array gets its own high byte and each element its index, so a swapped array or a
    // shifted element shows up in the value.
    for (uint32_t i = 0; i < 32; ++i) {
        a.gpr[i] = 0x01000000u + i;
        a.cop0[i] = 0x02000000u + i;
        a.cop2_data[i] = 0x03000000u + i;
        a.cop2_ctrl[i] = 0x04000000u + i;
    }
    a.pc = 0x80012345u;
    a.hi = 0xAAAA5555u;
    a.lo = 0x5555AAAAu;
    uint8_t bytes[PSX_CPU_SECTION_BYTES];
    psx_cpu_section_save(&a, bytes);
    // Little-endian words in field order: gpr, pc, hi, lo, cop0, GTE data, GTE control.
    auto word = [&](size_t i) {
        return static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    };
    EXPECT_EQ(word(1), 0x01000001u);
    EXPECT_EQ(word(32), 0x80012345u);
    EXPECT_EQ(word(33), 0xAAAA5555u);
    EXPECT_EQ(word(34), 0x5555AAAAu);
    // 32 gpr words plus pc, hi and lo put cop0 at word 35, GTE data at 67 and GTE control at 99.
    // Word 130 is the last, which makes 131 words or 524 bytes.
    EXPECT_EQ(word(35 + 12), 0x0200000Cu);
    EXPECT_EQ(word(67), 0x03000000u);
    EXPECT_EQ(word(130), 0x0400001Fu);

    CPUState b = cpu;  // accessors and scoreboard of a live CPU
    b.load_dest = 7;
    b.muldiv_ready_cycle = 99;
    ASSERT_EQ(psx_cpu_section_load(&b, bytes, sizeof(bytes)), 1);
    // The comparison works because the register file is the leading part of CPUState; the fields
    // checked below lie beyond it and must survive the load.
    EXPECT_EQ(std::memcmp(&a, &b, PSX_CPU_REGFILE_BYTES), 0);
    EXPECT_EQ(b.read_word, cpu.read_word);
    EXPECT_EQ(b.load_dest, 7);
    EXPECT_EQ(b.muldiv_ready_cycle, 99u);
    const auto canon = kv_test::fake::calls_named("gte_canonicalize_cpu_state");
    ASSERT_EQ(canon.size(), 1u);
    EXPECT_EQ(canon[0].arg(0), kv_test::fake::ptr_arg(&b));
}

TEST_F(CpuSection, OtherLengthsAreRefusedAndChangeNothing) {
    // The buffer is longer than the largest length tried, so no case reads past it, and 523 and
    // 525 sit on either side of the accepted 524.
    std::vector<uint8_t> bytes(700, 0xEE);
    for (size_t len : {size_t{0}, size_t{4}, size_t{523}, size_t{525}, size_t{632}}) {
        CPUState b = cpu;
        EXPECT_EQ(psx_cpu_section_load(&b, bytes.data(), len), 0) << len;
        EXPECT_EQ(std::memcmp(&b, &cpu, sizeof(cpu)), 0) << len;
    }
    EXPECT_EQ(kv_test::fake::count("gte_canonicalize_cpu_state"), 0u);
}

}  // namespace
