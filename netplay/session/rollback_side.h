// The session driver's rollback side (shared by the files of the session driver).
#pragma once

#include <cstdint>

struct RbStats {
    uint32_t invented, promoted_equal, promoted_hc_silent, promoted_contract, mispredicts;
    uint32_t rewinds, rewinds_refused, divergences, fork_recoveries, realigns;
    uint64_t replay_ticks;
    uint32_t episodes, resolved_through;
    // Time the admission waited (the barrier held the frame), in all and the longest wait.
    uint64_t stall_ms;
    uint32_t stall_max_ms, stalls;
    // Corrections recorded without a replay (suppressed, video media), releases softened,
    // invented rows scrubbed ahead of a release, and rewinds that waited out a cooldown.
    uint32_t promoted_no_resim, soft_releases, scrubbed, deferred_rewinds;
};

// Binds and starts the rollback engine; 0 when it cannot run.
int np_rb_bind_and_start();
void np_rb_shutdown();
// Live admission with invented remote inputs (1 admitted, 0 wait).
int np_try_admit_rollback();
// Rollback admission of one tick while a load barrier runs.
int np_try_admit_load_barrier_rb();
// Admission in rollback mode: an open episode admits through the engine, else live.
int np_rb_poll_admit();
void np_rb_produce_local_tip_for_sim(uint32_t tick);
void np_rollback_reconcile_wire();
void np_emit_frame_commit(uint32_t tick);
void np_drain_peer_frame_commits();
void np_check_core_diverge();
// The session pump's rollback step and the end of a tick in rollback mode.
void np_rb_pump();
void np_rb_finish_frame();
void np_rb_stats(RbStats* out);
// A synchronised load was committed: digest confirmation, frame commits and the divergence,
// fork-recovery and deferred-rewind bookkeeping start afresh.
void np_rb_on_load_sync();
// A cold reset of the guest: digest confirmation, frame commits, divergence and deferred rewinds.
void np_rb_cold_reset();
// The pacing's reason for holding the admission ("" when none).
const char* np_sched_admit_stall_tag();
// The guest ended: settles the last ticks' inputs with the peer; 1 when a correction was
// loaded and the guest must run again.
int np_rb_guest_ended();
