// The geometry coprocessor through its entry points, on a CPU context of its own, with the
// widescreen neighbours as recording fakes and the real precise-geometry shadows. Results are checked against
// constants from the documented formulas and against the reference model of tests/support.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/stalls.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/gpu_ws.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/gte_model.h"

namespace {

constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;
constexpr uint32_t kFlagErr = 1u << 31;

// The 22 function codes.
constexpr uint32_t kCodes[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x12, 0x13, 0x14, 0x16, 0x1B, 0x1C,
                               0x1E, 0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};

class Gte : public ::testing::Test {
protected:
    CPUState cpu{};
    void SetUp() override {
        kv_test::fake::reset();
        gpu_ws_reset();
        gte_reset();
        psx_cycles_reset_for_boot();
        std::memset(&cpu, 0, sizeof cpu);
        pgxp_set_enabled(1);
        gte_canonicalize_cpu_state(&cpu);
        kv_test::fake::reset();
        pgxp_get_stats(&base);
    }
    void TearDown() override {
        gte_reset();
        gpu_ws_reset();
        pgxp_set_enabled(0);
    }
    // The widescreen layer's "shown at plain 4:3" for the GTE: a 16:9 squash whose frames all
    // count as gameplay (false), or none of whose frames do (true).
    static void ws_frame_43(bool native) {
        gpu_ws_reset();
        gpu_ws_configure(16, 9, 0, 0, 1);
        static const uint32_t never = 0xFEEDF00Du;
        if (native)
            gpu_ws_set_gameplay_state_gate(0x80000000u, &never, 1);
        else
            gpu_ws_set_full_2d(1);
    }
    static void ws_precise_nclip_on() {
        ws_frame_43(false);
        gpu_ws_set_precise_nclip(1);
    }

    void run(uint32_t command) {
        cpu.gte_ready_cycle = 0;  // no wait on the clock between commands here
        gte_execute(&cpu, command);
    }
    uint32_t d(uint32_t r) { return gte_read_data(&cpu, r); }
    uint32_t c(uint32_t r) { return gte_read_ctrl(&cpu, r); }
    void wd(uint32_t r, uint32_t v) { gte_write_data(&cpu, r, v); }
    void wc(uint32_t r, uint32_t v) { gte_write_ctrl(&cpu, r, v); }
    uint32_t flag() { return c(31); }
    // PGXP counters since the test began.
    PGXPStats base{};
    PGXPStats stats_now() const {
        PGXPStats st{};
        pgxp_get_stats(&st);
        return st;
    }
    uint64_t pushes() const { return stats_now().sxy_pushes - base.sxy_pushes; }
    uint64_t gte_stores() const { return stats_now().gte_stores - base.gte_stores; }

    // A projection whose only non-zero terms are TRZ (giving SZ3) and H; with DQA = 1 and
    // DQB = 0, MAC0 is n.
    uint32_t divide_via_rtps(uint32_t h, uint32_t sz3) {
        for (uint32_t r = 0; r < 32; ++r) wc(r, 0);
        wc(7, sz3);
        wc(26, h);
        wc(27, 1);
        run(0x01 | kSf);
        return d(24);
    }
};

uint16_t h16(int v) { return uint16_t(v); }
uint32_t xy(int x, int y) { return uint32_t(h16(x)) | uint32_t(h16(y)) << 16; }

// ---- Perspective division -------------------------------------------------------------

TEST_F(Gte, DivisionCasesGiveTheDocumentedQuotientAndFlags) {
    const struct {
        uint32_t h, sz3, n, flag;
    } cases[] = {
        {1000, 1000, 0x10000, 0},
        {256, 512, 0x8000, 0},
        {100, 51, 0x1F5F6, 0},
        {100, 50, 0x1FFFF, (1u << 17) | kFlagErr},  // H not below 2 * SZ3
        {100, 0, 0x1FFFF, (1u << 17) | kFlagErr},
        {0, 1, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.h) + " / " + std::to_string(k.sz3));
        EXPECT_EQ(divide_via_rtps(k.h, k.sz3), k.n);
        EXPECT_EQ(d(19), k.sz3);
        EXPECT_EQ(flag(), k.flag);
    }
}

