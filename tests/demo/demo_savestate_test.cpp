// Save states of the demo disc in the real program: slot 0 saved at a frame (as the hotkey
// does), then loaded at start-up into a fresh program with fresh cards, plays on to the same
// end as the run that never saved. The frames cover the BIOS boot, the boot program's load
// from the disc (a save in the middle of a sector read), the data file, the movie and play.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/demo/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using demo_test::ProgramRun;
using demo_test::run_program;

namespace {

std::vector<std::string> saved_run_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("kelvaroth demo: ", 0) == 0) lines.push_back(l);
    return lines;
}

std::string end_of(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

TEST(DemoSaveState, AStateSavedAtAnyFrameLoadsAndPlaysToTheSameEnd) {
    TempDir dir;
    fs::create_directories(dir / "plain");
    demo_test::RunOptions bounded;
    bounded.limit_s = 30;
    const ProgramRun plain = run_program({}, dir / "plain", bounded);
    ASSERT_EQ(plain.status, 0) << end_of(plain.err);
    const std::vector<std::string> want = saved_run_lines(plain.out);
    ASSERT_FALSE(want.empty());
    ASSERT_NE(plain.out.find("kelvaroth demo: frames done 60/60 state "), std::string::npos);

    for (int frame : {3, 9, 13, 16, 20, 21, 24, 28, 32, 40, 50, 100}) {
        SCOPED_TRACE("saved at frame " + std::to_string(frame));
        const fs::path a = dir / ("a" + std::to_string(frame)), b = dir / ("b" + std::to_string(frame));
        fs::create_directories(a);
        fs::create_directories(b);
        demo_test::RunOptions save;
        save.env = {{"KV_TEST_SAVE_AT", std::to_string(frame)}};
        save.limit_s = 30;
        const ProgramRun saved = run_program({}, a, save);
        ASSERT_EQ(saved.status, 0) << end_of(saved.err);
        ASSERT_NE(saved.err.find("savestate: SAVED slot 1 @ pc="), std::string::npos) << end_of(saved.err);
        EXPECT_EQ(saved_run_lines(saved.out), want) << "saving does not change the run";

        // Only the state goes over: the cards stay as they were at the start.
        fs::copy(a / "openbios", b / "openbios", fs::copy_options::recursive);
        demo_test::RunOptions load;
        load.env = {{"PSX_LOAD_SLOT", "0"}};
        load.limit_s = 30;  // a load that went wrong may leave the guest waiting for ever
        const ProgramRun loaded = run_program({}, b, load);
        EXPECT_EQ(loaded.status, 0) << end_of(loaded.err);
        EXPECT_NE(loaded.err.find("savestate: LOADED slot 1 -> resuming pc="), std::string::npos) << end_of(loaded.err);
        // From the save on the loaded run prints what the plain run printed.
        const std::vector<std::string> got = saved_run_lines(loaded.out);
        if (got.empty() || got.size() > want.size()) {
            ADD_FAILURE() << "the loaded run printed " << got.size() << " lines\n" << end_of(loaded.err);
            continue;
        }
        EXPECT_EQ(got, std::vector<std::string>(want.end() - long(got.size()), want.end())) << loaded.out;
        EXPECT_NE(loaded.out.find("kelvaroth demo: frames done 60/60 state "), std::string::npos);
    }
}

}  // namespace
