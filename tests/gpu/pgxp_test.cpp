// Precise geometry: shadows carried through the instruction hooks, generations and
// suppression, the precise vertex the GPU asks for, the geometry-correction grid and the
// projection's precise position against the reference model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "runtime/core/clock.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"
#include "tests/gpu/gpu_fixture.h"
#include "tests/support/gte_model.h"

namespace {

using gpu_test::GpuTest;

// Instruction words.
uint32_t r_type(uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
uint32_t cop2(uint32_t sub, uint32_t rt, uint32_t rd) { return 0x12u << 26 | sub << 21 | rt << 16 | rd << 11; }

constexpr uint32_t kLw = 0x23, kLh = 0x21, kLhu = 0x25, kLb = 0x20, kSw = 0x2B, kSh = 0x29, kSb = 0x28, kSwl = 0x2A;
constexpr uint32_t kLwc2 = 0x32, kSwc2 = 0x3A;
constexpr uint32_t kAddiu = 0x09, kOri = 0x0D, kLui = 0x0F;
constexpr uint32_t kSll = 0x00, kSrl = 0x02, kSra = 0x03, kMthi = 0x11, kMfhi = 0x10, kAddu = 0x21, kSubu = 0x23,
                   kOr = 0x25, kAnd = 0x24;

constexpr uint32_t kRam = 0x80010000u;
constexpr uint32_t kScratch = 0x1F800100u;

inline uint32_t sxy(int32_t x, int32_t y) { return (uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF); }
inline int32_t fx(double v) { return int32_t(std::lround(v * 65536.0)); }

// A precise screen word in GTE SXY2, as a projection leaves it.
void project(int32_t x16, int32_t y16, int32_t z) { pgxp_gte_push_sxy(x16, y16, z, sxy(x16 >> 16, y16 >> 16)); }

class Pgxp : public ::testing::Test {
protected:
    void SetUp() override {
        pgxp_set_enabled(1);
        pgxp_set_cpu_mode(0);
        pgxp_set_tolerance(0.5f);
        pgxp_invalidate_all();
    }
    void TearDown() override {
        pgxp_set_cpu_mode(0);
        pgxp_set_tolerance(0.5f);
        pgxp_set_enabled(0);
    }
    static uint32_t gen() { return pgxp_test_generation(); }
    static const PGXPValue& reg(unsigned r) { return *pgxp_test_gpr(r); }
    static bool has_xy(const PGXPValue& v) {
        return v.generation == gen() && (v.flags & (PGXP_VALID_X | PGXP_VALID_Y)) == (PGXP_VALID_X | PGXP_VALID_Y);
    }
    // The precise vertex the GPU would get for the word at addr.
    static int vertex(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, int32_t* z = nullptr) {
        int32_t zz = 0;
        return pgxp_get_precise_vertex(addr, word, int16_t(word), int16_t(word >> 16), x, y, z ? z : &zz);
    }
};

// The path of the demo's screen words: MFC2 into a register, SW to the stack, LW back, SW into
// the packet; and the same straight through SWC2 and LWC2.
TEST_F(Pgxp, ScreenWordKeepsItsPrecisionThroughMovesAndMemory) {
    const int32_t x = fx(100.25), y = fx(50.375);
    const uint32_t w = sxy(100, 50);
    project(x, y, 300);
    psx_pgxp_cop2(nullptr, cop2(0, 8, 14), w, 0);           // MFC2 t0, SXY2
    psx_pgxp_store(nullptr, i_type(kSw, 29, 8, 0), kScratch, w);  // SW t0 -> scratchpad
    psx_pgxp_load(nullptr, i_type(kLw, 29, 9, 0), kScratch, w);   // LW t1
    psx_pgxp_alu(nullptr, r_type(kAddu, 9, 0, 10), w, w, 0);     // move t2 = t1
    psx_pgxp_store(nullptr, i_type(kSw, 4, 10, 4), kRam + 4, w);  // SW t2 -> packet
    int32_t px = 0, py = 0, pz = 0;
    EXPECT_EQ(vertex(kRam + 4, w, &px, &py, &pz), 2);
    EXPECT_EQ(px, x);
    EXPECT_EQ(py, y);
    EXPECT_EQ(pz, 300);
    // SWC2 into RAM, LWC2 into another register, SWC2 again.
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 4, 14, 8), w, kRam + 8);
    psx_pgxp_cop2(nullptr, i_type(kLwc2, 4, 12, 8), w, kRam + 8);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 4, 12, 12), w, kRam + 12);
    EXPECT_EQ(vertex(kRam + 12, w, &px, &py), 2);
    EXPECT_EQ(px, x);
    // The word the GPU reads differs: not believed.
    EXPECT_EQ(vertex(kRam + 12, sxy(101, 50), &px, &py), 0);
    EXPECT_EQ(px, 101 * 65536);
    EXPECT_EQ(py, 50 * 65536);
}

