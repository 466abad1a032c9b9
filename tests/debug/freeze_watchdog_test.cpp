// The freeze watchdog: classification, the dump policy, dump and heartbeat files, the fatal
// dump and the capture of another thread's stack.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "debug/freeze/freeze_watchdog.h"
#include "debug/traces/debug_hooks.h"
#include "platform/platform.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/debug_tap.h"
#include "tests/debug/debug_fixture.h"

namespace {

using debug_test::TracesTest;
namespace fs = std::filesystem;

// Binary mode keeps line ends as written, which the checks on the last bytes depend on. A file
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts by name prefix in the current directory. The tests compare absolute numbers, so they need
// a directory that holds no dumps at the start.
int count_dumps() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::current_path()))
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) ++n;
    return n;
}

// The defaults make two samples equal in all but the frame, so a case names only the fields it
// wants to differ.
HeartbeatSample sample(uint64_t frame, uint32_t fn = 1, uint32_t pc = 2, uint64_t insns = 3, uint64_t re = 0) {
    HeartbeatSample s{};
    s.frame = frame;
    s.cur_fn = fn;
    s.store_pc = pc;
    s.dirty_insns = insns;
    s.reentry_blocks = re;
    return s;
}

TEST(FreezeClassify, WindowKinds) {
    // The newer sample comes first and the older one second. No frame passed between them, which
    // is a hard freeze.
    EXPECT_EQ(freeze_classify(sample(100), sample(100)), kWedgeHardFreeze);
    // 30 frames with 20001 blocks each, 600030 in all. The other fields stand still as in the spin
    // case below, so the storm has to take precedence over it.
    EXPECT_EQ(freeze_classify(sample(130, 1, 2, 3, 30 * 20001), sample(100)), kWedgeReentryStorm);
    EXPECT_EQ(freeze_classify(sample(105), sample(100)), kWedgeSlowFrames);
    EXPECT_EQ(freeze_classify(sample(130), sample(100)), kWedgeSpinFreeze);
    // One more instruction is enough to turn the spin freeze above into a healthy window.
    EXPECT_EQ(freeze_classify(sample(130, 1, 2, 4), sample(100)), kWedgeHealthy);
    EXPECT_STREQ(freeze_wedge_name(9), "unknown");
}

TEST(FreezePolicy, OneDumpPerClassAndEscalation) {
    FreezeDumpPolicy p{};
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeSlowFrames, 0), 1);
    // An answer of 1 only asks for a dump. The caller reports the outcome afterwards, and that
    // report drives the written and failed counts.
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeSlowFrames, 0), 0);  // same episode
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeHardFreeze, 0), 1);  // escalation
    freeze_dump_policy_record_result(&p, 1);
    // A run of healthy windows closes the episode.
    for (int i = 0; i < 20; ++i) freeze_dump_policy_observe(&p, kWedgeHealthy, 0);
    EXPECT_EQ(p.episode_active, 0u);
    // A new episode does not earn a dump by itself: this class has had none, yet it is refused and
    // counted as suppressed. The refusal within the first episode was not counted.
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeSpinFreeze, 0), 0);
    EXPECT_EQ(p.suppressed, 1u);
    EXPECT_EQ(p.dumps_written, 2u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeHardFreeze, 1), 0);  // never while fatal
    EXPECT_EQ(freeze_dump_policy_observe(nullptr, kWedgeHardFreeze, 0), 0);
}

TEST(FreezePolicy, FailedDumpsRetryThenDisableTheClass) {
    FreezeDumpPolicy p{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeHardFreeze, 0), 1) << i;
        // A failed write leaves the class eligible, so the next observation asks again. The third
        // failure disables it, and the fourth observation is refused.
        freeze_dump_policy_record_result(&p, 0);
    }
    EXPECT_EQ(p.hard_disabled, 1u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, kWedgeHardFreeze, 0), 0);
    EXPECT_EQ(p.dumps_failed, 3u);
}

TEST(FreezeDumpPath, RefusesNamesThatDoNotFit) {
    char buf[128];
    EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 3), 1);
    EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
    // The prefix of 16 characters and the name of 120 already exceed the 128 bytes, so the call
    // refuses rather than cutting the name short.
    EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, std::string(120, 'b').c_str(), 1, 0), 0);
    EXPECT_EQ(freeze_dump_format_path(buf, 0, "x", 1, 0), 0);
    EXPECT_EQ(freeze_dump_format_path(nullptr, 16, "x", 1, 0), 0);
}

