// The guest program gte_ops computes with the GTE through COP2 instructions, translated and
// interpreted; its results must be what the reference model of tests/support derives from
// the inputs the program recorded, and the documented values for the edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/gte_model.h"
#include "tests/support/temp_dir.h"

namespace {

// Outcome of one guest run: status is the raw value std::system returned, ram holds the bytes of
// the RAM dump and err what the run wrote to standard error.
struct GuestRun {
    int status = -1;
    std::string ram, err;
    // Reads one 32-bit word of the results, which begin at RAM offset 0x1F0000, so word 16 lies at
    // 0x1F0040. Joining the bytes lowest first makes the value independent of the host's byte
    // order and alignment.
    uint32_t word(uint32_t index) const {
        const size_t at = 0x1F0000 + 4u * index;
        // A missing or short dump yields this marker instead of a read past the end of ram.
        if (at + 4 > ram.size()) return 0xDEADDEADu;
        const auto* p = reinterpret_cast<const unsigned char*>(ram.data() + at);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

// Runs the program through the shell from inside the test's own folder, then reads the dump and
// the error text back from files there. The tag keeps the files of an interpreted run apart from
// those of a translated one.
GuestRun run(const std::string& name, const TempDir& dir, bool interp) {
    GuestRun r;
    const std::string tag = name + (interp ? ".interp" : "");
    const std::string dump = (dir / (tag + ".ram")).string(), err = (dir / (tag + ".err")).string();
    const std::string cmd = "cd '" + dir.path().string() + "' && " + KV_BINARY_DIR + "/bin/kv_run_" + name +
                            " --cycles 100000000" + (interp ? " --interp" : "") + " --exe " + KV_BINARY_DIR +
                            "/guest/tests/" + name + ".exe --dump-ram " + dump + " >/dev/null 2>'" + err + "'";
    // This is a wait status, not an exit code: 0 means a normal exit with code 0, and other values
    // must be taken apart with WIFEXITED and WEXITSTATUS.
    r.status = std::system(cmd.c_str());
    r.ram = TempDir::read(dump);
    r.err = TempDir::read(err);
    return r;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

class GuestGte : public ::testing::TestWithParam<bool> {};

TEST_P(GuestGte, EdgeCasesGiveTheDocumentedValues) {
    TempDir dir;
    const GuestRun r = run("gte_ops", dir, GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.word(0), 0x47544530u);
    ASSERT_EQ(r.word(3), 0x600DF00Du) << "the program ran to its end";
    // The quotient n is H / SZ3 with 16 fraction bits, so 256 / 512 gives 0x8000. It overflows
    // once H reaches twice SZ3: 100 over 51 still fits as 0x1F5F6, while 100 over 50 is held at
    // 0x1FFFF and sets FLAG bits 17 and 31, together 0x80020000.
    const struct {
        uint32_t index, want;
        const char* what;
    } cases[] = {
        {16, 0x10000, "n for H 1000, SZ3 1000"},
        {17, 0, "its FLAG"},
        {18, 0x8000, "n for H 256, SZ3 512"},
        {19, 0, "its FLAG"},
        {20, 0x1F5F6, "n for H 100, SZ3 51"},
        {21, 0, "its FLAG"},
        {22, 0x1FFFF, "n for H 100, SZ3 50"},
        {23, 0x80020000, "divide overflow: FLAG 17 and 31"},
        {24, 0x1FFFF, "n for SZ3 0"},
        {25, 0x80020000, "divide overflow: FLAG 17 and 31"},
        {26, 0xF80, "IRGB 0x7FFF: IR1"},
        {27, 0xF80, "IR2"},
        {28, 0xF80, "IR3"},
        {29, 0x7FFF, "IRGB read"},
        {30, 0x7FFF, "ORGB read"},
        {31, 0x000B000B, "SXYP push: SXY0 = B"},
        {32, 0x000C000C, "SXY1 = C"},
        {33, 0x000D000D, "SXY2 = the value"},
        {34, 0x000D000D, "SXYP reads SXY2"},
        {35, 8, "LZCR of 0x00F00000"},
        {36, 8, "LZCR of 0xFF000000"},
        {37, 32, "LZCR of 0"},
        {38, 32, "LZCR of -1"},
        {39, 1, "LZCR of 0x40000000"},
        {40, 31, "LZCR of 1"},
        {41, 0x7FFFF000, "FLAG after writing all ones"},
        {42, 0x8000, "RT33 zero-extended"},
        {43, 0xFFFF, "H zero-extended"},
        {44, 0xFFFF8000, "DQA sign-extended"},
        {45, 0xFFFF8000, "ZSF3 sign-extended"},
        {46, 0x8001, "VZ0 zero-extended"},
        {47, 0xFFFF8000, "IR1 sign-extended"},
        {48, 0xFFFF, "OTZ zero-extended"},
        {49, 0, "RES1"},
        {50, 0x00300020, "SWC2 of SXYP"},
        {51, 0x1234, "SWC2 of IRGB"},
        {52, 8, "SWC2 of LZCR"},
        {53, 0xF80, "LWC2 into IRGB: IR1"},
        {54, 0, "IR2"},
        {55, 0xF80, "IR3"},
    };
    for (const auto& c : cases) EXPECT_EQ(r.word(c.index), c.want) << c.what << " (word " << c.index << ")";
}

TEST_P(GuestGte, EveryCommandGivesWhatTheReferenceModelDerives) {
    TempDir dir;
    const GuestRun r = run("gte_ops", dir, GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.word(3), 0x600DF00Du);
    const uint32_t sets = r.word(1), count = r.word(2);
    ASSERT_EQ(sets, 3u);
    ASSERT_EQ(count, 21u * 4 + 8 * 4) << "every command with sf and lm both ways, MVMVA eight ways";
    bool seen[64] = {};
    int failures = 0;
    for (uint32_t s = 0; s < sets; ++s) {
        uint32_t data[32], ctrl[32];
        // Each input set takes 64 words, 32 data registers followed by 32 control registers. Three
        // sets fill words 64 to 255, which is why the results start at word 256.
        for (uint32_t i = 0; i < 32; ++i) {
            data[i] = r.word(64 + 64 * s + i);
            ctrl[i] = r.word(64 + 64 * s + 32 + i);
        }
        // The cap keeps a broad breakage from flooding the log; a record already begun is still
        // compared in full, so the count may pass 20.
        for (uint32_t k = 0; k < count && failures < 20; ++k) {
            // A record is 34 words: the command, the 32 data registers after it, then FLAG. With
            // 116 commands per set, command 2 of set 1 starts at 256 + 34 * 118 = 4268.
            const uint32_t at = 256 + 34 * (s * count + k);
            const uint32_t cmd = r.word(at);
            seen[cmd & 0x3F] = true;
            // A new model for every command means that each record is judged from the set's
            // recorded inputs alone, with nothing carried over from the command before.
            kv_test::gte_model::Machine m;
            for (uint32_t i = 0; i < 32; ++i) m.write_ctrl(i, ctrl[i]);
            // Four registers are not loaded: a write to SXYP (15) would push the SXY queue and one
            // to IRGB (28) would overwrite IR1 to IR3, while ORGB (29) and LZCR (31) are
            // read-only.
            for (uint32_t i = 0; i < 32; ++i)
                if (i != 15 && i != 28 && i != 29 && i != 31) m.write_data(i, data[i]);
            m.execute(cmd);
            for (uint32_t i = 0; i < 32; ++i) {
                if (r.word(at + 1 + i) != m.read_data(i)) {
                    ADD_FAILURE() << "set " << s << " command " << hex(cmd) << " register " << i << ": "
                                  << hex(r.word(at + 1 + i)) << " want " << hex(m.read_data(i));
                    ++failures;
                }
            }
            if (r.word(at + 33) != m.read_ctrl(31)) {
                ADD_FAILURE() << "set " << s << " command " << hex(cmd) << " FLAG " << hex(r.word(at + 33))
                              << " want " << hex(m.read_ctrl(31));
                ++failures;
            }
        }
    }
    // The 21 commands and MVMVA have 22 distinct codes in their low six bits, so a repeated
    // command cannot stand in for an absent one.
    int codes = 0;
    for (bool b : seen) codes += b;
    EXPECT_EQ(codes, 22);
}

INSTANTIATE_TEST_SUITE_P(Engines, GuestGte, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Interpreted" : "Translated"; });

TEST(GuestGteFatal, AnUnknownCommandStopsTheRunWithAMessage) {
    for (bool interp : {false, true}) {
        SCOPED_TRACE(interp ? "interpreted" : "translated");
        TempDir dir;
        const GuestRun r = run("gte_unknown", dir, interp);
        // A run killed by a signal also has a nonzero status, so a normal exit is established
        // before the exit code is read.
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_NE(r.err.find("GTE unknown command 0x3C (word 0x0180003C)"), std::string::npos) << r.err;
        EXPECT_NE(r.word(0), 0x0BADC0DEu) << "nothing after the command ran";
    }
}

}  // namespace
