// Vsync-query fast path: which calls it takes, what the guest sees afterwards, the horizon
// jump during a load, and the site lists.
#include <string>

#include "runtime/core/interp_boundary.h"
#include "tests/core/idle_fixture.h"

namespace {

constexpr uint32_t kFunc = 0x80020000u;
constexpr uint32_t kCounter = 0x80040000u;
constexpr uint32_t kGpuStatPtr = 0x80040004u;
constexpr uint32_t kTimer1Ptr = 0x80040008u;
constexpr uint32_t kTimer1Cache = 0x8004000Cu;
constexpr uint32_t kCaller = 0x80031234u;
constexpr uint32_t kSp = 0x801FFF00u;

class VsyncQueryTest : public IdleTest {
protected:
    void SetUp() override {
        IdleTest::SetUp();
        psx_vsync_query_hle_reset();
        put_word(kCounter, 1234);
        put_word(kGpuStatPtr, 0x1F801814u);
        put_word(kTimer1Ptr, 0x1F801110u);
        put_word(kTimer1Cache, 0x5555u);
        psx_vsync_query_hle_configure(kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache);
        cpu.gpr[4] = 0xFFFFFFFFu;
        cpu.gpr[16] = 0x16161616u;
        cpu.gpr[17] = 0x17171717u;
        cpu.gpr[29] = kSp;
        cpu.gpr[31] = kCaller;
    }
    static std::string stats() {
        char buf[1024];
        psx_vsync_query_hle_stats_json(buf, sizeof buf);
        return buf;
    }
    static bool has(const std::string& text, const std::string& member) {
        return text.find(member) != std::string::npos;
    }
};

}  // namespace

TEST_F(VsyncQueryTest, HandledCallLeavesTheResultsOfTheFunction) {
    const uint64_t before = psx_get_cycle_count();
    ASSERT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
    EXPECT_EQ(cpu.pc, kCaller);
    EXPECT_EQ(cpu.gpr[2], 1234u);
    EXPECT_EQ(cpu.gpr[3], 0x5555u);
    EXPECT_EQ(cpu.gpr[16], 0x16161616u);
    EXPECT_EQ(cpu.gpr[17], 0x17171717u);
    EXPECT_EQ(cpu.gpr[29], kSp);
    EXPECT_EQ(cpu.gpr[31], kCaller);
    EXPECT_EQ(ram_word(kSp - 32 + 24), kCaller);
    EXPECT_EQ(ram_word(kSp - 32 + 20), 0x17171717u);
    EXPECT_EQ(ram_word(kSp - 32 + 16), 0x16161616u);
    EXPECT_EQ(g_debug_last_store_pc, kFunc + 0x1C);
    // No load in progress: no jump, but the function's own cycles are charged.
    EXPECT_GT(psx_get_cycle_count(), before);
    EXPECT_LT(psx_get_cycle_count() - before, 200u);
    uint64_t hits = 1, cycles = 1;
    psx_vsync_query_hle_horizon_totals(&hits, &cycles);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(cycles, 0u);
    EXPECT_TRUE(has(stats(), "\"calls\":1,\"handled\":1,"));
}

TEST_F(VsyncQueryTest, DeclinedCallsAreCountedByKind) {
    const struct {
        const char* name;
        void (*setup)(CPUState&);
        const char* counter;
    } cases[] = {
        {"query mode 0", [](CPUState& c) { c.gpr[4] = 0; }, "\"fallback_mode\":1,"},
        {"switched off", [](CPUState&) { psx_vsync_query_hle_set_enabled(0); }, "\"fallback_mode\":1,"},
        {"precise mode", [](CPUState&) { g_precise_mode = 1; }, "\"fallback_diagnostic\":1,"},
        {"GPU status pointer elsewhere", [](CPUState&) { put_word(kGpuStatPtr, 0x1F801810u); },
         "\"fallback_layout\":1,"},
        {"timer pointer elsewhere", [](CPUState&) { put_word(kTimer1Ptr, 0x1F801100u); }, "\"fallback_layout\":1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup(cpu);
        const uint64_t before = psx_get_cycle_count();
        EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 0);
        EXPECT_EQ(psx_get_cycle_count(), before);
        EXPECT_EQ(cpu.gpr[29], kSp);
        const std::string s = stats();
        EXPECT_TRUE(has(s, c.counter)) << s;
        EXPECT_TRUE(has(s, "\"handled\":0,")) << s;
        g_precise_mode = 0;
    }
}

TEST_F(VsyncQueryTest, OnlyTheConfiguredTargetIsTaken) {
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc + 4), 0);
    psx_vsync_query_hle_configure(0, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, 0), 0);
    EXPECT_TRUE(has(stats(), "\"calls\":0,"));
}