TEST_F(TracesTest, NoDumpDuringTheFirstSamplesThenOneForAHardFreeze) {
    s_frame_count = 50;  // frozen: the frame never advances
    // Nineteen samples are not enough for a verdict, even with a frame that never moves. The
    // heartbeat file is written all the same.
    for (int i = 0; i < 19; ++i) kv::debug::freeze_tick(1000 + i);
    EXPECT_EQ(count_dumps(), 0);
    EXPECT_TRUE(fs::exists("psx_freeze_heartbeat.json"));
    kv::debug::freeze_tick(2000);
    ASSERT_EQ(count_dumps(), 1);
    // The file name carries the wall time passed to the twentieth tick, then the dump index 0.
    const std::string dump = slurp("psx_freeze_dump_psx-runtime_2000_0.json");
    EXPECT_NE(dump.find("\"wedge_kind_name\":\"hard_freeze\""), std::string::npos);
    EXPECT_NE(dump.find("\"frame_count\":50,"), std::string::npos);
    EXPECT_NE(dump.find("\"main_stack\":["), std::string::npos);
    // The freeze goes on, but it is still the same episode, so no second dump may appear.
    for (int i = 0; i < 10; ++i) kv::debug::freeze_tick(3000 + i);
    EXPECT_EQ(count_dumps(), 1);
    const std::string hb = slurp("psx_freeze_heartbeat.json");
    EXPECT_NE(hb.find("\"automatic_freeze_dumps\":1,"), std::string::npos);
    EXPECT_NE(hb.find("\"fatal\":null,\n  \"ring\":[\n    {\"wall\":"), std::string::npos);
    // The closing braces show that the heartbeat was written to its end.
    EXPECT_EQ(hb.substr(hb.size() - 4), "}\n}\n");
}

TEST_F(TracesTest, PausesTheProgramChoseAreNoFreeze) {
    auto run = [](int64_t wall, int frames) {
        for (int i = 0; i < 19; ++i) {
            s_frame_count += uint64_t(frames);
            // The function address changes with every tick, so that the advancing frames do not
            // look like a spin freeze.
            g_debug_current_func_addr = 0x80010000u + uint32_t(wall + i) * 4;
            kv::debug::freeze_tick(wall + i);
        }
    };
    // A menu holds the frame for longer than the window, then the guest runs on.
    s_frame_count = 50;
    freeze_heartbeat_hold(1);
    // Forty held ticks are twice what produced a dump in the previous test. They must neither
    // trigger one nor count towards a later window.
    for (int i = 0; i < 40; ++i) kv::debug::freeze_tick(5000 + i);
    freeze_heartbeat_hold(0);
    run(5100, 1);
    // A new session starts its frame counter again.
    s_frame_count = 3;
    // The counter has dropped to 3, and that backward step must not be taken for a stall.
    run(5200, 30);
    EXPECT_EQ(count_dumps(), 0);
    // A real stall is still found, over the samples taken since the emulation ran again.
    for (int i = 0; i < 17; ++i) kv::debug::freeze_tick(5300 + i);
    EXPECT_EQ(count_dumps(), 0);
    // The last tick of the run already carried the stuck frame. With ticks 5300 to 5316 that makes
    // 18 samples, and this one is the nineteenth, which completes the window.
    kv::debug::freeze_tick(5317);
    ASSERT_EQ(count_dumps(), 1);
    EXPECT_NE(slurp("psx_freeze_dump_psx-runtime_5317_0.json").find("\"wedge_kind_name\":\"hard_freeze\""),
              std::string::npos);
}

TEST_F(TracesTest, HardFreezeDumpFromTheWatchdogThreadHoldsTheMainStack) {
    s_frame_count = 50;
    // The ticks run on a second thread because a thread cannot capture its own stack through the
    // platform call, as the last test of this file shows.
    std::thread watchdog([] {
        for (int i = 0; i < 20; ++i) kv::debug::freeze_tick(4000 + i);
    });
    watchdog.join();  // this thread is the watched one, waiting here
    const std::string dump = slurp("psx_freeze_dump_psx-runtime_4019_0.json");
    ASSERT_FALSE(dump.empty());
    EXPECT_NE(dump.find("\"main_stack\":[{\"depth\":0,\"addr\":\"0x"), std::string::npos) << dump.substr(0, 200);
    EXPECT_NE(dump.find("\"module\":\""), std::string::npos);
    // The stack was captured directly in the hard freeze, and the separate list of samples stays
    // empty.
    EXPECT_NE(dump.find("\"main_stack_samples\":[]"), std::string::npos);
}

