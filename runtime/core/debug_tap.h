// The debugger's taps into the machine core: bus, dispatch and thread traces, the event ring,
// the function trace and the watchdog. The core declares them and calls them through one
// table that the debugger (or a test's recording fake) installs. With a slot empty the call
// is one untaken branch and answers "nothing happened"; the function trace then keeps only
// the game-start detection, which the core itself needs.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/ports.h"
#include "runtime/core/session_port.h"

typedef uint32_t (*ParityReadFn)(uint32_t addr);

struct DebugTap {
    uint64_t (*dispatch_seq_get)(void);
    uint32_t (*dispatch_ring_get)(uint32_t index);
    void (*log_probe)(CPUState* cpu, uint32_t site);
    void (*log_restore_event)(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb);
    void (*log_thread_event)(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb, uint32_t addr);
    void (*poll)(void);
    void (*wait_if_paused)(void);
    void (*trace_dispatch)(uint32_t key);
    void (*trace_mmio_read)(uint32_t addr, uint32_t value, uint32_t width);
    void (*trace_mmio_write)(uint32_t addr, uint32_t value, uint32_t width);
    void (*trace_ram_read_watch)(uint32_t ram_off, uint32_t value);
    // Every guest store to RAM or the scratchpad, before it lands.
    void (*trace_write_check)(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width);
    uint32_t (*guest_ra)(void);
    uint32_t (*guest_sp)(void);
    void (*device_trace_note)(uint32_t source, uint32_t value);
    void (*event_ring_record)(uint16_t kind, uint8_t mode);
    void (*event_ring_record_aux)(uint16_t kind, uint8_t mode, uint32_t value);
    // The function trace; each empty slot falls back to the core's game-start detection.
    void (*fntrace_set_game_range)(uint32_t entry, uint64_t unused);
    int (*fntrace_is_game_started)(void);
    void (*fntrace_maybe_mark_game_started)(CPUState* cpu, uint32_t pc);
    void (*fntrace_record)(CPUState* cpu, uint32_t addr);
    int (*parity_trace_is_armed)(void);
    void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t addr,
                                ParityReadFn read_fn, CPUState* cpu);
    // Every guest store to RAM, with the pc that made it.
    void (*parity_trace_note_write)(uint32_t ram_off, uint32_t width, uint32_t pc);
    void (*unknown_dispatch_record)(uint32_t addr, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
    void (*starvation_watchdog_check)(void);
    // Every dispatch of the dirty-RAM dispatcher (the cycle watch and the dirty break); the
    // result tells whether a break fired.
    int (*dirty_dispatch)(uint32_t address, const CPUState* ctx);
};

// Installs the debugger's taps (copied); null empties every slot. Machine power-on selects
// them; the function trace's game-start state is cleared by each install.
void debug_tap_install(const DebugTap* tap);

