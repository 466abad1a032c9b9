// Background compilation: the child's line protocol, the run's verdict, the back-off and the
// degraded report, publication into the loader; and the real code generator with Debian's gcc
// and tcc turning a capture file into modules that run natively.
#include <thread>

#include "config/codegen_hash.h"
#include "config/game_config.h"
#include "overlays/capture/capture_store.h"
#include "overlays/compile/autocompile.h"
#include "overlays/compile/worker.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "tests/overlays/ovl_fixture.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace ovl_test {
namespace {

// The clock the back-off reads. It moves when a test adds to it, so waits of minutes pass without
// sleeping.
uint64_t s_now = 1000;
uint64_t fake_now() { return s_now; }

// Drives background compilation with small shell scripts in place of the code generator. A test
// configures a command, requests a run, polls it to its end and reads the counters.
class Autocompile : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        // The state lives outside the fixture, so it is cleared both here and in TearDown. The
        // clock is installed after the reset, and a test that resets again installs it again.
        autocompile_reset();
        s_now = 1000;
        autocompile_set_clock(&fake_now);
    }
    void TearDown() override {
        autocompile_reset();
        overlay_port_install(nullptr);
        OverlayTest::TearDown();
    }
    // Runs the configured command to its end, polling like the frame loop; the run's counters.
    AutocompileCounters run_to_end() {
        // The request must be accepted, so a caller that expects an earlier failure's wait to be
        // over has to move the clock first.
        EXPECT_EQ(autocompile_request(), 1);
        // Polling moves the run on and commits announced modules. The limit of 20000 rounds, each
        // sleeping at least 1 ms, turns a hang into a failed check after some 20 seconds.
        for (int i = 0; i < 20000 && autocompile_busy(); ++i) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(autocompile_busy());
        return autocompile_counters();
    }
    void shell(const std::string& script) { autocompile_configure(script.c_str(), root_.path().c_str()); }
};

// The doubled backslashes leave the escapes for the shell's printf to turn into line ends and
// tabs. Unknown key=value pairs such as took_ms=5 are accepted, and a run that built nothing is
// still a success as long as failed is 0 and the exit code is 0.
TEST_F(Autocompile, TheResultLineDecidesTheRun) {
    struct Case {
        const char* script;
        bool ok;
    } cases[] = {
        {"printf 'hello\\nPSX_SHARD_RESULT ok=0 failed=0 skipped=2 took_ms=5\\n'", true},
        {"printf 'PSX_SHARD_RESULT  ok=1\\tfailed=0 skipped=0\\r\\n'", true},
        {"printf 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0 done\\n'", false},   // a bare word
        {"printf 'PSX_SHARD_RESULT ok=0 failed=1 skipped=0\\n'", false},        // a failed module
        {"printf 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0\\n'; exit 3", false},  // the exit code
        {"printf 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'", false},            // no line end
        {"echo nothing to say", false},
        {"printf 'x PSX_SHARD_RESULT ok=0 failed=0 skipped=0\\n'", true},  // found in the tail at the end
        {"printf 'PSX_SHARD_PUBLISHED \\nPSX_SHARD_RESULT ok=0 failed=0 skipped=0\\n'", true},  // an ordinary line
    };
    for (const Case& c : cases) {
        // Without a reset per case, a failed case would leave its count and its wait behind, and
        // the next request would be refused because the clock stands still here.
        autocompile_reset();
        autocompile_set_clock(&fake_now);
        shell(c.script);
        const AutocompileCounters k = run_to_end();
        EXPECT_EQ(k.consecutive_fails == 0, c.ok) << c.script << "\n" << autocompile_output_tail();
    }
}

