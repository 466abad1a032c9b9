// The generator's own output, called in-process: the translation of cpu_calls linked into this
// test program and run over the runner's machine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "tools/runner/runner.h"

extern "C" {
extern const PsxGameDispatchRow k_psx_game_dispatch[];
extern const uint32_t k_psx_game_dispatch_count;
}

namespace {

struct After {
    uint32_t pc;
    std::array<uint32_t, 32> gpr;
    bool operator==(const After& o) const { return pc == o.pc && gpr == o.gpr; }
};

// Calls a translated function the way the game dispatcher does, with `pc` as the resume
// address it is handed, on a freshly loaded program.
After call_translated(const Kelvaroth::PS1Executable& exe, PsxTranslatedFn fn, uint32_t pc) {
    kv::run::load_exe(&g_psx_cpu, exe);
    std::memset(g_psx_cpu.gpr, 0, sizeof g_psx_cpu.gpr);
    g_psx_cpu.gpr[29] = 0x801EFF00u;
    g_psx_cpu.gpr[31] = 0x80176E90u;
    g_psx_cpu.pc = pc;
    fn(&g_psx_cpu);
    After a{g_psx_cpu.pc, {}};
    std::memcpy(a.gpr.data(), g_psx_cpu.gpr, sizeof g_psx_cpu.gpr);
    return a;
}

// A resume address that matches none of the function's resume points runs it from the top,
// exactly as an entry does; a real resume point goes on after its call.
TEST(TranslatedFunction, ResumeAddressOfNoResumePointRunsFromTheTop) {
    std::string msg;
    const auto exe = Kelvaroth::PS1ExeParser::parse_file(KV_CALLS_EXE, msg);
    ASSERT_TRUE(exe) << msg;
    ASSERT_TRUE(kv::run::bring_up("", nullptr));
    // A function with a resume point (after a call) and its entry.
    const PsxGameDispatchRow* resume = nullptr;
    const PsxGameDispatchRow* entry = nullptr;
    for (uint32_t i = 0; i < k_psx_game_dispatch_count && !entry; ++i) {
        if (k_psx_game_dispatch[i].resume_pc == 0) continue;
        resume = &k_psx_game_dispatch[i];
        for (uint32_t j = 0; j < k_psx_game_dispatch_count; ++j)
            if (k_psx_game_dispatch[j].fn == resume->fn && k_psx_game_dispatch[j].resume_pc == 0)
                entry = &k_psx_game_dispatch[j];
    }
    ASSERT_NE(entry, nullptr) << "no translated function with a resume point";
    const uint32_t bogus = entry->pc + 4;
    for (uint32_t i = 0; i < k_psx_game_dispatch_count; ++i) ASSERT_NE(k_psx_game_dispatch[i].pc, bogus);

    const After top = call_translated(*exe, entry->fn, 0);
    EXPECT_NE(top.pc, 0u) << "the function leaves for its first call";
    EXPECT_EQ(call_translated(*exe, entry->fn, bogus), top);
    EXPECT_EQ(call_translated(*exe, entry->fn, 0x12345678u), top);
    EXPECT_FALSE(call_translated(*exe, entry->fn, resume->pc) == top) << "a real resume point goes on after its call";
}

}  // namespace