TEST_F(Pgxp, RewrittenWordLosesTheChangedHalf) {
    const uint32_t w = sxy(10, 20);
    project(fx(10.5), fx(20.25), 100);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    // The game stores a new x through a register holding an integer value.
    psx_pgxp_alu(nullptr, i_type(kAddiu, 0, 8, 11), 11, 0, 11);
    psx_pgxp_store(nullptr, i_type(kSh, 0, 8, 0), kRam, 11);
    const PGXPValue& m = *pgxp_test_word(kRam);
    EXPECT_EQ(m.value, sxy(11, 20));
    EXPECT_FALSE(m.flags & PGXP_VALID_X);
    EXPECT_TRUE(m.flags & PGXP_VALID_Y) << "the other half keeps its precision";
    EXPECT_FALSE(m.flags & PGXP_VALID_Z);
    int32_t px, py;
    EXPECT_EQ(vertex(kRam, sxy(11, 20), &px, &py), 0) << "needs both halves";
    PGXPStats st{};
    pgxp_get_stats(&st);
    EXPECT_GE(st.shadow_rejects, 1u);
    // A plain SW of an integer register makes the word integer-only.
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    psx_pgxp_load(nullptr, i_type(kLb, 0, 9, 0), kRam, 10);
    psx_pgxp_store(nullptr, i_type(kSw, 0, 9, 0), kRam, w);
    EXPECT_EQ(pgxp_test_word(kRam)->flags, 0);
}

// Loads, stores and moves that carry no precision leave integer-only records; the partial
// ones keep the half they can.
TEST_F(Pgxp, HalfWordsBytesAndUnalignedStores) {
    const uint32_t w = sxy(-5, 7);
    project(fx(-5 + 0.125), fx(7.5), 0);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    // LH of the high half: y comes back as the precise x of the register.
    psx_pgxp_load(nullptr, i_type(kLh, 0, 8, 2), kRam + 2, 7);
    EXPECT_TRUE(reg(8).flags & PGXP_VALID_X);
    EXPECT_EQ(reg(8).x, fx(7.5));
    EXPECT_EQ(reg(8).y, 0) << "the sign extension";
    // LHU of the low half.
    psx_pgxp_load(nullptr, i_type(kLhu, 0, 9, 0), kRam, 0xFFFB);
    EXPECT_EQ(reg(9).x, fx(-5 + 0.125));
    // SH of both halves builds a new precise word.
    psx_pgxp_store(nullptr, i_type(kSh, 0, 9, 0), kRam + 16, 0xFFFB);
    psx_pgxp_store(nullptr, i_type(kSh, 0, 8, 2), kRam + 18, 7);
    int32_t px = 0, py = 0;
    EXPECT_EQ(pgxp_load_precise_word(kRam + 16, w, &px, &py, nullptr), 0) << "no depth";
    EXPECT_EQ(px, fx(-5 + 0.125));
    EXPECT_EQ(py, fx(7.5));
    // SB drops the touched half; SWL and SWR drop the word.
    psx_pgxp_store(nullptr, i_type(kSb, 0, 8, 3), kRam + 19, 0);
    EXPECT_EQ(pgxp_test_word(kRam + 16)->flags, PGXP_VALID_X);
    EXPECT_EQ(pgxp_test_word(kRam + 16)->value, sxy(-5, 7) & 0x00FFFFFFu);
    psx_pgxp_store(nullptr, i_type(kSwl, 0, 8, 1), kRam + 1, 0);
    EXPECT_EQ(pgxp_test_word(kRam)->generation, 0u);
    // Byte loads, CFC2, MULT and r0 as destination.
    psx_pgxp_load(nullptr, i_type(kLb, 0, 8, 0), kRam, 1);
    EXPECT_EQ(reg(8).flags, 0);
    EXPECT_EQ(reg(8).generation, gen());
    psx_pgxp_cop2(nullptr, cop2(0, 0, 14), w, 0);
    EXPECT_NE(reg(0).generation, gen()) << "r0 is never written";
    psx_pgxp_muldiv(nullptr, 0x18, 1, 2);
    EXPECT_EQ(reg(32).value, 1u);
    EXPECT_EQ(reg(33).value, 2u);
    EXPECT_EQ(reg(33).flags, 0);
    // Addresses outside RAM and the scratchpad have no shadow.
    EXPECT_EQ(pgxp_test_word(0x1F801810u), nullptr);
    EXPECT_EQ(pgxp_test_word(0xBFC00000u), nullptr);
}