// The wait starts at 1000 and doubles with each failure in a row.
TEST_F(Autocompile, FailuresBackOffAndTheThirdReportsTheFeatureDegraded) {
    shell("echo compiler exploded; exit 1");
    const uint64_t waits[] = {1000, 2000, 4000, 8000};
    for (int i = 0; i < 4; ++i) {
        const AutocompileCounters k = run_to_end();
        EXPECT_EQ(k.consecutive_fails, uint32_t(i + 1));
        EXPECT_EQ(k.retry_ms, waits[i]);
        // The clock has not moved since the failure, so the request falls inside the wait and is
        // refused.
        EXPECT_EQ(autocompile_request(), 0);  // still waiting
        // Moving the clock by exactly the wait is enough: the next round's request must be
        // accepted.
        s_now += waits[i];
        // The reason is null after the first and second failure (i = 0 and 1) and set from the
        // third one on (i = 2).
        EXPECT_EQ(autocompile_degraded_reason() != nullptr, i >= 2);
    }
    EXPECT_NE(std::string(autocompile_degraded_reason()).find("failed 3 consecutive runs (last exit 1)"), std::string::npos);
    char status[8192];
    autocompile_status_json(status, sizeof status);
    EXPECT_NE(std::string(status).find("\"degraded\":1,"), std::string::npos) << status;
    // The tail closes the JSON object, and its line end must appear escaped, as a backslash and an
    // n, for the JSON to stay valid.
    EXPECT_NE(std::string(status).find("\"output_tail\":\"compiler exploded\\n\"}"), std::string::npos) << status;
    // Nine more failures: the wait stops growing at 300 s.
    AutocompileCounters k{};
    // These are failures 5 to 13. Doubling from 8000 gives 16000, 32000, 64000, 128000 and 256000,
    // and the next step, 512000, is past the cap. Each round moves the clock by the wait just
    // returned, or the next request would be refused.
    for (int i = 0; i < 9; ++i) {
        k = run_to_end();
        s_now += k.retry_ms;
    }
    EXPECT_EQ(k.retry_ms, 300000u);
}

TEST_F(Autocompile, AMissingProgramFailsTheStart) {
    // The command is given as separate arguments here, without a shell, so the missing program
    // itself is what fails. The reason is set before any request, and the refused request still
    // counts as a failure.
    autocompile_configure_argv({"/nonexistent/kv_codegen", "overlay-compile"}, "");
    EXPECT_NE(autocompile_degraded_reason(), nullptr);  // it does not resolve
    EXPECT_EQ(autocompile_request(), 0);
    EXPECT_EQ(autocompile_counters().fails, 1u);
}

TEST_F(Autocompile, ShutdownKillsAHangingCompilerAndItsChildren) {
    // One sleep runs in the background and one in the foreground, so killing just the shell would
    // leave both children alive.
    shell("sleep 60 & sleep 60; echo never");
    ASSERT_EQ(autocompile_request(), 1);
    EXPECT_TRUE(autocompile_busy());
    autocompile_shutdown();  // returns once the group is gone
    EXPECT_FALSE(autocompile_busy());
}

// The script plays the compiler: it copies a ready module into the cache, announces it, announces
// a second path outside the cache and then reports success.
TEST_F(Autocompile, AnnouncedModulesAreCommittedOnePerPoll) {
    ASSERT_TRUE(init());
    overlay_port_install(overlay_loader_port());
    const fs::path dir = cache_dir();
    fs::create_directories(dir);
    const std::string stem = generated_name("plain");
    // The ranges file is written before the run starts, so it already lies beside the module when
    // the announcement arrives.
    std::ofstream(dir / (stem + ".ranges"), std::ios::binary) << generated_ranges("plain");
    const std::string script = "cp '" + module("plain").string() + "' '" + (dir / (stem + ".dll")).string() +
                               "' && echo PSX_SHARD_PUBLISHED " + (dir / (stem + ".dll")).string() +
                               " && echo PSX_SHARD_PUBLISHED /etc/passwd && echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'";
    shell(script);
    const AutocompileCounters k = run_to_end();
    EXPECT_EQ(overlay_loader_registered_count(), 3);
    EXPECT_EQ(k.publish_load_fail, 1u);  // the path outside the cache was refused
    // The result line and the exit code both report success, yet the run counts as failed because
    // one announced module could not be loaded.
    EXPECT_EQ(k.consecutive_fails, 1u);
    // By the MIPS calling convention registers 4 to 6 carry the first three arguments and register
    // 2 the result.
    cpu_.gpr[4] = 2;
    cpu_.gpr[5] = 3;
    cpu_.gpr[6] = 0x80101000u;
    EXPECT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kAddStore), 1);
    EXPECT_EQ(cpu_.gpr[2], 6u);
}

// ---- the real code generator and compilers ----

