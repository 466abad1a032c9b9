// The driver's state, shared by the files of the session driver (start and shutdown, lockstep
// admission, barriers, diagnostics).
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_session.h"
#include "netplay/session/netplay.h"

struct NpState {
    RNetSession* session;
    PsxNetPad staged_pad;
    int32_t staged_valid;
    PsxNetPad live_pad;
    int32_t live_valid;
    int32_t enabled;
    int32_t seats;
    int32_t local_slot;
    int32_t spectator;
    int32_t host_spectates;
    int32_t input_player;
    int32_t admitted;
    int32_t staged_for_tick;
    uint32_t staged_tick;
    int32_t guest_saves_bound;
    char saved_save_root[512];
    char saved_card_path[2][512];
    uint32_t saved_integrity[2];
    int32_t barrier_state;
    int32_t barrier_slot;
    int32_t cards_ready;
    int32_t card_probe_sent;
    int32_t guest_memcard;
    int32_t guest_card_settled;
    int32_t guest_card_sent;
    int32_t host_card_sandbox;
    int32_t host_card2_had_path;
    int32_t save_staged;
    int32_t guest_save_acked;
    uint32_t save_target_tick;
    int32_t load_applied;
    int32_t ready_acked;
    int32_t load_sync_committed;
    int32_t load_apply_failed;
    int32_t ice;
    int32_t turn_configured;
    int32_t force_input_relay;
    int32_t is_host;
    int32_t delay;
    int32_t prediction;
    uint32_t session_id;
    uint32_t frames_finished;
    uint32_t session_generation;
    int32_t stun_port, turn_port;
    char stun_host[128];
    char turn_host[128];
    char turn_user[192];
    char turn_pass[128];
    char local_address[64];
    char bind[64], peer[64];
    char match_kind[32];
    char lobby_server[256];
    char lobby_id[64];
    CPUState* cpu;
    int32_t rollback;
    int32_t wire_rewind_busy;
    // Identity agreement (disc and BIOS) before the first tick.
    int32_t identity_agreed;
    int32_t identity_failed;
    uint64_t identity_sent_ms;
    // A start that cannot go on (the identity refused, a card blob that cannot be built): its
    // reason, consumed by the barrier loop.
    const char* start_failure;
    // When tick 0 was admitted (the match summary's clock).
    uint64_t started_ms;
};

extern NpState g_np;
extern PsxNetplayHostHooks g_np_host;

// Seat-to-port map kept from the start.
struct NpPortMap {
    int32_t valid;
    int32_t port_of_slot[3];
    int32_t host_spectates;
};
extern NpPortMap g_np_ports;

// Neutral and quiet pads.
PsxNetPad np_neutral_pad();
PsxNetPad np_quiet_pad();
// A pad into an 8-byte input payload and back.
void np_pad_to_payload(const PsxNetPad& pad, uint8_t out[8]);
PsxNetPad np_pad_from_input(const RNetInput* in);

// Lockstep statics reset by start, shutdown and cold reset.
void np_lockstep_reset();
// Callbacks given to the session.
void host_sample_local(uint32_t tick, RNetInput* out, void* user);
void host_publish(uint32_t tick, const RNetInput* entries, int count, void* user);
void apply_pad_slot(int seat, const PsxNetPad* pad);
void force_session_pads_connected();
int np_try_admit_gameplay();
// Barrier helpers used by the admission.
void np_barrier_admission_state4(int* result);
void np_stage_barrier_save_if_due();
int np_guest_card_slot();
void np_barriers_reset();
// Starvation latch (for the wait text).
int np_starvation_latched();
// Diagnostics file bookkeeping.
void np_diag_close();
// A failure in the start: the barrier loop ends the match with it.
void np_fail_start(const char* reason);
// ICE matches: the lobby's received signals go into the session (each pump).
void np_ice_drain_lobby_signals();
