// What the core asks of the play session around it: the mods' hooks, the netplay session and
// its rollback, the self-check, and the save-state layer's polls at safe points. The core
// declares the table and calls it; the program (or a test's recording fake) installs it at
// machine power-on. An empty slot answers "no plug-ins, no session, nothing pending" at the
// cost of one untaken branch.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/ports.h"

struct SessionPort {
    // Mods.
    void (*mod_function_entry)(CPUState* cpu, uint32_t entry);
    void (*mod_on_vblank)(void);
    void (*text_xlate_vram_upload)(int32_t x, int32_t y, int32_t w, int32_t h);
    void (*mod_on_savestate_loaded)(void);
    // Netplay.
    int (*netplay_active)(void);
    void (*netplay_poll_snap)(CPUState* cpu, uint32_t resume_pc);
    void (*netplay_pump)(void);
    void (*netplay_rb_flush_resume)(CPUState* cpu, uint32_t pc);
    int (*netplay_rb_recover_null_pc)(CPUState* cpu, uint32_t* out);
    uint32_t (*netplay_rb_sticky_bb_pc)(void);
    void (*netplay_soft_exit)(const char* reason);
    int (*netplay_is_host)(void);
    int (*netplay_request_save)(int slot);
    int (*netplay_request_load)(int slot);
    void (*netplay_on_rb_snap_loaded)(void);
    // The session's simulation tick (0 without one), whether rollback is resimulating, and
    // whether the CD-ROM command log for bisection is on at this tick.
    uint32_t (*netplay_sim_tick)(void);
    int (*netplay_is_resimulating)(void);
    int (*netplay_cd_bisect_active)(void);
    // Self-check.
    int (*selfcheck_enabled)(void);
    void (*selfcheck_poll)(CPUState* cpu, uint32_t resume_pc);
    // The save-state layer: a pending save or load carried out at a safe point (a load
    // continues the guest at the loaded address and does not return).
    void (*savestate_poll)(CPUState* cpu, uint32_t resume_pc);
    void (*rewind_poll)(CPUState* cpu, uint32_t resume_pc);
    // Mods: called once, with the address at which the game starts, before its first
    // instruction runs (the plan's entry writes land there).
    void (*mod_on_dispatch)(uint32_t addr);
    // The text translation's per-dispatch hook.
    void (*text_xlate_on_dispatch)(CPUState* cpu, uint32_t target);
};

// Installs the session's services (copied); null empties every slot. Selected at machine
// power-on.
void session_port_install(const SessionPort* port);

extern "C" {

extern SessionPort g_session_port;

// Runs the function-entry plug-in hooks registered for exactly this guest address (called by
// translated code at the entries the title hooks).
void psx_mod_function_entry(CPUState* cpu, uint32_t entry);

// The mods' per-frame hooks, run at every vertical blank before its interrupt.
inline void mod_runtime_on_vblank(void) { KV_PORT_CALL(g_session_port, mod_on_vblank); }
// After a CPU-to-VRAM upload of this rectangle: the text translation's glyph patches over it.
inline void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
    KV_PORT_CALL(g_session_port, text_xlate_vram_upload, x, y, w, h);
}
// After a state load: checks the guarded writes against the restored RAM again and applies
// the main-executable writes again.
inline void mod_runtime_on_savestate_loaded(void) { KV_PORT_CALL(g_session_port, mod_on_savestate_loaded); }

// The mods' and the text translation's per-dispatch hooks.
inline void mod_runtime_on_dispatch(uint32_t target) { KV_PORT_CALL(g_session_port, mod_on_dispatch, target); }
inline void text_xlate_on_dispatch(CPUState* cpu, uint32_t target) {
    KV_PORT_CALL(g_session_port, text_xlate_on_dispatch, cpu, target);
}

inline int psx_netplay_active(void) { return KV_PORT_ANSWER(g_session_port, netplay_active, 0); }
inline void psx_netplay_poll_snap(CPUState* cpu, uint32_t resume_pc) { KV_PORT_CALL(g_session_port, netplay_poll_snap, cpu, resume_pc); }
inline void psx_netplay_pump(void) { KV_PORT_CALL(g_session_port, netplay_pump); }
// Drops the open cycle batch and continues the guest at the rollback's pc.
inline void psx_netplay_rb_flush_resume(CPUState* cpu, uint32_t pc) { KV_PORT_CALL(g_session_port, netplay_rb_flush_resume, cpu, pc); }
// 1 with a plausible resume address stored in out, else 0.
inline int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out) {
    return KV_PORT_ANSWER(g_session_port, netplay_rb_recover_null_pc, 0, cpu, out);
}
// The last known safe guest block address kept by the rollback driver, 0 when none.
inline uint32_t psx_netplay_rb_sticky_bb_pc(void) { return KV_PORT_ANSWER(g_session_port, netplay_rb_sticky_bb_pc, 0u); }
// Ends a netplay match (records the reason as exit origin).
inline void netplay_soft_exit(const char* reason) { KV_PORT_CALL(g_session_port, netplay_soft_exit, reason); }
// 1 on the hosting peer of a session.
inline int psx_netplay_is_host(void) { return KV_PORT_ANSWER(g_session_port, netplay_is_host, 0); }
// The host's synchronised save and load of a slot during a session; 0 when refused.
inline int psx_netplay_request_save(int slot) { return KV_PORT_ANSWER(g_session_port, netplay_request_save, 0, slot); }
inline int psx_netplay_request_load(int slot) { return KV_PORT_ANSWER(g_session_port, netplay_request_load, 0, slot); }
// After a rollback snapshot load: primes the session's pad state again.
inline void psx_netplay_on_rb_snap_loaded(void) { KV_PORT_CALL(g_session_port, netplay_on_rb_snap_loaded); }
// The session's tick, its resimulation and its CD command log gate, as the drive asks them.
inline uint32_t psx_netplay_port_sim_tick(void) { return KV_PORT_ANSWER(g_session_port, netplay_sim_tick, 0u); }
inline int psx_netplay_port_is_resimulating(void) {
    return KV_PORT_ANSWER(g_session_port, netplay_is_resimulating, 0);
}
inline int psx_netplay_cd_bisect_active(void) { return KV_PORT_ANSWER(g_session_port, netplay_cd_bisect_active, 0); }
inline int psx_selfcheck_enabled(void) { return KV_PORT_ANSWER(g_session_port, selfcheck_enabled, 0); }
inline void psx_selfcheck_poll(CPUState* cpu, uint32_t resume_pc) { KV_PORT_CALL(g_session_port, selfcheck_poll, cpu, resume_pc); }

}  // extern "C"
