// The rollback engine: snapshots by tick at safe resume addresses, episodes that load an
// earlier snapshot and resimulate to the tip with corrected inputs, the tick-0 digest gate,
// and the queries the session driver and the frame loop poll. It reaches the session driver
// only through the binding record. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_session.h"
#include "netplay/rollback/rbe_history.h"
#include "runtime/core/cpu_state.h"

extern "C" {

struct PsxNetplayRbBinding {
    RNetSession** session;
    CPUState** cpu;
    RbeInputHistory* input_history;
    RbeHashConfirm* hash_confirm;
    uint32_t* bios_checksum;
    uint32_t* entry_pc;
    int32_t* seat_count;
    int32_t* local_slot;
    int32_t* input_delay;
    // Publishes the history rows of a tick to the pads before a replayed tick.
    void (*publish_hist)(uint32_t tick);
    void (*apply_frame_slot)(int seat, uint32_t tick, uint16_t buttons, uint8_t stick_x, uint8_t stick_y,
                             int analog);
    // Everything proven above the tick is void after a realignment (digests are sent again).
    void (*on_realign)(uint32_t tick);
    // A divergence accepted as the platform's: the driver's fork recovery starts afresh.
    void (*fork_recovery_clear)(void);
    // The driver's fork recovery counts the persistence again from now (a realignment owed).
    void (*fork_recovery_restart)(void);
    // Forgets the compiled-overlay loader's misses after a load.
    void (*clear_lazy_miss)(void);
    // Both peers loaded one media key frame of the tick: digests above it are sent again.
    void (*on_key_frame)(uint32_t tick);
    // An episode loaded the tick: its replay makes every digest above it again (`shared`: the
    // peer's replay too).
    void (*on_episode_load)(uint32_t tick, int shared);
    // A resume into video media or a CD read: the CD bisect trace follows the ticks from there.
    void (*cd_bisect_arm)(uint32_t tick, uint32_t span);
};

// Phases: 0 live, 2 load pending (baseline), 3 replay, 5 tip hold (admission waits at the
// replayed tip until the episode is verified and quiet).
enum : uint32_t { RB_PHASE_LIVE = 0, RB_PHASE_BASELINE = 2, RB_PHASE_REPLAY = 3, RB_PHASE_VERIFY = 4, RB_PHASE_TIPHOLD = 5 };

void psx_netplay_rb_bind(const PsxNetplayRbBinding* b);
// 1 when started; 0 when the snapshot ring could not be made (rollback cannot run).
int psx_netplay_rb_start(void);
void psx_netplay_rb_shutdown(void);
// Forgets what the engine knows of the machine's states after a cold reset of the guest
// (shutdown runs it too).
void psx_netplay_rb_cold_reset(void);
// Forgets the rollback timeline after a synchronised load (the session's ticks restart at 0).
void psx_netplay_rb_restart_timeline(void);

// End of a finished tick (live or replayed): its snapshot when the cadence wants one, at the
// safe resume address `hint`; in a replay, the episode's progress.
void psx_netplay_rb_finish_tick(uint32_t tick, uint32_t hint);
// Admission while an episode owns the tick: applies a pending load, then publishes the next
// replayed tick. 1 admitted.
int psx_netplay_rb_try_admit(void);
// Resumes the guest at the loaded address after a load (does not return then).
void psx_netplay_rb_flush_resume_impl(void);
// After the guest ended: a load applied meanwhile is taken up by the next scheduler run (1).
int psx_netplay_rb_arm_rerun(void);
// Opens an episode for a mispredicted input at `mismatch` (or folds it into the running one).
// 1 when opened or folded, 0 when refused.
int psx_netplay_rb_begin_rewind(uint32_t mismatch, int seat);
// Folds a mismatch into the running shared episode; 1 when handled, 0 when the caller refuses or
// begins afresh.
int psx_netplay_rb_tip_extend(uint32_t mismatch, int seat);

// The episode exchange with the peer: drains its BEGIN, seal rows, baselines, POSTs, NACKs,
// aborts and commits, runs the handshake's resends and timeouts, and retries a mismatch that
// waited for the running episode. Called by the session pump and at the end of each frame.
void psx_netplay_rb_pump(void);
// The newest tick the peer's digest confirmation has reached (its last report).
uint32_t psx_netplay_rb_peer_resolved(void);
// Whether a verified tip is held now.
int psx_netplay_rb_tip_holding(void);
// While the tip is held: how far past it live play may invent input (0 while a re-replay is
// owed), whether a re-replay is owed and from which tick (0 when none), and the runway.
uint32_t psx_netplay_rb_tip_hold_invent_slack(void);
int psx_netplay_rb_tip_hold_rereplay_pending(void);
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void);
uint32_t psx_netplay_rb_tip_runway(void);
// A correction the held episode refused: no quiet commit while it keeps coming (only in hold).
void psx_netplay_rb_tip_hold_block_quiet(int block);
// The round-trip estimate from the episodes' verifications (0 before the first).
uint32_t psx_netplay_rb_rtt_ms(void);
void psx_netplay_timesync_on_episode_boundary(void);
// The last tick from `first` on (at most 128 ahead) through which every seat's input is known
// for real; first - 1 when the first is not (0 for 0); 0xFFFFFFFF when the tick count wraps.
uint32_t psx_netplay_rb_confirmed_frontier(uint32_t first);
// Episodes this peer opened with the peer, joined as follower, and verified by POST.
uint32_t psx_netplay_rb_shared_episodes(void);
uint32_t psx_netplay_rb_followed_episodes(void);
uint32_t psx_netplay_rb_post_matches(void);