extern "C" {

// The installed taps, read by the calls below.
extern DebugTap g_debug_tap;

// The CPU context registered for inspection; null until registered.
extern CPUState* debug_cpu_ptr;
// Emulated frames, advanced once per guest vertical blank.
extern uint64_t s_frame_count;
// Set while the debug server watches word reads of RAM.
extern int g_ram_read_watch_active;

// The core's game-start detection: armed with the game's entry (physical, 0: off), set once
// the guest first reaches it.
struct GameStartState {
    uint32_t entry_phys;
    int started;
};
extern GameStartState g_game_start;
// Called once when the game starts (the CD-ROM drive takes its game speed then); null: none.
void game_start_set_listener(void (*on_start)(void));

void fntrace_set_game_range(uint32_t entry, uint64_t unused);
void fntrace_maybe_mark_game_started(CPUState* cpu, uint32_t pc);
// Marks the game started at `pc`: the mods' entry hook and the start listener run once.
void game_start_mark(uint32_t pc);

inline int fntrace_is_game_started(void) {
    if (__builtin_expect(g_debug_tap.fntrace_is_game_started != nullptr, 0)) return g_debug_tap.fntrace_is_game_started();
    return g_game_start.started;
}
// The debugger's function trace calls the session's dispatch hooks itself.
inline void fntrace_record(CPUState* cpu, uint32_t addr) {
    if (__builtin_expect(g_debug_tap.fntrace_record != nullptr, 0)) return g_debug_tap.fntrace_record(cpu, addr);
    if (__builtin_expect(g_game_start.entry_phys != 0 && !g_game_start.started, 0))
        fntrace_maybe_mark_game_started(cpu, addr);
    text_xlate_on_dispatch(cpu, addr);
}

// Guest r31 and r29 of the registered context, 0 when none is registered.
inline uint32_t debug_guest_ra(void) {
    if (g_debug_tap.guest_ra) return g_debug_tap.guest_ra();
    return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0;
}
inline uint32_t debug_guest_sp(void) {
    if (g_debug_tap.guest_sp) return g_debug_tap.guest_sp();
    return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0;
}

inline uint64_t crash_trace_dispatch_seq_get(void) { return KV_PORT_ANSWER(g_debug_tap, dispatch_seq_get, 0); }
inline uint32_t crash_trace_dispatch_ring_get(uint32_t index) { return KV_PORT_ANSWER(g_debug_tap, dispatch_ring_get, 0, index); }
inline void debug_server_log_probe(CPUState* cpu, uint32_t site) { KV_PORT_CALL(g_debug_tap, log_probe, cpu, site); }
inline void debug_server_log_restore_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb) {
    KV_PORT_CALL(g_debug_tap, log_restore_event, kind, cpu, from_tcb, to_tcb);
}
inline void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t from_tcb, uint32_t to_tcb, uint32_t addr) {
    KV_PORT_CALL(g_debug_tap, log_thread_event, kind, cpu, from_tcb, to_tcb, addr);
}
inline void debug_server_poll(void) { KV_PORT_CALL(g_debug_tap, poll); }
inline void debug_server_wait_if_paused(void) { KV_PORT_CALL(g_debug_tap, wait_if_paused); }
inline void debug_server_trace_dispatch(uint32_t key) { KV_PORT_CALL(g_debug_tap, trace_dispatch, key); }
inline void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width) {
    KV_PORT_CALL(g_debug_tap, trace_mmio_read, addr, value, width);
}
inline void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width) {
    KV_PORT_CALL(g_debug_tap, trace_mmio_write, addr, value, width);
}
inline void debug_server_trace_ram_read_watch(uint32_t ram_off, uint32_t value) {
    KV_PORT_CALL(g_debug_tap, trace_ram_read_watch, ram_off, value);
}
inline void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value, uint32_t width) {
    KV_PORT_CALL(g_debug_tap, trace_write_check, addr, old_value, new_value, width);
}
inline void device_trace_note(uint32_t source, uint32_t value) { KV_PORT_CALL(g_debug_tap, device_trace_note, source, value); }
inline void event_ring_record(uint16_t kind, uint8_t mode) { KV_PORT_CALL(g_debug_tap, event_ring_record, kind, mode); }
inline void event_ring_record_aux(uint16_t kind, uint8_t mode, uint32_t value) {
    KV_PORT_CALL(g_debug_tap, event_ring_record_aux, kind, mode, value);
}
inline int parity_trace_is_armed(void) { return KV_PORT_ANSWER(g_debug_tap, parity_trace_is_armed, 0); }
inline void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t addr,
                                ParityReadFn read_fn, CPUState* cpu) {
    KV_PORT_CALL(g_debug_tap, parity_trace_record, kind, pc, ra, sp, addr, read_fn, cpu);
}
inline void parity_trace_note_write(uint32_t ram_off, uint32_t width, uint32_t pc) {
    KV_PORT_CALL(g_debug_tap, parity_trace_note_write, ram_off, width, pc);
}
inline void psx_unknown_dispatch_record(uint32_t addr, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1) {
    KV_PORT_CALL(g_debug_tap, unknown_dispatch_record, addr, key, ra, a0, a1);
}
inline void starvation_watchdog_check(void) { KV_PORT_CALL(g_debug_tap, starvation_watchdog_check); }
inline int debug_dirty_dispatch_note(uint32_t address, const CPUState* ctx) {
    return KV_PORT_ANSWER(g_debug_tap, dirty_dispatch, 0, address, ctx);
}

}  // extern "C"
