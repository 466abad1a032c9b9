// Shared helpers of the dispatcher, main-loop and thread tests: a flat guest memory behind the
// CPUState accessors, a CPU set up for a run, and a log of the fixture functions that ran.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

namespace dispatch_test {

// Guest memory: 2 MiB RAM (mirrored like the real map) plus a sparse store for the rest.
struct GuestMemory {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
    std::unordered_map<uint32_t, uint32_t> other;

    static bool in_ram(uint32_t a) { return (a & 0x1FFFFFFFu) < 0x800000u; }
    uint32_t rd(uint32_t a) {
        a &= ~3u;
        if (in_ram(a)) {
            uint32_t v;
            std::memcpy(&v, &ram[a & 0x1FFFFCu], 4);
            return v;
        }
        auto it = other.find(a & 0x1FFFFFFFu);
        return it == other.end() ? 0 : it->second;
    }
    void wr(uint32_t a, uint32_t v) {
        a &= ~3u;
        if (in_ram(a))
            std::memcpy(&ram[a & 0x1FFFFCu], &v, 4);
        else
            other[a & 0x1FFFFFFFu] = v;
    }
};

inline GuestMemory& mem() {
    static GuestMemory m;
    return m;
}

inline uint32_t rw(uint32_t a) { return mem().rd(a); }
inline void ww(uint32_t a, uint32_t v) { mem().wr(a, v); }
inline uint16_t rh(uint32_t a) { return static_cast<uint16_t>(mem().rd(a) >> ((a & 2) * 8)); }
inline void wh(uint32_t a, uint16_t v) {
    uint32_t w = mem().rd(a);
    const uint32_t sh = (a & 2) * 8;
    mem().wr(a, (w & ~(0xFFFFu << sh)) | (static_cast<uint32_t>(v) << sh));
}
inline uint8_t rb(uint32_t a) { return static_cast<uint8_t>(mem().rd(a) >> ((a & 3) * 8)); }
inline void wb(uint32_t a, uint8_t v) {
    uint32_t w = mem().rd(a);
    const uint32_t sh = (a & 3) * 8;
    mem().wr(a, (w & ~(0xFFu << sh)) | (static_cast<uint32_t>(v) << sh));
}

// Names of the fixture functions that ran, in order, with the pc they were entered with.
struct Trace {
    std::vector<std::string> log;
    void add(const std::string& s) { log.push_back(s); }
};
inline Trace& trace() {
    static Trace t;
    return t;
}

// Base for tests of this area: clean memory, CPU, fakes and dispatcher state; a private
// working folder (the crash text file lands there).
class CoreFixture : public ::testing::Test {
protected:
    CPUState cpu{};
    std::filesystem::path old_cwd;
    TempDir* tmp = nullptr;

    void SetUp() override {
        core_test::reset_core_modules();
        reset_machine();
        old_cwd = std::filesystem::current_path();
        tmp = new TempDir();
        std::filesystem::current_path(tmp->path());
    }
    // Fresh memory, CPU, fakes and loop state (also between the cases of one test).
    void reset_machine() {
        kv_test::fake::reset();
        mem() = GuestMemory();
        trace().log.clear();
        std::memset(&cpu, 0, sizeof(cpu));
        cpu.read_word = rw;
        cpu.write_word = ww;
        cpu.read_half = rh;
        cpu.write_half = wh;
        cpu.read_byte = rb;
        cpu.write_byte = wb;
        cpu.load_dest = 32;
        cpu.pc = 0xBFC00000u;
        cpu.cop0[PSX_COP0_SR] = 0x00400000u;
        g_psx_dispatch_depth = 0;
        g_psx_call_bail = 0;
        g_psx_cyc_bb_defer = 0;
        psx_scheduler_reset();
        psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    }
    void TearDown() override {
        psx_irq_set_cause_ptr(nullptr);
        std::filesystem::current_path(old_cwd);
        delete tmp;
        core_test::reset_core_modules();
    }

    std::string crash_text() const {
        return TempDir::read(tmp->path() / "psx_crash.txt");
    }
    // Runs f, which must take the fatal path; returns the fatal message.
    template <class F>
    std::string fatal_of(F&& f) {
        try {
            f();
        } catch (const kv_test::fake::FatalHalt& h) {
            return h.message;
        }
        ADD_FAILURE() << "no fatal halt";
        return {};
    }
};

// A core fixture with a fixture BIOS backend active and the deterministic thread scheduler.
template <const PsxBiosBackend* Backend>
class BackendFixture : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        ASSERT_EQ(psx_bios_activate(Backend), 1);
        g_hle_sched_mode = 1;
    }
    void TearDown() override {
        g_hle_sched_mode = -1;
        CoreFixture::TearDown();
    }
    void put_tcb(uint32_t tcb, uint32_t status, uint32_t resume) {
        ww(tcb + PSX_TCB_STATUS, status);
        ww(tcb + PSX_TCB_RESUME, resume);
    }
};

// Guest kernel scaffolding for thread tests: PCB at 0x108, TCB table at 0x110/0x114.
constexpr uint32_t kPcb = 0x1000;
constexpr uint32_t kTcbBase = 0x2000;
constexpr uint32_t kTcbCount = 4;
inline uint32_t tcb_addr(uint32_t i) { return kTcbBase + i * PSX_TCB_SIZE; }
inline void setup_kernel(uint32_t current_tcb) {
    ww(0x108, kPcb);
    ww(kPcb, current_tcb);
    ww(0x110, kTcbBase);
    ww(0x114, kTcbCount * PSX_TCB_SIZE);
}

}  // namespace dispatch_test
