// Admission pacing of rollback play: which wire tick a simulation tick plays, the delay taken
// from the session, timesync pacing against the peer, the host's auto delay, the input cushion
// after episodes, and whether a missing remote input is waited for a little longer or invented
// now. It learns the engine's situation through a table of gates. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_session.h"

extern "C" {

// Each gate is optional: a missing one answers 0, false or null.
struct RbeSchedGates {
    uint32_t (*now_ms)(void* user);
    uint32_t (*rtt_ms)(void* user);
    int (*episode_active)(void* user);
    int (*tip_holding)(void* user);
    int (*lockstep_no_invent)(void* user);
    const char* (*lockstep_stall_tag)(void* user);
    int (*media_active)(void* user);
    int (*desync_hold)(void* user);
    int (*pre_admit_hold)(void* user, uint32_t sim, uint32_t wire, const char** reason);
    uint32_t (*episode_count)(void* user);
    uint64_t (*replay_ticks_total)(void* user);
};

struct RbeSchedBinding {
    RNetSession** session;
    int32_t* delay;       // the input delay D in ticks
    int32_t* prediction;  // the configured prediction P
    int32_t* local_slot;  // seat 0 is the host
    uint32_t relay_forced;
    int32_t* rollback_floor;  // non-zero: committed delays of 2..4 become 5
    void* gate_user;
    RbeSchedGates gates;
};

void rbe_sched_bind(const RbeSchedBinding* b);
void rbe_sched_reset_session(void);
int rbe_sched_real_delay_enabled(void);
uint32_t rbe_sched_wire_for_sim(uint32_t sim);
void rbe_sched_sync_delay_from_session(void);
// 1 to hold this admission (the stall tag says why), 0 to go on.
int rbe_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats);
// 1 to wait (the caller stops this admission), 0 to invent now; `reason` names why.
int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, int plim,
                             const char** reason);
void rbe_sched_note_remote_hit(void);
void rbe_sched_post_admit(int invented_any);
void rbe_sched_note_mispredict(uint32_t age);
void rbe_sched_note_episode_boundary(void);
void rbe_sched_timesync_on_episode_boundary(void);
void rbe_sched_arm_absurd_invent_catchup(void);
void rbe_sched_set_admit_stall(const char* text);
void rbe_sched_clear_admit_stall(void);
const char* rbe_sched_admit_stall_tag(void);
uint64_t rbe_mono_ms(void);

// The waiting rules shared with the session side.
int np_invent_grace_stall_ex(int seat, uint32_t wire, uint32_t cap, int count_expiry);
uint32_t np_invent_rtt_ms(uint32_t* raw);
void np_gap1_note_expire_invent(void);
void np_diag_wire_hole(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, const char* stall);
void np_admit_maybe_log_stats(uint64_t now);
void np_cross_os_maybe_log(uint64_t now, uint32_t sim, const RNetSessionStats* stats);

// What the match summary and the tests read.
struct RbeSchedCounters {
    uint32_t misses, invented, waits_boot_tip, pcap_stalls, pcap_enters, grace_waits, mispredicts, mispredict_age_max;
    uint32_t invent_gap1, invent_gap2, invent_gap3p, invent_runway_empty, invent_tip_stale, invent_gap1_legacy;
    uint32_t gap1_grace, gap1_case_a, gap1_case_b, cushion_wait;
    uint32_t debt_ms, debt_added_ms, note_late_applied, suppressed_rb, suppressed_off;
    uint32_t ad_ticks, ad_miss, ad_late_n, ad_late_max_ms;
    int32_t cushion_rebuild, timesync_off, frozen;
    uint32_t tick_ema_ms, tip_ema_ms;
};
void rbe_sched_counters(RbeSchedCounters* out);
// Forgets what survives a binding (switches read, report stamps, auto-delay decisions, seat
// graces), as in a fresh process.
void rbe_sched_forget_process_state(void);

}  // extern "C"