TEST_F(Gte, DivisionMatchesThePublishedAlgorithmForEveryDepth) {
    for (uint32_t h : {1u, 100u, 0x155u, 0x3FFu, 0x7FFFu, 0xFFFFu}) {
        for (uint32_t sz = 0; sz <= 0xFFFF; ++sz) {
            bool a = false, b = false;
            const uint32_t got = Kelvaroth::GTE::gte_divide(h, sz, &a);
            const uint32_t want = kv_test::gte_model::divide(h, sz, &b);
            if (got != want || a != b) {
                ADD_FAILURE() << "H " << h << " SZ3 " << sz << ": " << std::hex << got << " want " << want;
                return;
            }
        }
    }
    // Close to the true quotient wherever it does not overflow.
    bool over = false;
    EXPECT_EQ(Kelvaroth::GTE::gte_divide(300, 1200, &over), 0x4000u);
}

// ---- The 22 commands against the reference model -------------------------------------

// Register files of three kinds: any bits; moderate values that keep most results in range;
// and small vectors with unit-scale matrices as a game would use.
void random_file(std::mt19937& rng, int kind, uint32_t* data, uint32_t* ctrl) {
    auto any = [&] { return uint32_t(rng()); };
    auto half = [&](int range) { return h16(int(rng() % uint32_t(2 * range)) - range); };
    auto pair = [&](int range) { return uint32_t(half(range)) | uint32_t(half(range)) << 16; };
    auto word = [&](int range) { return uint32_t(int(rng() % uint32_t(2 * range)) - range); };
    for (int r = 0; r < 32; ++r) {
        data[r] = any();
        ctrl[r] = any();
    }
    if (kind == 0) return;
    const int v = kind == 1 ? 0x2000 : 0x200;
    const int m = kind == 1 ? 0x4000 : 0x1000;
    for (int r : {0, 2, 4}) data[r] = pair(v);
    for (int r : {1, 3, 5}) data[r] = kind == 1 ? half(v) : uint32_t(rng() % 0x800);
    for (int r = 8; r <= 11; ++r) data[r] = half(kind == 1 ? 0x2000 : 0x1000);
    if (kind == 2) data[8] = uint32_t(rng() % 0x1001);
    for (int r = 12; r <= 14; ++r) data[r] = pair(0x300);
    for (int r = 16; r <= 19; ++r) data[r] = rng() % 0x4000;
    for (int r = 24; r <= 27; ++r) data[r] = word(0x10000);
    for (int r : {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19}) ctrl[r] = pair(m);
    for (int r : {4, 12, 20}) ctrl[r] = half(m);
    for (int r : {5, 6}) ctrl[r] = word(0x400);
    ctrl[7] = kind == 1 ? word(0x8000) : 0x400 + rng() % 0x1000;
    for (int r : {13, 14, 15, 21, 22, 23}) ctrl[r] = word(0x1000);
    ctrl[24] = (160u << 16) + word(0x100000);
    ctrl[25] = (120u << 16) + word(0x100000);
    ctrl[26] = rng() % 0x400;
    ctrl[27] = half(0x200);
    ctrl[28] = word(0x2000000);
    ctrl[29] = half(0x800);
    ctrl[30] = half(0x800);
}

