// The core's own ports with nothing installed ("nothing here yet"), the per-owner store
// watchers, and the game-start detection the core keeps without a debugger.
#include "tests/core/bus_fixture.h"

#include "runtime/core/debug_tap.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/session_port.h"

using namespace bus_test;

namespace {

// Runs the core's debug, overlay and session entry points first with empty ports and then with
// small hand-filled tables. The fixture empties the ports before each body; a test then installs
// what it needs, drives a bus store, a register read or a function-trace call, and looks at the
// fake's call log or at statics its lambdas wrote. The ports, the listener and the registered CPU
// pointer are global, so order matters: a fake reset or a new tap install undoes part of an
// earlier setup.
class PortsTest : public BusTest {
protected:
    // The base goes first, so any port it leaves installed is gone again when the test body
    // starts.
    void SetUp() override {
        BusTest::SetUp();
        debug_tap_install(nullptr);
        overlay_port_install(nullptr);
        session_port_install(nullptr);
        memory_set_card_store_watch(nullptr);
    }
    // The listener and the CPU pointer are not ports. A test points debug_cpu_ptr at a CPUState on
    // its own stack, which would dangle if it were still set in the next test.
    void TearDown() override {
        game_start_set_listener(nullptr);
        debug_cpu_ptr = nullptr;
        BusTest::TearDown();  // installs the recording ports again
    }
};

TEST_F(PortsTest, EmptyPortsAnswerThatNothingHappened) {
    EXPECT_EQ(g_store_watch_armed, 0u);
    psx_write_word(0x80040010u, 0x22222222u);
    psx_write_byte(0x1F800004u, 0x33u);
    EXPECT_EQ(ram_word(0x40010), 0x22222222u);
    // Both stores above must land in memory without a single recorded call, one to main RAM and
    // one to the scratchpad.
    EXPECT_TRUE(kv_test::fake::calls().empty());

    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_EQ(psx_netplay_request_save(1), 0);
    EXPECT_EQ(psx_selfcheck_enabled(), 0);
    EXPECT_EQ(overlay_loader_dispatch(&g_psx_cpu, 0x80100000u), 0);
    // Starts at 7 so that the 0 checked below proves the call wrote the flag even with no overlay
    // port.
    int flag = 7;
    EXPECT_EQ(psx_overlay_resident_crc_at(0x80100000u, &flag), 0u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(crash_trace_dispatch_seq_get(), 0u);
    EXPECT_EQ(parity_trace_is_armed(), 0);

    // Without a debugger the guest registers come from the registered context.
    EXPECT_EQ(debug_guest_sp(), 0u);
    CPUState cpu{};
    // gpr 29 is sp and gpr 31 is ra in the MIPS register convention.
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80012340u;
    debug_cpu_ptr = &cpu;
    EXPECT_EQ(debug_guest_sp(), 0x801FFF00u);
    EXPECT_EQ(debug_guest_ra(), 0x80012340u);
}

// Every row makes one store to main RAM and one to the scratchpad. The expected lists are in call
// order: write_check, then parity, then card. For the scratchpad only write_check is told.
TEST_F(PortsTest, StoreWatchersAreToldOnlyWhileTheirOwnerIsArmed) {
    static const auto record_write_check = [](uint32_t a, uint32_t o, uint32_t v, uint32_t w) {
        kv_test::fake::record("write_check", 0, {a, o, v, w});
    };
    static const auto record_parity = [](uint32_t off, uint32_t w, uint32_t pc) { kv_test::fake::record("parity", 0, {off, w, pc}); };
    static const auto record_card = [](uint32_t off, uint32_t v, uint32_t w) {
        return (int)kv_test::fake::record("card", 0, {off, v, w});
    };
    struct Case {
        bool write_check, parity, card;
        std::vector<std::string> ram_store, scratch_store;
    };
    const Case cases[] = {
        {true, false, false, {"write_check"}, {"write_check"}},
        {false, true, false, {"parity"}, {}},
        {false, false, true, {"card"}, {}},
        {true, true, true, {"write_check", "parity", "card"}, {"write_check"}},
    };
    for (const Case& c : cases) {
        DebugTap tap{};
        if (c.write_check) tap.trace_write_check = record_write_check;
        if (c.parity) tap.parity_trace_note_write = record_parity;
        // The reset also empties the call log, which is why the second store below can be compared
        // on its own after arming again.
        const auto arm = [&] {
            kv_test::fake::reset();  // installs the recording ports again: replaced here
            debug_tap_install(&tap);
            // The unary plus turns the captureless lambda into a plain function pointer; a lambda
            // and nullptr have no common type for the conditional.
            memory_set_card_store_watch(c.card ? +record_card : nullptr);
        };
        arm();

        // No guest code runs here, so the store's pc is set by hand; the parity watcher gets it as
        // its third argument.
        g_debug_last_store_pc = 0x80012344u;
        psx_write_half(0x80000100u, 0xBEEFu);
        EXPECT_EQ(kv_test::fake::names(), c.ram_store) << c.write_check << c.parity << c.card;
        if (c.parity) {
            // The watcher gets a RAM offset, not the guest address: 0x80000100 arrives as 0x100,
            // with width 2 for the halfword.
            EXPECT_EQ(kv_test::fake::calls_named("parity").at(0).args, (std::vector<uint64_t>{0x100, 2, 0x80012344u}));
        }

        arm();
        psx_write_word(0x1F800010u, 1u);
        EXPECT_EQ(kv_test::fake::names(), c.scratch_store) << c.write_check << c.parity << c.card;
    }

    debug_tap_install(nullptr);
    memory_set_card_store_watch(nullptr);
    EXPECT_EQ(g_store_watch_armed, 0u);
}

TEST_F(PortsTest, GameStartsOnceWhenTheGuestFirstReachesTheEntry) {
    // Captureless lambdas can reach only statics. They are zeroed by hand because they keep their
    // values if the test is repeated in one process.
    static int s_starts = 0;
    static uint32_t s_mod_entry = 0;
    s_starts = 0;
    s_mod_entry = 0;
    game_start_set_listener([] { ++s_starts; });
    SessionPort session{};
    session.mod_on_dispatch = [](uint32_t addr) { s_mod_entry = addr; };
    session_port_install(&session);
    CPUState cpu{};

    fntrace_record(&cpu, 0x80010000u);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "not armed";

    // Arms the detection with the entry address. A dispatch to another address, 0x80020000, must
    // leave it waiting.
    fntrace_set_game_range(0x80010000u, 0);
    fntrace_record(&cpu, 0x80020000u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    fntrace_record(&cpu, 0xA0010000u);  // the same physical address through KSEG1
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(s_starts, 1);
    EXPECT_EQ(s_mod_entry, 0xA0010000u) << "the mods hear the entry as dispatched";
    // Neither route to the detection, the direct call or the trace, may report the start a second
    // time.
    fntrace_maybe_mark_game_started(&cpu, 0x80010000u);
    fntrace_record(&cpu, 0x80010000u);
    EXPECT_EQ(s_starts, 1) << "the listener hears the start once";

    fntrace_set_game_range(0x80030000u, 0);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "arming again waits for the new entry";
    // Installing a tap, even a null one, drops the armed entry, so the range has to be set after
    // the install, not before it.
    debug_tap_install(nullptr);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    fntrace_record(&cpu, 0x80030000u);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "a power-on's install disarms the detection";
}

TEST_F(PortsTest, TheFunctionTraceHandsEveryDispatchToTheTextTranslation) {
    static CPUState* s_cpu = nullptr;
    static uint32_t s_addr = 0;
    CPUState cpu{};
    fntrace_record(&cpu, 0x80011110u);  // an empty slot: nothing to call
    SessionPort session{};
    session.text_xlate_on_dispatch = [](CPUState* c, uint32_t addr) {
        s_cpu = c;
        s_addr = addr;
    };
    session_port_install(&session);
    fntrace_record(&cpu, 0x80012340u);
    EXPECT_EQ(s_cpu, &cpu);
    EXPECT_EQ(s_addr, 0x80012340u);
    session_port_install(nullptr);
}

// The first round of reads must log nothing and the second exactly one call for each device, so
// the count of 1 shows the port is back.
TEST_F(PortsTest, FakeResetPutsTheRecordingDevicesBack) {
    const struct {
        uint32_t addr;
        const char* call;
    } regs[] = {{0x1F801044u, "sio_read"}, {0x1F801800u, "cdrom_read"}, {0x1F801824u, "mdec_read"}, {0x1F801DAAu, "spu_read"}};
    device_ports_install({});
    for (const auto& r : regs) mmio_read32(r.addr);
    for (const auto& r : regs) EXPECT_EQ(kv_test::fake::count(r.call), 0u) << r.call;
    kv_test::fake::reset();
    for (const auto& r : regs) mmio_read32(r.addr);
    for (const auto& r : regs) EXPECT_EQ(kv_test::fake::count(r.call), 1u) << r.call;
}

TEST_F(PortsTest, AnInstalledDebuggerTakesTheFunctionTraceOver) {
    static uint32_t s_traced = 0;
    DebugTap tap{};
    tap.fntrace_record = [](CPUState*, uint32_t addr) { s_traced = addr; };
    tap.fntrace_is_game_started = [] { return 1; };
    debug_tap_install(&tap);
    // The null CPU is fine because the tap's lambda ignores it. The 1 below can only come from the
    // tap, since no game range was armed in this test.
    fntrace_record(nullptr, 0x80055550u);
    EXPECT_EQ(s_traced, 0x80055550u);
    EXPECT_EQ(fntrace_is_game_started(), 1);
}

}  // namespace
