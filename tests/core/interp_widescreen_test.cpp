// Widescreen recognizers of the interpreter: the backdrop divide-by-ten pattern and the
// per-pc verdict caches of the cull-site recognizers.
#include "tests/core/interp_fixture.h"

#include <vector>

#include "runtime/core/title.h"
#include "runtime/gpu/gpu_services.h"

namespace interp_test {
namespace {

constexpr uint32_t kCode = 0x80060000u;

TEST_F(InterpTest, BackdropSitesAreRecognisedAndReplaced) {
    kv_test::fake::set_return("psx_ws_backdrop_preload", 1);
    kv_test::fake::set_return("psx_ws_hooked_at", 1);  // the adds are what the automatic hook looks at
    // t0 = 0x66666667; t1 = *(s16*)(a0 + 0x176); t0 * t1; hi >> 5 is x / 10 (scaled).
    put(kCode, {
                   I(15, 0, 8, 0x6666),     // lui   t0, 0x6666
                   I(13, 8, 8, 0x6667),     // ori   t0, t0, 0x6667
                   I(0x21, 4, 9, 0x176),    // lh    t1, 0x176(a0)
                   R(0x18, 8, 9, 0),        // mult  t0, t1
                   R(0x10, 0, 0, 10),       // mfhi  t2
                   R(3, 0, 10, 11, 5),      // sra   t3, t2, 5
                   addu(12, 11, 0),         // addu  t4, t3, zero   <- first site
                   addiu(13, 12, 20),       // addiu t5, t4, 20     <- second site
               });
    cpu.gpr[11] = 7;
    cpu.gpr[23] = 0;
    EXPECT_EQ(step(kCode + 24), 0);
    EXPECT_EQ(cpu.gpr[12], 7u);  // the fake gives the base back
    auto v = kv_test::fake::calls_named("psx_ws_backdrop_value");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].arg(0), 7u);  // base
    EXPECT_EQ(v[0].arg(1), 0u);  // kind 1: left side for a positive offset
    EXPECT_EQ(v[0].arg(2), 20u);
    EXPECT_EQ(kv_test::fake::count("psx_ws_backdrop_ring_note"), 1u);

    EXPECT_EQ(step(kCode + 28), 0);
    v = kv_test::fake::calls_named("psx_ws_backdrop_value");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].arg(0), 27u);  // rs + imm
    EXPECT_EQ(v[1].arg(1), 1u);   // kind 2
    EXPECT_EQ(cpu.gpr[13], 27u);

    // Any other add is executed normally.
    cpu.gpr[9] = 1;
    put(kCode + 32, {addu(14, 9, 9)});
    EXPECT_EQ(step(kCode + 32), 0);
    EXPECT_EQ(cpu.gpr[14], 2u);
    EXPECT_EQ(kv_test::fake::count("psx_ws_backdrop_value"), 2u);
}