// Loads both the runtime and the model through the write rules: control registers, then
// every data register except those whose writes rewrite others (SXYP, IRGB, ORGB, LZCR).
void load(CPUState& cpu, kv_test::gte_model::Machine& m, const uint32_t* data, const uint32_t* ctrl) {
    for (uint32_t r = 0; r < 32; ++r) {
        gte_write_ctrl(&cpu, r, ctrl[r]);
        m.write_ctrl(r, ctrl[r]);
    }
    for (uint32_t r = 0; r < 32; ++r) {
        if (r == 15 || r == 28 || r == 29 || r == 31) continue;
        gte_write_data(&cpu, r, data[r]);
        m.write_data(r, data[r]);
    }
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

TEST_F(Gte, EveryCommandWithSfAndLmBothWaysMatchesTheReferenceModel) {
    std::mt19937 rng(20261216);
    std::vector<uint32_t> commands;
    for (uint32_t code : kCodes) {
        if (code == 0x12) {
            for (uint32_t fields = 0; fields < 64; ++fields) commands.push_back(code | fields << 13);
        } else {
            commands.push_back(code);
        }
    }
    int failures = 0;
    for (uint32_t base : commands) {
        for (uint32_t variant : {0u, kSf, kLm, kSf | kLm}) {
            const uint32_t cmd = base | variant;
            const int rounds = (base & 0x3F) == 0x12 ? 12 : 150;
            for (int round = 0; round < rounds && failures < 10; ++round) {
                uint32_t data[32], ctrl[32];
                random_file(rng, round % 3, data, ctrl);
                kv_test::gte_model::Machine m;
                load(cpu, m, data, ctrl);
                run(cmd);
                m.execute(cmd);
                for (uint32_t r = 0; r < 32; ++r) {
                    if (d(r) != m.read_data(r) || cpu.cop2_data[r] != m.data[r]) {
                        ADD_FAILURE() << "command " << hex(cmd) << " round " << round << " data register " << r
                                      << ": " << hex(d(r)) << " want " << hex(m.read_data(r));
                        ++failures;
                    }
                }
                if (flag() != m.read_ctrl(31)) {
                    ADD_FAILURE() << "command " << hex(cmd) << " round " << round << " FLAG " << hex(flag())
                                  << " want " << hex(m.read_ctrl(31));
                    ++failures;
                }
            }
        }
    }
}

TEST_F(Gte, ProjectionsWithTheXSquashMatchTheReferenceModel) {
    std::mt19937 rng(43);
    const struct {
        int w, h, xnum, xden;
    } aspects[] = {{16, 9, 3, 4}, {21, 9, 4, 7}, {5, 4, 16, 15}};
    for (const auto& a : aspects) {
        gte_set_display_aspect(a.w, a.h);
        for (int native = 0; native < 2; ++native) {
            ws_frame_43(native != 0);
            for (uint32_t cmd : {0x01u | kSf, 0x30u | kSf | kLm, 0x01u, 0x30u}) {
                for (int round = 0; round < 40; ++round) {
                    uint32_t data[32], ctrl[32];
                    random_file(rng, 1 + round % 2, data, ctrl);
                    kv_test::gte_model::Machine m;
                    m.xnum = a.xnum;
                    m.xden = a.xden;
                    m.native_43 = native != 0;
                    load(cpu, m, data, ctrl);
                    run(cmd);
                    m.execute(cmd);
                    for (uint32_t r = 12; r <= 15; ++r)
                        ASSERT_EQ(d(r), m.read_data(r)) << a.w << ":" << a.h << " native " << native << " " << hex(cmd);
                    ASSERT_EQ(flag(), m.read_ctrl(31));
                }
            }
        }
    }
}

// ---- Projection details -------------------------------------------------------------

TEST_F(Gte, ProjectionOffScreenSaturatesButTellsPrecisionTheFullPosition) {
    wc(0, 0x1000);  // RT = identity
    wc(2, 0x1000);
    wc(4, 0x1000);
    wc(26, 200);    // H
    wc(24, 160u << 16);
    wc(25, 120u << 16);
    wd(0, xy(3000, 10));
    wd(1, 400);
    run(0x01 | kSf);
    const int32_t sx = int16_t(d(14)), sy = int16_t(d(14) >> 16);
    EXPECT_EQ(sx, 0x3FF);
    EXPECT_EQ(sy, 120 + 10 * 200 / 400);
    EXPECT_EQ(flag(), (1u << 14) | kFlagErr);
    int32_t px = 0, py = 0, pz = 0;
    uint32_t word = 0;
    ASSERT_EQ(pgxp_test_get_gte_sxy(2, &px, &py, &pz, &word), 1) << "pushed in this generation";
    bool over = false;
    const int64_t n = Kelvaroth::GTE::gte_divide(200, 400, &over);
    EXPECT_EQ(px, int32_t(3000 * n + (160 << 16))) << "unsaturated 16.16 x";
    EXPECT_EQ(py, int32_t(10 * n + (120 << 16)));
    EXPECT_EQ(pz, 400);
    EXPECT_EQ(word, d(14));
    EXPECT_EQ(ws_gte_frame_vertices(), 1u);
}

TEST_F(Gte, ProjectionWithoutSfKeepsUnshiftedMacButDepthFromTheShiftedSum) {
    wc(0, 0x1000);
    wc(2, 0x1000);
    wc(4, 0x1000);
    wc(26, 100);
    wd(0, xy(-200, 300));
    wd(1, 0x7000);
    run(0x01);
    EXPECT_EQ(int32_t(d(25)), -200 * 0x1000);
    EXPECT_EQ(int32_t(d(26)), 300 * 0x1000);
    EXPECT_EQ(int32_t(d(27)), 0x7000 * 0x1000);
    EXPECT_EQ(d(19), 0x7000u) << "SZ3 from the sum >> 12";
    EXPECT_EQ(int32_t(d(9)), -0x8000) << "IR1 saturated";
    EXPECT_EQ(d(11), 0x7FFFu) << "IR3 saturated silently";
    // IR1, IR2 flagged; IR3 not, since depth 0x7000 lies in range.
    EXPECT_EQ(flag(), (1u << 24) | (1u << 23) | kFlagErr);
}

TEST_F(Gte, ProjectionIr3FlagFollowsDepthAndDoesNotRaiseTheErrorBit) {
    wc(4, 0x1000);  // RT33
    wc(26, 0xFFFF);
    wd(1, 0x9000);  // z = -0x7000 as signed 16 bits
    run(0x01 | kSf | kLm);
    EXPECT_EQ(d(11), 0u) << "IR3 clamped to 0 under lm without a flag";
    EXPECT_EQ(d(19), 0u);
    // Depth -0x7000 is in 16-bit range: no FLAG 22; SZ3 clamped (18) and overflow (17).
    EXPECT_EQ(flag(), (1u << 18) | (1u << 17) | kFlagErr);

    wc(7, 0x9000);  // TRZ so that the depth leaves the 16-bit range
    wd(1, 0);
    run(0x01 | kSf);
    EXPECT_EQ(d(11), 0x7FFFu);
    EXPECT_EQ(flag() & (1u << 22), 1u << 22);
    wc(26, 0);  // no divide overflow
    run(0x01 | kSf);
    EXPECT_EQ(flag(), 1u << 22) << "FLAG 22 alone leaves bit 31 clear";
    wc(7, 0x7FFF);
    run(0x01 | kSf);
    EXPECT_EQ(flag(), 0u);
    wc(7, 0x8000);
    run(0x01 | kSf);
    EXPECT_EQ(flag(), 1u << 22);
}

TEST_F(Gte, XSquashNarrowsProjectedXUnlessTheFrameIsShownAt43) {
    wc(24, 160u << 16);
    wc(26, 1000);
    wc(7, 1000);  // SZ3 1000: n = 0x10000
    wc(5, 100);   // MAC1 = IR1 = 100, so IR1 * n = 100 << 16
    const struct {
        int w, h;
        int native;
        int sx;
    } cases[] = {
        {16, 9, 0, 235}, {16, 9, 1, 260}, {4, 3, 0, 260}, {0, 9, 0, 260}, {16, -1, 0, 260}, {8, 3, 0, 235 - 25},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + ":" + std::to_string(k.h) + " native " + std::to_string(k.native));
        gte_set_display_aspect(k.w, k.h);
        ws_frame_43(k.native != 0);
        run(0x01 | kSf);
        EXPECT_EQ(int16_t(d(14)), k.sx);
    }
}

