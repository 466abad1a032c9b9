// The recording debugger: every tap of the core logged with its arguments, results from the
// test's settings. Installed before any test runs and again by every kv_test::fake::reset().
#include "runtime/core/debug_tap.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/fakes_ports/fake_ports.h"

namespace {

using kv_test::fake::ptr_arg;
using kv_test::fake::record;

// Entries are matched to the members of DebugTap by position. The MMIO read and write taps, for
// example, share a signature, so swapping them would compile and only show up as wrong names in
// the log. The last entry is null, so a caller has to test it before calling.
const DebugTap kTap{
    [] { return record("crash_trace_dispatch_seq_get", 0, {}); },
    [](uint32_t index) { return (uint32_t)record("crash_trace_dispatch_ring_get", 0, {index}); },
    [](CPUState* cpu, uint32_t site) { record("debug_server_log_probe", 0, {ptr_arg(cpu), site}); },
    [](int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb) {
        // kind is signed and needs the cast to enter a list of unsigned words. A kind of -1 would
        // be logged as 0xFFFFFFFFFFFFFFFF, not as 0xFFFFFFFF.
        record("debug_server_log_restore_event", 0, {(uint64_t)kind, ptr_arg(cpu), from_tcb, to_tcb});
    },
    [](int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb, uint32_t addr) {
        // Takes the same leading arguments as the restore event, with the address added at the
        // end, so the first four positions in the log can be compared alike.
        record("debug_server_log_thread_event", 0, {(uint64_t)kind, ptr_arg(cpu), from_tcb, to_tcb, addr});
    },
    [] { record("debug_server_poll", 0, {}); },
    [] { record("debug_server_wait_if_paused", 0, {}); },
    [](uint32_t key) { record("debug_server_trace_dispatch", 0, {key}); },
    [](uint32_t addr, uint32_t value, uint32_t width) { record("debug_server_trace_mmio_read", 0, {addr, value, width}); },
    [](uint32_t addr, uint32_t value, uint32_t width) { record("debug_server_trace_mmio_write", 0, {addr, value, width}); },
    [](uint32_t ram_off, uint32_t value) { record("debug_server_trace_ram_read_watch", 0, {ram_off, value}); },
    [](uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width) {
        // Both values come from the caller. The tap reads no guest memory, so the log shows what
        // the core claimed was there before the store.
        record("debug_server_trace_write_check", 0, {addr, old_value, new_value, width});
    },
    [] { return (uint32_t)record("debug_guest_ra", 0, {}); },
    [] { return (uint32_t)record("debug_guest_sp", 0, {}); },
    [](uint32_t source, uint32_t value) { record("device_trace_note", 0, {source, value}); },
    [](uint16_t kind, uint8_t mode) { record("event_ring_record", 0, {kind, mode}); },
    [](uint16_t kind, uint8_t mode, uint32_t value) { record("event_ring_record_aux", 0, {kind, mode, value}); },
    [](uint32_t entry, uint64_t unused) { record("fntrace_set_game_range", 0, {entry, uint32_t(unused)}); },
    [] { return (int)record("fntrace_is_game_started", 0, {}); },
    [](CPUState* cpu, uint32_t pc) { record("fntrace_maybe_mark_game_started", 0, {ptr_arg(cpu), pc}); },
    [](CPUState* cpu, uint32_t addr) { record("fntrace_record", 0, {ptr_arg(cpu), addr}); },
    [] { return (int)record("parity_trace_is_armed", 0, {}); },
    [](uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t addr, ParityReadFn read_fn, CPUState* cpu) {
        // read_fn is a function pointer, which does not convert to an object pointer by itself,
        // hence the reinterpret_cast. It is logged but not called, so recording causes no guest
        // reads.
        record("parity_trace_record", 0,
               {kind, pc, ra, sp, addr, ptr_arg(reinterpret_cast<const void*>(read_fn)), ptr_arg(cpu)});
    },
    [](uint32_t ram_off, uint32_t width, uint32_t pc) { record("parity_trace_note_write", 0, {ram_off, width, pc}); },
    [](uint32_t addr, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1) {
        // All five values are taken as passed. The return address and the two arguments are not
        // fetched from a CPU here, so the caller must supply them.
        record("psx_unknown_dispatch_record", 0, {addr, key, ra, a0, a1});
    },
    [] { record("starvation_watchdog_check", 0, {}); },
    nullptr,  // dirty-RAM dispatches are not recorded
};

}  // namespace

namespace kv_test::fake {

// Gives install_ports() the table, which is otherwise hidden in this file's unnamed namespace.
const DebugTap* debug_tap() { return &kTap; }

}  // namespace kv_test::fake
