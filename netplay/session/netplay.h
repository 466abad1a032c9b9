// The netplay session driver: the settings record of a match, the one session of the process
// (start, roles, sandboxes, shutdown), lockstep admission with pad staging and starvation, the
// memory-card, save and load barriers, and the diagnostics. Main thread only.
//
// Seams for the rollback side (not part of this library yet): `g_np.rollback` is set from
// `PsxNetplayConfig::mode`; every place that a rollback driver takes over is marked with
// "rollback:" in netplay.cpp and lockstep.cpp (admission, frame finish, the pump's wire
// reconciliation). Until then a rollback request plays in lockstep with a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/sio/sio.h"

struct RNetSession;

extern "C" {

struct PsxNetplayConfig {
    int32_t enabled;
    int32_t slot;
    int32_t spectator;
    int32_t relay_slot;
    int32_t host_spectates;
    int32_t port_map_valid;
    int32_t port_of_slot[3];
    int32_t slots;
    int32_t player_count;
    uint32_t occupied_mask;
    int32_t input_player;
    int32_t delay;
    int32_t prediction;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t transport;  // 0 direct, 1 ICE, 2 LAN
    int32_t mode;       // 0 lockstep, 1 rollback
    int32_t guest_memcard;
    uint32_t session;
    char bind[64];
    char peer[64];
};

void psx_netplay_config_defaults(PsxNetplayConfig* cfg);
void psx_netplay_apply_env(PsxNetplayConfig* cfg);
// The unsigned decimal value of a netplay switch by its name, or the default when unset or empty.
uint32_t env_u(const char* name, uint32_t dflt);

// What the driver needs of the program around it. Every slot may be null.
struct PsxNetplayHostHooks {
    // Headless run: no window, no devices.
    int (*headless)(void);
    // Samples local player `player`'s device for seat `seat`; 1 with a sample.
    int (*capture_pad)(int player, int seat, PsxNetPad* out);
    // Window events while the barrier waits: 0 nothing, 1 quit, 2 Escape.
    int (*drain_events)(void);
    void (*refresh_gamepads)(void);
    // Re-presents the last frame (at most once per frame period).
    void (*hold_present)(void);
    // The netplay GPU mode (software or dual raster) at session start.
    void (*force_sw_gpu)(void);
    // Ends the process after a match: records the reason, shuts the runtime down, exits with status.
    void (*end_process)(const char* reason, int status);
    // Scripted input for a local player at a frame; 1 when a script feeds that player.
    int (*scripted_pad)(int player, uint32_t frame, PsxNetPad* out);
    // Forgets the compiled-overlay loader's misses (after a state load, a reset, the match end).
    void (*clear_lazy_miss)(void);
};
void psx_netplay_set_host_hooks(const PsxNetplayHostHooks* hooks);

// The text both peers must agree on before the first tick (the disc and the BIOS); a peer
// whose text differs ends the start with both texts.
void psx_netplay_set_identity(const char* text);

// ---- Session start, roles and shutdown
int psx_netplay_start(const PsxNetplayConfig* cfg);
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
void psx_netplay_bind_guest_saves(void);
void psx_netplay_bind_cpu(CPUState* cpu);
// Ends netplay from the frame loop. A reason that is a failure ends the process with status 1,
// a window close or Escape with 0.
void netplay_soft_exit_impl(const char* reason);
// 1 for the reasons that end a match on a failure.
int psx_netplay_reason_is_failure(const char* reason);
// The guest ended by itself during a match: keeps answering the peer until it has its last
// inputs and confirmations (at most a few seconds), then says goodbye and shuts down.
void psx_netplay_finish_match(void);
// Rollback: the guest ended; 1 when a correction of its last ticks was loaded and the guest
// must run again, 0 when the match can finish.
int psx_netplay_guest_ended(void);
void psx_netplay_touch_peer_liveness(void);
uint32_t psx_netplay_running_liveness_timeout_ms(void);
int psx_netplay_peer_disconnected(uint32_t timeout_ms);

int psx_netplay_active_impl(void);
// Pad continuity after a rollback snapshot load (the presentation side calls it).
void psx_netplay_on_rb_snap_loaded_impl(void);
// The digest fork's recovery counts its persistence afresh from the current tick.
void psx_netplay_hc_fork_recovery_restart(void);
int psx_netplay_is_running(void);
int psx_netplay_is_host_impl(void);
int psx_netplay_is_spectator(void);
int psx_netplay_host_spectates(void);
int psx_netplay_local_slot(void);
int psx_netplay_input_player(void);
const char* psx_netplay_transport_name(void);
int psx_netplay_ice_failed(void);
uint32_t psx_netplay_sim_tick(void);
int psx_netplay_input_delay(void);
int psx_netplay_remote_lead(void);
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash);
int psx_netplay_wait_recv(int ms);
int psx_netplay_is_resimulating(void);
int psx_netplay_rollback_mode(void);
int psx_netplay_in_load_barrier(void);
int psx_netplay_consume_load_apply_failed(void);
int psx_netplay_diag_snapshot(char* text, size_t size, int* seats, int* players);
void psx_netplay_release_pads(void);
// The session object (tests and diagnostics).
RNetSession* psx_netplay_session(void);