TEST_F(Gte, RtptProjectsThreeVerticesAndOnlyTheLastSetsDepthCue) {
    wc(0, 0x1000);
    wc(2, 0x1000);
    wc(4, 0x1000);
    wc(26, 200);
    wc(27, 0xFF00);  // DQA -256
    wc(28, 0x01800000);
    wd(0, xy(10, 20));
    wd(1, 400);
    wd(2, xy(-30, 40));
    wd(3, 800);
    wd(4, xy(50, -60));
    wd(5, 200);
    wd(12, 0x11111111);
    run(0x30 | kSf);
    EXPECT_EQ(d(16), 0u);
    EXPECT_EQ(d(17), 400u);
    EXPECT_EQ(d(18), 800u);
    EXPECT_EQ(d(19), 200u);
    EXPECT_EQ(d(12), xy(5, 10));
    EXPECT_EQ(d(13), xy(-8, 10));
    EXPECT_EQ(d(14), xy(50, -60));
    EXPECT_EQ(d(15), d(14));
    const int64_t n = 0x10000;  // 200 / 200 * 0x10000
    EXPECT_EQ(int32_t(d(24)), int32_t(n * -256 + 0x01800000));
    EXPECT_EQ(d(8), uint32_t((n * -256 + 0x01800000) >> 12));
    EXPECT_EQ(d(8), 0x800u);
    EXPECT_EQ(pushes(), 3u);
    EXPECT_EQ(ws_gte_frame_vertices(), 3u);
}