// Ends the running episode (if any) and puts both peers back on a shared snapshot below the
// fork: the peer is told with an abort naming the realign tick. 1 when a realignment was queued.
// The same fork asked again after a realignment loads below the last realign tick (fork cap) and
// with class 2; the fourth time in a row it is a storm: no load, keep playing, 600-tick cooldown.
int psx_netplay_rb_abort_realign(uint32_t fork, const char* reason);
// The first tick whose digests differ (ours, the peer's) while an episode replays or verifies,
// alone or shared: a replayed tick whose digest differs from the peer's ends the episode with a
// realignment below its load (twice at one tick: a storm, settled at the load's matched state).
// 1 when it aborted; 0 when the tick is not one the replay has proven anything about.
int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local_core, uint32_t peer_core);
// 1 when a peer's frame commit of the tick is to be dropped: a re-replay of the running episode
// is about to rewrite our digest of it.
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t sim, uint32_t peer_core);
// Hash confirmation agrees through the tick: a fork at or below it is mended (cap cleared).
void psx_netplay_rb_note_agreed(uint32_t through);
// A peer's abort (class, realign tick, flags): the realignment is followed at our newest snapshot
// at or below that tick, or, with the media key-frame flag, at that tick with the peer's
// snapshot. 1 when a realignment was queued.
int psx_netplay_rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick, uint8_t flags);
// Drives the seat-0 side of a media key-frame load (probe, then transfer when needed).
void psx_netplay_rb_media_kf_pump(void);
// 1 when the fork was accepted as the platform's (after media): no recovery is tried for it.
int psx_netplay_rb_platform_fork_accepted(uint32_t fork);
// 1 while rewinds are suppressed after an abort (class cooldown).
int psx_netplay_rb_rewind_suppressed(void);
// 1 while a realignment must load below a fork that came back (the fork cap is set).
int psx_netplay_rb_fork_cap_active(void);
// The tick both peers must agree past before the fork cap and streak go (-1: none set).
int64_t psx_netplay_rb_fork_watch_tick(void);
uint32_t psx_netplay_rb_realigns(void);
// The episode controller's phase (0 live .. 5 tip hold) and epoch id.
uint32_t psx_netplay_rb_controller_phase(void);
uint32_t psx_netplay_rb_epoch_id(void);

// 1 when a snapshot below the tick is held (a rewind there can start).
int psx_netplay_rb_can_load_below(uint32_t mismatch);
// 1 when the digests' fork is mended by a media key-frame episode, 0 by a realignment.
int psx_netplay_rb_fork_kf_episode(uint32_t fork);
// 1 when one of our replays already diverged at or after this tick: a fork there that outlived
// the realignment is mended by a rewind episode (rb_resim_fork_wants_replay).
int psx_netplay_rb_resim_diverged_at(uint32_t tick);
// The newest tick whose digest may go to the peer, given the newest finished one.
uint32_t psx_netplay_rb_commit_limit(uint32_t limit);
// The tick-0 digest gate: 1 while admission must hold.
int psx_netplay_rb_boot_dig0_gate(void);
void psx_netplay_rb_boot_dig0_note_local(uint32_t core);
void psx_netplay_rb_boot_dig0_note_peer(uint32_t core);
// A peer digest for a tick after 0: the peer is past its boot gate.
void psx_netplay_rb_boot_dig0_note_peer_past(void);

int psx_netplay_rb_active(void);
int psx_netplay_rb_is_resimulating(void);
int psx_netplay_rb_load_pending(void);
uint32_t psx_netplay_rb_phase(void);
uint32_t psx_netplay_rb_snap_count(void);
uint32_t psx_netplay_rb_episode_target(void);
// Replay ticks still ahead whose every input is confirmed (0 outside an episode).
uint32_t psx_netplay_rb_confirmed_remaining(void);
uint64_t psx_netplay_rb_take_replay_ticks(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
uint32_t psx_netplay_rb_episodes_committed(void);
uint32_t psx_netplay_rb_episodes_refused(void);
// A failure that ends the match (its reason), or null; cleared by the call.
const char* psx_netplay_rb_take_failure(void);

// The safe resume address rule and the choice of a snapshot address.
int rb_resume_pc_ok(uint32_t pc);
uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint, int boot);
// The title's replacement for a resume address it must not continue at (else the address).
uint32_t rb_canonical_resume_pc(uint32_t pc);
uint32_t psx_netplay_rb_sticky_bb_pc_impl(void);
// The guest scheduler found no address to continue at: 1 with one stored in out.
int psx_netplay_rb_recover_null_pc_impl(CPUState* cpu, uint32_t* out);

}  // extern "C"
