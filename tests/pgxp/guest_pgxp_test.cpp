// The guest program gte_pgxp, translated and interpreted, with precise geometry on: the screen
// words it stores with SWC2 carry the projection's precise position in both engines, the same
// in both; the words it moves through MFC2 and SW carry it only where the interpreter's hooks
// follow the move.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gte_precision.h"
#include "runtime/gpu/pgxp.h"
#include "tests/support/gte_model.h"
#include "tools/runner/runner.h"

namespace {

constexpr uint32_t kResults = 0x801F0000u;

uint32_t ram_word(uint32_t addr) {
    const uint8_t* p = memory_get_ram_ptr() + (addr & 0x1FFFFCu);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Precise {
    int ok;
    int32_t x, y, z;
    bool operator==(const Precise& o) const { return ok == o.ok && x == o.x && y == o.y && z == o.z; }
};

struct EngineRun {
    bool ran = false;
    std::vector<std::array<uint32_t, 4>> vertices;  // VXY, VZ, SWC2 word, SW word
    std::vector<Precise> swc2, sw;
    Precise sum;  // the ADDU result
};

constexpr int32_t kNone = INT32_MIN;  // left in x and y when no precise position is given

Precise precise_at(uint32_t addr) {
    Precise p{0, kNone, kNone, 0};
    p.ok = pgxp_load_precise_word(addr, ram_word(addr), &p.x, &p.y, &p.z);
    return p;
}

EngineRun run(kv::run::Engine engine) {
    EngineRun r;
    std::string msg;
    const auto exe = Kelvaroth::PS1ExeParser::parse_file(KV_GTE_PGXP_EXE, msg);
    if (!exe || !kv::run::bring_up("", nullptr)) {
        ADD_FAILURE() << "cannot start gte_pgxp: " << msg;
        return r;
    }
    gte_geometry_correction_set(1);
    pgxp_set_tolerance(0.5f);
    pgxp_set_cpu_mode(1);
    kv::run::load_exe(&g_psx_cpu, *exe);
    r.ran = kv::run::run_from(&g_psx_cpu, exe->header.entry_pc, 0, engine);
    if (ram_word(kResults + 12) != 0x600DF00Du) {
        ADD_FAILURE() << "the program did not reach its end";
        r.ran = false;
    }
    const uint32_t n = ram_word(kResults + 4);
    for (uint32_t k = 0; k < n && k < 64; ++k) {
        const uint32_t at = kResults + 32 + 16 * k;
        r.vertices.push_back({ram_word(at), ram_word(at + 4), ram_word(at + 8), ram_word(at + 12)});
        r.swc2.push_back(precise_at(at + 8));
        r.sw.push_back(precise_at(at + 12));
    }
    r.sum = precise_at(kResults + 16);
    gte_geometry_correction_set(0);
    pgxp_set_cpu_mode(0);
    return r;
}

TEST(GuestPgxp, Swc2WordsCarryThePreciseProjectionInBothEngines) {
    const EngineRun t = run(kv::run::Engine::translated);
    const EngineRun i = run(kv::run::Engine::interp);
    ASSERT_TRUE(t.ran && i.ran);
    ASSERT_EQ(t.vertices.size(), 8u);
    ASSERT_EQ(t.vertices, i.vertices) << "the same guest results";
    const int32_t ofx = (160 << 16) + 0x4000, ofy = (120 << 16) + 0x2000;
    for (size_t k = 0; k < t.vertices.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& v = t.vertices[k];
        EXPECT_EQ(v[2], v[3]) << "SWC2 and MFC2 give the same word";
        bool over = false;
        const int64_t n = kv_test::gte_model::divide(300, v[1], &over);
        const int32_t want_x = int32_t(int16_t(v[0]) * n + ofx), want_y = int32_t(int16_t(v[0] >> 16) * n + ofy);
        ASSERT_EQ(t.swc2[k].ok, 1) << "precise with depth";
        EXPECT_EQ(t.swc2[k].x, want_x);
        EXPECT_EQ(t.swc2[k].y, want_y);
        EXPECT_EQ(t.swc2[k].z, int32_t(v[1]));
        EXPECT_EQ(t.swc2[k].x >> 16, int16_t(v[2]));
        EXPECT_EQ(t.swc2[k], i.swc2[k]) << "translated and interpreted alike";
        // Translated code follows no move; the interpreter does.
        EXPECT_EQ(t.sw[k].ok, 0);
        EXPECT_EQ(i.sw[k], i.swc2[k]);
    }
    // In CPU mode the interpreter adds precise halves when the low halves do not carry; it
    // must judge that on the operands, not on the destination it already wrote.
    ASSERT_LT(int16_t(t.vertices[0][2]), -100) << "x negative, so that the result's low half plus 100 carries";
    EXPECT_EQ(i.sum.x, i.swc2[0].x + 100 * 65536);
    EXPECT_EQ(i.sum.y, i.swc2[0].y);
    EXPECT_EQ(i.sum.ok, 0) << "a sum has no depth";
    EXPECT_EQ(t.sum.x, kNone) << "translated code follows no arithmetic";
}

}  // namespace