// ---- Other commands' edge cases -----------------------------------------------------

TEST_F(Gte, NclipGivesOppositeSignsForOppositeWindingAndZeroForADegenerateTriangle) {
    const struct {
        int x0, y0, x1, y1, x2, y2;
        int32_t mac0;
    } cases[] = {
        {0, 0, 10, 0, 0, 10, 100},
        {0, 0, 0, 10, 10, 0, -100},
        {0, 0, 5, 5, 10, 10, 0},
        {-0x400, -0x400, 0x3FF, -0x400, -0x400, 0x3FF, 0x7FF * 0x7FF},
    };
    for (const auto& k : cases) {
        wd(12, xy(k.x0, k.y0));
        wd(13, xy(k.x1, k.y1));
        wd(14, xy(k.x2, k.y2));
        run(0x06);
        EXPECT_EQ(int32_t(d(24)), k.mac0);
        EXPECT_EQ(flag(), 0u);
    }
}

TEST_F(Gte, AverageDepthClampsOtzWithFlag18) {
    const struct {
        uint32_t code;
        int zsf;
        uint32_t sz[4];
        uint32_t otz, flag;
    } cases[] = {
        {0x2D, -1, {0, 100, 200, 300}, 0, 1u << 18 | kFlagErr},
        {0x2D, 0x155, {0, 1000, 1000, 1000}, (0x155 * 3000) >> 12, 0},
        {0x2E, 0x100, {4000, 4000, 4000, 4000}, (0x100 * 16000) >> 12, 0},
        {0x2E, 0x7FFF, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 0, 1u << 16 | 1u << 18 | kFlagErr},  // MAC0 wraps
        {0x2D, 0x7FFF, {0, 0x4000, 0x4000, 0x4000}, 0xFFFF, 1u << 18 | kFlagErr},
    };
    for (const auto& k : cases) {
        wc(k.code == 0x2D ? 29 : 30, uint32_t(k.zsf));
        for (int i = 0; i < 4; ++i) wd(16 + i, k.sz[i]);
        run(k.code);
        EXPECT_EQ(d(7), k.otz) << k.zsf;
        EXPECT_EQ(flag(), k.flag) << k.zsf;
    }
}

TEST_F(Gte, FullDepthCueGivesTheFarColourTimesTheVertexColour) {
    // Light pipeline set up to give IR = 0x800 everywhere; FC = 0x1000 (full intensity).
    wc(13, 0x800);
    wc(14, 0x800);
    wc(15, 0x800);
    for (int i = 21; i <= 23; ++i) wc(i, 0x1000);
    wd(6, 0x00804020);
    wd(8, 0x1000);  // IR0: all the way to the far colour
    run(0x14 | kSf);  // CDP
    EXPECT_EQ(d(22), 0x00804020u) << "far colour 1.0 times the vertex colour";
    wd(8, 0);
    run(0x14 | kSf);
    EXPECT_EQ(d(22), 0x00402010u) << "no depth cue: half intensity";
}

// ---- Register rules ------------------------------------------------------------------