// The arithmetic forms follow precision only in CPU mode; moves and LUI always.
TEST_F(Pgxp, CpuModeArithmetic) {
    const uint32_t w = sxy(30, 40);
    const int32_t x = fx(30.5), y = fx(40.25);
    struct Case {
        const char* what;
        uint32_t instr, result, a, b;
        int32_t want_x, want_y;  // the precise halves in CPU mode
    };
    const Case cases[] = {
        {"SLL 16", r_type(kSll, 0, 8, 9, 16), w << 16, w, 0, 0, x},
        {"SRL 16", r_type(kSrl, 0, 8, 9, 16), w >> 16, w, 0, y, 0},
        {"SRA 16", r_type(kSra, 0, 8, 9, 16), w >> 16, w, 0, y, 0},
        {"ADDIU 2", i_type(kAddiu, 8, 9, 2), w + 2, w, 2, x + 2 * 65536, y},
        {"ADDU", r_type(kAddu, 8, 8, 9), w + w, w, w, 2 * x, 2 * y},
        {"SUBU", r_type(kSubu, 8, 8, 9), 0, w, w, 0, 0},
        // t3 holds the high half from LUI: y exactly 40.
        {"OR of disjoint halves", r_type(kOr, 10, 11, 9), w, 30, w & 0xFFFF0000u, x, 40 * 65536},
        {"ORI on an empty low half", i_type(kOri, 11, 9, 12), (w & 0xFFFF0000u) | 12, w & 0xFFFF0000u, 12,
         12 * 65536, 40 * 65536},
    };
    for (const bool cpu_mode : {false, true}) {
        pgxp_set_cpu_mode(cpu_mode);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cpu_mode ? " (CPU mode)" : ""));
            pgxp_invalidate_all();
            project(x, y, 0);
            psx_pgxp_cop2(nullptr, cop2(0, 8, 14), w, 0);  // t0: the precise word
            psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
            psx_pgxp_load(nullptr, i_type(kLhu, 0, 10, 0), kRam, 30);  // t2: its low half, x precise
            psx_pgxp_alu(nullptr, i_type(kLui, 0, 11, w >> 16), w & 0xFFFF0000u, 0, 0);  // t3: y exactly 40
            psx_pgxp_alu(nullptr, c.instr, c.result, c.a, c.b);
            const PGXPValue& r = reg(9);
            EXPECT_EQ(r.generation, gen());
            EXPECT_EQ(r.value, c.result);
            if (!cpu_mode) {
                EXPECT_EQ(r.flags, 0) << "integer-only without CPU mode";
                continue;
            }
            EXPECT_EQ(r.flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
            EXPECT_EQ(r.x, c.want_x);
            EXPECT_EQ(r.y, c.want_y);
        }
    }
    // A carry out of the low half, AND, and MTHI/MFHI outside CPU mode: integer-only.
    pgxp_set_cpu_mode(1);
    project(x, y, 0);
    psx_pgxp_cop2(nullptr, cop2(0, 8, 14), w, 0);
    psx_pgxp_alu(nullptr, i_type(kAddiu, 8, 9, 0xFFFF), w - 1, w, 0xFFFFFFFFu);
    EXPECT_EQ(reg(9).flags, 0);
    psx_pgxp_alu(nullptr, r_type(kAnd, 8, 8, 9), w, w, w);
    EXPECT_EQ(reg(9).flags, 0);
    psx_pgxp_alu(nullptr, r_type(kMthi, 8, 0, 0), w, w, 0);
    psx_pgxp_alu(nullptr, r_type(kMfhi, 0, 0, 9), w, w, 0);
    EXPECT_EQ(reg(9).x, x) << "HI carries it in CPU mode";
    pgxp_set_cpu_mode(0);
    psx_pgxp_alu(nullptr, r_type(kMthi, 8, 0, 0), w, w, 0);
    psx_pgxp_alu(nullptr, r_type(kMfhi, 0, 0, 9), w, w, 0);
    EXPECT_EQ(reg(9).flags, 0);
}