TEST_F(TracesTest, FatalReasonIsEscapedInTheHeartbeat) {
    // The first source supplies the fatal reason. The other four are null, and the tick has to
    // cope with that.
    static const FreezeSources kSources{[] { return "bad\n\"thing\""; }, nullptr, nullptr, nullptr, nullptr};
    freeze_heartbeat_set_sources(&kSources);
    kv::debug::freeze_tick(5);
    // The sources are global state, so they are taken away again before later ticks can report
    // this reason.
    freeze_heartbeat_set_sources(nullptr);
    const std::string hb = slurp("psx_freeze_heartbeat.json");
    // The line break becomes a space and the quotes gain a backslash, which keeps the JSON string
    // valid.
    EXPECT_NE(hb.find("\"fatal\":\"bad \\\"thing\\\"\""), std::string::npos) << hb.substr(0, 200);
}

TEST_F(TracesTest, FatalDumpIsTakenOnceWithoutTheWatchdog) {
    debug_server_set_cpu(&cpu);
    cpu.gpr[31] = 0x80000040u;
    freeze_heartbeat_fatal_dump("boom");
    freeze_heartbeat_fatal_dump("again");
    ASSERT_EQ(count_dumps(), 1);
    // The test passes no wall time to the fatal dump, so it finds the file by prefix instead of by
    // its full name.
    for (const auto& e : fs::directory_iterator(fs::current_path())) {
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
        const std::string dump = slurp(e.path());
        EXPECT_NE(dump.find("\"wedge_kind_name\":\"fatal\""), std::string::npos);
        // The peek begins 0x20 bytes before the return address, 0x80000040 - 0x20 = 0x80000020, so
        // its 64 bytes show code on both sides of it.
        EXPECT_NE(dump.find("\"ram_peeks\":{\"ra\":{\"addr\":\"0x80000020\",\"len\":64,"), std::string::npos);
        EXPECT_EQ(dump.substr(dump.size() - 2), "}\n");
    }
}

TEST(FreezeRamPeek, ScratchpadRamAndElsewhere) {
    char buf[512];
    // The scratchpad ends at 0x1F8003FF, so only two of the eight requested bytes exist and the
    // length is cut to 2.
    const int n = hb_append_ram_peek(buf, 0, sizeof buf, 0x1F8003FEu, 8);
    EXPECT_EQ(std::string(buf, size_t(n)).rfind("{\"addr\":\"0x1F8003FE\",\"len\":2,", 0), 0u);
    // The BIOS region is not read: the peek stays well formed, with length 0 and empty hex.
    hb_append_ram_peek(buf, 0, sizeof buf, 0xBFC00000u, 8);
    EXPECT_EQ(std::string(buf).rfind("{\"addr\":\"0xBFC00000\",\"len\":0,\"hex\":\"\"}", 0), 0u);
    char tiny[32];
    // When the text does not fit, the result is 0 and an empty string, not a fragment of JSON.
    EXPECT_EQ(hb_format_cpu_scratchpad(tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "");
}

TEST(PlatformStack, AnotherThreadsStackIsCaptured) {
    std::atomic<bool> stop{false};
    std::atomic<uintptr_t> handle{0};
    std::thread worker([&] {
        // Storing the handle tells the main thread that the worker is running. Until then it reads
        // 0 and the main thread keeps yielding.
        handle.store(platform_thread_handle());
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (handle.load() == 0) std::this_thread::yield();
    uintptr_t frames[64];
    const int n = platform_capture_thread_stack(handle.load(), frames, 64);
    // The worker is released only after the capture, because its thread must still exist while its
    // stack is walked.
    stop.store(true);
    worker.join();
    EXPECT_GT(n, 1);
    // A request for the calling thread's own stack is refused with 0 frames.
    EXPECT_EQ(platform_capture_thread_stack(platform_thread_handle(), frames, 64), 0);
    PlatformSymbol sym;
    EXPECT_TRUE(platform_symbolize(uintptr_t(&platform_thread_handle), &sym));
    EXPECT_NE(std::string(sym.module), "");
}

}  // namespace