TEST_F(VsyncQueryTest, HorizonJumpsToTheNextEventDuringALoadForListedCallers) {
    const struct {
        const char* name;
        bool loading;
        int list;  // 0 none, 1 first, 2 extra
        bool extra_on;
        bool any;
        int expect_list;  // where the jump is counted; 0 = no jump
    } cases[] = {
        {"first list", true, 1, true, false, 1},
        {"extra list", true, 2, true, false, 2},
        {"extra list switched off", true, 2, false, false, 0},
        {"caller not listed", true, 0, true, false, 0},
        {"any caller", true, 0, true, true, 1},
        {"no load in progress", false, 1, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        kv_test::fake::set_return("cdrom_load_in_progress", c.loading ? 1 : 0);
        kv_test::fake::set_return("cdrom_cycles_to_irq", 40000);
        if (c.list == 1) psx_vsync_query_hle_add_event_horizon_site(kCaller);
        if (c.list == 2) psx_vsync_query_hle_add_extra_event_horizon_site(kCaller);
        psx_vsync_query_hle_set_extra_horizon_enabled(c.extra_on ? 1 : 0);
        psx_vsync_query_hle_set_horizon_any(c.any ? 1 : 0);
        ASSERT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
        const std::string s = stats();
        const char* first = c.expect_list == 1 ? "\"horizon_hits\":1,\"horizon_cycles\":40000," : "\"horizon_hits\":0,";
        const char* extra = c.expect_list == 2 ? "\"extra_horizon_hits\":1,\"extra_horizon_cycles\":40000"
                                               : "\"extra_horizon_hits\":0,";
        EXPECT_TRUE(has(s, first)) << s;
        EXPECT_TRUE(has(s, extra)) << s;
        uint64_t hits = 0;
        psx_vsync_query_hle_horizon_totals(&hits, nullptr);
        EXPECT_EQ(hits, c.expect_list ? 1u : 0u);
        EXPECT_EQ(cpu.gpr[2], 1234u);
    }
}

TEST_F(VsyncQueryTest, HorizonFallsBackToTheDriveWhenTheNextEventIsNear) {
    kv_test::fake::set_return("cdrom_load_in_progress", 1);
    kv_test::fake::set_return("psx_netplay_active", 0);
    psx_vsync_query_hle_set_horizon_any(1);
    i_mask = 0;
    const struct {
        uint32_t drive;
        uint64_t expected;
    } cases[] = {{10, 0}, {64, 0}, {65, 65}, {1200000, 1200000}, {1200001, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        // The drive reports nothing under the guest's mask, and the event under all lines.
        kv_test::fake::queue_returns("cdrom_cycles_to_irq", {60, c.drive});
        uint64_t before = 0;
        psx_vsync_query_hle_horizon_totals(nullptr, &before);
        ASSERT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
        uint64_t after = 0;
        psx_vsync_query_hle_horizon_totals(nullptr, &after);
        EXPECT_EQ(after - before, c.expected);
        cpu.gpr[31] = kCaller;
    }
}

TEST_F(VsyncQueryTest, SiteListsIgnoreZeroDuplicatesAndOverflow) {
    psx_vsync_query_hle_add_event_horizon_site(0);
    psx_vsync_query_hle_add_event_horizon_site(0x80010000u);
    psx_vsync_query_hle_add_event_horizon_site(0x80010000u);
    EXPECT_TRUE(has(stats(), "\"horizon_sites\":1,"));
    for (uint32_t i = 1; i < 60; ++i) psx_vsync_query_hle_add_event_horizon_site(0x80010000u + 4 * i);
    EXPECT_TRUE(has(stats(), "\"horizon_sites\":48,"));
    EXPECT_TRUE(has(stats(), "\"extra_horizon_sites\":0,"));
}

TEST_F(VsyncQueryTest, SwitchesAndStatsText) {
    EXPECT_EQ(psx_vsync_query_hle_set_horizon_enabled(7), 1);
    EXPECT_EQ(psx_vsync_query_hle_set_enabled(0), 0);
    EXPECT_EQ(stats(),
              "\"enabled\":0,\"horizon_enabled\":1,\"extra_horizon_enabled\":1,\"horizon_any\":0,\"calls\":0,"
              "\"handled\":0,\"fallback_mode\":0,\"fallback_diagnostic\":0,\"fallback_layout\":0,"
              "\"horizon_sites\":0,\"horizon_hits\":0,\"horizon_cycles\":0,\"extra_horizon_sites\":0,"
              "\"extra_horizon_hits\":0,\"extra_horizon_cycles\":0");
    char small[12];
    const int32_t n = psx_vsync_query_hle_stats_json(small, sizeof small);
    EXPECT_GT(n, 11);
    EXPECT_EQ(std::string(small), "\"enabled\":0");
}