class RealCompile : public OverlayTest {
protected:
    // Prepares what a real run needs: a game description, its configuration hash and a capture
    // file written by the capture store itself, so the generator reads the store's true output
    // format.
    void SetUp() override {
        OverlayTest::SetUp();
        overlay_capture_reset();
        toml_ = root_.path() / "game.toml";
        std::ofstream(toml_) << "[game]\nname = \"Overlay Test\"\nid = \"OVL-TEST\"\nregion = \"NTSC-U\"\nexe = \"OVL.EXE\"\nload_address = \"0x80010000\"\ntext_size = \"0x1000\"\n[recompiler]\nseeds = \"seeds.txt\"\n";
        const KelvarothV4::GameConfig g = KelvarothV4::load_game_config(toml_);
        // Kept for overlay_loader_init in the test, so loader and generator both take their
        // configuration from the same game.toml.
        hash_ = KelvarothV4::overlay_codegen_config_hash(g);
        // The captured code at 0x80100000, executed and entered at the three functions.
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        // One bit stands for one 4-byte instruction, so a 32-bit word of the bitmap covers 128
        // bytes. Offset 0x100000 is word 0x2000, bit 0, and 0x100004 is bit 1 of the same word.
        for (uint32_t off = 0; off < words_.size() * 4; off += 4) g_dirty_ram_exec_pc_bitmap[(0x100000 + off) >> 7] |= 1u << (((0x100000 + off) >> 2) & 31);
        // The entry points are full addresses, and the mask reduces them to RAM offsets before the
        // same bit arithmetic.
        for (uint32_t e : {kAddStore, kSumDown, kSumPlus})
            g_dirty_ram_dispatch_pc_bitmap[(e & 0x1FFFFF) >> 7] |= 1u << (((e & 0x1FFFFF) >> 2) & 31);
        debug_tap_install(nullptr);  // the core's own game-start detection answers
        g_game_start.started = 1;
        capture_ = root_.path() / "overlay_captures.json";
        ASSERT_EQ(overlay_capture_set_path(capture_.c_str()), 1);
        overlay_capture_set_enabled(1);
        const uint8_t b[4] = {};
        // The block's content does not matter and it lies away from the code. It is there because
        // the store takes snapshots only after the game has started and a first block has come.
        kv::ovl::overlay_capture_on_dma(0x1F0000, 4, b);
        ASSERT_NE(overlay_capture_write_json(), 0u);
    }
    void TearDown() override {
        overlay_capture_reset();
        // SetUp removed the fake tap, so it is put back for the tests that follow.
        debug_tap_install(kv_test::fake::debug_tap());
        overlay_port_install(nullptr);
        OverlayTest::TearDown();
    }
    // Runs the built generator through the shell so that both output streams land in one log,
    // which is returned in out for the checks and for failure messages. Paths are quoted, the
    // compiler's name is not.
    PlatformRunResult compile(const char* compiler, std::string& out) {
        const fs::path log = root_.path() / "compile.log";
        const std::string cmd = "'" + std::string(KV_BINARY_DIR) + "/bin/kv_codegen' overlay-compile --captures '" +
                                capture_.string() + "' --game-toml '" + toml_.string() + "' --out-dir '" +
                                (root_.path() / "cache").string() + "' --compiler " + compiler + " > '" + log.string() + "' 2>&1";
        const PlatformRunResult r = platform_run_program({"/bin/sh", "-c", cmd}, 120000);
        out = read_text(log);
        return r;
    }
    fs::path toml_, capture_;
    uint32_t hash_ = 0;
};