// The title's backdrop routine: the ring note carries the routine's own state (count, camera,
// object state, table, object), and a count in 1..256 publishes the column table's extent.
TEST_F(InterpTest, BackdropNoteCarriesTheRoutineState) {
    kv_test::fake::set_return("psx_ws_backdrop_preload", 1);
    kv_test::fake::set_return("psx_ws_hooked_at", 1);
    const uint32_t half = kv::title::kBackdropHalfOffset;
    put(kCode, {I(15, 0, 8, 0x6666), I(13, 8, 8, 0x6667), I(0x25, 4, 9, half), R(0x18, 8, 9, 0), R(0x10, 0, 0, 10),
                R(3, 0, 10, 11, 5), addiu(13, 11, -8)});
    EXPECT_EQ(step(kCode + 24), 0) << "a lone add of the quotient has no first site: not the routine";
    EXPECT_EQ(kv_test::fake::count("psx_ws_backdrop_value"), 0u);
    put(kCode + 24, {R(0x25, 0, 11, 12), addiu(13, 12, -8)});  // or t4, zero, t3; addiu t5, t4, -8

    constexpr uint32_t kTable = 0x80070000u, kObject = 0x80071000u;
    put(kTable + 4 * 3, {0x200u});
    put(kObject, {0x5A000000u});
    cpu.write_word(kv::title::kCameraX & ~3u, 0x12340000u);  // the camera x is the upper half
    cpu.gpr[kv::title::kBackdropCountReg] = 0xABCD0003u;
    cpu.gpr[kv::title::kBackdropTableReg] = kTable;
    cpu.gpr[kv::title::kBackdropObjectReg] = kObject;
    cpu.gpr[11] = 100;
    g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
    EXPECT_EQ(step(kCode + 28), 0);
    const auto v = kv_test::fake::calls_named("psx_ws_backdrop_value");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].arg(1), 0u) << "a negative offset: the second add is the left edge";
    EXPECT_EQ(v[0].arg(2), 8u);
    auto notes = kv_test::fake::calls_named("psx_ws_backdrop_ring_note");
    ASSERT_EQ(notes.size(), 1u);
    const std::vector<uint64_t> want = {kCode + 28, 1, 8, 0xFFFFFFF8u, 0xFFFFFFF8u, 3, 0x1234, 0x5A, kTable, kObject};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(notes[0].arg(i), want[i]) << "argument " << i;
    EXPECT_EQ(g_ws_backdrop_lo, kTable);
    EXPECT_EQ(g_ws_backdrop_hi, kTable + 0x200u + 1024u);

    cpu.gpr[kv::title::kBackdropCountReg] = 0xFFFFu;  // -1: no extent
    g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
    EXPECT_EQ(step(kCode + 24), 0);
    notes = kv_test::fake::calls_named("psx_ws_backdrop_ring_note");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].arg(1), 2u) << "the first add is the right edge";
    EXPECT_EQ(notes[1].arg(5), 0xFFFFFFFFu);
    EXPECT_EQ(g_ws_backdrop_lo, 0u);
    EXPECT_EQ(g_ws_backdrop_hi, 0u);
}

// Decoded code asks the widescreen layer again once its hook configuration has changed.
TEST_F(InterpTest, HookConfigurationReachesCodeAlreadyRun) {
    put(kCode, {addiu(8, 0, 10)});
    EXPECT_EQ(step(kCode), 0);
    EXPECT_EQ(cpu.gpr[8], 10u);
    EXPECT_EQ(kv_test::fake::count("psx_ws_is_cull_bias_site"), 0u) << "no hook there: no site query";
    kv_test::fake::set_return("psx_ws_hooked_at", 1);
    kv_test::fake::set_return("psx_ws_is_cull_bias_site", 1);
    kv_test::fake::set_return("psx_ws_activation_margin", 5);
    ++g_ws_hook_gen;
    EXPECT_EQ(step(kCode), 0);
    EXPECT_EQ(cpu.gpr[8], 15u) << "the bias site adds the activation margin";
    EXPECT_EQ(kv_test::fake::count("psx_ws_is_cull_bias_site"), 1u);
}

TEST_F(InterpTest, CullSiteVerdictsAreCachedPerCodeGeneration) {
    kv_test::fake::set_return("psx_ws_func_has_screen_cull", 1);
    put(kCode, {kNop});
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(kv_test::fake::count("psx_ws_func_has_screen_cull"), 1u);
    ++g_dirty_ram_code_gen;
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(kv_test::fake::count("psx_ws_func_has_screen_cull"), 2u);
    put(kCode, {addiu(1, 0, 1)});  // a changed word is a miss too
    EXPECT_EQ(ws_cull_site(kCode), 1);
    EXPECT_EQ(kv_test::fake::count("psx_ws_func_has_screen_cull"), 3u);
    // The window stays inside RAM at both ends.
    auto calls = kv_test::fake::calls_named("psx_ws_func_has_screen_cull");
    EXPECT_EQ(calls.back().arg(1), 257u);
    put(0x801FFFFCu, {kNop});
    ws_cull_site(0x801FFFFCu);
    EXPECT_EQ(kv_test::fake::calls_named("psx_ws_func_has_screen_cull").back().arg(1), 129u);
    ws_cull_site(0x80000000u);
    EXPECT_EQ(kv_test::fake::calls_named("psx_ws_func_has_screen_cull").back().arg(1), 129u);
    // The branch recognizer asks for the instruction's index in its window as well.
    kv_test::fake::set_return("psx_ws_cull_bltz_at", 1);
    EXPECT_EQ(ws_cull_bltz_site(kCode), 1);
    EXPECT_EQ(kv_test::fake::calls_named("psx_ws_cull_bltz_at").back().arg(2), 128u);
}

}  // namespace
}  // namespace interp_test
