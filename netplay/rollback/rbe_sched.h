// Admission pacing of rollback play: which wire tick a simulation tick plays, the delay taken
// from the session, the holds before an admission, and whether a missing remote input is
// waited for a little longer or invented now. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_session.h"

extern "C" {

struct RbeSchedBinding {
    RNetSession** session;
    int32_t* delay;       // the input delay D in ticks
    int32_t* prediction;  // the configured prediction P
    int32_t* local_slot;
    // A hold before admission (the boot digest gate); returns 1 to hold and may name a reason.
    int (*pre_admit_hold)(const char** reason);
    // An episode is open (misses and mispredicts are not sampled then).
    int (*episode_active)(void);
    // The video-media lockstep forbids inventing; the tag names why admission waits.
    int (*lockstep_no_invent)(void);
    const char* (*lockstep_stall_tag)(void);
};

void rbe_sched_bind(const RbeSchedBinding* b);
void rbe_sched_reset_session(void);
// Guest tick T plays wire tick T; the local sample is stored at T + D.
uint32_t rbe_sched_wire_for_sim(uint32_t sim);
void rbe_sched_sync_delay_from_session(void);
int rbe_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats);
// 1 to wait (the caller stops this admission), 0 to invent now; `reason` names why.
int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, int plim,
                             const char** reason);
void rbe_sched_note_remote_hit(void);
void rbe_sched_post_admit(int invented_any);
void rbe_sched_note_mispredict(uint32_t age);
void rbe_sched_note_episode_boundary(void);
void rbe_sched_set_admit_stall(const char* text);
void rbe_sched_clear_admit_stall(void);
const char* rbe_sched_admit_stall_tag(void);
uint64_t rbe_mono_ms(void);

struct RbeSchedCounters {
    uint32_t misses, invented, waits_boot_tip, pcap_stalls, pcap_enters, grace_waits, mispredicts, mispredict_age_max;
};
void rbe_sched_counters(RbeSchedCounters* out);
// The wait before a missing remote input is invented, in ms (the grace floor).
int rbe_sched_invent_grace_ms(void);

}  // extern "C"