TEST_F(Gte, RegisterWritesAndReadsFollowTheirRules) {
    const struct {
        bool ctrl;
        uint32_t reg, value;
        uint32_t read_reg, want;
        const char* what;
    } cases[] = {
        {false, 28, 0x7FFF, 9, 0xF80, "IRGB sets IR1"},
        {false, 28, 0x7FFF, 10, 0xF80, "IRGB sets IR2"},
        {false, 28, 0x7FFF, 11, 0xF80, "IRGB sets IR3"},
        {false, 28, 0x7FFF, 28, 0x7FFF, "IRGB reads back"},
        {false, 28, 0xFFFF8421, 29, 0x0421, "ORGB follows IRGB"},
        {false, 9, 0x0934, 29, 0x12, "ORGB from IR1"},
        {false, 9, 0xFFFF, 29, 0, "negative IR gives 0"},
        {false, 9, 0x7FFF, 29, 31, "large IR gives 31"},
        {false, 29, 0x7FFF, 29, 0, "an ORGB write is ignored"},
        {false, 30, 0x00F00000, 31, 8, "LZCS positive"},
        {false, 30, 0xFF000000, 31, 8, "LZCS negative"},
        {false, 30, 0, 31, 32, "LZCS 0"},
        {false, 30, 0xFFFFFFFF, 31, 32, "LZCS -1"},
        {false, 30, 1, 31, 31, "LZCS 1"},
        {false, 31, 5, 31, 32, "an LZCR write is ignored"},
        {true, 31, 0xFFFFFFFF, 31, 0x7FFFF000, "FLAG keeps bits 12-30"},
        {false, 1, 0xFFFF8001, 1, 0x8001, "VZ0 zero-extended"},
        {false, 7, 0x12345678, 7, 0x5678, "OTZ"},
        {false, 8, 0x00018000, 8, 0xFFFF8000, "IR0 sign-extended"},
        {false, 17, 0xABCD1234, 17, 0x1234, "SZ1"},
        {false, 23, 0x1234, 23, 0, "RES1"},
        {false, 24, 0x80000001, 24, 0x80000001, "MAC0"},
        {true, 4, 0xFFFF8000, 4, 0x8000, "RT33 zero-extended"},
        {true, 26, 0xFFFFFFFF, 26, 0xFFFF, "H"},
        {true, 27, 0x8000, 27, 0xFFFF8000, "DQA sign-extended"},
        {true, 29, 0x12348000, 29, 0xFFFF8000, "ZSF3"},
        {true, 30, 0x7FFF, 30, 0x7FFF, "ZSF4"},
        {true, 28, 0x80000000, 28, 0x80000000, "DQB"},
        {false, 32, 0x1234, 32, 0, "register 32"},
    };
    for (const auto& k : cases) {
        SetUp();
        if (k.ctrl) {
            wc(k.reg, k.value);
            EXPECT_EQ(c(k.read_reg), k.want) << k.what;
        } else {
            wd(k.reg, k.value);
            EXPECT_EQ(d(k.read_reg), k.want) << k.what;
        }
    }
    SetUp();
    wd(9 + 256, 0x1234);
    EXPECT_EQ(d(9), 0x1234u) << "register 9 + 256 is register 9";
}

TEST_F(Gte, ScreenFifoWrites) {
    wd(12, 0xA);
    wd(13, 0xB);
    wd(14, 0xC);
    EXPECT_EQ(d(15), 0xCu) << "SXYP mirrors SXY2";
    // Precise shadows on all four; each write leaves its registers integer-only.
    auto seed_all = [] {
        for (int i = 0; i < 4; ++i) pgxp_test_seed_gte_sxy(i, 0xC, 0xC8000, 0x4000, 0, 1);
    };
    auto precise = [](int i) { return pgxp_get_gte_sxy(i, nullptr, nullptr); };
    seed_all();
    wd(15, 0xD);
    EXPECT_EQ(d(12), 0xBu);
    EXPECT_EQ(d(13), 0xCu);
    EXPECT_EQ(d(14), 0xDu);
    EXPECT_EQ(d(15), 0xDu);
    EXPECT_TRUE(precise(0) && precise(1));
    EXPECT_FALSE(precise(2) || precise(3)) << "SXY2 and SXYP told";
    uint32_t value = 0;
    EXPECT_EQ(pgxp_test_get_gte_sxy(3, nullptr, nullptr, nullptr, &value), 1);
    EXPECT_EQ(value, 0xDu) << "integer-only with the written value";
    seed_all();
    wd(14, 0xE);
    EXPECT_EQ(d(13), 0xCu) << "an SXY2 write does not push";
    EXPECT_EQ(d(15), 0xEu);
    EXPECT_TRUE(precise(0) && precise(1));
    EXPECT_FALSE(precise(2) || precise(3));
    seed_all();
    wd(12, 0xF);
    EXPECT_FALSE(precise(0));
    EXPECT_TRUE(precise(1) && precise(2) && precise(3));
}

TEST_F(Gte, FlagWriteLeavesTheErrorBitClearUntilTheNextCommand) {
    wc(31, 1u << 30);
    EXPECT_EQ(flag(), 1u << 30);
    run(0x28 | kSf);  // SQR of zeros
    EXPECT_EQ(flag(), 0u) << "every command starts with a clear FLAG";
}

