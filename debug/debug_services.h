// Debug server and diagnostics operations that the guest machine core calls.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// The CPU context registered for inspection; null until registered.
extern CPUState* debug_cpu_ptr;
// Emulated frames, advanced once per guest vertical blank.
extern uint64_t s_frame_count;
// Set while the debug server watches word reads of RAM.
extern int g_ram_read_watch_active;

uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

void debug_server_log_probe(CPUState* cpu, uint32_t site);
void debug_server_log_restore_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb);
void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb, uint32_t addr);
void debug_server_poll(void);
void debug_server_wait_if_paused(void);
void debug_server_trace_dispatch(uint32_t key);
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width);
void debug_server_trace_ram_read_watch(uint32_t ram_off, uint32_t value);
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width);

// Guest r31 and r29 of the registered context, 0 when none is registered.
uint32_t debug_guest_ra(void);
uint32_t debug_guest_sp(void);

void device_trace_note(uint32_t source, uint32_t value);
void event_ring_record(uint16_t kind, uint8_t mode);
void event_ring_record_aux(uint16_t kind, uint8_t mode, uint32_t value);

// Arms the game-start detection with the game's entry address (0: off).
void fntrace_set_game_range(uint32_t entry, uint64_t unused);
int fntrace_is_game_started(void);
void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc);
void fntrace_record(CPUState* cpu, uint32_t addr);

typedef uint32_t (*ParityReadFn)(uint32_t addr);
int parity_trace_is_armed(void);
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t addr,
                         ParityReadFn read_fn, CPUState* cpu);
void parity_trace_note_write(uint32_t ram_off, uint32_t width, uint32_t pc);

void psx_unknown_dispatch_record(uint32_t addr, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
void starvation_watchdog_check(void);

}  // extern "C"
