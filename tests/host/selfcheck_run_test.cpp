// The rollback self-check in a real run of the long demo: a window reloads its snapshot and
// replays the recorded pads, and the replays agree; an injected fault is caught by the
// comparison; mashed buttons are recorded and replayed alike; a whole run with its windows ends
// in the state of a run without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/demo/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kDisc = std::string(KV_BINARY_DIR) + "/bin/demo/demo_long.cue";

std::string state_line(const std::string& out) {
    const size_t at = out.rfind("kelvaroth demo: frames done ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(SelfcheckRun, WindowsReplayAlikeAndCatchTheInjectedFault) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> want;
        bool whole;  // the whole disc, compared with a run without the check
    } cases[] = {
        {"fault",
         {{"PSX_RB_SELFCHECK_FAULT", "1"}},
         {"kelvaroth: selfcheck win#1 fault injected idx=16", "kelvaroth: selfcheck win#1 COLD idx=16 parts=ram ",
          "kelvaroth: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32;",
          "kelvaroth: selfcheck win#5 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32;"},
         true},
        {"mash",
         {{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_PRIME", "2"}},
         {"ambient-prime pass done (1 left)", "kelvaroth: selfcheck win#1 PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) "
                                              "mismatched=0/32;",
          " mash_edges="},
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        demo_test::RunOptions opt;
        opt.env = c.env;
        opt.env.push_back({"PSX_RB_SELFCHECK", "1"});
        // The window starts at frame 900 and runs 32 frames, then reloads four or five times.
        if (!c.whole) opt.env.push_back({"PSX_FRAME_LIMIT", "1100"});
        const demo_test::ProgramRun r =
            demo_test::run_program({"--disc", kDisc, "--memcard-dir", dir.path().string()}, dir.path(), opt);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("kelvaroth: selfcheck enabled interval=600 span=32"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kelvaroth: selfcheck win#1 snap boundary="), std::string::npos) << r.err;
        // The reload line carries the guest core's and the overlay loader's counters.
        const size_t amb = r.err.find("kelvaroth: selfcheck win#1 load ambient pre pass=");
        ASSERT_NE(amb, std::string::npos) << r.err;
        const std::string line = r.err.substr(amb, r.err.find('\n', amb) - amb);
        for (const char* k : {" tot_chk=", " fast_m=", " code_gen=", " stores=", " irqctx=", " ls_mode=", " ovl=",
                              " txt_div=", " kb_mism="})
            EXPECT_NE(line.find(k), std::string::npos) << k << " in " << line;
        EXPECT_NE(r.err.find(" ovl=0 freeze=1\n"), std::string::npos) << "overlay loading frozen in the window";
        for (const std::string& w : c.want) EXPECT_NE(r.err.find(w), std::string::npos) << c.name << ": " << w << "\n" << r.err;
        EXPECT_EQ(r.err.find("FAIL warm-resim"), std::string::npos) << r.err;
        // The first replay after the reload matches the straight run too (timing state and
        // queued CD audio put back).
        EXPECT_NE(r.err.find("; restore-drift 0/32 (pass=1"), std::string::npos) << c.name << "\n" << r.err;
        if (c.whole) {
            TempDir plain_dir;
            const demo_test::ProgramRun plain = demo_test::run_program(
                {"--disc", kDisc, "--memcard-dir", plain_dir.path().string()}, plain_dir.path(), demo_test::RunOptions{});
            EXPECT_EQ(plain.status, 0) << plain.err;
            EXPECT_NE(state_line(plain.out), "") << plain.out;
            EXPECT_EQ(state_line(r.out), state_line(plain.out)) << "the replays left the game where it would be";
        }
    }
}

}  // namespace
