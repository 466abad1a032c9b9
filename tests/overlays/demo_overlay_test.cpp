// The whole overlay path in the real program: the demo on its overlay disc, with the overlay
// cache on, captures its overlay, compiles it in the background with gcc and runs it natively;
// the next run finds the module in the cache and runs the overlay natively from its first call.
// Both runs print the same state.
#include <regex>

#include "platform/process.h"
#include "tests/overlays/ovl_fixture.h"

namespace ovl_test {
namespace {

struct ProgramRun {
    bool ok = false;
    std::string out, report;
};

uint64_t report_number(const std::string& report, const char* key) {
    const size_t at = report.find(std::string("\"") + key + "\": ");
    return at == std::string::npos ? ~0ull : std::strtoull(report.c_str() + at + std::strlen(key) + 4, nullptr, 10);
}

std::string line_of(const std::string& out, const char* prefix) {
    const size_t at = out.find(prefix);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

class DemoOverlay : public ::testing::Test {
protected:
    // A program folder of its own: the program, the code generator, the BIOS, the overlay disc.
    void SetUp() override {
        const fs::path bin = fs::path(KV_BINARY_DIR) / "bin";
        dir_ = root_.path() / "prog";
        fs::create_directories(dir_ / "demo");
        for (const char* f : {"kelvaroth", "kv_codegen"}) fs::copy_file(bin / f, dir_ / f);
        fs::copy(bin / "bios", dir_ / "bios", fs::copy_options::recursive);
        for (const char* f : {"demo_ovl.cue", "demo_ovl.bin"}) fs::copy_file(bin / "demo" / f, dir_ / "demo" / f);
        fs::copy_file(bin / "overlays.toml", dir_ / "game.toml");
        if (fs::exists(bin / "seeds.txt")) fs::copy_file(bin / "seeds.txt", dir_ / "seeds.txt");
    }
    ProgramRun run() {
        ProgramRun r;
        // The program runs at its compile child's priority: a loaded machine then slows both
        // alike instead of starving the compile.
        const std::string cmd =
            "cd '" + dir_.string() + "' && nice -n 10 ./kelvaroth --headless --memcard-dir . > out.txt 2> err.txt";
        const PlatformRunResult p = platform_run_program({"/bin/sh", "-c", cmd}, 120000);
        r.ok = p.exited && p.exit_code == 0;
        r.out = read_text(dir_ / "out.txt");
        r.report = read_text(dir_ / "psx_last_run_report.json");
        return r;
    }
    size_t modules() const {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_ / "cache", ec); !ec && it != fs::recursive_directory_iterator();
             ++it)
            n += it->path().extension() == ".dll";
        return n;
    }
    TempDir root_;
    fs::path dir_;
};

// The compile child runs at a low priority while the game runs: on a busy machine it may not
// finish before the run ends (it dies with the program then), so the next run tries again.
TEST_F(DemoOverlay, CapturedCompiledAndNativeInOneRunAndTheNext) {
    std::string state, mix;
    bool compiled_while_running = false, native_from_start = false;
    int runs = 0;
    for (; runs < 4 && !native_from_start; ++runs) {
        const size_t before = modules();
        const ProgramRun r = run();
        ASSERT_TRUE(r.ok) << r.out << read_text(dir_ / "err.txt");
        if (runs == 0) {
            EXPECT_NE(r.out.find("kelvaroth: overlay autocompile enabled (gcc)"), std::string::npos) << r.out;
            state = line_of(r.out, "kelvaroth demo: frames done");
            mix = line_of(r.out, "kelvaroth demo: overlay mix");
            ASSERT_FALSE(state.empty()) << r.out;
            ASSERT_FALSE(mix.empty()) << r.out;
            EXPECT_TRUE(fs::exists(dir_ / "overlay_captures.json"));
        }
        // Every run prints the same state, natively or not.
        EXPECT_EQ(line_of(r.out, "kelvaroth demo: frames done"), state);
        EXPECT_EQ(line_of(r.out, "kelvaroth demo: overlay mix"), mix);
        EXPECT_EQ(report_number(r.report, "autocompile_degraded"), 0u);
        const uint64_t native = report_number(r.report, "disp_native");
        if (before == 0 && modules() == 1 && native > 0) compiled_while_running = true;
        // Every call natively: the warm-up and the 1200 frames of the overlay phase.
        native_from_start = before == 1 && native == 1201 && report_number(r.report, "disp_interp") == 0;
    }
    EXPECT_TRUE(compiled_while_running);
    EXPECT_TRUE(native_from_start) << "after " << runs << " runs";
    EXPECT_EQ(modules(), 1u);
}

}  // namespace
}  // namespace ovl_test