TEST_F(Gte, StateLoadCanonicalisesTheRegisterFile) {
    for (uint32_t r = 0; r < 32; ++r) {
        cpu.cop2_data[r] = 0xFFFF8F00u + r;
        cpu.cop2_ctrl[r] = 0xFFFF8F00u + r;
    }
    gte_canonicalize_cpu_state(&cpu);
    for (uint32_t r : {1u, 3u, 5u, 7u, 16u, 19u}) EXPECT_EQ(cpu.cop2_data[r], 0x8F00u + r) << r;
    for (uint32_t r : {8u, 11u}) EXPECT_EQ(cpu.cop2_data[r], 0xFFFF8F00u + r) << r;
    EXPECT_EQ(cpu.cop2_data[15], cpu.cop2_data[14]);
    EXPECT_EQ(cpu.cop2_data[23], 0u);
    EXPECT_EQ(cpu.cop2_data[28], 0u) << "negative IRs";
    EXPECT_EQ(cpu.cop2_data[29], 0u);
    EXPECT_EQ(cpu.cop2_data[31], 17u);
    for (uint32_t r : {4u, 12u, 20u, 26u}) EXPECT_EQ(cpu.cop2_ctrl[r], 0x8F00u + r) << r;
    for (uint32_t r : {27u, 29u, 30u}) EXPECT_EQ(cpu.cop2_ctrl[r], 0xFFFF8F00u + r) << r;
}

TEST_F(Gte, StateLoadStartsNewPreciseGenerations) {
    pgxp_test_seed_gte_sxy(2, 0x10, 0x100000, 0, 0, 1);
    const uint32_t pgxp_gen = pgxp_test_generation(), geom_gen = gte_geometry_test_generation();
    gte_canonicalize_cpu_state(&cpu);
    EXPECT_EQ(pgxp_test_generation(), pgxp_gen + 1);
    EXPECT_EQ(gte_geometry_test_generation(), geom_gen + 1);
    EXPECT_EQ(pgxp_get_gte_sxy(2, nullptr, nullptr), 0) << "every earlier shadow is empty";
}

// ---- Neighbours: busy time, sandbox, precise NCLIP, SWC2 hook, fatal path -----------

TEST_F(Gte, CommandsMarkTheGteBusyForTheirLatency) {
    gte_execute(&cpu, 0x30 | kSf);
    EXPECT_EQ(cpu.gte_ready_cycle, psx_get_cycle_count() + psx_gte_cmd_latency(0x30));
    const uint64_t before = psx_get_cycle_count();
    gte_execute(&cpu, 0x01 | kSf);
    EXPECT_EQ(psx_get_cycle_count(), before + 22) << "waits for the running RTPT";
}

TEST_F(Gte, ReplaySandboxComputesButTellsNoOne) {
    EXPECT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0) << "nested begins are refused";
    EXPECT_EQ(pgxp_test_suppress_depth(), 1);
    EXPECT_EQ(pgxp_test_active(), 0);
    pgxp_test_seed_gte_sxy(2, 0x77, 0x770000, 0, 0, 1);
    wc(26, 100);
    wc(7, 200);
    ws_precise_nclip_on();
    run(0x30 | kSf);
    run(0x06);
    wd(14, 5);
    gte_precision_store_word(0x80001000u, 14);
    EXPECT_EQ(d(19), 200u) << "the command ran";
    EXPECT_EQ(ws_gte_frame_vertices(), 0u) << "the projection was not counted";
    EXPECT_EQ(pushes(), 0u);
    EXPECT_EQ(gte_stores(), 0u);
    uint32_t value = 0;
    pgxp_test_get_gte_sxy(2, nullptr, nullptr, nullptr, &value);
    EXPECT_EQ(value, 0x77u) << "the SXY2 write was not told";
    uint64_t hits = 0, fallbacks = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, nullptr);
    EXPECT_EQ(hits + fallbacks, 0u);
    gte_replay_side_effects_end();
    gte_replay_side_effects_end();
    EXPECT_EQ(pgxp_test_suppress_depth(), 0) << "an end outside the sandbox does nothing";
    EXPECT_EQ(pgxp_test_active(), 1);
    run(0x01 | kSf);
    EXPECT_EQ(pushes(), 1u);
}

