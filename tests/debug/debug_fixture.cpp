/*
 * Gives a trace test a machine in a known state and undoes the process-wide changes afterwards.
 * SetUp installs the host port before power-on, then clears RAM and the trace states, and last
 * moves into a temporary folder. TearDown leaves that folder first and then uninstalls the tap and
 * the port.
 */
#include "tests/debug/debug_fixture.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "debug/freeze/freeze_watchdog.h"
#include "debug/traces/debug_hooks.h"
#include "debug/traces/event_ring.h"
#include "debug/traces/fntrace.h"
#include "debug/traces/frame_recorder.h"
#include "debug/traces/parity_trace.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/machine.h"
#include "runtime/core/memory.h"
#include "runtime/core/ports.h"
#include "runtime/devices/machine_devices.h"

namespace {

// A fatal halt becomes an exception the test framework can report. A null message gets a text of
// its own, since runtime_error must not be built from null.
[[noreturn]] void throw_fatal(const char* message) { throw std::runtime_error(message ? message : "fatal halt"); }
const HostPort kPort{throw_fatal, nullptr};

}  // namespace

namespace debug_test {

void TracesTest::SetUp() {
    host_port_install(&kPort);
    MachinePowerOn power;
    power.devices = machine_devices();
    power.cpu = &cpu;
    power.debug = kv::debug::traces_tap();
    std::string err;
    ASSERT_TRUE(machine_power_on(power, &err)) << err;
    std::memset(memory_get_ram_ptr(), 0, 2u << 20);
    s_frame_count = 0;
    debug_hooks_reset_for_tests();
    fntrace_reset_for_tests();
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    parity_trace_reset();
    parity_trace_arm(0);
    device_trace_reset();
    device_trace_arm(0);
    event_ring_clear();
    frame_recorder_reset();
    kv::debug::freeze_reset_for_tests();
    dir = std::make_unique<TempDir>();
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir->path());
}

void TracesTest::TearDown() {
    // The folder must not be the working folder when it is removed.
    std::filesystem::current_path(old_cwd);
    dir.reset();
    debug_tap_install(nullptr);
    host_port_install(nullptr);
}

void TracesTest::dispatch(uint32_t target, uint32_t ra, uint32_t sp) {
    // On MIPS, register 31 is the return address and 29 the stack pointer.
    cpu.gpr[31] = ra;
    cpu.gpr[29] = sp;
    fntrace_record(&cpu, target);
}

}  // namespace debug_test