TEST_F(RealCompile, GccAndTccModulesRunNatively) {
    // Both compilers work on the same capture and the same cache folder. The second must still
    // report ok=1, because modules are kept in a folder per compiler.
    for (const char* compiler : {"gcc", "tcc"}) {
        // A missing tcc is a failure, not a skip, but it does not keep the other compiler from
        // being tested.
        if (std::string(compiler) == "tcc" && platform_which("tcc").empty()) {
            ADD_FAILURE() << "tcc is not installed (scripts/packages.txt names it)";
            continue;
        }
        std::string out;
        const PlatformRunResult r = compile(compiler, out);
        ASSERT_TRUE(r.exited && r.exit_code == 0) << out;
        EXPECT_NE(out.find("PSX_SHARD_RESULT ok=1 failed=0 skipped=0"), std::string::npos) << out;
        const size_t at = out.find("PSX_SHARD_PUBLISHED ");
        ASSERT_NE(at, std::string::npos) << out;
        // The announcement's prefix is 20 characters long with its space, and the path runs from
        // there to the line end.
        const std::string path = out.substr(at + 20, out.find('\n', at) - at - 20);
        EXPECT_NE(path.find(std::string("/OVL-TEST/") + compiler + "/"), std::string::npos) << path;
        // Compiling the same capture again publishes nothing new and replaces nothing.
        const auto stamp = fs::last_write_time(path);
        compile(compiler, out);
        EXPECT_NE(out.find("PSX_SHARD_RESULT ok=0 failed=0 skipped=1"), std::string::npos) << out;
        EXPECT_EQ(fs::last_write_time(path), stamp);

        // The generator ran outside autocompile, so no announcement reaches the loader. It is
        // started afresh with the cache folder, the game id and the hash, and has to find the
        // module from these.
        overlay_loader_reset();
        ASSERT_EQ(overlay_loader_init((root_.path() / "cache").c_str(), "OVL-TEST", hash_), 1);
        overlay_port_install(overlay_loader_port());
        cpu_.pc = 0;
        cpu_.gpr[31] = 0x80001234u;
        // With 6 as its argument the function must return 6+5+4+3+2+1 = 21.
        cpu_.gpr[4] = 6;
        ASSERT_EQ(kv::ovl::overlay_loader_dispatch(&cpu_, kSumDown), 1) << compiler << ": " << overlay_loader_last_msg();
        EXPECT_EQ(cpu_.gpr[2], 21u);
        uint64_t native = 0;
        overlay_loader_get_counters(nullptr, nullptr, nullptr, &native, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
        // The result alone would not prove that compiled code ran, so the native counter must show
        // exactly this one call.
        EXPECT_EQ(native, 1u) << compiler;
    }
}

// Replaces the capture SetUp wrote with well-formed JSON of another schema. The run must end by
// itself with a nonzero exit code and name the reason in its output.
TEST_F(RealCompile, ACompilerThatFailsEndsTheJobWithItsReason) {
    // A capture whose window has no entry point is skipped; a bad capture file is refused.
    std::ofstream(capture_) << "[\n  {\"schema\": \"something else\"}\n]\n";
    std::string out;
    const PlatformRunResult r = compile("gcc", out);
    EXPECT_TRUE(r.exited && r.exit_code != 0);
    EXPECT_NE(out.find("unknown schema"), std::string::npos) << out;
}

// ---- the worker's pieces ----

TEST(OverlayWorker, EnvFilesAndTheBuiltCommand) {
    TempDir d;
    const fs::path root = d.path() / "proj", prog = d.path() / "proj" / "build" / "bin";
    fs::create_directories(prog);
    std::ofstream(prog / ".kelvaroth.env") << "PSX_OVERLAY_CAPTURE_ROOT=/elsewhere\n";
    // The file mixes a comment line, spaces around the key and the equals sign, a quoted value and
    // a foreign key; the reader has to cope with all of them.
    std::ofstream(root / ".env") << "# comment\n  PSX_OVERLAY_CAPTURES = 'caps/x.json'  \nOTHER=1\n";
    CaptureEnv e = overlay_capture_env_from_files(root, prog);
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.captures, "caps/x.json");
    EXPECT_EQ(e.root, "");  // the first file that names a key ends the search
    // The base is the folder of the file that supplied the value, here the project and below, once
    // .env is gone, the program's folder.
    EXPECT_EQ(e.base, root);
    fs::remove(root / ".env");
    e = overlay_capture_env_from_files(root, prog);
    EXPECT_EQ(e.root, "/elsewhere");
    EXPECT_EQ(e.base, prog);

    // A null game description falls back to plain game.toml, checked at index 5.
    const std::vector<std::string> gcc = overlay_built_command(prog, "/c.json", nullptr, "/cache", "gcc");
    ASSERT_GE(gcc.size(), 2u);
    EXPECT_EQ(gcc[gcc.size() - 2], "--compiler");
    EXPECT_EQ(gcc.back(), "gcc");
    EXPECT_EQ(gcc[5], "game.toml");
    const std::vector<std::string> tcc = overlay_built_command(prog, "/c.json", "/g.toml", "/cache", "tcc");
    // For tcc the second to last argument is --tcc in place of --compiler.
    EXPECT_EQ(tcc[tcc.size() - 2], "--tcc");
}

}  // namespace
}  // namespace ovl_test