// ---- Lockstep admission and pad staging
void netplay_barrier_admit(int pad_override);
int psx_netplay_poll_admit(void);
void psx_netplay_stage_local(const PsxNetPad* pad);
int psx_netplay_needs_local_sample(void);
int psx_netplay_live_pad_buttons(uint16_t* out);
void psx_netplay_normalize_pad(PsxNetPad* pad);
void psx_netplay_finish_frame(void);
int psx_netplay_catchup_budget(void);
int psx_netplay_catchup_consume_frame(void);
// PSX_NETPLAY_TIMING: what the barrier measured since the last call (then cleared); 0 when
// the switch is off.
struct PsxNetplayTiming {
    uint64_t frames, guest_ms, admit_ms, replay_ticks;
};
int psx_netplay_timing_take(PsxNetplayTiming* out);
void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* tick, int32_t* remote_lead);
// Pad port of a seat (-1 when it has none) and the number of ports the seats use.
int np_port_of_seat(int seat);
int np_pad_count(int seats);

// ---- Barriers
void psx_netplay_pump_impl(void);
int psx_netplay_request_save_impl(int slot);
int psx_netplay_request_load_impl(int slot);

// ---- Diagnostics
void psx_netplay_diag_tick(void);
const char* np_diag_ice_nat(const char* path);
// Escapes a text for the diagnostics file into out (never more than limit characters).
void np_diag_escape(const char* in, char* out, size_t limit);
int np_delay_sync_diag_enabled(void);
// Pad log and trace (PSX_RB_PAD_LOG, PSX_RB_PAD_TRACE, each exactly "1").
int np_pad_diag_enabled(void);
const char* np_pad_trace_ctx(void);
void np_pad_log_edge(const char* source, int seat, uint32_t tick, uint16_t old_buttons, uint16_t new_buttons);
void np_pad_trace_start_down(const char* source, uint32_t tick);
void np_pad_trace_start_up(uint32_t tick);
// Device line after each local sample of the barrier: the player read, whether the other
// player's device stood in, whether the device's own Start control is down.
void psx_netplay_pad_trace_dev(int card, int fallback, int sdl_start, uint16_t buttons);
// A staged sample (new_latch 1) or a later sample within a latched tick (0).
void np_pad_trace_stage(const PsxNetPad* pad, int new_latch);
// A pad written to a seat's port.
void np_pad_trace_port(int seat, uint16_t buttons);
void np_pad_trace_reset(void);
// After a rollback snapshot load: the port memories take the ports' buttons, the local ones the
// local sample (seats 0 and 1; forgotten for another seat); the Start gesture starts afresh.
void np_pad_trace_reseed_after_load(int local_seat, uint16_t sample);
// Start bisect (PSX_START_BISECT) and Start consumer (PSX_START_CONSUMER), each exactly "1".
int psx_start_bisect_enabled(void);
int psx_start_bisect_spin_log(void);
void psx_start_bisect_log(const char* path, uint32_t tick, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim);
int psx_start_consumer_enabled(void);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int port, uint32_t tick, uint16_t buttons);
// The experiment switches of the Start bisect (each exactly "1"); the last two act only in
// rollback matches.
int psx_start_bisect_no_gc_update_in_admit(void);
int psx_start_bisect_no_catchup(void);
int psx_start_bisect_no_tiphold_capture(void);
int psx_start_bisect_no_replay_produce(void);
// CD bisect (PSX_RB_CD_BISECT "LOW-HIGH", PSX_RB_CD_BISECT_ARM): a line per finished tick in
// the window or within the span armed after a media resume.
struct NpCdBisectConfig {
    uint32_t lo, hi, arm_span;
};
// 1 when the switch values turn the CD bisect on; the window and span go to out.
int np_cd_bisect_parse(const char* value, const char* arm, NpCdBisectConfig* out);
void psx_netplay_cd_bisect_arm(uint32_t tick, uint32_t span);
uint32_t np_cd_bisect_arm_until(void);
int psx_netplay_cd_bisect_active_impl(void);
void np_cd_bisect_tick(uint32_t tick);
void np_cd_bisect_reset(void);

}  // extern "C"
