// How a headless run ends when the guest does not end it itself: a stop request from outside
// (Ctrl-C, termination) and a fatal guest error.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/demo/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using demo_test::ProgramRun;
using demo_test::RunOptions;
using demo_test::run_program;

const std::string kDiscs = KV_EXIT_DISC_DIR;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ExitPaths, StopSignalEndsAnEndlessGuestWithStatusZero) {
    const std::pair<int, const char*> cases[] = {{SIGINT, "signal_sigint"}, {SIGTERM, "signal_sigterm"}};
    for (const auto& [sig, origin] : cases) {
        SCOPED_TRACE(origin);
        TempDir dir;
        RunOptions opt;
        // Sent once the guest is about to run; the guest never stops by itself.
        opt.stop_after = "kelvaroth runtime: executing from PC=";
        opt.stop_signal = sig;
        const ProgramRun r = run_program({"--disc", kDiscs + "/endless.cue"}, dir.path(), opt);
        ASSERT_TRUE(r.signalled) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(r.report, std::string("  \"reason\": \"atexit\",\n  \"exit_origin\": \"") + origin + "\",\n"))
            << r.report.substr(0, 300);
        // The run was ended, not finished: the normal exit path did not run.
        EXPECT_FALSE(has(r.out, "kelvaroth runtime: execution completed")) << r.out;
    }
}

TEST(ExitPaths, FatalGuestErrorEndsWithStatusOneAndItsReason) {
    TempDir dir;
    const ProgramRun r = run_program({"--disc", kDiscs + "/brk.cue"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string reason = "BREAK @ PC=0x80010004, code=0x0002A";
    EXPECT_TRUE(has(r.report, "  \"reason\": \"" + reason + "\",\n  \"exit_origin\": \"unknown\",\n"))
        << r.report.substr(0, 300);
    // The guest CPU at the fault is in the report.
    EXPECT_TRUE(has(r.report, "  \"cpu\": {\n    \"pc\": ")) << r.report.substr(0, 1200);
    EXPECT_TRUE(has(TempDir::read(dir / "psx_crash.txt"), reason));
    // The reason is on the console too, not only in the files.
    EXPECT_TRUE(has(r.err, "kelvaroth: FATAL: " + reason + " \xE2\x80\x94 emulation halted\n")) << r.err;
    EXPECT_FALSE(has(r.out, "kelvaroth runtime: execution completed")) << r.out;
}

TEST(ExitPaths, FatalStopWritesTheFreezeDumpOnlyWithTheDebuggerTraces) {
    for (const bool traces : {false, true}) {
        SCOPED_TRACE(traces ? "traces" : "no traces");
        TempDir dir;
        RunOptions opt;
        if (traces) opt.env = {{"PSX_DEBUG_TRACES", "1"}, {"PSX_FNTRACE_ALL", "1"}};
        const ProgramRun r = run_program({"--disc", kDiscs + "/brk.cue"}, dir.path(), opt);
        EXPECT_EQ(r.status, 1) << r.err;
        std::string dump;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("psx_freeze_dump_psx-runtime_", 0) == 0) dump = TempDir::read(e.path());
        EXPECT_EQ(!dump.empty(), traces);
        if (traces) {
            EXPECT_TRUE(has(dump, "\"wedge_kind_name\":\"fatal\"")) << dump.substr(0, 400);
            EXPECT_TRUE(has(dump, "\"cpu\":{\"pc\":")) << dump.substr(0, 400);
        }
        EXPECT_TRUE(has(r.report, "  \"unknown_dispatch_tail\": {\n    \"total\": ")) << r.report.substr(0, 300);
        EXPECT_TRUE(has(r.report, "  \"ce_profile\": {\"cur_frame\":4294967295,")) << r.report.substr(0, 300);
    }
}

}  // namespace