TEST_F(Pgxp, ToleranceRejectsFractionsAboveIt) {
    const uint32_t w = sxy(60, 70);
    project(fx(60.7), fx(70.1), 0);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    int32_t px, py;
    PGXPStats before{}, after{};
    pgxp_get_stats(&before);
    EXPECT_EQ(vertex(kRam, w, &px, &py), 0) << "0.7 px right, tolerance 0.5";
    EXPECT_EQ(px, 60 * 65536);
    pgxp_get_stats(&after);
    EXPECT_EQ(after.tolerance_rejects, before.tolerance_rejects + 1);
    EXPECT_EQ(after.fallbacks, before.fallbacks + 1);
    pgxp_set_tolerance(-1.0f);
    EXPECT_EQ(vertex(kRam, w, &px, &py), 2) << "check off";
    EXPECT_EQ(px, fx(60.7));
    // A shadow whose integer part is not the word's is refused whatever the tolerance.
    project(fx(61.5), fx(70.5), 0);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);  // stored word says 60
    pgxp_test_seed_gte_sxy(2, w, fx(61.5), fx(70.5), 0, 1);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    pgxp_get_stats(&before);
    EXPECT_EQ(vertex(kRam, w, &px, &py), 0);
    pgxp_get_stats(&after);
    EXPECT_EQ(after.integer_mismatches, before.integer_mismatches + 1);
    // Words that came through the CPU port have no address.
    EXPECT_EQ(vertex(0xFFFFFFFFu, w, &px, &py), 0);
}

TEST_F(Pgxp, GenerationsAndSuppression) {
    const uint32_t w = sxy(1, 2);
    project(fx(1.25), fx(2.25), 5);
    psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), w, kRam);
    int32_t px, py;
    ASSERT_EQ(vertex(kRam, w, &px, &py), 2);
    pgxp_invalidate_all();
    EXPECT_EQ(vertex(kRam, w, &px, &py), 0) << "a new generation empties every shadow";

    // Invalidation while suppressed waits for the matching end; so does enabling.
    pgxp_set_enabled(0);
    pgxp_suppress_begin();
    pgxp_suppress_begin();
    EXPECT_EQ(pgxp_set_enabled(1), 0) << "enabled but suppressed";
    const uint32_t g = gen();
    pgxp_invalidate_all();
    EXPECT_EQ(gen(), g);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_active(), 0);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_active(), 1);
    EXPECT_EQ(gen(), g + 1) << "the deferred invalidation, once";
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_suppress_depth(), 0) << "an end without a begin does nothing";

    // Hooks do nothing while inactive.
    pgxp_suppress_begin();
    psx_pgxp_store(nullptr, i_type(kSw, 0, 0, 0), kRam + 32, 9);
    EXPECT_NE(pgxp_test_word(kRam + 32)->generation, gen());
    pgxp_suppress_end();

    // Wrap-around clears every store and starts again at 1.
    psx_pgxp_store(nullptr, i_type(kSw, 0, 0, 0), kRam + 32, 9);
    pgxp_test_set_generation(0xFFFFFFFFu);
    psx_pgxp_store(nullptr, i_type(kSw, 0, 0, 0), kRam + 36, 9);
    pgxp_invalidate_all();
    EXPECT_EQ(gen(), 1u);
    EXPECT_EQ(pgxp_test_word(kRam + 36)->generation, 0u);
    EXPECT_EQ(pgxp_test_word(kRam + 36)->value, 0u);
}

