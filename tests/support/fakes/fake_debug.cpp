#include "debug/debug_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_fake::ptr_arg;
using kv_fake::record;

extern "C" {

CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int g_ram_read_watch_active = 0;

uint64_t crash_trace_dispatch_seq_get(void) { return record("crash_trace_dispatch_seq_get", 0, {}); }
uint32_t crash_trace_dispatch_ring_get(uint32_t index) { return (uint32_t)record("crash_trace_dispatch_ring_get", 0, {index}); }

void debug_server_log_probe(CPUState* cpu, uint32_t site) { record("debug_server_log_probe", 0, {ptr_arg(cpu), site}); }
void debug_server_log_restore_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb) {
    record("debug_server_log_restore_event", 0, {(uint64_t)kind, ptr_arg(cpu), from_tcb, to_tcb});
}
void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb, uint32_t addr) {
    record("debug_server_log_thread_event", 0, {(uint64_t)kind, ptr_arg(cpu), from_tcb, to_tcb, addr});
}
void debug_server_poll(void) { record("debug_server_poll", 0, {}); }
void debug_server_wait_if_paused(void) { record("debug_server_wait_if_paused", 0, {}); }
void debug_server_trace_dispatch(uint32_t key) { record("debug_server_trace_dispatch", 0, {key}); }
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width) {
    record("debug_server_trace_mmio_read", 0, {addr, value, width});
}
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width) {
    record("debug_server_trace_mmio_write", 0, {addr, value, width});
}
void debug_server_trace_ram_read_watch(uint32_t ram_off, uint32_t value) {
    record("debug_server_trace_ram_read_watch", 0, {ram_off, value});
}
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width) {
    record("debug_server_trace_write_check", 0, {addr, old_value, new_value, width});
}

uint32_t debug_guest_ra(void) { return (uint32_t)record("debug_guest_ra", 0, {}); }
uint32_t debug_guest_sp(void) { return (uint32_t)record("debug_guest_sp", 0, {}); }
void device_trace_note(uint32_t source, uint32_t value) { record("device_trace_note", 0, {source, value}); }
void event_ring_record(uint16_t kind, uint8_t mode) { record("event_ring_record", 0, {kind, mode}); }
void event_ring_record_aux(uint16_t kind, uint8_t mode, uint32_t value) { record("event_ring_record_aux", 0, {kind, mode, value}); }

void fntrace_set_game_range(uint32_t entry, uint64_t unused) { record("fntrace_set_game_range", 0, {entry, uint32_t(unused)}); }
int fntrace_is_game_started(void) { return (int)record("fntrace_is_game_started", 0, {}); }
void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc) { record("fntrace_maybe_mark_game_started", 0, {ptr_arg(cpu), pc}); }
void fntrace_record(CPUState* cpu, uint32_t addr) { record("fntrace_record", 0, {ptr_arg(cpu), addr}); }

int parity_trace_is_armed(void) { return (int)record("parity_trace_is_armed", 0, {}); }
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t addr, ParityReadFn read_fn,
                         CPUState* cpu) {
    record("parity_trace_record", 0, {kind, pc, ra, sp, addr, ptr_arg(reinterpret_cast<const void*>(read_fn)), ptr_arg(cpu)});
}
void parity_trace_note_write(uint32_t ram_off, uint32_t width, uint32_t pc) { record("parity_trace_note_write", 0, {ram_off, width, pc}); }

void psx_unknown_dispatch_record(uint32_t addr, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1) {
    record("psx_unknown_dispatch_record", 0, {addr, key, ra, a0, a1});
}
void starvation_watchdog_check(void) { record("starvation_watchdog_check", 0, {}); }

}  // extern "C"
