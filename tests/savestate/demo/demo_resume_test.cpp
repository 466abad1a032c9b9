// The demo title booted by the open BIOS: a save requested at a frame (as the hotkey does)
// is taken at the next safe interrupt check; a fresh machine that loads it at start-up and
// runs on ends with the same registers, RAM, VRAM, SPU and clock as the run that never
// stopped. Translated and interpreted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/psx_exe.h"
#include "guest/openbios/sideload.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/spu/spu.h"
#include "savestate/slots.h"
#include "tests/support/switch_env.h"
#include "tools/runner/runner.h"

namespace fs = std::filesystem;

namespace {

const std::string kRom = std::string(KV_BINARY_DIR) + "/bin/bios/openbios.bin";

struct End {
    uint32_t gpr[32], hi, lo;
    uint64_t cycles;
    std::vector<uint8_t> ram, vram, spu, spu_ram;
};

End capture() {
    End e{};
    std::memcpy(e.gpr, g_psx_cpu.gpr, sizeof e.gpr);
    e.hi = g_psx_cpu.hi;
    e.lo = g_psx_cpu.lo;
    e.cycles = psx_get_cycle_count();
    e.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + (2u << 20));
    e.vram.resize(GPU_VRAM_BYTES);
    gpu_vram_section_write(e.vram.data());
    e.spu.resize(spu_snapshot_bytes());
    spu_snapshot_write(e.spu.data());
    e.spu_ram.assign(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
    return e;
}

int g_frames = 0;
int g_save_at = -1;
void on_vblank() {
    if (++g_frames == g_save_at) savestate_request_save(0);
}

class DemoResume : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform_read_file(SS_DEMO_EXE, exe_file, 4u << 20));
        std::string msg;
        auto parsed = Kelvaroth::PS1ExeParser::parse_buffer(std::vector<uint8_t>(exe_file.begin(), exe_file.end()), msg);
        ASSERT_TRUE(parsed) << msg;
        exe = *parsed;
        dir = fs::path(::testing::TempDir()) / ("ss_demo_" + std::to_string(getpid()) + (GetParam() ? "_i" : "_t"));
        fs::remove_all(dir);
    }
    void TearDown() override {
        gpu_set_vblank_callback(nullptr);
        savestate_reset_for_tests();
        fs::remove_all(dir);
    }
    // Power-on, the program side-loaded as the shell would, the slot layer configured as the
    // host does at bring-up.
    void boot() {
        const bool interp = GetParam();
        if (interp)
            kv_test::set_switch("PSX_FORCE_INTERP", "1");
        else
            kv_test::set_switch("PSX_FORCE_INTERP", nullptr);
        code_guard_reset_switches();
        const PsxBiosBackend* backend = kv::run::backend_for_file(kRom);
        ASSERT_NE(backend, nullptr);
        ASSERT_TRUE(kv::run::bring_up(kRom, backend));
        ASSERT_TRUE(openbios_sideload(memory_get_ram_ptr(), exe_file));
        if (!interp) {
            kv::run::register_text(exe);
        } else {
            // Code not registered as the program's text is run by the interpreter.
            static uint8_t nothing[4] = {};
            g_text_image_lo = 0x10000u;
            g_overlay_region_floor = 0x98000u;
            dirty_ram_register_text_image(0x1FFFFCu, nothing, sizeof nothing);
        }
        savestate_reset_for_tests();
        testing::internal::CaptureStdout();
        savestate_configure(dir.c_str(), memory_get_bios_checksum(), exe.header.entry_pc, "openbios", 0);
        testing::internal::GetCapturedStdout();
        g_frames = 0;
        gpu_set_vblank_callback(on_vblank);
    }
    void run_until(uint64_t cycles) {
        psx_scheduler_set_stop_cycle(cycles);
        psx_scheduler_run(&g_psx_cpu);
    }
    std::string exe_file;
    Kelvaroth::PS1Executable exe;
    fs::path dir;
};

TEST_P(DemoResume, LoadedRunEqualsTheRunThatNeverStopped) {
    const uint64_t end = 40ull * PSX_VBLANK_CYCLES_NTSC;
    boot();
    g_save_at = 24;
    testing::internal::CaptureStderr();
    run_until(end);
    const std::string err_a = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(savestate_slot_exists(0)) << err_a;
    const End a = capture();
    ASSERT_GE(a.cycles, end);

    boot();
    g_save_at = -1;
    ASSERT_EQ(savestate_request_load(0), 1);
    testing::internal::CaptureStderr();
    run_until(end);
    const std::string err_b = testing::internal::GetCapturedStderr();
    ASSERT_EQ(savestate_take_load_completed(), 1) << err_b;
    const End b = capture();

    EXPECT_EQ(std::memcmp(a.gpr, b.gpr, sizeof a.gpr), 0);
    EXPECT_EQ(a.hi, b.hi);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_TRUE(a.ram == b.ram);
    EXPECT_TRUE(a.vram == b.vram);
    EXPECT_TRUE(a.spu == b.spu);
    EXPECT_TRUE(a.spu_ram == b.spu_ram);
}

// Taking a save commits the clock, brings every device and the sound up to now: none of it
// may change the run.
TEST_P(DemoResume, SavingDoesNotChangeTheRun) {
    const uint64_t end = 40ull * PSX_VBLANK_CYCLES_NTSC;
    boot();
    g_save_at = -1;
    run_until(end);
    const End plain = capture();
    boot();
    g_save_at = 24;
    testing::internal::CaptureStderr();
    run_until(end);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(savestate_slot_exists(0));
    const End saved = capture();
    EXPECT_EQ(std::memcmp(plain.gpr, saved.gpr, sizeof plain.gpr), 0);
    EXPECT_EQ(plain.cycles, saved.cycles);
    EXPECT_TRUE(plain.ram == saved.ram);
    EXPECT_TRUE(plain.vram == saved.vram);
    EXPECT_TRUE(plain.spu == saved.spu);
    EXPECT_TRUE(plain.spu_ram == saved.spu_ram);
}

INSTANTIATE_TEST_SUITE_P(Engines, DemoResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "interpreted" : "translated"; });

}  // namespace