// ---- geometry correction ----

class GeometryGrid : public Pgxp {
protected:
    CPUState cpu{};
    void SetUp() override {
        Pgxp::SetUp();
        gte_reset();
        psx_cycles_reset_for_boot();
        std::memset(&cpu, 0, sizeof cpu);
        gte_geometry_correction_set(1);
        ASSERT_TRUE(gte_geometry_correction_enabled());
    }
    void TearDown() override {
        gte_geometry_correction_set(0);
        gte_reset();
        Pgxp::TearDown();
    }
    // RTPS of a vertex on the identity rotation with H and OFX/OFY chosen by the test.
    uint32_t rtps(int16_t vx, int16_t vy, int16_t vz, uint32_t h, int32_t ofx, int32_t ofy) {
        gte_write_ctrl(&cpu, 0, 0x1000);
        gte_write_ctrl(&cpu, 2, 0x1000);
        gte_write_ctrl(&cpu, 4, 0x1000);
        gte_write_ctrl(&cpu, 24, uint32_t(ofx));
        gte_write_ctrl(&cpu, 25, uint32_t(ofy));
        gte_write_ctrl(&cpu, 26, h);
        gte_write_data(&cpu, 0, uint32_t(uint16_t(vx)) | uint32_t(uint16_t(vy)) << 16);
        gte_write_data(&cpu, 1, uint16_t(vz));
        cpu.gte_ready_cycle = 0;
        gte_execute(&cpu, 0x0180001);
        return gte_read_data(&cpu, 14);
    }
    static void stats(uint64_t* l, uint64_t* h, uint64_t* u, uint64_t* a) { gte_geometry_correction_stats(l, h, u, a); }
};

TEST_F(GeometryGrid, RecordsProjectionsAndMissesAmbiguousPositions) {
    // 10 / 3 of a pixel and 10.5 / 3: both land on integer x 163 with different fractions.
    const uint32_t a = rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    int32_t x = 0, y = 0;
    ASSERT_EQ(gte_geometry_correction_lookup(a, &x, &y), 1);
    EXPECT_EQ(x >> 16, int16_t(a));
    EXPECT_NE(x & 0xFFFF, 0) << "a fraction was kept";
    EXPECT_EQ(y, 120 << 16);
    uint64_t l, h, u, amb;
    stats(&l, &h, &u, &amb);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(h, 1u);
    // The same position again: still one record.
    EXPECT_EQ(rtps(10, 0, 300, 100, 160 << 16, 120 << 16), a);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 1);
    const uint32_t b = rtps(11, 0, 330, 100, (160 << 16) + 0x1000, 120 << 16);
    ASSERT_EQ(b, a) << "the same integer position";
    EXPECT_EQ(gte_geometry_correction_lookup(a, &x, &y), 0);
    stats(nullptr, nullptr, nullptr, &amb);
    EXPECT_EQ(amb, 1u);
    // The GPU falls back to the integer vertex there.
    int32_t z = 0;
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, a, int16_t(a), int16_t(a >> 16), &x, &y, &z), 0);
    // A state load: every position unrecorded until projected again.
    gte_canonicalize_cpu_state(&cpu);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 0);
    stats(nullptr, nullptr, &u, nullptr);
    EXPECT_EQ(u, 1u);
    rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 1) << "recorded again";
}