TEST_F(Gte, PreciseNclipAloneTurnsPreciseTrackingOn) {
    gte_geometry_correction_set(0);
    gpu_texture_correction_set(0);
    pgxp_set_enabled(0);
    gpu_ws_set_precise_nclip(1);
    EXPECT_EQ(pgxp_enabled(), 1) << "the setting, before any frame is widened";
    gpu_ws_set_precise_nclip(0);
    EXPECT_EQ(pgxp_enabled(), 0);
}

TEST_F(Gte, PreciseNclipCountsHitsFallbacksAndDisagreements) {
    wd(12, xy(0, 0));
    wd(13, xy(1, 0));
    wd(14, xy(0, 0));  // degenerate on the integer grid: MAC0 0
    run(0x06);
    uint64_t hits = 9, fallbacks = 9, dis = 9;
    gte_nclip_precise_stats(&hits, &fallbacks, &dis);
    EXPECT_EQ(hits + fallbacks + dis, 0u) << "precise NCLIP off";

    ws_precise_nclip_on();
    // Precise SXY2 half a pixel down: a counter-clockwise-positive triangle.
    pgxp_test_seed_gte_sxy(0, xy(0, 0), 0, 0, 0, 1);
    pgxp_test_seed_gte_sxy(1, xy(1, 0), 0x10000, 0, 0, 1);
    pgxp_test_seed_gte_sxy(2, xy(0, 0), 0, 0x8000, 0, 1);
    run(0x06);
    EXPECT_EQ(d(24), 0u) << "MAC0 stays the integer result";
    gte_nclip_precise_stats(&hits, &fallbacks, &dis);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_EQ(dis, 1u) << "positive precise sign against MAC0 0";
    EXPECT_EQ(gte_nclip_precise_bltz(0), 0u);
    EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1u) << "another value: its own sign bit";

    // A shadow whose word no longer equals the register is no precise position.
    pgxp_test_seed_gte_sxy(1, xy(2, 0), 0x20000, 0, 0, 1);
    run(0x06);
    gte_nclip_precise_stats(&hits, &fallbacks, nullptr);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(fallbacks, 1u) << "checked against the integer word";
    pgxp_test_seed_gte_sxy(1, xy(1, 0), 0x10000, 0, 0, 0);
    run(0x06);
    gte_nclip_precise_stats(nullptr, &fallbacks, nullptr);
    EXPECT_EQ(fallbacks, 2u) << "an old generation";
}

TEST_F(Gte, Swc2HookPassesOnlyScreenRegisters) {
    for (uint32_t r = 0; r < 32; ++r) pgxp_gte_reg_written(r, r);  // every register current
    for (int i = 0; i < 4; ++i) pgxp_test_seed_gte_sxy(i, 0x100u + uint32_t(i), 0x1000000, 0x10000, 0, 1);
    for (uint32_t r = 0; r < 32; ++r) gte_precision_store_word(0x80001000u + 4 * r, r);
    EXPECT_EQ(gte_stores(), 4u);
    for (uint32_t r = 0; r < 32; ++r) {
        const PGXPValue* m = pgxp_test_word(0x80001000u + 4 * r);
        ASSERT_NE(m, nullptr);
        const bool screen = r >= 12 && r <= 15;
        EXPECT_EQ(m->generation == pgxp_test_generation(), screen) << r;
        if (screen) {
            EXPECT_EQ(m->value, 0x100u + (r - 12)) << r;
        }
    }
}

TEST_F(Gte, UnknownCommandsTakeTheFatalPathWithAMessage) {
    for (uint32_t cmd : {0x00u, 0x3Cu, 0x0180002u, 0x1FFFFFFu & ~0x3Fu}) {
        SCOPED_TRACE(hex(cmd));
        try {
            run(cmd);
            ADD_FAILURE() << "returned";
        } catch (const kv_test::fake::FatalHalt& h) {
            char want[64];
            std::snprintf(want, sizeof want, "GTE unknown command 0x%02X (word 0x%08X)", cmd & 0x3F, cmd);
            EXPECT_EQ(h.message, want);
        }
    }
    for (uint32_t code = 0; code < 64; ++code) {
        bool known = false;
        for (uint32_t k : kCodes) known |= k == code;
        if (known) continue;
        EXPECT_THROW(run(code), kv_test::fake::FatalHalt) << code;
    }
}

}  // namespace