TEST_F(GeometryGrid, EdgesOfTheGrid) {
    uint64_t l0, l1, u;
    stats(&l0, nullptr, nullptr, nullptr);
    EXPECT_EQ(gte_geometry_correction_lookup(sxy(1024, 0), nullptr, nullptr), 0);
    EXPECT_EQ(gte_geometry_correction_lookup(sxy(0, -1025), nullptr, nullptr), 0);
    stats(&l1, nullptr, nullptr, nullptr);
    EXPECT_EQ(l1, l0) << "out of range: not even looked up";
    // Far off screen: saturated to -1024 / 1023, looked up but never recorded.
    for (const int16_t vx : {int16_t(-20000), int16_t(20000)}) {
        const uint32_t w = rtps(vx, 0, 100, 100, 0, 0);
        EXPECT_TRUE(int16_t(w) == -1024 || int16_t(w) == 1023);
        EXPECT_EQ(gte_geometry_correction_lookup(w, nullptr, nullptr), 0);
    }
    stats(&l1, nullptr, &u, nullptr);
    EXPECT_EQ(l1, l0 + 2);
    EXPECT_EQ(u, 2u);
    // Positions just inside are recorded.
    const uint32_t w = rtps(1022, -1023, 100, 100, 0, 0);
    EXPECT_EQ(w, sxy(1022, -1023));
    EXPECT_EQ(gte_geometry_correction_lookup(w, nullptr, nullptr), 1);
}

TEST_F(GeometryGrid, SwitchingAndWrapAround) {
    const uint32_t a = rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    gte_geometry_test_set_generation(0xFFFFFFFFu);
    rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    ASSERT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 1);
    gte_precision_timeline_invalidate();
    EXPECT_EQ(gte_geometry_test_generation(), 1u);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 0) << "the grid was cleared";
    // Inside a speculative region nothing is recorded or answered; the invalidation waits.
    rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    EXPECT_EQ(gte_precision_speculative_begin(), 1);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 0);
    EXPECT_EQ(gte_precision_load_word(kRam, 0, nullptr, nullptr, nullptr), 0);
    gte_precision_timeline_invalidate();
    EXPECT_EQ(gte_geometry_test_generation(), 1u);
    gte_precision_speculative_end();
    EXPECT_EQ(gte_geometry_test_generation(), 2u);
    gte_precision_speculative_end();  // at depth 0: nothing
    EXPECT_EQ(pgxp_test_suppress_depth(), 0);
    // Switching correction off: no answers, PGXP off with it (texture correction is off).
    rtps(10, 0, 300, 100, 160 << 16, 120 << 16);
    gte_geometry_correction_set(0);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 0);
    EXPECT_EQ(pgxp_enabled(), 0);
    gte_geometry_correction_set(1);
    EXPECT_EQ(pgxp_enabled(), 1);
    EXPECT_EQ(gte_geometry_correction_lookup(a, nullptr, nullptr), 0) << "a new generation";
}

TEST_F(GeometryGrid, DepthStatisticsAndStubs) {
    int mn = 9, mx = 9, n = 9, far = 9;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    EXPECT_EQ(mn + mx + n + far, 0) << "no recorded depths";
    // Far-depth suppression leaves far vertices unsquashed and counts them.
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    const uint32_t near_word = rtps(100, 0, 400, 400, 160 << 16, 0);
    const uint32_t far_word = rtps(500, 0, 1000, 1000, 160 << 16, 0);
    EXPECT_EQ(int16_t(near_word), 160 + 75) << "squashed by 3/4";
    EXPECT_EQ(int16_t(far_word), 160 + 500) << "beyond the far threshold 900: not squashed";
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    EXPECT_EQ(mn, 400);
    EXPECT_EQ(mx, 1000);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(far, 1);
    gte_ws_set_suppress(0);
    gte_set_display_aspect(4, 3);
    char buf[8] = "x";
    EXPECT_EQ(gte_rtp_ring_dump_json(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(gte_latch_total() + gte_rtp_ring_total() + gte_intpl_ring_total(), 0u);
    // The dome probe counts deep projections in one record.
    gte_dome_probe(1, 500);
    rtps(1, 0, 600, 100, 0, 0);
    rtps(1, 0, 700, 100, 0, 0);
    rtps(1, 0, 100, 100, 0, 0);
    uint32_t sites[4], counts[4], depths[4];
    ASSERT_EQ(gte_dome_probe_dump(sites, counts, depths, 4), 1);
    EXPECT_EQ(counts[0], 2u);
    EXPECT_EQ(depths[0], 700u);
    gte_dome_probe(0, 0);
}

// The precise position the projection hands PGXP is the exact projection within the GTE's
// division error, and its integer part is the screen word the reference model computes.
TEST_F(GeometryGrid, ProjectedPositionsAreWithinTheDivisionError) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> coord(-600, 600), depth(150, 4000), focal(120, 400);
    int checked = 0;
    for (int i = 0; i < 400; ++i) {
        const int16_t vx = int16_t(coord(rng)), vy = int16_t(coord(rng)), vz = int16_t(depth(rng));
        const uint32_t h = uint32_t(focal(rng));
        const int32_t ofx = (160 << 16) + coord(rng) * 37, ofy = (120 << 16) + coord(rng) * 53;
        const uint32_t w = rtps(vx, vy, vz, h, ofx, ofy);
        kv_test::gte_model::Machine m;
        m.write_ctrl(0, 0x1000);
        m.write_ctrl(2, 0x1000);
        m.write_ctrl(4, 0x1000);
        m.write_ctrl(24, uint32_t(ofx));
        m.write_ctrl(25, uint32_t(ofy));
        m.write_ctrl(26, h);
        m.write_data(0, uint32_t(uint16_t(vx)) | uint32_t(uint16_t(vy)) << 16);
        m.write_data(1, uint16_t(vz));
        m.execute(0x0180001);
        ASSERT_EQ(w, m.read_data(14)) << "the model agrees on the screen word";
        int32_t px, py, pz;
        ASSERT_EQ(pgxp_test_get_gte_sxy(2, &px, &py, &pz, nullptr), 1);
        EXPECT_EQ(pz, vz);
        if (int16_t(w) == -1024 || int16_t(w) == 1023 || int16_t(w >> 16) == -1024 || int16_t(w >> 16) == 1023)
            continue;
        ++checked;
        EXPECT_EQ(px >> 16, int16_t(w));
        EXPECT_EQ(py >> 16, int16_t(w >> 16));
        const double exact_x = ofx + double(vx) * h * 65536.0 / vz, exact_y = ofy + double(vy) * h * 65536.0 / vz;
        // n is within one unit of H * 65536 / SZ3, so the error is at most |v| units.
        EXPECT_LE(std::fabs(px - exact_x), std::abs(vx) + 1.0) << vx << " " << vz << " " << h;
        EXPECT_LE(std::fabs(py - exact_y), std::abs(vy) + 1.0);
        // The GPU takes it back through the grid, within the default tolerance or not.
        int32_t gx, gy, gz;
        const int src = pgxp_get_precise_vertex(0xFFFFFFFFu, w, int16_t(w), int16_t(w >> 16), &gx, &gy, &gz);
        const bool within = (px & 0xFFFF) <= 0x8000 && (py & 0xFFFF) <= 0x8000;
        if (src == 1) {
            EXPECT_TRUE(within);
            EXPECT_EQ(gx, px);
            EXPECT_EQ(gy, py);
        }
    }
    EXPECT_GT(checked, 300);
}

// ---- the GPU's precise triangle ----

class PreciseTriangle : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        pgxp_set_tolerance(-1.0f);
        gte_geometry_correction_set(1);
        pgxp_invalidate_all();
    }
    void TearDown() override {
        gte_geometry_correction_set(0);
        pgxp_set_tolerance(0.5f);
        GpuTest::TearDown();
    }
    // A flat triangle whose command starts at RAM offset base, sent word by word as DMA does.
    static void triangle(uint32_t base, const uint32_t v[3]) {
        const uint32_t words[4] = {0x20FF0000u, v[0], v[1], v[2]};
        for (uint32_t i = 0; i < 4; ++i) {
            gpu_set_gp0_source(base + 4 * i);
            gpu_write_gp0(words[i]);
        }
    }
};

TEST_F(PreciseTriangle, FinalPositionsCarryThePreciseFraction) {
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u | (10u << 11) | 20u});  // offset (20, 10)
    const uint32_t base = 0x1000;
    const uint32_t v[3] = {sxy(10, 10), sxy(100, 12), sxy(50, 90)};
    const int32_t prec[3][2] = {{fx(10.25), fx(10.5)}, {fx(100.75), fx(12.0)}, {fx(50.5), fx(90.125)}};
    // Vertex 0 and 2 through SWC2 into the packet; vertex 1 has no shadow.
    for (int i : {0, 2}) {
        project(prec[i][0], prec[i][1], 100);
        psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), v[i], 0x80000000u + base + 4 * (1 + i));
    }
    kv_test::fake::reset();
    triangle(base, v);
    const auto set = drawn("set_precise_triangle");
    ASSERT_EQ(set.size(), 1u);
    const auto a = args(set[0]);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(int32_t(a[1]), prec[0][0] + 20 * 65536);
    EXPECT_EQ(int32_t(a[2]), prec[0][1] + 10 * 65536);
    EXPECT_EQ(int32_t(a[3]), (100 + 20) * 65536) << "no shadow: the integer position";
    EXPECT_EQ(int32_t(a[4]), (12 + 10) * 65536);
    EXPECT_EQ(int32_t(a[5]), prec[2][0] + 20 * 65536);
    EXPECT_EQ(int32_t(a[6]), prec[2][1] + 10 * 65536);

    // The same words through the CPU port: no address, and no grid record here.
    kv_test::fake::reset();
    gpu_set_gp0_source(0x1F801810u);
    gp0({0x20FF0000u, v[0], v[1], v[2]});
    ASSERT_EQ(drawn("set_precise_triangle").size(), 1u);
    EXPECT_EQ(drawn("set_precise_triangle")[0].arg(0), 0u);

    // Geometry correction off: never asked.
    gte_geometry_correction_set(0);
    kv_test::fake::reset();
    triangle(base, v);
    EXPECT_EQ(drawn("set_precise_triangle")[0].arg(0), 0u);
}

TEST_F(PreciseTriangle, TextureCorrectionWeighsByPreciseDepth) {
    gpu_texture_correction_set(1);
    const uint32_t base = 0x2000;
    const uint32_t v[3] = {sxy(10, 10), sxy(60, 10), sxy(10, 60)};
    const int32_t z[3] = {100, 200, 400};
    for (int i = 0; i < 3; ++i) {
        project(int32_t(int16_t(v[i])) << 16, int32_t(int16_t(v[i] >> 16)) << 16, z[i]);
        // Textured triangle: command, then (vertex, uv) pairs; vertices at words 1, 3, 5.
        psx_pgxp_cop2(nullptr, i_type(kSwc2, 0, 14, 0), v[i], 0x80000000u + base + 4 * (1 + 2 * i));
    }
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    kv_test::fake::reset();
    const uint32_t words[7] = {0x24808080u, v[0], 0, v[1], 0x00000020u, v[2], 0x2000u};
    for (uint32_t i = 0; i < 7; ++i) {
        gpu_set_gp0_source(base + 4 * i);
        gpu_write_gp0(words[i]);
    }
    uint64_t calls = 0, corrected = 0, disabled = 0, no_source = 0, no_depth = 0;
    gpu_texture_correction_stats(&calls, &corrected, &disabled, &no_source, &no_depth);
    EXPECT_EQ(corrected, 1u);
    const auto persp = drawn("set_perspective_triangle");
    ASSERT_FALSE(persp.empty());
    EXPECT_EQ(persp.back().arg(0), 1u);
    gpu_texture_correction_set(0);
}

}  // namespace
